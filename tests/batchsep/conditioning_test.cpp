// The band without signal that the IVA methods leave out of their learning.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conditioning.h"
#include "mathtool.h"

namespace {

constexpr int kN = 64;  // bins 1 .. 32 are learned
constexpr int kFrames = 20;

// Two channels of spectra whose bin f holds power[f] in every frame, its mirror the conjugate: at
// phases drawn for every channel, frame and bin (two independent noises), or with `coherent` the
// first channel's at the second too (one source, heard alike).
C3D spectra(const std::vector<double>& power, bool coherent = false) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  C3D X(2, CMatrix(kFrames, CVector(kN, c_zero())));
  for (CMatrix& channel : X)
    for (CVector& frame : channel)
      for (int f = 1; f <= kN / 2; ++f) {
        const double a = std::sqrt(power[f]), p = phase(rng);
        frame[f] = c_val(a * std::cos(p), a * std::sin(p));
        if (f < kN / 2) frame[kN - f] = c_conj(frame[f]);
      }
  if (coherent) X[1] = X[0];
  return X;
}

struct BandCase {
  const char* name;
  int last_with_signal;  // bins above it get `rest`
  double rest;           // their power, the others' 1
  bool coherent;         // the microphones hear the same there
  int expected;
};

class LastBinWithSignal : public ::testing::TestWithParam<BandCase> {};

TEST_P(LastBinWithSignal, FindsTheTopBandWithoutSignalWhenItIsAQuarterOfTheBinsOrMore) {
  const BandCase& c = GetParam();
  std::vector<double> power(kN / 2 + 1, 1.0);
  for (int f = c.last_with_signal + 1; f <= kN / 2; ++f) power[f] = c.rest;
  EXPECT_EQ(last_bin_with_signal(spectra(power, c.coherent), kN), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, LastBinWithSignal,
    ::testing::Values(BandCase{"FullBand", 32, 0.0, false, 32},
                      BandCase{"TwoThirdsEmpty", 11, 0.0, false, 11},
                      BandCase{"TwoThirdsOfIndependentNoiseAMillionTimesBelow", 11, 1e-7, false, 11},
                      BandCase{"AQuarterEmpty", 24, 0.0, false, 24},
                      BandCase{"LessThanAQuarterEmptyStaysLearned", 25, 0.0, false, 32},
                      BandCase{"AWeakBandIsStillSignal", 11, 1e-5, false, 32},
                      BandCase{"OneFaintSourceHeardAlikeIsNoSignalEither", 11, 1e-7, true, 11},
                      BandCase{"SilenceStaysLearned", 0, 0.0, false, 32}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST(LastBinWithSignal, AToneAboveAnEmptyBandKeepsTheBandLearned) {
  std::vector<double> power(kN / 2 + 1, 0.0);
  for (int f = 1; f <= 10; ++f) power[f] = 1.0;
  power[30] = 1.0;
  EXPECT_EQ(last_bin_with_signal(spectra(power), kN), kN / 2);
  power[30] = 0.0;
  EXPECT_EQ(last_bin_with_signal(spectra(power), kN), 10);
}

TEST(KeepIdentity, SetsExactlyTheBinsGivenAndNoneOutsideTheMatrices) {
  C3D W(kN, CMatrix(2, CVector(2, c_val(0.5, -0.25))));
  keep_identity(W, 20, kN + 5);  // a last bin past the end stops at it
  for (int f = 0; f < kN; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const COMPLEX want = f >= 20 ? (r == c ? c_one() : c_zero()) : c_val(0.5, -0.25);
        EXPECT_EQ(W[f][r][c].real, want.real) << f;
        EXPECT_EQ(W[f][r][c].img, want.img) << f;
      }
}

}  // namespace
