// Directivity patterns of the filters the programs write: a null beamformer from nullgen cancels
// exactly the directions it was given, in every bin below spatial aliasing, and passes its own
// direction at unit gain; filters that batchsep learned on a generated mixture put the deepest
// null of each output near the other source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "directivity.h"
#include "fdica_constants.h"
#include "filter_file.h"
#include "run.h"

using velora_test::bin;
using velora_test::RunResult;
using velora_test::run_command;
using velora_test::shell_quote;

namespace {

const FDICA_CONSTANTS kReader = {1.0, 1, 1e-6, "filter file too short\n", "filter file too long\n", "test"};

C3D load(const std::string& path, int N) {
  C3D W;
  init_3d(W, N, 2, 2);
  load_init_matrix(path.c_str(), W, kReader);
  return W;
}

class Directivity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* prog : {"nullgen/nullgen", "batchsep/batchsep", "tools/mixgen"})
      ASSERT_TRUE(velora_test::file_exists(bin(prog))) << prog << " is not built";
    dir_ = velora_test::make_temp_dir("directivity-e2e");
    ASSERT_FALSE(dir_.empty());
  }
  RunResult run(const std::string& prog, const std::string& args) {
    return run_command(shell_quote(bin(prog)) + " " + args, "", dir_);
  }
  std::string dir_;
};

struct NullCase {
  const char* name;
  double d1, d2;  // degrees: output 1 passes d1 and cancels d2, output 2 the other way round
  double m1, m2;  // metres
  int fs, fft;
  const char* extra;
  int alias_free;  // bins below spatial aliasing: c / (2 |m1 - m2|) against fs / N
};

// Failures name the case, not its bytes.
void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullgenNulls : public Directivity, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullgenNulls, EachOutputCancelsTheOtherDirectionInEveryAliasFreeBin) {
  const NullCase& c = GetParam();
  char args[256];
  std::snprintf(args, sizeof args, "-q -d1 %g -d2 %g -m1 %g -m2 %g -fs %d -fft %d %s -o W.dat", c.d1, c.d2, c.m1,
                c.m2, c.fs, c.fft, c.extra);
  const RunResult r = run("nullgen/nullgen", args);
  ASSERT_EQ(r.status, 0) << r.err;
  const C3D W = load(dir_ + "/W.dat", c.fft);
  const RVector mics = {c.m1, c.m2};
  ASSERT_EQ(pattern_alias_free_bins(c.fft, c.fs, mics, 2), c.alias_free);

  const RVector angles = pattern_angles(1801);  // every 0.1 degree
  R3D gain;
  directivity_pattern(W, mics, c.fs, angles, gain);
  ASSERT_EQ(gain.size(), 2u);
  const double passes[2] = {c.d1, c.d2}, cancels[2] = {c.d2, c.d1};
  for (int n = 0; n < 2; ++n) {
    RVector nulls;
    pattern_nulls(gain[n], angles, nulls);
    ASSERT_EQ(static_cast<int>(nulls.size()), c.fft / 2 + 1);
    int off = 0;
    for (int k = 1; k <= c.alias_free; ++k)
      if (!(std::fabs(nulls[k] - cancels[n]) <= 2.0) && off++ < 5)
        ADD_FAILURE() << "output " << n + 1 << " bin " << k << ": null at " << nulls[k] << ", not " << cancels[n];
    EXPECT_EQ(off, 0) << "output " << n + 1 << ": bins whose null is more than 2 degrees off";
    EXPECT_NEAR(pattern_deepest_null(nulls, c.alias_free), cancels[n], 0.1) << "output " << n + 1;

    // Unit gain towards its own direction: W A = I, so the steering convention is the design's.
    RMatrix own;
    RVector taps_angles = {passes[n]};
    CMatrix w(c.fft / 2 + 1);
    for (int k = 0; k <= c.fft / 2; ++k) w[k] = W[k][n];
    directivity_pattern(w, c.fft, mics, c.fs, taps_angles, own);
    for (int k = 1; k <= c.alias_free; ++k) ASSERT_NEAR(own[k][0], 0.0, 1e-6) << "output " << n + 1 << " bin " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Designs, NullgenNulls,
    ::testing::Values(NullCase{"Defaults", -45, 45, 0, 0.021, 16000, 1024, "", 512},
                      NullCase{"ExampleDirections", 30, -40, 0, 0.021, 16000, 1024, "", 512},
                      // Aliasing from 3400 Hz: bin 217 of 1024 at 16 kHz is the last one below it.
                      NullCase{"WideArrayAliasesAbove3400Hz", 20, -60, 0, 0.05, 16000, 1024, "", 217},
                      // The larger position first: positive directions point at microphone 1.
                      NullCase{"LargerPositionFirst", -10, 50, 0.021, 0, 8000, 256, "", 128},
                      NullCase{"PseudoInverseLivesepSize", 70, 0, 0, 0.021, 16000, 512, "-p", 256}),
    [](const ::testing::TestParamInfo<NullCase>& info) { return std::string(info.param.name); });

// The example mixture (sources at -40 and +30 degrees) separated as the README does: batchsep's
// DOA sort puts the larger angle on output 1, so output 1 cancels -40 and output 2 cancels +30.
TEST_F(Directivity, LearnedFiltersPutTheirDeepestNullNearTheOtherSource) {
  RunResult r = run("tools/mixgen", "-o mix -len 4 -seed 1");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("batchsep/batchsep", "-q -in1 mix1.raw -in2 mix2.raw -it 200 -mu 0.1 --solve-perm-doa -mat W.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  const C3D W = load(dir_ + "/W.dat", 1024);
  const RVector mics = {0.0, 0.021}, angles = pattern_angles(361);
  R3D gain;
  directivity_pattern(W, mics, 16000, angles, gain);
  const double interferer[2] = {-40.0, 30.0};
  for (int n = 0; n < 2; ++n) {
    RVector nulls;
    pattern_nulls(gain[n], angles, nulls);
    int near = 0, bins = 0;
    for (int k = 1; k <= 512; ++k, ++bins)
      if (std::fabs(nulls[k] - interferer[n]) <= 5.0) ++near;
    std::printf("output %d: deepest null within 5 degrees of %g in %d of %d bins, median %.1f\n", n + 1,
                interferer[n], near, bins, pattern_deepest_null(nulls, 512));
    EXPECT_GE(near, 0.8 * bins) << "output " << n + 1;
    EXPECT_NEAR(pattern_deepest_null(nulls, 512), interferer[n], 2.0) << "output " << n + 1;
  }
}

}  // namespace
