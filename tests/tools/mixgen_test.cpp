// mixgen run as a user runs it: files, sizes, the exact sum, the geometry of the delays, the room.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "raw16.h"
#include "run.h"

using namespace velora_test;
using tools_test::q;
using tools_test::read16;
using tools_test::read_wav16;
using tools_test::write16;
using tools_test::write_wav16;

namespace {

const double kPi = 3.14159265358979323846;

std::string mixgen(const std::string& args) { return q(bin("tools/mixgen")) + " " + args; }

// Every mixture file must be the sample-wise sum of its two images, and the interleaved file the
// two mixture channels.
void expect_exact_sums(const std::string& p, size_t n) {
  std::vector<int16_t> mix[2];
  for (int m = 1; m <= 2; ++m) {
    const auto x = read16(p + std::to_string(m) + ".raw");
    const auto a = read16(p + "img" + std::to_string(m) + "1.raw");
    const auto b = read16(p + "img" + std::to_string(m) + "2.raw");
    ASSERT_EQ(x.size(), n);
    ASSERT_EQ(a.size(), n);
    ASSERT_EQ(b.size(), n);
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += x[i] != a[i] + b[i];
    EXPECT_EQ(bad, 0u) << "mic " << m;
    mix[m - 1] = x;
  }
  const auto il = read16(p + "mix.raw");
  ASSERT_EQ(il.size(), 2 * n);
  size_t bad = 0;
  for (size_t t = 0; t < n; ++t) bad += il[2 * t] != mix[0][t] || il[2 * t + 1] != mix[1][t];
  EXPECT_EQ(bad, 0u);
}

std::complex<double> dft_at(const std::vector<int16_t>& x, double hz, double fs) {
  std::complex<double> s = 0;
  for (size_t n = 0; n < x.size(); ++n) s += double(x[n]) * std::polar(1.0, -2 * kPi * hz / fs * n);
  return s;
}

// Two silent files with one impulse each, so that every image is an impulse response.
std::string impulses(const std::string& dir, size_t n = 16000) {
  std::vector<int16_t> a(n, 0), b(n, 0);
  a[2000] = 10000;
  b[9000] = 10000;
  write16(dir + "/imp1.raw", a);
  write16(dir + "/imp2.raw", b);
  return "-src1 " + q(dir + "/imp1.raw") + " -src2 " + q(dir + "/imp2.raw");
}

}  // namespace

TEST(Mixgen, BuiltInTalkersFilesLevelsAndIndependence) {
  const std::string d = make_temp_dir("mixgen");
  const RunResult r = run_command(mixgen("-o " + q(d + "/a") + " -len 2 -seed 3"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"1", "2", "img11", "img12", "img21", "img22"})
    EXPECT_EQ(file_size(d + "/a" + f + ".raw"), 64000) << f;
  EXPECT_EQ(file_size(d + "/amix.raw"), 128000);
  expect_exact_sums(d + "/a", 32000);

  // The largest sample of the whole set sits at -6 dBFS, so nothing clips.
  int peak = 0;
  for (const char* f : {"1", "2", "img11", "img12", "img21", "img22"})
    for (int16_t v : read16(d + "/a" + f + ".raw")) peak = std::max(peak, std::abs(int(v)));
  EXPECT_GE(peak, 15000);
  EXPECT_LE(peak, 16500);

  // Talkers: equal power, uncorrelated, and each with pauses (frames far below its loudest frame).
  const auto s1 = read16(d + "/aimg11.raw"), s2 = read16(d + "/aimg12.raw");
  double e1 = 0, e2 = 0, c = 0;
  for (size_t i = 0; i < s1.size(); ++i) {
    e1 += double(s1[i]) * s1[i];
    e2 += double(s2[i]) * s2[i];
    c += double(s1[i]) * s2[i];
  }
  EXPECT_NEAR(10 * std::log10(e1 / e2), 0.0, 0.2);
  EXPECT_LT(std::fabs(c) / std::sqrt(e1 * e2), 0.05);
  for (const auto* s : {&s1, &s2}) {
    std::vector<double> fe;
    for (size_t f = 0; f + 320 <= s->size(); f += 320) {
      double e = 0;
      for (size_t i = f; i < f + 320; ++i) e += double((*s)[i]) * (*s)[i];
      fe.push_back(e);
    }
    const double loudest = *std::max_element(fe.begin(), fe.end());
    size_t quiet = 0;
    for (double e : fe) quiet += e < loudest * 1e-3;
    EXPECT_GE(quiet, fe.size() / 10);
    EXPECT_LE(quiet, fe.size() / 2);
  }

  // Same seed, same files; another seed, other talkers.
  ASSERT_EQ(run_command(mixgen("-o " + q(d + "/b") + " -len 2 -seed 3")).status, 0);
  ASSERT_EQ(run_command(mixgen("-o " + q(d + "/c") + " -len 2 -seed 4")).status, 0);
  EXPECT_EQ(read_file(d + "/a1.raw"), read_file(d + "/b1.raw"));
  EXPECT_NE(read_file(d + "/a1.raw"), read_file(d + "/c1.raw"));
}

// Source at azimuth T reaches microphone m after D - d_m sin(T)/c, so the image at microphone 2
// lags the one at microphone 1 by (d_1 - d_2) sin(T)/c. Measured as the phase of the cross
// spectrum, which is exact for a fractional delay, at 1 kHz and 5 kHz; the magnitude shows that
// the interpolator is still flat at 5 kHz.
TEST(Mixgen, FractionalDelaysFollowTheArrayGeometry) {
  struct Case {
    double m1, m2, az1, az2;
  };
  const Case cases[] = {{0, 0.021, -40, 30}, {0, 0.021, 90, -90}, {-0.05, 0.05, 10, 0}, {0.03, -0.02, 60, -25}};
  const std::string d = make_temp_dir("mixgen-delay");
  const std::string src = impulses(d);
  for (const Case& c : cases) {
    char args[200];
    std::snprintf(args, sizeof args, " -m1 %g -m2 %g -az1 %g -az2 %g", c.m1, c.m2, c.az1, c.az2);
    SCOPED_TRACE(args);
    const RunResult r = run_command(mixgen("-o " + q(d + "/g") + " " + src + args));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_exact_sums(d + "/g", 16000);
    for (int s = 1; s <= 2; ++s) {
      const double az = (s == 1 ? c.az1 : c.az2) * kPi / 180;
      const double expected = (c.m1 - c.m2) * std::sin(az) / 340.0 * 16000;
      const auto x1 = read16(d + "/gimg1" + std::to_string(s) + ".raw");
      const auto x2 = read16(d + "/gimg2" + std::to_string(s) + ".raw");
      for (double hz : {1000.0, 5000.0}) {
        const double w = 2 * kPi * hz / 16000;
        const std::complex<double> h = dft_at(x2, hz, 16000) / dft_at(x1, hz, 16000);
        // phase left after removing the expected delay, free of wrapping at 5 kHz
        const double error = -std::arg(h * std::polar(1.0, w * expected)) / w;
        EXPECT_NEAR(error, 0.0, 0.01) << "source " << s << " " << hz;
        EXPECT_NEAR(std::abs(h), 1.0, 0.01) << "source " << s << " " << hz;
      }
    }
  }
}

// The built-in talkers go through the same geometry: with a wide spacing the cross-correlation
// peak between the microphones is the whole-sample delay, with the sign of the geometry.
TEST(Mixgen, CrossCorrelationPeakOfTalkersMatchesDelay) {
  const std::string d = make_temp_dir("mixgen-xcorr");
  ASSERT_EQ(run_command(mixgen("-o " + q(d + "/w") + " -len 1 -m2 0.34 -az1 -30 -az2 30")).status, 0);
  for (int s = 1; s <= 2; ++s) {
    const auto x1 = read16(d + "/wimg1" + std::to_string(s) + ".raw");
    const auto x2 = read16(d + "/wimg2" + std::to_string(s) + ".raw");
    int best = 0;
    double best_v = -1e300;
    for (int lag = -20; lag <= 20; ++lag) {
      double v = 0;
      for (size_t t = 40; t + 40 < x1.size(); ++t) v += double(x1[t]) * x2[t + lag];
      if (v > best_v) best_v = v, best = lag;
    }
    EXPECT_EQ(best, s == 1 ? 8 : -8) << "source " << s;
  }
}

// Reverberation: the decay of the energy (Schroeder integral, -10 to -30 dB) is of the order of
// the asked RT60, the direct sound stays, and the tail is gone after the RT60.
TEST(Mixgen, ReverberantImpulseResponsesDecayLikeTheRoom) {
  const std::string d = make_temp_dir("mixgen-room");
  const std::string src = impulses(d, 24000);
  for (double rt : {0.15, 0.3}) {
    SCOPED_TRACE(rt);
    const RunResult r =
        run_command(mixgen("-o " + q(d + "/r") + " " + src + " -rt60 " + std::to_string(rt)));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_exact_sums(d + "/r", 24000);
    for (const char* f : {"img11", "img21", "img12", "img22"}) {
      const auto x = read16(d + "/r" + f + ".raw");
      const size_t start = f[4] == '1' ? 2000 : 9000;
      std::vector<double> e;
      for (size_t i = start - 100; i < start + 12000 && i < x.size(); ++i) e.push_back(double(x[i]) * x[i]);
      double total = 0, direct = 0;
      for (size_t i = 0; i < e.size(); ++i) {
        total += e[i];
        if (i < 100 + 16) direct += e[i];  // within 1 ms of the direct sound
      }
      double rest = total;
      long t10 = -1, t30 = -1;
      for (size_t i = 0; i < e.size(); ++i) {
        const double db = 10 * std::log10(rest / total);
        if (t10 < 0 && db < -10) t10 = long(i);
        if (t30 < 0 && db < -30) t30 = long(i);
        rest -= e[i];
      }
      ASSERT_GT(t30, t10) << f;
      const double measured = 3.0 * (t30 - t10) / 16000;
      EXPECT_GT(measured, 0.5 * rt) << f;
      EXPECT_LT(measured, 1.5 * rt) << f;
      const double drr = 10 * std::log10(direct / (total - direct));
      EXPECT_GT(drr, -8) << f;
      EXPECT_LT(drr, 10) << f;
      double late = 0;
      for (size_t i = size_t(100 + (rt + 0.01) * 16000); i < e.size(); ++i) late += e[i];
      EXPECT_LT(late, total * 1e-5) << f;
    }
  }
}

TEST(Mixgen, HelpAndRejectedCommandLines) {
  const std::string d = make_temp_dir("mixgen-cli");
  write16(d + "/one.raw", std::vector<int16_t>(100, 1));
  write_file(d + "/empty.raw", "");
  struct Case {
    std::string args;
    int status;
    std::string err;  // part of standard error
  };
  const std::string o = " -o " + q(d + "/x");
  const Case cases[] = {
      {"-len 1", 1, "-o PREFIX"},
      {o + " -bogus 3", 1, "-bogus"},
      {o + " -len", 1, "-len"},
      {o + " -len 0", 1, "length 0"},
      {o + " -fs abc", 1, "-fs abc"},
      {o + " -rt60 -1", 1, "RT60 -1"},
      {o + " -rt60 0.1", 1, "RT60 0.1 s is below 0.103 s"},
      {o + " -az1 100", 1, "azimuth 100"},
      {o + " -seed -1", 1, "seed -1"},
      {o + " -seed 2.5", 1, "seed 2.5"},
      {o + " -src1 " + q(d + "/one.raw"), 1, "-src2"},
      {o + " -src1 " + q(d + "/none.raw") + " -src2 " + q(d + "/one.raw"), 1, d + "/none.raw"},
      {o + " -src1 " + q(d + "/empty.raw") + " -src2 " + q(d + "/one.raw"), 1, d + "/empty.raw"},
      {"-o " + q(d + "/nodir/x") + " -len 0.1", 1, d + "/nodir/x1.raw: No such file or directory\n"},
      {"-o " + q(d + "/x1.raw") + " -len 0.1", 1, d + "/x1.raw1.raw: Is a directory\n"},
  };
  ASSERT_EQ(mkdir((d + "/x1.raw1.raw").c_str(), 0755), 0);
  for (const Case& c : cases) {
    const RunResult r = run_command(mixgen(c.args));
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_FALSE(file_exists(d + "/x1.raw"));

  // A disk that fills up (a file-size limit) during the last, largest file: said with the reason,
  // status 1, and that file's temporary is gone.
  const std::string full = make_temp_dir("mixgen-full");
  const RunResult f = run_command("prlimit --fsize=40000 " + mixgen("-o x -len 1"), "", full);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "mixgen: cannot write xmix.raw: File too large\n");
  EXPECT_EQ(run_command("ls -A", "", full).out, "x1.raw\nx2.raw\nximg11.raw\nximg12.raw\nximg21.raw\nximg22.raw\n");

  const RunResult h = run_command(mixgen("-h"));
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("usage: mixgen -o PREFIX"), std::string::npos);
  EXPECT_NE(h.out.find("5 x 4 x 3 m"), std::string::npos);

  // Raw sources: the shorter file sets the length unless -len cuts it.
  write16(d + "/long.raw", std::vector<int16_t>(300, -7));
  ASSERT_EQ(run_command(mixgen(o + " -src1 " + q(d + "/one.raw") + " -src2 " + q(d + "/long.raw"))).status, 0);
  EXPECT_EQ(file_size(d + "/x1.raw"), 200);
  ASSERT_EQ(run_command(mixgen(o + " -len 0.002 -src1 " + q(d + "/long.raw") + " -src2 " + q(d + "/long.raw"))).status, 0);
  EXPECT_EQ(file_size(d + "/ximg22.raw"), 64);
  // A -len beyond the shorter source cannot extend it: said on one line, the mixture as long as
  // that source (100 samples at 16 kHz).
  const RunResult longer =
      run_command(mixgen(o + " -len 0.01 -src1 " + q(d + "/long.raw") + " -src2 " + q(d + "/one.raw")));
  EXPECT_EQ(longer.status, 0);
  EXPECT_EQ(longer.err, "mixgen: -len 0.01 s is longer than source file " + d +
                            "/one.raw (100 samples, 0.00625 s); the mixture is as long as that file\n");
  EXPECT_EQ(file_size(d + "/ximg22.raw"), 200);
}

TEST(Mixgen, WavFilesHoldTheSameSamplesAndSoundSourcesBringTheirRate) {
  const std::string d = make_temp_dir("mixgen-wav");
  ASSERT_EQ(run_command(mixgen("-o " + q(d + "/a") + " -len 0.5 -seed 2")).status, 0);
  RunResult r = run_command(mixgen("-o " + q(d + "/w") + " -len 0.5 -seed 2 -wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"1", "2", "img11", "img12", "img21", "img22", "mix"}) {
    int rate = 0, channels = 0;
    EXPECT_EQ(read_wav16(d + "/w" + f + ".wav", &rate, &channels), read16(d + "/a" + f + ".raw")) << f;
    EXPECT_EQ(rate, 16000) << f;
    EXPECT_EQ(channels, std::string(f) == "mix" ? 2 : 1) << f;
    EXPECT_FALSE(file_exists(d + "/w" + f + ".raw")) << f;
  }

  // Sound-file sources set the mixture's rate; a raw one beside them is taken to be at it.
  std::vector<int16_t> tone(4000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(0.3 * i));
  ASSERT_TRUE(write_wav16(d + "/s8k.wav", 8000, 1, tone));
  ASSERT_TRUE(write_wav16(d + "/st.wav", 8000, 2, std::vector<int16_t>(2 * tone.size(), 3)));
  write16(d + "/s.raw", tone);
  {  // the tone as float samples, one of them NaN
    std::vector<double> v(tone.begin(), tone.end());
    for (double& x : v) x /= 32768.0;
    v[1234] = std::nan("");
    SOUND_OUT out;
    ASSERT_EQ(sound_create_wav(&out, (d + "/nan.wav").c_str(), 8000, 1, true), 0);
    ASSERT_EQ(sound_write(&out, v.data(), v.size()), 0);
    ASSERT_EQ(sound_close(&out, true), 0);
  }
  r = run_command(mixgen("-o " + q(d + "/m") + " -wav -src1 " + q(d + "/s8k.wav") + " -src2 " + q(d + "/s.raw")));
  ASSERT_EQ(r.status, 0) << r.err;
  int rate = 0;
  EXPECT_EQ(read_wav16(d + "/m1.wav", &rate).size(), tone.size());
  EXPECT_EQ(rate, 8000);

  const struct {
    std::string args, err;
  } refused[] = {
      {"-fs 16000 -src1 " + q(d + "/s8k.wav") + " -src2 " + q(d + "/s.raw"),
       "mixgen: source file " + d + "/s8k.wav is at 8000 Hz, the mixture at 16000 Hz; resample it"},
      {"-src1 " + q(d + "/st.wav") + " -src2 " + q(d + "/s.raw"), "mixgen: " + d + "/st.wav has 2 channels, not 1\n"},
      {"-src1 " + q(d + "/s8k.wav") + " -src2 " + q(d + "/nan.wav"),
       "mixgen: source file " + d + "/nan.wav holds a sample that is not a finite number (sample index 1234)\n"},
  };
  for (const auto& c : refused) {
    r = run_command(mixgen("-o " + q(d + "/x") + " " + c.args));
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_FALSE(file_exists(d + "/x1.raw"));
  }

  // Sources named like the outputs would be replaced by the mixture: refused, nothing written.
  write_file(d + "/talk1.wav", read_file(d + "/s8k.wav"));
  const std::string source = read_file(d + "/talk1.wav");
  r = run_command(mixgen("-o " + q(d + "/talk") + " -wav -src1 " + q(d + "/s.raw") + " -src2 " + q(d + "/talk1.wav")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mixgen: output file " + d + "/talk1.wav is the source file " + d + "/talk1.wav; nothing was written\n");
  EXPECT_EQ(read_file(d + "/talk1.wav"), source);
  EXPECT_FALSE(file_exists(d + "/talkmix.wav"));

  // So would an output linked to another output, existing or not yet.
  for (const bool exists : {false, true}) {
    const std::string l = make_temp_dir("mixgen-link");
    if (exists) write_file(l + "/xmix.raw", "earlier");
    ASSERT_EQ(symlink("xmix.raw", (l + "/x1.raw").c_str()), 0);
    r = run_command(mixgen("-o x -len 0.1"), "", l);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mixgen: output files x1.raw and xmix.raw are one file; nothing was written\n");
    EXPECT_EQ(run_command("ls -A", "", l).out, exists ? "x1.raw\nxmix.raw\n" : "x1.raw\n");
  }
}
