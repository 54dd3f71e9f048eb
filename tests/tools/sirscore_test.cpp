// sirscore on outputs built from the true images, where the right answer is known.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "raw16.h"
#include "run.h"

using namespace velora_test;
using tools_test::q;
using tools_test::read16;
using tools_test::write16;

namespace {

struct Line {
  int source;
  double in, out, gain;
};

struct Score {
  int status = -1;
  std::string err;
  std::vector<Line> lines;
  double mean = NAN;
  bool well_formed = false;
};

Score score(const std::string& args) {
  Score s;
  const RunResult r = run_command(q(bin("tools/sirscore")) + " " + args);
  s.status = r.status;
  s.err = r.err;
  // Every line is read back and printed again in the expected format: any other spacing,
  // precision or order of lines fails.
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) return s;
    const std::string text = r.out.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    Line l;
    char again[200];
    if (std::sscanf(text.c_str(), "source %d: SIR in = %lf dB, out = %lf dB, improvement = %lf dB", &l.source,
                    &l.in, &l.out, &l.gain) == 4) {
      std::snprintf(again, sizeof again, "source %d: SIR in = %.2f dB, out = %.2f dB, improvement = %.2f dB\n",
                    l.source, l.in, l.out, l.gain);
      if (text != again || !std::isnan(s.mean)) return s;
      s.lines.push_back(l);
    } else if (std::sscanf(text.c_str(), "mean improvement = %lf dB", &s.mean) == 1) {
      std::snprintf(again, sizeof again, "mean improvement = %.2f dB\n", s.mean);
      if (text != again) return s;
    } else {
      return s;
    }
  }
  s.well_formed = !std::isnan(s.mean);
  return s;
}

// One mixture for all scorer tests: source 2 6 dB below source 1, so that SIR in is not zero and
// the two sources are told apart by more than their order.
class Sirscore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = make_temp_dir("sirscore");
    const RunResult r = run_command(q(bin("tools/mixgen")) + " -o " + q(dir_ + "/m") + " -len 4 -gain2 -6");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int m = 0; m < 2; ++m) {
      mix_[m] = read16(dir_ + "/m" + std::to_string(m + 1) + ".raw");
      for (int s = 0; s < 2; ++s)
        img_[m][s] = read16(dir_ + "/mimg" + std::to_string(m + 1) + std::to_string(s + 1) + ".raw");
    }
  }
  // Writes separated files P<mic><s>.raw: `delay` zeros, then w[s][0] * image 1 + w[s][1] * image 2
  // of microphone `mic`, with the weights of the two outputs exchanged before `swapped_until`.
  static std::string write_sep(const std::string& name, int mic, int delay, const double w[2][2],
                               size_t swapped_until = 0) {
    const std::string p = dir_ + "/" + name;
    for (int s = 0; s < 2; ++s) {
      std::vector<int16_t> y(delay, 0);
      for (size_t t = 0; t < img_[mic - 1][0].size(); ++t) {
        const double* g = w[t < swapped_until ? 1 - s : s];
        y.push_back(int16_t(std::lround(g[0] * img_[mic - 1][0][t] + g[1] * img_[mic - 1][1][t])));
      }
      y.resize(y.size() + 100, 0);  // a separator's output runs a little longer
      write16(p + std::to_string(mic) + std::to_string(s + 1) + ".raw", y);
    }
    return q(p);
  }
  std::string img() const { return "-img " + q(dir_ + "/m"); }

  static std::string dir_;
  static std::vector<int16_t> mix_[2], img_[2][2];
};
std::string Sirscore::dir_;
std::vector<int16_t> Sirscore::mix_[2], Sirscore::img_[2][2];

const double kSirIn = 6.0;  // of source 1 at either microphone; mixgen's -gain2 -6 is exact in power

}  // namespace

TEST_F(Sirscore, KnownOutputsInBatchMode) {
  struct Case {
    const char* name;
    double w[2][2];  // [output][image]
    int delay;       // zeros written before the outputs
    size_t swapped_until;
    std::string extra;
    double gain_min, gain_max;  // expected improvement of either source
  };
  const Case cases[] = {
      {"exact", {{1, 0}, {0, 1}}, 0, 0, "-delay 0", 60, 1000},
      {"swapped", {{0, 1}, {1, 0}}, 0, 0, "-delay 0", 60, 1000},
      {"mixture", {{1, 1}, {1, 1}}, 0, 0, "-delay 0", -0.1, 0.1},
      // 20 dB less of the other source in each output, whatever the outputs' own gains
      {"leak20", {{1, 0.1}, {0.1, 1}}, 0, 0, "-delay 0", 19.9, 20.1},
      {"scaled", {{0.5, 0.05}, {-0.1, -1}}, 0, 0, "-delay 0", 19.9, 20.1},
      {"delay512", {{1, 0.1}, {0.1, 1}}, 512, 0, "", 19.9, 20.1},
      {"delay100", {{1, 0.1}, {0.1, 1}}, 100, 0, "-delay 100", 19.9, 20.1},
      // the first half second has the outputs the wrong way round; -skip leaves it out
      {"noskip", {{1, 0.1}, {0.1, 1}}, 512, 8000, "", -1000, 15},
      {"skip", {{1, 0.1}, {0.1, 1}}, 512, 8000, "-skip 0.5", 19.9, 20.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sep = write_sep(c.name, 1, c.delay, c.w, c.swapped_until);
    const Score s = score(img() + " -sep " + sep + " " + c.extra);
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(s.well_formed);
    ASSERT_EQ(s.lines.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(s.lines[k].source, k + 1);
      if (c.extra.find("-skip") == std::string::npos) {
        EXPECT_NEAR(s.lines[k].in, k == 0 ? kSirIn : -kSirIn, 0.05);
      }
      EXPECT_GE(s.lines[k].gain, c.gain_min);
      EXPECT_LE(s.lines[k].gain, c.gain_max);
      EXPECT_NEAR(s.lines[k].gain, s.lines[k].out - s.lines[k].in, 0.011);
    }
    EXPECT_NEAR(s.mean, (s.lines[0].gain + s.lines[1].gain) / 2, 0.011);
  }
}

TEST_F(Sirscore, DelayAndReferenceMicrophoneMustMatchTheFiles) {
  const double w[2][2] = {{1, 0}, {0, 1}};
  // Outputs 512 samples late, scored as if not delayed: the target filter cannot reach them, and
  // the scorer says that the images explain little of the outputs.
  const std::string late = write_sep("late", 1, 512, w);
  const Score s = score(img() + " -sep " + late + " -delay 0");
  ASSERT_EQ(s.status, 0) << s.err;
  for (const Line& l : s.lines) EXPECT_LT(l.out, 40);
  EXPECT_NE(s.err.find("of the power of output 1 is explained by the images; check -delay 0 and -mic 1\n"),
            std::string::npos) << s.err;
  EXPECT_NE(s.err.find("output 2"), std::string::npos) << s.err;
  EXPECT_EQ(score(img() + " -sep " + late).err, "");

  // Images of microphone 2 are found as such only with -mic 2.
  const std::string m2 = write_sep("mictwo", 2, 512, w);
  const Score good = score(img() + " -sep " + m2 + " -mic 2");
  ASSERT_EQ(good.status, 0) << good.err;
  for (const Line& l : good.lines) EXPECT_GT(l.out, 60);
  const Score none = score(img() + " -sep " + m2);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(dir_ + "/mictwo11.raw"), std::string::npos) << none.err;
}

TEST_F(Sirscore, LiveStreamScoresOneChannelAgainstItsBestSource) {
  // Channel 0: source 2 with 20 dB less of source 1; channel 1: the mixture itself.
  std::vector<int16_t> stream;
  const size_t n = mix_[0].size(), delay = 300;
  for (size_t t = 0; t < n + delay; ++t) {
    const long u = long(t) - long(delay);
    const double s2 = u >= 0 ? 0.1 * img_[0][0][u] + img_[0][1][u] : 0;
    stream.push_back(int16_t(std::lround(s2)));
    stream.push_back(u >= 0 ? mix_[0][u] : 0);
  }
  write16(dir_ + "/live.raw", stream);
  const std::string live = img() + " -live " + q(dir_ + "/live.raw") + " -delay 300";
  const Score c0 = score(live + " -ch 0");
  ASSERT_EQ(c0.status, 0) << c0.err;
  ASSERT_TRUE(c0.well_formed);
  ASSERT_EQ(c0.lines.size(), 1u);
  EXPECT_EQ(c0.lines[0].source, 2);
  EXPECT_NEAR(c0.lines[0].in, -kSirIn, 0.05);
  EXPECT_NEAR(c0.lines[0].out, 20 - kSirIn, 0.1);
  EXPECT_NEAR(c0.mean, c0.lines[0].gain, 0.011);

  const Score c1 = score(live + " -ch 1");
  ASSERT_EQ(c1.status, 0) << c1.err;
  ASSERT_EQ(c1.lines.size(), 1u);
  EXPECT_EQ(c1.lines[0].source, 1);
  EXPECT_NEAR(c1.lines[0].gain, 0, 0.1);
}

TEST_F(Sirscore, SoundFilesAreReadByTheirHeaderAndNeedNoDelay) {
  // Aligned outputs as WAV beside late ones as raw of the same names: the newer files are scored,
  // the WAV ones without a delay.
  const double w[2][2] = {{1, 0.1}, {0.1, 1}}, w40[2][2] = {{1, 0.01}, {0.01, 1}};
  const std::string raw = write_sep("both", 1, 512, w);
  const std::string aligned = write_sep("aligned", 1, 0, w40);
  for (const char* s : {"11", "12"}) {
    ASSERT_TRUE(tools_test::write_wav16(dir_ + "/both" + s + ".wav", 16000, 1,
                                        read16(dir_ + "/aligned" + s + ".raw")));
  }
  Score sc = score(img() + " -sep " + raw);
  ASSERT_TRUE(sc.well_formed) << sc.err;
  EXPECT_NEAR(sc.lines[0].out - sc.lines[0].in, 40, 0.1);
  EXPECT_EQ(sc.err, "");
  // Made newer, the raw files win, with their delay of 512.
  const struct timespec later[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
  for (const char* s : {"11", "12"}) ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/both" + s + ".raw").c_str(), later, 0), 0);
  sc = score(img() + " -sep " + raw);
  ASSERT_TRUE(sc.well_formed) << sc.err;
  EXPECT_NEAR(sc.lines[0].out - sc.lines[0].in, 20, 0.1);

  // WAV images bring their rate, which a different -fs contradicts.
  for (const char* s : {"11", "12"})
    ASSERT_TRUE(tools_test::write_wav16(dir_ + "/w8img" + s + ".wav", 8000, 1, img_[0][s[1] - '1']));
  sc = score("-img " + q(dir_ + "/w8") + " -sep " + aligned + " -delay 0 -skip 1");
  EXPECT_EQ(sc.status, 0) << sc.err;
  sc = score("-img " + q(dir_ + "/w8") + " -sep " + aligned + " -delay 0 -fs 16000");
  EXPECT_EQ(sc.status, 1);
  EXPECT_EQ(sc.err, "sirscore: " + dir_ + "/w8img11.wav is at 8000 Hz, not at the 16000 Hz of -fs\n");

  // Separated sound files must be at the rate of the images: at 8 kHz against the 16 kHz WAV
  // images they are refused; against raw images they bring the rate that -skip counts in.
  for (const char* s : {"11", "12"}) {
    ASSERT_TRUE(tools_test::write_wav16(dir_ + "/w16img" + s + ".wav", 16000, 1, img_[0][s[1] - '1']));
    ASSERT_TRUE(tools_test::write_wav16(dir_ + "/s8" + s + ".wav", 8000, 1, read16(dir_ + "/aligned" + s + ".raw")));
  }
  sc = score("-img " + q(dir_ + "/w16") + " -sep " + q(dir_ + "/s8"));
  EXPECT_EQ(sc.status, 1);
  EXPECT_EQ(sc.err, "sirscore: " + dir_ + "/s811.wav is at 8000 Hz, not at the 16000 Hz of the images\n");
  sc = score(img() + " -sep " + q(dir_ + "/s8") + " -skip 7");  // at 16 kHz 7 s would leave nothing
  ASSERT_TRUE(sc.well_formed) << sc.err;
  EXPECT_NEAR(sc.lines[0].out - sc.lines[0].in, 40, 0.5);
}

TEST_F(Sirscore, RejectedCommandLines) {
  const double w[2][2] = {{1, 0}, {0, 1}};
  const std::string sep = write_sep("cli", 1, 512, w);
  const struct {
    std::string args, err;
  } cases[] = {
      {"-sep " + sep, "-img PREFIX"},
      {img(), "-sep"},
      {img() + " -sep " + sep + " -live " + sep + "11.raw", "-live"},
      {img() + " -sep " + sep + " -mic 3", "microphone 3"},
      {img() + " -sep " + sep + " -delay", "-delay"},
      {img() + " -sep " + sep + " -delay x", "-delay x"},
      {img() + " -sep " + sep + " -frob 1", "-frob"},
      {img() + " -sep " + sep + " -skip 5", "skip 5"},
      {img() + " -sep " + sep + " -delay 70000", "delay 70000"},
      {img() + " -sep " + sep + " -delay 1.5", "delay 1.5"},
      {img() + " -sep " + sep + " -taps 1e30", "filter length 1e+30"},
      {img() + " -live " + q(dir_ + "/nothing.raw"), dir_ + "/nothing.raw"},
      {"-img " + q(dir_ + "/zz") + " -sep " + sep, dir_ + "/zzimg11.raw"},
  };
  for (const auto& c : cases) {
    const Score s = score(c.args);
    EXPECT_EQ(s.status, 1) << c.args;
    EXPECT_NE(s.err.find(c.err), std::string::npos) << c.args << "\n" << s.err;
    EXPECT_TRUE(s.lines.empty()) << c.args;
  }
  const RunResult h = run_command(q(bin("tools/sirscore")) + " -h");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("usage: sirscore -img PREFIX -sep SEPPREFIX"), std::string::npos);
}
