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
      {o + " -dist1 0", 1, "mixgen: distance 0 m of source 1 is out of range (above 0)\n"},
      {o + " -dist2 inf", 1, "mixgen: distance inf m of source 2 is out of range (above 0)\n"},
      {o + " -dist1 3 -az1 0 -rt60 0.3", 1, "mixgen: source 1 at distance 3 m, azimuth 0, is outside the 5 x 4 m room\n"},
      {o + " -dist2 0.021 -az2 90", 1,
       "mixgen: source 2 at distance 0.021 m, azimuth 90, is 0.0000 m from microphone 2, closer than 0.01 m\n"},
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

namespace {

// A float WAV file of `rows.size()` channels (rows of equal length, full scale 1.0).
void write_float_wav(const std::string& path, int rate, const std::vector<std::vector<double>>& rows) {
  std::vector<double> frames;
  for (size_t t = 0; t < (rows.empty() ? 0 : rows[0].size()); ++t)
    for (const auto& r : rows) frames.push_back(r[t]);
  SOUND_OUT out;
  ASSERT_EQ(sound_create_wav(&out, path.c_str(), rate, int(rows.size()), true), 0);
  ASSERT_EQ(sound_write(&out, frames.data(), rows.empty() ? 0 : rows[0].size()), 0);
  ASSERT_EQ(sound_close(&out, true), 0);
}

// A response of `n` taps holding the given (delay, gain) taps.
std::vector<double> taps(size_t n, std::initializer_list<std::pair<size_t, double>> t) {
  std::vector<double> h(n, 0.0);
  for (const auto& p : t) h[p.first] += p.second;
  return h;
}

std::vector<double> direct_convolution(const std::vector<double>& x, const std::vector<double>& h) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = 0; i < h.size() && i < x.size(); ++i)
    if (h[i] != 0)  // the responses are sparse
      for (size_t n = i; n < x.size(); ++n) y[n] += h[i] * x[n - i];
  return y;
}

std::vector<double> as_double(const std::vector<int16_t>& x) { return std::vector<double>(x.begin(), x.end()); }

}  // namespace

// The images are the sources (brought to equal power, source 2 at -gain2) convolved with the
// chosen channels of their responses, from the first tap on, and the whole set scaled so that its
// largest sample is at -6 dBFS: compared with a direct convolution scaled by that rule.
TEST(Mixgen, MeasuredResponsesGiveImagesOfADirectConvolution) {
  const std::string d = make_temp_dir("mixgen-rir");
  // Responses of three "microphones": a direct tap and one or two echoes each, one echo beyond the
  // FFT block so that overlap-add has to carry it.
  const std::vector<std::vector<double>> h1 = {taps(5000, {{3, 1.0}, {40, 0.5}}),
                                               taps(5000, {{5, 0.9}, {70, -0.3}, {4900, 0.2}}),
                                               taps(5000, {{12, 0.6}, {100, 0.25}})};
  const std::vector<std::vector<double>> h2 = {taps(5000, {{20, 0.7}, {21, 0.2}}),
                                               taps(5000, {{9, 1.0}, {300, -0.4}}),
                                               taps(5000, {{2, 0.3}, {55, 0.5}})};
  write_float_wav(d + "/h1.wav", 16000, h1);
  write_float_wav(d + "/h2.wav", 16000, h2);
  // Two different sources: a pseudo-random noise and a decaying chirp-like tone.
  std::vector<int16_t> a(6000), b(6000);
  uint32_t r = 12345;
  for (size_t i = 0; i < a.size(); ++i) {
    r = r * 1664525u + 1013904223u;
    a[i] = int16_t(int(r >> 20) - 2048);
    b[i] = int16_t(9000 * std::sin(0.002 * i * i / 100.0 + 0.05 * i) * std::exp(-double(i) / 4000));
  }
  write16(d + "/a.raw", a);
  write16(d + "/b.raw", b);
  const std::string src = " -src1 " + q(d + "/a.raw") + " -src2 " + q(d + "/b.raw") + " -rir1 " +
                          q(d + "/h1.wav") + " -rir2 " + q(d + "/h2.wav");
  const struct {
    std::string args;
    int ch[2];  // 0-based channels for microphones 1 and 2
    double gain2;
  } cases[] = {{"", {0, 1}, 0}, {" -rirch 1,3 -gain2 -6", {0, 2}, -6}, {" -rirch 3,2", {2, 1}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult run = run_command(mixgen("-o " + q(d + "/m") + src + c.args));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_exact_sums(d + "/m", a.size());
    std::vector<double> s[2] = {as_double(a), as_double(b)};
    for (int k = 0; k < 2; ++k) {
      double p = 0;
      for (double v : s[k]) p += v * v;
      const double g = std::sqrt(s[k].size() / p) * (k == 1 ? std::pow(10.0, c.gain2 / 20) : 1.0);
      for (double& v : s[k]) v *= g;
    }
    std::vector<double> ref[2][2];  // [microphone][source]
    double peak = 0;
    for (int m = 0; m < 2; ++m) {
      ref[m][0] = direct_convolution(s[0], h1[c.ch[m]]);
      ref[m][1] = direct_convolution(s[1], h2[c.ch[m]]);
      for (size_t i = 0; i < a.size(); ++i)
        peak = std::max({peak, std::fabs(ref[m][0][i]), std::fabs(ref[m][1][i]),
                         std::fabs(ref[m][0][i] + ref[m][1][i])});
    }
    for (int m = 0; m < 2; ++m)
      for (int k = 0; k < 2; ++k) {
        const auto x = read16(d + "/mimg" + std::to_string(m + 1) + std::to_string(k + 1) + ".raw");
        size_t bad = 0;
        for (size_t i = 0; i < x.size(); ++i) bad += std::fabs(x[i] - ref[m][k][i] * 0.5 * 32767 / peak) > 0.51;
        EXPECT_EQ(bad, 0u) << "image " << m + 1 << k + 1;
      }
  }
}

// Every bad response file or combination is refused on one line, with status 1 and no file written.
TEST(Mixgen, BadImpulseResponsesAreRefusedOnOneLine) {
  const std::string d = make_temp_dir("mixgen-badrir");
  const std::vector<double> h = taps(64, {{2, 1.0}, {9, 0.3}});
  std::vector<double> nan = h;
  nan[7] = std::nan("");
  write_float_wav(d + "/ok.wav", 16000, {h, h, h});
  write_float_wav(d + "/ok8k.wav", 8000, {h, h});
  write_float_wav(d + "/mono.wav", 16000, {h});
  write_float_wav(d + "/empty.wav", 16000, {{}, {}});
  write_float_wav(d + "/nan.wav", 16000, {h, nan});
  write_float_wav(d + "/zero.wav", 16000, {std::vector<double>(64, 0.0), h});
  write16(d + "/raw.raw", std::vector<int16_t>(64, 5));
  std::vector<int16_t> tone(800);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(5000 * std::sin(0.1 * i));
  ASSERT_TRUE(write_wav16(d + "/talk8k.wav", 8000, 1, tone));
  auto rir = [&](const std::string& a, const std::string& b) {
    return " -rir1 " + q(d + "/" + a) + " -rir2 " + q(d + "/" + b);
  };
  const std::string ok = rir("ok.wav", "ok.wav");
  const struct {
    std::string args, err;  // the whole of standard error after "mixgen: "
  } cases[] = {
      {rir("none.wav", "ok.wav"), "cannot open " + d + "/none.wav: No such file or directory"},
      {rir("ok.wav", "raw.raw"),
       "impulse response file " + d + "/raw.raw is not a sound file (WAV, FLAC, ...): its rate and channels are unknown"},
      {rir("mono.wav", "ok.wav"), "impulse response file " + d + "/mono.wav has 1 channel; -rirch 1,2 needs 2"},
      {ok + " -rirch 1,4", "impulse response file " + d + "/ok.wav has 3 channels; -rirch 1,4 needs 4"},
      {rir("ok.wav", "empty.wav"), "impulse response file " + d + "/empty.wav is empty"},
      {rir("nan.wav", "ok.wav"), "impulse response file " + d +
                                     "/nan.wav holds a sample that is not a finite number (channel 2, sample index 7)"},
      {rir("ok.wav", "zero.wav") + " -rirch 2,1",
       "impulse response file " + d + "/zero.wav is silent in channel 1 (every sample is 0)"},
      {rir("ok.wav", "ok8k.wav"), "impulse response file " + d + "/ok8k.wav is at 8000 Hz, the mixture at 16000 Hz "
                                  "(the rate of impulse response file " + d + "/ok.wav); resample it (sox " + d +
                                  "/ok8k.wav -r 16000 out.wav)"},
      {ok + " -fs 8000", "impulse response file " + d + "/ok.wav is at 16000 Hz, the mixture at 8000 Hz (-fs); "
                         "resample it (sox " + d + "/ok.wav -r 8000 out.wav)"},
      {ok + " -src1 " + q(d + "/talk8k.wav") + " -src2 " + q(d + "/talk8k.wav"),
       "impulse response file " + d + "/ok.wav is at 16000 Hz, the mixture at 8000 Hz (the rate of source file " + d +
           "/talk8k.wav); resample it (sox " + d + "/ok.wav -r 8000 out.wav)"},
      {" -rir1 " + q(d + "/ok.wav"), "give both -rir1 and -rir2, or neither"},
      {" -rirch 1,3", "give both -rir1 and -rir2, or neither (-rirch picks their channels)"},
      {ok + " -rirch 2,2", "-rirch 2,2: not two different channel numbers A,B counted from 1"},
      {ok + " -rirch 0,1", "-rirch 0,1: not two different channel numbers A,B counted from 1"},
      {ok + " -rirch 1,2,3", "-rirch 1,2,3: not two different channel numbers A,B counted from 1"},
      {ok + " -rt60 0.3", "-rt60 does not apply to measured impulse responses (-rir1/-rir2); leave it out"},
      {ok + " -az2 10", "-az2 does not apply to measured impulse responses (-rir1/-rir2); leave it out"},
      {ok + " -dist1 0.5", "-dist1 does not apply to measured impulse responses (-rir1/-rir2); leave it out"},
  };
  const std::string out = make_temp_dir("mixgen-badrir-out");
  for (const auto& c : cases) {
    const RunResult r = run_command(mixgen("-o " + q(out + "/x") + c.args));
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "mixgen: " + c.err + "\n") << c.args;
    EXPECT_EQ(run_command("ls -A", "", out).out, "") << c.args;
  }

  // The built-in talkers take the responses' rate.
  const RunResult r = run_command(mixgen("-o " + q(out + "/t") + " -len 0.5 -wav" + rir("ok8k.wav", "ok8k.wav")));
  ASSERT_EQ(r.status, 0) << r.err;
  int rate = 0;
  EXPECT_EQ(read_wav16(out + "/t1.wav", &rate).size(), 4000u);
  EXPECT_EQ(rate, 8000);
}

// A source given a distance is a point source: the delay between the microphones is the difference
// of the true distances, and the level falls as 1/distance, where a plane wave would give
// (d_1 - d_2) sin(T)/c and equal levels. The other source stays a plane wave. In the room the
// direct sound follows the same geometry (measured on the direct sound alone, before the first
// reflection).
TEST(Mixgen, PointSourcesFollowTheTrueDistances) {
  struct Case {
    double m1, m2, az1, dist1, rt60;
  };
  const Case cases[] = {{0, 0.1, 0, 0.3, 0},      {-0.05, 0.05, 60, 0.4, 0}, {0, 0.021, -40, 0.5, 0},
                        {0.03, -0.02, 20, 3, 0},  {0, 0.1, 0, 0.3, 0.3},     {-0.05, 0.05, 60, 0.4, 0.3}};
  const std::string d = make_temp_dir("mixgen-dist");
  const std::string src = impulses(d);
  for (const Case& c : cases) {
    char args[200];
    std::snprintf(args, sizeof args, " -m1 %g -m2 %g -az1 %g -dist1 %g -rt60 %g", c.m1, c.m2, c.az1, c.dist1, c.rt60);
    SCOPED_TRACE(args);
    const RunResult r = run_command(mixgen("-o " + q(d + "/p") + " " + src + args));
    ASSERT_EQ(r.status, 0) << r.err;
    // delay in samples of microphone 2 behind microphone 1, and its level relative to microphone 1
    auto spherical = [&](double az, double dist, double* gain) {
      const double x = dist * std::sin(az * kPi / 180), y = dist * std::cos(az * kPi / 180);
      const double r1 = std::hypot(x - c.m1, y), r2 = std::hypot(x - c.m2, y);
      *gain = r1 / r2;
      return (r2 - r1) / 340 * 16000;
    };
    const double bulk = std::ceil(std::max(std::fabs(c.m1), std::fabs(c.m2)) / 340 * 16000) + 1;
    for (int s = 1; s <= 2; ++s) {
      // Source 2 (azimuth 30, no -dist2) keeps the old model: a plane wave in free field; 1 m
      // away in the room, with its direct sound at gain 1 at both microphones.
      double gain = 1, unused;
      const double delay = s == 1 ? spherical(c.az1, c.dist1, &gain)
                           : c.rt60 > 0 ? spherical(30, 1, &unused)
                                        : (c.m1 - c.m2) * std::sin(30 * kPi / 180) / 340 * 16000;
      auto x1 = read16(d + "/pimg1" + std::to_string(s) + ".raw");
      auto x2 = read16(d + "/pimg2" + std::to_string(s) + ".raw");
      if (c.rt60 > 0) {  // the direct sound: 32 samples either side of its arrival
        const size_t at = size_t((s == 1 ? 2000 : 9000) + bulk);
        x1.assign(x1.begin() + at - 32, x1.begin() + at + 32);
        x2.assign(x2.begin() + at - 32, x2.begin() + at + 32);
      }
      for (double hz : {1000.0, 3000.0}) {
        const double w = 2 * kPi * hz / 16000;
        const std::complex<double> h = dft_at(x2, hz, 16000) / dft_at(x1, hz, 16000);
        EXPECT_NEAR(-std::arg(h * std::polar(1.0, w * delay)) / w, 0.0, c.rt60 > 0 ? 0.03 : 0.01)
            << "source " << s << " " << hz;
        EXPECT_NEAR(std::abs(h) / gain, 1.0, c.rt60 > 0 ? 0.02 : 0.01) << "source " << s << " " << hz;
      }
    }
  }
}

// The measured office responses, as a user mixes with them: an impulse from each source gives
// images that are the chosen channels of that source's file, every one at the set's common scale,
// so the responses keep their levels against each other.
TEST(Mixgen, OfficeResponsesBecomeTheImages) {
  const std::string dir = std::string(VELORA_SOURCE_DIR) + "/../shared/data/office-rirs";
  if (!file_exists(dir + "/source3.wav") || !file_exists(dir + "/source7.wav"))
    GTEST_SKIP() << "no measured impulse responses in " << dir;
  std::vector<std::vector<double>> h[2];
  for (int k = 0; k < 2; ++k) {
    SOUND_INFO info;
    SOUND_READ how;
    how.keep_channels = 4;
    ASSERT_EQ(sound_read((dir + (k == 0 ? "/source3.wav" : "/source7.wav")).c_str(), how, &h[k], &info), kSoundOk);
    ASSERT_EQ(info.sample_rate, 16000);
    ASSERT_EQ(h[k].size(), 4u);
  }
  const std::string d = make_temp_dir("mixgen-office");
  const size_t n = h[0][0].size() + 300, at[2] = {100, 250};
  for (int k = 0; k < 2; ++k) {
    std::vector<int16_t> imp(n, 0);
    imp[at[k]] = 10000;
    write16(d + "/imp" + std::to_string(k + 1) + ".raw", imp);
  }
  const RunResult r = run_command(mixgen("-o " + q(d + "/o") + " -src1 " + q(d + "/imp1.raw") + " -src2 " +
                                         q(d + "/imp2.raw") + " -rir1 " + q(dir + "/source3.wav") + " -rir2 " +
                                         q(dir + "/source7.wav") + " -rirch 2,4"));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_exact_sums(d + "/o", n);
  const int ch[2] = {1, 3};
  std::vector<double> img, ref;  // every image sample beside its response sample
  for (int m = 0; m < 2; ++m)
    for (int k = 0; k < 2; ++k) {
      const auto x = read16(d + "/oimg" + std::to_string(m + 1) + std::to_string(k + 1) + ".raw");
      for (size_t i = 0; i < n; ++i) {
        img.push_back(x[i]);
        ref.push_back(i >= at[k] && i - at[k] < h[k][ch[m]].size() ? h[k][ch[m]][i - at[k]] : 0.0);
      }
    }
  double xy = 0, yy = 0, peak = 0;
  for (size_t i = 0; i < img.size(); ++i) {
    xy += img[i] * ref[i];
    yy += ref[i] * ref[i];
    peak = std::max(peak, std::fabs(img[i]));
  }
  const double scale = xy / yy;
  size_t bad = 0;
  for (size_t i = 0; i < img.size(); ++i) bad += std::fabs(img[i] - scale * ref[i]) > 0.6;
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(peak, 8000);  // the direct sound is loud; the -6 dBFS peak may be the mixture's
}
