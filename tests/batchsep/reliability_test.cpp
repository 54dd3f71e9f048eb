// batchsep given what it cannot use: settings whose buffers do not fit, filter files of unusable
// values, missing inputs, degenerate options, too little memory. Each run either separates into
// four audible outputs with status 0, or ends with status 1 and one line, leaving the outputs of
// an earlier run as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "batch_run.h"
#include "run.h"

namespace {

using batch_test::batchsep;
using batch_test::filter_bytes;
using batch_test::kOutputs;
using velora_test::file_exists;
using velora_test::make_temp_dir;
using velora_test::read16;
using velora_test::read_file;
using velora_test::write_file;

const int kBins = 1024;  // batchsep's FFT size
const long kMixSamples = 4096;
const char kEarlier[] = "an earlier output";

bool sanitized() { return std::string(VELORA_SANITIZER).find("address") != std::string::npos; }

// Every output present and not silent, and the loudest near the input's level (peaks of about
// 3000): a single NaN tap once silenced all four. An output may be faint, as the image of a
// source at the microphone that hardly hears it.
void expect_audible(const std::string& dir, const std::string& prefix) {
  int loudest = 0;
  for (const char* o : kOutputs) {
    const std::vector<short> y = read16(dir + "/" + prefix + o + ".raw");
    ASSERT_FALSE(y.empty()) << o;
    int peak = 0;
    for (short v : y) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_GT(peak, 0) << prefix << o;
    loudest = std::max(loudest, peak);
  }
  EXPECT_GT(loudest, 1000) << prefix;
}

void write_earlier_outputs(const std::string& dir) {
  for (const char* o : kOutputs) write_file(dir + "/y" + std::string(o) + ".raw", kEarlier);
}

void expect_earlier_outputs(const std::string& dir) {
  for (const char* o : kOutputs) EXPECT_EQ(read_file(dir + "/y" + std::string(o) + ".raw"), kEarlier) << o;
}

struct Case {
  const char* name;
  std::string args;       // after -in1 x1.raw -in2 x2.raw (or a whole command line with `whole`)
  int status;
  std::string err;        // standard error; with `prefix`, its beginning
  bool prefix = false;
  bool whole = false;     // args is the whole command after the program's name
};

TEST(BatchsepReliability, RefusesWhatItCannotUseAndSeparatesTheRest) {
  const std::string dir = make_temp_dir("batchsep-reliability");
  batch_test::write_mixture(dir, kMixSamples, kMixSamples);
  // Identity but for an imaginary part of 1e-300 in bin 512: pinv once made that bin NaN.
  write_file(dir + "/tiny.dat", filter_bytes(kBins, [](int f, int r, int c) {
               return std::make_pair(r == c ? 1.0 : 0.0, f == 512 && r == 0 && c == 0 ? 1e-300 : 0.0);
             }));
  write_file(dir + "/zeros.dat", filter_bytes(kBins, [](int, int, int) { return std::make_pair(0.0, 0.0); }));
  write_file(dir + "/huge.dat", filter_bytes(kBins, [](int, int, int) { return std::make_pair(1e300, 1e300); }));
  write_file(dir + "/sub.dat", filter_bytes(kBins, [](int, int, int) { return std::make_pair(1e-310, 1e-310); }));
  const std::string no_matrix = "holds no usable matrix: every element of bins 1 to 512 is zero or below 1e-150\n";
  const std::vector<Case> cases = {
      {"tiny value in one bin", "-init tiny.dat", 0, ""},
      {"FFT size above the bound", "-fft 16777216", 1, "batchsep: FFT size 16777216 is above the largest supported 1048576\n"},
      {"spectra beyond memory", "-fft 1048576 -wsize 4", 1,
       "batchsep: input file x1.raw holds more than ", true},
      {"all zero", "-init zeros.dat", 1, "batchsep: initial matrix file zeros.dat " + no_matrix},
      {"all 1e300", "-init huge.dat", 1,
       "batchsep: initial matrix file huge.dat holds 1e+300 at bin 0, row 1, column 1: too large to learn from (above "
       "1e150)\n"},
      {"all 1e-310", "-init sub.dat", 1, "batchsep: initial matrix file sub.dat " + no_matrix},
      {"folder as filter file", "-init .", 1, "Cannot load initial matrix file: .\n"},
      {"no -in1", "-q -in2 x2.raw", 1, "batchsep: no input file for channel 1 (give it with -in1)\n", false, true},
      {"no -in2", "-q -in1 x1.raw", 1, "batchsep: no input file for channel 2 (give it with -in2)\n", false, true},
      {"equal microphones", "--solve-perm-doa -m1 0.02 -m2 0.02", 1,
       "batchsep: --solve-perm-doa cannot find directions with microphone positions 0.02 and 0.02 (-m1, -m2): they "
       "must be two different finite numbers\n"},
      {"no sampling frequency for the directions", "--solve-perm-doa -fs 0", 1,
       "batchsep: --solve-perm-doa cannot find directions at sampling frequency 0 (-fs): it must be positive\n"},
      {"a negative one", "-alg auxiva -wpe 0 --solve-perm-doa -fs -16000", 1,
       "batchsep: --solve-perm-doa cannot find directions at sampling frequency -16000 (-fs): it must be positive\n"},
      {"no sampling frequency, no directions needed", "-fs 0", 0, ""},
      {"null beams from equal microphones", "-alg ilrma -m1 0.02 -m2 0.02", 1,
       "batchsep: -alg ilrma cannot start from null beams with microphone positions 0.02 and 0.02 (-m1, -m2): they "
       "must be two different finite numbers (or give -init)\n"},
      {"null beams from a position that is not a number", "-alg auxiva -m2 abc", 1,
       "batchsep: -alg auxiva cannot start from null beams with microphone positions 0 and 0 (-m1, -m2): they must "
       "be two different finite numbers (or give -init)\n"},
      {"no beams needed from a given start", "-alg auxiva -m2 abc -init tiny.dat -fft 1024 -wsize 1024", 0, ""},
      {"step size NaN", "-mu nan", 1, "batchsep: step size nan is not a finite number\n"},
      {"step size infinite", "-mu -inf", 1, "batchsep: step size -inf is not a finite number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_earlier_outputs(dir);
    const velora_test::RunResult r =
        c.whole ? velora_test::run_command(velora_test::shell_quote(velora_test::bin("batchsep/batchsep")) + " " + c.args,
                                           "", dir)
                : batchsep(dir, "-q -it 3 " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.status == 0) expect_audible(dir, "y");
    else expect_earlier_outputs(dir);
  }
}

// Without memory for its input (an endless one under an address-space limit) the program says so in
// one line and ends with status 1, instead of aborting on an uncaught allocation failure.
TEST(BatchsepReliability, ExhaustedMemoryEndsWithOneLine) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator and shadow memory do not fit under ulimit -v";
  const std::string dir = make_temp_dir("batchsep-memory");
  batch_test::write_mixture(dir, kMixSamples, kMixSamples);
  write_earlier_outputs(dir);
  const velora_test::RunResult r = velora_test::run_command(
      "ulimit -v 300000 && " + velora_test::shell_quote(velora_test::bin("batchsep/batchsep")) +
          " -q -in1 /dev/zero -in2 x2.raw",
      "", dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("batchsep: ", 0), 0u) << r.err;
  expect_earlier_outputs(dir);
}

// Filter files damaged in every way a file can be: random bytes, cut short, extended, exponent
// bits flipped, single values replaced by special ones. A fixed seed makes the cases the same in
// every run. Each run separates into four audible outputs with status 0, or ends with status 1 and
// one line before any output is written; never an abort, a sanitizer report, a hang, or silence
// with status 0.
TEST(BatchsepReliability, FuzzedFilterFilesSeparateOrAreRefused) {
  const std::string dir = make_temp_dir("batchsep-fuzz");
  batch_test::write_mixture(dir, kMixSamples, kMixSamples);
  // The base: matrices a run has learned, as users keep them.
  velora_test::RunResult r = batchsep(dir, "-q -it 20 -mu 0.1 -mat base.dat -out base");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string base = read_file(dir + "/base.dat");
  ASSERT_EQ(base.size(), 64u * kBins);

  std::mt19937 rng(14);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const double specials[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.0, 1e-310, 1e-300, 1e300, 1e151};
  int refused = 0, separated = 0;
  for (int i = 0; i < 30; ++i) {
    std::string f = base;
    std::string what;
    switch (i % 5) {
      case 0:  // random bytes of the right size
        for (char& b : f) b = static_cast<char>(rng());
        what = "random bytes";
        break;
      case 1:  // cut short
        f.resize(pick(f.size()));
        what = "cut to " + std::to_string(f.size());
        break;
      case 2:  // extended
        for (size_t k = 1 + pick(24); k > 0; --k) f.push_back(static_cast<char>(rng()));
        what = "extended to " + std::to_string(f.size());
        break;
      case 3:  // exponent bits flipped in a few values
        for (size_t k = 1 + pick(6); k > 0; --k) {
          const size_t at = 8 * pick(f.size() / 8);
          uint64_t bits;
          std::memcpy(&bits, &f[at], 8);
          bits ^= uint64_t(1) << (52 + pick(11));
          std::memcpy(&f[at], &bits, 8);
        }
        what = "exponent flips";
        break;
      default:  // special values
        for (size_t k = 1 + pick(4); k > 0; --k) {
          const double v = specials[pick(sizeof specials / sizeof specials[0])];
          std::memcpy(&f[8 * pick(f.size() / 8)], &v, 8);
        }
        what = "special values";
        break;
    }
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    write_file(dir + "/fuzz.dat", f);
    for (const char* o : kOutputs) std::remove((dir + "/f" + o + ".raw").c_str());
    r = batchsep(dir, std::string("-q -it 3 -init fuzz.dat -out f") + (i % 2 ? " --solve-perm-doa" : ""));
    if (r.status == 0) {
      ++separated;
      expect_audible(dir, "f");
    } else {
      ++refused;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      for (const char* o : kOutputs) EXPECT_FALSE(file_exists(dir + "/f" + o + ".raw")) << o;
    }
  }
  std::printf("fuzzed filter files: %d separated, %d refused\n", separated, refused);
  // Both outcomes occur, so neither path goes untested.
  EXPECT_GT(separated, 3);
  EXPECT_GT(refused, 3);
}

}  // namespace

// A step size too large: bins run away, to NaN or to finite filters far beyond any separating one.
// A few such bins get the identity, and no output reaches full scale; when most bins ran away the
// run says so on its last line and ends with status 1, writing nothing over the earlier outputs,
// instead of writing full-scale noise with status 0.
TEST(BatchsepReliability, DivergedBinsAreResetAndMostDivergedIsAFailure) {
  const std::string dir = make_temp_dir("batchsep-diverged");
  batch_test::write_mixture(dir, kMixSamples, kMixSamples);
  velora_test::RunResult r = batchsep(dir, "-q -mu 1 -it 200 --solve-perm-doa");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("batchsep: the learning of bin "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" diverged (a filter gain above 32768); reset to the identity\n"), std::string::npos);
  for (const char* o : kOutputs) {
    int peak = 0;
    for (const short v : read16(dir + "/y" + std::string(o) + ".raw")) peak = std::max(peak, std::abs(int(v)));
    EXPECT_LT(peak, 32767) << o;
  }

  write_earlier_outputs(dir);
  r = batchsep(dir, "-q -mu 2 -it 200 --solve-perm-doa");
  EXPECT_EQ(r.status, 1);
  const size_t last = r.err.rfind('\n', r.err.size() - 2);
  EXPECT_EQ(r.err.substr(last == std::string::npos ? 0 : last + 1),
            "batchsep: the learning diverged in 512 of the 512 bins (-alg infomax, step size 2, 200 iterations); "
            "nothing was written\n");
  for (const char* o : kOutputs) EXPECT_TRUE(read_file(dir + "/y" + std::string(o) + ".raw") == kEarlier) << o;
}
