// Properties of the null beamformer design, checked against a steering matrix built here with
// std::complex from the textbook formula.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "doa.h"
#include "nbf.h"
#include "nbf_settings.h"

namespace {

typedef std::complex<double> Cx;
const double kPi = 3.14159265358979323846;

// Response of microphone m to direction theta (degrees) in bin k, half-frame delay included.
Cx steering(const NBFINFO& info, int k, int m, double theta) {
  const double f = static_cast<double>(k) * info.sample_freq / info.fft_size;
  const double t = info.mic_pos[m] * std::sin(theta * kPi / 180.0) / info.sound_speed +
                   info.fft_size / (2.0 * info.sample_freq);
  return std::polar(1.0, 2.0 * kPi * f * t);
}

Cx at(const C3D& W, int k, int r, int s) { return Cx(W[k][r][s].real, W[k][r][s].img); }

C3D design(const NBFINFO& info) {
  C3D W;
  EXPECT_EQ(makeNBF(W, &info), 0);
  return W;
}

}  // namespace

// Output l passes direction l with unit gain and nulls the other one, in every designed bin.
TEST(MakeNBF, EachOutputPassesItsDirectionAndNullsTheOther) {
  const NBFINFO cases[] = {
      nbf_settings(),
      nbf_settings(16000, 1024, -40.0, 30.0, 0.0, 0.021),
      nbf_settings(8000, 256, 70.0, -10.0, 0.05, -0.03),
      nbf_settings(16000, 512, 20.0, 25.0, 0.0, 0.021),  // close directions: large gains
  };
  for (const NBFINFO& info : cases) {
    SCOPED_TRACE("dirs " + std::to_string(info.null_dir[0]) + " " + std::to_string(info.null_dir[1]) +
                 " N " + std::to_string(info.fft_size));
    const C3D W = design(info);
    const int N = info.fft_size;
    ASSERT_EQ(static_cast<int>(W.size()), N);
    for (int k = 1; k <= N / 2; ++k) {
      double scale = 0.0;  // |W| grows toward low bins; rounding grows with it
      for (int r = 0; r < 2; ++r)
        for (int s = 0; s < 2; ++s) scale = std::max(scale, std::abs(at(W, k, r, s)));
      for (int r = 0; r < 2; ++r)
        for (int l = 0; l < 2; ++l) {
          const Cx y = at(W, k, r, 0) * steering(info, k, 0, info.null_dir[l]) +
                       at(W, k, r, 1) * steering(info, k, 1, info.null_dir[l]);
          ASSERT_NEAR(std::abs(y - Cx(r == l ? 1.0 : 0.0, 0.0)), 0.0, 1e-12 * (1.0 + scale))
              << "bin " << k << " output " << r << " direction " << l;
        }
    }
  }
}

TEST(MakeNBF, UpperHalfMirrorsLowerAndDcIsZero) {
  for (int N : {2, 8, 1024}) {
    NBFINFO info = nbf_settings();
    info.fft_size = N;
    const C3D W = design(info);
    ASSERT_EQ(static_cast<int>(W.size()), N);
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(at(W, 0, r, s), Cx(0.0, 0.0)) << "N " << N;
        for (int k = N / 2 + 1; k < N; ++k) ASSERT_EQ(at(W, k, r, s), std::conj(at(W, N - k, r, s)));
      }
  }
}

// 5512 Hz maps to bin 511.95: the integer half of an odd rate still reaches the Nyquist bin, which
// is designed like its neighbours (W[512] A[512] = I) and not left zero.
TEST(MakeNBF, OddSampleRateDesignsTheTopBin) {
  const NBFINFO info = nbf_settings(11025, 1024, -45.0, 45.0, 0.0, 0.021);
  const C3D W = design(info);
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) {
      const Cx A0 = steering(info, 512, 0, info.null_dir[s]), A1 = steering(info, 512, 1, info.null_dir[s]);
      const Cx p = at(W, 512, r, 0) * A0 + at(W, 512, r, 1) * A1;
      EXPECT_NEAR(std::abs(p - Cx(r == s ? 1.0 : 0.0, 0.0)), 0.0, 1e-6) << r << s;
    }
}

TEST(MakeNBF, BandLimitsTheDesignedBins) {
  NBFINFO info = nbf_settings();
  info.band = {1000.0, 2000.0};  // bins 64 .. 128
  const C3D W = design(info);
  for (int k = 1; k <= 512; ++k) {
    const bool designed = k >= 64 && k <= 128;
    EXPECT_EQ(std::abs(at(W, k, 0, 0)) > 0.0, designed) << "bin " << k;
  }
}

// A singular steering matrix: the direct inverse falls back to the identity, the pseudo-inverse
// spreads the single column evenly.
TEST(MakeNBF, EqualDirectionsGiveIdentityOrEvenPseudoInverse) {
  NBFINFO info = nbf_settings(16000, 256, 30.0, 30.0, 0.0, 0.021);
  const C3D W = design(info);
  for (int k = 1; k < 256; ++k)
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s) ASSERT_EQ(at(W, k, r, s), Cx(r == s ? 1.0 : 0.0, 0.0)) << k;

  info.use_pinv = 1;
  const C3D P = design(info);
  for (int k = 1; k <= 128; ++k)
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s) ASSERT_NEAR(std::abs(at(P, k, r, s)), 0.25, 1e-9) << k;
}

TEST(MakeNBF, PseudoInverseMatchesDirectInverseWhenRegular) {
  NBFINFO info = nbf_settings(16000, 256, -40.0, 30.0, 0.0, 0.021);
  const C3D D = design(info);
  info.use_pinv = 1;
  const C3D P = design(info);
  for (int k = 0; k < 256; ++k)
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s)
        ASSERT_NEAR(std::abs(at(P, k, r, s) - at(D, k, r, s)), 0.0, 1e-9 * (1.0 + std::abs(at(D, k, r, s))))
            << "bin " << k;
}

// The separators read the directions back from the pseudo-inverse of the matrices; they must find
// the designed angles wherever the phase difference between the microphones has not wrapped.
TEST(MakeNBF, DoaEstimationRecoversTheNullDirections) {
  const FDICA_CONSTANTS k = {1.0, 1, 1e-6, "", "", "nullgen"};
  const NBFINFO cases[] = {
      nbf_settings(16000, 1024, -40.0, 30.0, 0.0, 0.021),
      nbf_settings(16000, 512, 60.0, -20.0, 0.0, 0.1),  // wide spacing: high bins alias
  };
  for (const NBFINFO& info : cases) {
    const C3D W = design(info);
    const int N = info.fft_size;
    RMatrix dir(2, RVector(N / 2 + 1, 0.0));
    IMatrix valid(2, std::vector<int>(N / 2 + 1, 0));
    DOA_estimation(W, dir, valid, info.sample_freq, info.mic_pos, k);
    const double spacing = std::fabs(info.mic_pos[0] - info.mic_pos[1]);
    int checked = 0;
    for (int l = 0; l < 2; ++l) {
      const double s = std::fabs(std::sin(info.null_dir[l] * kPi / 180.0));
      for (int f = 1; f <= N / 2; ++f) {
        const double hz = static_cast<double>(f) * info.sample_freq / N;
        if (2.0 * hz * spacing * s / info.sound_speed >= 0.99) continue;  // phase wraps
        ASSERT_EQ(valid[l][f], 1) << "bin " << f;
        ASSERT_NEAR(dir[l][f], info.null_dir[l], 1e-6) << "bin " << f << " output " << l;
        ++checked;
      }
    }
    EXPECT_GT(checked, N / 4);
  }
}

TEST(NbfSettings, RejectsWhatTheDesignCannotHandle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    void (*change)(NBFINFO&, double, double);
    const char* expected;
  };
  const Case cases[] = {
      {[](NBFINFO& i, double, double) { i.sample_freq = 0; }, "sampling frequency 0 is not positive"},
      {[](NBFINFO& i, double, double) { i.sample_freq = -16000; }, "sampling frequency -16000 is not positive"},
      {[](NBFINFO& i, double, double) { i.fft_size = 1000; }, "FFT size 1000 is not a power of two"},
      {[](NBFINFO& i, double, double) { i.fft_size = 0; }, "FFT size 0 is not a power of two"},
      {[](NBFINFO& i, double, double) { i.fft_size = -1024; }, "FFT size -1024 is not a power of two"},
      {[](NBFINFO& i, double, double) { i.fft_size = 1 << 21; }, "FFT size 2097152 is larger than 1048576"},
      {[](NBFINFO& i, double, double) { i.channels = 3; }, "channel count 3 is not 2"},
      {[](NBFINFO& i, double, double) { i.mic_count = 4; },
       "microphone count 4 does not fit 2 positions and 2 channels"},
      {[](NBFINFO& i, double, double) { i.band = {0.0, 8000.5}; }, "band 0 to 8000.5 Hz is outside 0 to 8000 Hz"},
      {[](NBFINFO& i, double, double) { i.band = {-1.0, 8000.0}; }, "band -1 to 8000 Hz is outside 0 to 8000 Hz"},
      {[](NBFINFO& i, double, double) { i.band = {0.0}; }, "1 band limits given for 1 design groups"},
      {[](NBFINFO& i, double n, double) { i.null_dir[1] = n; }, "null direction 2 nan is not a finite number"},
      {[](NBFINFO& i, double, double f) { i.mic_pos[0] = -f; }, "microphone position 1 -inf is not a finite number"},
      // Bin 0 is cleared afterwards: a design of bin 0 alone would be a file of zeros.
      {[](NBFINFO& i, double, double) { i.sample_freq = 1, i.band = {0.0, 0.0}; },
       "sampling frequency 1 Hz and FFT size 1024 leave no frequency bin above DC in the band 0 to 0 Hz"},
      {[](NBFINFO& i, double, double) { i.fft_size = 1; },
       "sampling frequency 16000 Hz and FFT size 1 leave no frequency bin above DC in the band 0 to 8000 Hz"},
  };
  for (const Case& c : cases) {
    NBFINFO info = nbf_settings();
    c.change(info, nan, inf);
    EXPECT_EQ(NBF_settings_error(&info), c.expected);
    C3D W;
    EXPECT_EQ(makeNBF(W, &info), 1) << c.expected;
    EXPECT_TRUE(W.empty()) << c.expected;
  }
  NBFINFO ok = nbf_settings();
  EXPECT_EQ(NBF_settings_error(&ok), "");
  ok.fft_size = 2;
  EXPECT_EQ(NBF_settings_error(&ok), "");
}
