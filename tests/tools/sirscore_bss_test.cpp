// sirscore's BSS Eval report: agreement with mir_eval (Debian's python3-mir-eval) on separated
// outputs of several kinds, and the inputs it refuses or scores with a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "raw16.h"
#include "run.h"
#include "sound_file.h"

using namespace velora_test;
using tools_test::q;
using tools_test::read16;
using tools_test::write16;

namespace {

// One {"source": ...} object of sirscore's JSON, whole-signal or of a frame.
struct Entry {
  // Both numbers count from 1, as sirscore prints them.
  int source = 0, output = 0;
  // NaN marks a figure that was not read; isr keeps it when the object carries none.
  double sdr = NAN, sir = NAN, sar = NAN, isr = NAN;
};

// Every source object in `json`, in order; an object of the images criteria carries an ISR.
std::vector<Entry> entries(const std::string& json) {
  std::vector<Entry> all;
  // Searching on from p + 1 steps past the match just handled, so the loop ends at the last
  // object.
  for (size_t p = json.find("{\"source\": "); p != std::string::npos; p = json.find("{\"source\": ", p + 1)) {
    Entry e;
    const char* s = json.c_str() + p;
    // The five fields must stand in this order with numeric values. One object that does not fit
    // empties the whole result, and the callers' size checks then fail.
    if (std::sscanf(s, "{\"source\": %d, \"output\": %d, \"sdr\": %lf, \"sir\": %lf, \"sar\": %lf", &e.source,
                    &e.output, &e.sdr, &e.sir, &e.sar) != 5)
      return {};
    const size_t isr = json.find("\"isr\": ", p);
    // An ISR counts only if it comes before the object's "mixture" key; otherwise it belongs to a
    // later object. The 7 skips the characters of "isr": with its quotes, colon and space.
    if (isr != std::string::npos && isr < json.find("\"mixture\"", p)) e.isr = std::atof(json.c_str() + isr + 7);
    all.push_back(e);
  }
  return all;
}

// The numbers of `"key": [a, b, ...]` in mir_eval's one-line JSON; nested lists are flattened.
std::vector<double> numbers(const std::string& json, const std::string& key) {
  std::vector<double> v;
  // The quotes and the bracket keep a key from matching inside a longer one. A missing key gives
  // an empty vector, which is how the caller learns that there are no ISR figures.
  size_t p = json.find("\"" + key + "\": [");
  if (p == std::string::npos) return v;
  p = json.find('[', p);
  // The depth tells inner lists from the end of the value: [[1, 2], [3, 4]] gives 1, 2, 3, 4, and
  // the scan stops where the outer bracket brings it back to 0.
  int depth = 0;
  for (size_t i = p; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) break;
    if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      v.push_back(std::strtod(json.c_str() + i, &end));
      // strtod has read the whole number, exponent included; the -1 makes up for the loop's ++i,
      // so the next character looked at is the one after it.
      i = end - json.c_str() - 1;
    }
  }
  return v;
}

bool have_mir_eval() {
  // The static makes Python start once per process, however often this is asked.
  static const int status = run_command("/usr/bin/python3 -c 'import mir_eval.separation'").status;
  return status == 0;
}

RunResult sirscore(const std::string& args) { return run_command(q(bin("tools/sirscore")) + " " + args); }

// The files are made once and shared by the tests, which add files under other prefixes. Names end
// in the microphone, then the source or output number, so room_bs12.raw is output 2 at microphone
// 1.
class SirscoreBss : public ::testing::Test {
 protected:
  // A 2 s room (RT60 0.3 s) and a 1 s one, separated by batchsep (1024-sample frames, so the raw
  // outputs are 512 samples late), and hand-made outputs of the 2 s room: the other order, 300
  // samples late, filtered, with leakage and noise.
  static void SetUpTestSuite() {
    dir_ = make_temp_dir("sirscore-bss");
    const std::string mixgen = q(bin("tools/mixgen")), batchsep = q(bin("batchsep/batchsep"));
    // The first word of each string completes the output prefix after the folder and slash; the
    // rest are options.
    for (const char* m : {"room -len 2 -rt60 0.3 -seed 3", "short -len 1 -rt60 0.3 -seed 4"}) {
      const RunResult r = run_command(mixgen + " -o " + q(dir_) + "/" + m);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char* p : {"room", "short"}) {
      // The quoted prefix is followed directly by 1.raw or 2.raw; the shell joins the two into one
      // file name.
      const std::string in = q(dir_ + "/" + p);
      const RunResult r = run_command(batchsep + " -q -in1 " + in + "1.raw -in2 " + in +
                                      "2.raw -alg auxiva -fft 1024 -wsize 1024 --solve-perm-doa -out " + q(dir_ + "/" + p + "_bs"));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // The fixed seed repeats the same noise on every run with the same standard library.
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 30.0);
    for (int m = 1; m <= 2; ++m) {
      const std::vector<int16_t> i1 = read16(dir_ + "/roomimg" + std::to_string(m) + "1.raw");
      const std::vector<int16_t> i2 = read16(dir_ + "/roomimg" + std::to_string(m) + "2.raw");
      for (int o = 0; o < 2; ++o) {
        // Output 1 is built from source 2 and output 2 from source 1, so a scorer that merely
        // pairs equal numbers gets the permutation wrong.
        const std::vector<int16_t>& target = o == 0 ? i2 : i1;
        const std::vector<int16_t>& other = o == 0 ? i1 : i2;
        // These leading zeros are the delay of 300 that the scorer has to find.
        std::vector<int16_t> y(300, 0);
        for (size_t t = 0; t < target.size(); ++t) {
          // The echo 3 samples later is within reach of a 512-tap distortion filter. The other
          // source at 0.15 is interference, which SIR measures, and the noise is an artifact,
          // which SAR measures.
          const double v = 0.8 * target[t] + (t >= 3 ? 0.3 * target[t - 3] : 0) + 0.15 * other[t] + noise(gen);
          y.push_back(int16_t(std::lround(v)));
        }
        write16(dir_ + "/syn" + std::to_string(m) + std::to_string(o + 1) + ".raw", y);
      }
    }
  }
  static std::string dir_;
};
std::string SirscoreBss::dir_;

TEST_F(SirscoreBss, AgreesWithMirEvalWithin0_01dB) {
  // mir_eval is an optional package, so its absence skips the comparison and does not fail it.
  if (!have_mir_eval()) GTEST_SKIP() << "mir_eval is not importable by /usr/bin/python3 (Debian python3-mir-eval)";
  const struct {
    const char* name;
    std::string img, sep, args;
    const char* mode;  // of the reference script
    // In samples. It is also handed to the reference script, so a wrong search by sirscore shows
    // in the delay check and not as a vague difference in dB.
    long delay;        // expected, found or given
    // First scored sample as the reference script takes it; it must match -skip in args: 0.5 s at
    // 16000 Hz is 8000.
    long begin;
  } cases[] = {
      {"batchsep output, delay found", "room", "room_bs", "", "sources", 512, 0},
      {"filtered noisy outputs, other order, 300 late", "room", "syn", "", "sources", 300, 0},
      {"microphone 2, first half second skipped", "room", "room_bs", "-mic 2 -skip 0.5", "sources", 512, 8000},
      {"images over both microphones", "short", "short_bs", "-images -delay 512", "images", 512, 0},
      {"frames of 1 s", "room", "room_bs", "-framewise", "frames 16000 16000", 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = q(dir_ + "/" + c.img), sep = q(dir_ + "/" + c.sep);
    const RunResult ours = sirscore("-img " + img + " -sep " + sep + " -json " + c.args);
    ASSERT_EQ(ours.status, 0) << ours.err;
    // A real parser reads the whole text, since entries() would pass over a missing bracket or
    // comma.
    EXPECT_EQ(run_command("/usr/bin/python3 -c 'import json, sys; json.load(sys.stdin)'", ours.out).status, 0)
        << ours.out;
    // The comma after the number keeps 512 from matching a longer one such as 5120.
    EXPECT_NE(ours.out.find("\"delay\": " + std::to_string(c.delay) + ","), std::string::npos) << ours.out;
    const int mic = c.args.find("-mic 2") != std::string::npos ? 2 : 1;
    const RunResult ref = run_command("/usr/bin/python3 " + q(std::string(VELORA_SOURCE_DIR) + "/bench/ref/mir_eval_scores.py") +
                                      " " + img + " " + sep + " " + std::to_string(mic) + " " + std::to_string(c.delay) +
                                      " " + std::to_string(c.begin) + " " + c.mode);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<double> perm = numbers(ref.out, "perm");
    ASSERT_EQ(perm.size(), 2u) << ref.out;
    // Whole-signal objects come before this key and those of the frames after it. Without frames
    // the position is npos, and substr(0, npos) takes the entire text.
    const size_t frames_at = ours.out.find("\"frames\"");
    const std::vector<Entry> whole = entries(ours.out.substr(0, frames_at));
    ASSERT_EQ(whole.size(), 2u) << ours.out;
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(whole[s].source, s + 1);
      // mir_eval numbers outputs from 0, sirscore from 1: for the exchanged outputs perm is [1,
      // 0], which must read as outputs 2 and 1.
      EXPECT_EQ(whole[s].output, perm[s] + 1);
    }
    const bool frames = std::string(c.mode).rfind("frames", 0) == 0;
    // mir_eval's figures [frame][source] or [source], against ours in the same order
    std::vector<Entry> mine = frames ? entries(ours.out.substr(frames_at)) : whole;
    const std::vector<double> sdr = numbers(ref.out, "sdr"), sir = numbers(ref.out, "sir"),
                              sar = numbers(ref.out, "sar"), isr = numbers(ref.out, "isr");
    // Guards the indexing below, and catches a differing number of frames.
    ASSERT_EQ(mine.size(), sdr.size()) << ours.out << "\n" << ref.out;
    // Two frames of two sources make the 4; without frames one entry per source makes the 2.
    ASSERT_GE(mine.size(), frames ? 4u : 2u);  // 2 s in frames of 1 s
    for (size_t k = 0; k < mine.size(); ++k) {
      EXPECT_NEAR(mine[k].sdr, sdr[k], 0.01) << k;
      EXPECT_NEAR(mine[k].sir, sir[k], 0.01) << k;
      EXPECT_NEAR(mine[k].sar, sar[k], 0.01) << k;
      // The reference gives an ISR only where its mode computes one; elsewhere the list is empty
      // and there is nothing to compare.
      if (!isr.empty()) {
        EXPECT_NEAR(mine[k].isr, isr[k], 0.01) << k;
      }
    }
  }
}

TEST_F(SirscoreBss, TableAndJsonAgree) {
  const std::string args = "-img " + q(dir_ + "/room") + " -sep " + q(dir_ + "/room_bs");
  const RunResult table = sirscore(args + " -table"), json = sirscore(args + " -json");
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(json.status, 0) << json.err;
  // Matching at position 0 pins the heading to the very start of the table, and with it the delay
  // of 512 found without a -delay option.
  EXPECT_EQ(table.out.rfind("BSS Eval sources, 512-tap filters, delay 512 samples (found by cross-correlation), "
                            "reference microphone 1, 2.00 s from 0.00 s\n",
                            0),
            0u)
      << table.out;
  const std::vector<Entry> e = entries(json.out);
  ASSERT_EQ(e.size(), 2u);
  for (const Entry& x : e) {
    char row[64];
    // Rounds the JSON figures to the table's column layout, so a value that differs in the second
    // decimal or sits in another column is not found.
    std::snprintf(row, sizeof row, "%6d %6d %7.2f %7.2f %7.2f", x.source, x.output, x.sdr, x.sir, x.sar);
    EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
  }
  // the separation separates: SDR and SIR of both sources and of their mean improve on the mixture
  int improvements = 0;
  // The counter rises once per match, and the check after the loop keeps a report without any
  // improvement object from passing.
  for (size_t p = json.out.find("\"improvement\": {\"sdr\": "); p != std::string::npos;
       p = json.out.find("\"improvement\": {\"sdr\": ", p + 1), ++improvements) {
    double sdr = 0, sir = 0;
    ASSERT_EQ(std::sscanf(json.out.c_str() + p, "\"improvement\": {\"sdr\": %lf, \"sir\": %lf", &sdr, &sir), 2);
    EXPECT_GT(sdr, 1.0) << json.out;
    EXPECT_GT(sir, 5.0) << json.out;
  }
  // One for either source and one for their mean.
  EXPECT_EQ(improvements, 3);
}

// Outputs 40 samples ahead of the images are found so and scored as those outputs aligned, with
// their first 40 samples (which they lack) silent.
TEST_F(SirscoreBss, OutputsAheadOfTheImages) {
  for (const char* o : {"1", "2"}) {
    const std::vector<int16_t> late = read16(dir_ + "/syn1" + o + ".raw");  // 300 samples late
    // Dropping 340 samples removes the 300 zeros and 40 samples of signal, so the rest leads the
    // images by 40 and the delay must come out as -40.
    write16(dir_ + "/ahead1" + o + ".raw", std::vector<int16_t>(late.begin() + 340, late.end()));
    std::vector<int16_t> aligned(late.begin() + 300, late.end());
    // Those 40 samples are missing from the other files, so they are silenced here to make both
    // runs score the same data.
    std::fill(aligned.begin(), aligned.begin() + 40, 0);
    write16(dir_ + "/aligned1" + o + ".raw", aligned);
  }
  const std::string img = "-img " + q(dir_ + "/room");
  const RunResult ahead = sirscore(img + " -sep " + q(dir_ + "/ahead") + " -json");
  const RunResult aligned = sirscore(img + " -sep " + q(dir_ + "/aligned") + " -json -delay 0");
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  ASSERT_EQ(aligned.status, 0) << aligned.err;
  EXPECT_NE(ahead.out.find("\"delay\": -40, \"delay_found\": true"), std::string::npos) << ahead.out;
  // The texts are compared from the permutation on, because the delay fields before it differ by
  // design: -40 and found against 0 and given.
  EXPECT_EQ(ahead.out.substr(ahead.out.find("\"permutation\"")), aligned.out.substr(aligned.out.find("\"permutation\"")));
}

// A live stream: one channel, matched with the source it estimates best; the first second
// silent, so that its frame is not scored.
TEST_F(SirscoreBss, LiveChannelFramewise) {
  const std::vector<int16_t> est = read16(dir_ + "/room_bs12.raw"), mix = read16(dir_ + "/room1.raw");
  std::vector<int16_t> stream;
  for (size_t t = 0; t < est.size(); ++t) {
    // The silence must cover the first second after the delay is taken off: stream samples 512 to
    // 16511 are image samples 0 to 15999, the whole first frame.
    stream.push_back(t < 512 + 16000 ? 0 : est[t]);
    // The second channel is the mixture, padded with zeros where the separated output runs longer.
    stream.push_back(t < mix.size() ? mix[t] : 0);
  }
  write16(dir_ + "/live.raw", stream);
  const std::string args = "-img " + q(dir_ + "/room") + " -live " + q(dir_ + "/live.raw") + " -delay 512 -framewise";
  const RunResult json = sirscore(args + " -json");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::vector<Entry> e = entries(json.out);
  ASSERT_EQ(e.size(), 2u) << json.out;  // the whole signal and the second frame
  EXPECT_EQ(e[0].output, 1);
  // The match is made per scored stretch, so the frame has to name the same source as the whole
  // signal.
  EXPECT_EQ(e[0].source, e[1].source);
  // The list is indexed by source; the source that the single channel was not matched with holds
  // null.
  EXPECT_NE(json.out.find("\"permutation\": [" + std::string(e[0].source == 1 ? "1, null]" : "null, 1]")),
            std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"start\": 0.0000, \"end\": 1.0000, \"sources\": null}"), std::string::npos) << json.out;
  const RunResult table = sirscore(args);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("  0.00      -   silent reference or output: not scored\n"), std::string::npos)
      << table.out;
}

TEST_F(SirscoreBss, RefusedOrWarnedInputs) {
  // A prefix for file names, not a folder: the first file is badimg11.raw, and the constant images
  // use badc.
  const std::string d = dir_ + "/bad";
  const std::vector<int16_t> i1 = read16(dir_ + "/roomimg11.raw"), i2 = read16(dir_ + "/roomimg12.raw");
  write16(d + "img11.raw", i1);
  write16(d + "img12.raw", std::vector<int16_t>(i2.size(), 0));
  write16(d + "cimg11.raw", i1);
  // Constant but not zero, so a test for silence alone would let it through.
  write16(d + "cimg12.raw", std::vector<int16_t>(i2.size(), 7));
  write16(d + "quiet11.raw", read16(dir_ + "/room_bs11.raw"));
  // The extra 512 samples keep the file as long as the images once the delay is removed, so
  // silence is its one defect.
  write16(d + "quiet12.raw", std::vector<int16_t>(i2.size() + 512, 0));
  // Too short is not fatal: this pair is the case below with status 0 and a warning per file.
  write16(d + "short11.raw", std::vector<int16_t>(i1.begin(), i1.end() - 1000));
  write16(d + "short12.raw", std::vector<int16_t>(i2.begin(), i2.end() - 1000));
  // a floating-point WAV output with one NaN sample
  std::vector<double> f(i1.size());
  for (size_t t = 0; t < f.size(); ++t) f[t] = i1[t] / 32768.0;
  // The refusal must name this index, counted from 0. A 16-bit file could not hold a NaN, hence
  // the floating-point WAV.
  f[5] = NAN;
  for (const char* name : {"nan11.wav", "nan12.wav"}) {
    SOUND_OUT out;
    ASSERT_EQ(sound_create_wav(&out, (d + name).c_str(), 16000, 1, true), 0);
    ASSERT_EQ(sound_write(&out, f.data(), f.size()), 0);
    ASSERT_EQ(sound_close(&out, true), 0);
  }
  const std::string room = "-img " + q(dir_ + "/room");
  // The messages are compared in full, path and newline included. The NaN file is tried with and
  // without -json, so both kinds of report must refuse it.
  const struct {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"-img " + q(d) + " -sep " + q(dir_ + "/room_bs") + " -json", 1,
       "sirscore: " + d + "img12.raw is silent over the scored samples: nothing to score against\n"},
      {"-img " + q(d + "c") + " -sep " + q(dir_ + "/room_bs") + " -table", 1,
       "sirscore: " + d + "cimg12.raw is constant (every sample 7) over the scored samples: nothing to score against\n"},
      {room + " -sep " + q(d + "quiet") + " -json -delay 512", 1,
       "sirscore: " + d + "quiet12.raw is silent over the scored samples (delay 512): nothing to score\n"},
      {room + " -sep " + q(d + "nan") + " -json", 1, "sirscore: " + d + "nan11.wav has a NaN or infinite sample at sample 5\n"},
      {room + " -sep " + q(d + "nan"), 1, "sirscore: " + d + "nan11.wav has a NaN or infinite sample at sample 5\n"},
      {room + " -sep " + q(d + "short") + " -json -delay 0", 0,
       "sirscore: " + d + "short11.raw ends 1000 samples before the images (delay 0); they count as silence\n"
       "sirscore: " + d + "short12.raw ends 1000 samples before the images (delay 0); they count as silence\n"},
      {room + " -live " + q(dir_ + "/live.raw") + " -images", 1,
       "sirscore: -images needs the separated images at both microphones (-sep), not -live\n"},
      {room + " -sep " + q(dir_ + "/room_bs") + " -filter 0", 1,
       "sirscore: distortion filter length 0 is not a whole number from 1 to 4096\n"},
      {room + " -sep " + q(dir_ + "/room_bs") + " -framewise -win 0", 1,
       "sirscore: frame length 0 s is out of range (above 0, up to 1000000)\n"},
      {room + " -sep " + q(dir_ + "/room_bs") + " -framewise -hop -1", 1,
       "sirscore: frame hop -1 s is out of range (above 0, up to 1000000)\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = sirscore(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    // A refused run must leave standard output empty, so that no partial report is taken for a
    // result; a run with a warning must still give figures free of NaN.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    } else {
      EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
