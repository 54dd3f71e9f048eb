#include "online_auxiva.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "projection_back.h"

using namespace fdica_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

C3D identity(int N) {
  C3D W = make_3d(N, 2, 2);
  for (CMatrix& m : W) m[0][0] = m[1][1] = c_one();
  return W;
}

// A different random complex mixing in every bin, the same for a given seed.
C3D random_mixing(int N, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  C3D A = make_3d(N, 2, 2);
  for (CMatrix& m : A)
    for (CVector& row : m)
      for (COMPLEX& v : row) v = c_val(g(rng), g(rng));
  return A;
}

// Two sources of one frame: each bin a complex Gaussian, scaled in every bin by the same
// heavy-tailed activity of its source (the dependence across bins that IVA models).
struct Frames {
  std::mt19937 rng;
  explicit Frames(unsigned seed) : rng(seed) {}
  void next(const C3D& A, CVector& x0, CVector& x1) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::exponential_distribution<double> e(1.0);
    const double level[2] = {e(rng) * e(rng), e(rng) * e(rng)};
    for (int f = 1; f < static_cast<int>(x0.size()); ++f) {
      const COMPLEX s0 = c_mul_c(c_val(g(rng), g(rng)), level[0]);
      const COMPLEX s1 = c_mul_c(c_val(g(rng), g(rng)), level[1]);
      x0[f] = c_add(c_mul(A[f][0][0], s0), c_mul(A[f][0][1], s1));
      x1[f] = c_add(c_mul(A[f][1][0], s0), c_mul(A[f][1][1], s1));
    }
  }
};

// G = w A in bin f; 0 when G is nearly diagonal, 1 when nearly anti-diagonal; ratio gets the
// larger of the two cross-talk powers relative to the direct ones.
int global_of(const COMPLEX w[2][2], const CMatrix& A, double* ratio) {
  COMPLEX G[2][2];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) G[r][c] = c_add(c_mul(w[r][0], A[0][c]), c_mul(w[r][1], A[1][c]));
  const bool anti = c_power(G[0][1]) * c_power(G[1][0]) > c_power(G[0][0]) * c_power(G[1][1]);
  const int d = anti ? 1 : 0;
  *ratio = std::fmax(c_power(G[0][1 - d]) / c_power(G[0][d]), c_power(G[1][d]) / c_power(G[1][1 - d]));
  return d;
}

struct ConvergenceCase {
  std::string name;
  int update;
  double shape;
};

class OnlineConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

// A mixture that does not change, with a different random mixing in every bin: after some hundred
// frames every bin of w A is a scaled permutation, and the same permutation in every bin.
TEST_P(OnlineConvergence, UnmixesAStationaryMixtureInTheSameOrderInEveryBin) {
  const int N = 64;
  const C3D A = random_mixing(N, 9);
  ONLINE_AUXIVA s;
  online_auxiva_init(s, identity(N), 0.99, GetParam().update);
  s.shape = GetParam().shape;
  Frames frames(3);
  CVector x0(N, c_zero()), x1(N, c_zero());
  for (int t = 0; t < 600; ++t) {
    frames.next(A, x0, x1);
    ASSERT_EQ(online_auxiva_update(s, x0, x1), 1);
  }
  EXPECT_EQ(s.frames, 600);
  double first_ratio = 0;
  const int order = global_of(s.bin[0].w, A[1], &first_ratio);
  for (int f = 1; f <= N / 2; ++f) {
    double ratio = 0;
    EXPECT_EQ(global_of(s.bin[f - 1].w, A[f], &ratio), order) << "bin " << f;
    EXPECT_LT(ratio, 0.01) << "bin " << f;  // cross-talk 20 dB below
  }
}

INSTANTIATE_TEST_SUITE_P(Updates, OnlineConvergence,
                         ::testing::Values(ConvergenceCase{"Pairwise", kOnlineIP2, 1.0},
                                           ConvergenceCase{"IterativeProjection", kOnlineIP, 1.0},
                                           ConvergenceCase{"PairwiseFlatterModel", kOnlineIP2, 1.2},
                                           ConvergenceCase{"PairwiseGaussianLimit", kOnlineIP2, 1.9}),
                         [](const ::testing::TestParamInfo<ConvergenceCase>& i) { return i.param.name; });

bool same_state(const ONLINE_AUXIVA& a, const ONLINE_AUXIVA& b) {
  return a.frames == b.frames && std::memcmp(a.bin.data(), b.bin.data(), a.bin.size() * sizeof(ONLINE_BIN)) == 0;
}

// A frame below the power threshold on both channels is not learned; one above it on either is.
// After a reset the next frame starts from W_init as the very first did.
TEST(OnlineAuxiva, QuietFramesAreSkippedAndResetStartsAfresh) {
  const int N = 16;
  C3D A = identity(N);
  for (CMatrix& m : A) m[0][1] = m[1][0] = c_val(0.5, 0.2);
  Frames frames(4);
  CVector x0(N, c_zero()), x1(N, c_zero());
  ONLINE_AUXIVA s;
  online_auxiva_init(s, identity(N), 0.99, kOnlineIP2, 1.0);
  for (int t = 0; t < 20; ++t) {
    frames.next(A, x0, x1);
    for (int f = 1; f <= N / 2; ++f) x0[f] = c_mul_c(x0[f], 4.0);  // well above the threshold
    online_auxiva_update(s, x0, x1);
  }
  const ONLINE_AUXIVA before = s;
  CVector q0 = x0, q1 = x1;
  double p0 = 0, p1 = 0;
  for (int f = 1; f <= N / 2; ++f) p0 += c_power(x0[f]), p1 += c_power(x1[f]);
  const double g = std::sqrt(0.9 / std::fmax(p0, p1));
  for (int f = 1; f < N; ++f) q0[f] = c_mul_c(x0[f], g), q1[f] = c_mul_c(x1[f], g);
  EXPECT_EQ(online_auxiva_update(s, q0, q1), 0);
  EXPECT_TRUE(same_state(s, before));
  for (int f = 1; f <= N / 2; ++f) q1[f] = c_mul_c(x1[f], std::sqrt(1.1 / p1));
  EXPECT_EQ(online_auxiva_update(s, q0, q1), 1);  // channel 1 alone is loud enough
  EXPECT_EQ(s.frames, 21);

  ONLINE_AUXIVA fresh;
  online_auxiva_init(fresh, identity(N), 0.99, kOnlineIP2, 1.0);
  online_auxiva_reset(s, identity(N));
  EXPECT_TRUE(same_state(s, fresh));
  frames.next(A, x0, x1);
  for (int f = 1; f <= N / 2; ++f) x0[f] = c_mul_c(x0[f], 4.0);
  online_auxiva_update(s, x0, x1);
  online_auxiva_update(fresh, x0, x1);
  EXPECT_TRUE(same_state(s, fresh));
}

// Asked to find a band without signal, the method learns every bin through the warm-up, then
// only those below the band, whose bins keep the matrices they started with; on a full band it
// finds none and learns the same bits as without asking.
TEST(OnlineAuxiva, FindsABandWithoutSignalAtTheEndOfTheWarmUpAndLeavesItOut) {
  const int N = 64, empty_from = 12;  // bins 12 .. 32 empty: 21 of 32, two thirds
  const C3D A = random_mixing(N, 8);
  const C3D start = random_mixing(N, 9);
  for (bool band : {false, true}) {
    SCOPED_TRACE(band ? "an empty band" : "full band");
    ONLINE_AUXIVA asked, plain;
    online_auxiva_init(asked, start, 0.99);
    online_auxiva_init(plain, start, 0.99);
    asked.find_band = true;
    asked.warmup = plain.warmup = 10;
    Frames frames(5);
    CVector x0(N, c_zero()), x1(N, c_zero());
    for (int t = 0; t < 40; ++t) {
      frames.next(A, x0, x1);
      if (band)
        for (int f = empty_from; f <= N / 2; ++f) x0[f] = x1[f] = c_mul_c(x0[f], 1e-5);
      online_auxiva_update(asked, x0, x1);
      online_auxiva_update(plain, x0, x1);
      if (t < 9) {
        EXPECT_EQ(asked.top, 0) << t;
      }
    }
    EXPECT_EQ(asked.top, band ? empty_from - 1 : N / 2);
    EXPECT_EQ(online_auxiva_learned(asked), band ? empty_from - 1 : N / 2);
    if (!band) {
      EXPECT_TRUE(same_state(asked, plain));
      continue;
    }
    for (int f = empty_from; f <= N / 2; ++f)
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_TRUE(same_bits(asked.bin[f - 1].w[r][c], start[f][r][c])) << f;
    EXPECT_FALSE(same_bits(asked.bin[0].w[0][0], start[1][0][0]));
    // a reset keeps the band: it belongs to the recording
    online_auxiva_reset(asked, start);
    EXPECT_EQ(asked.top, empty_from - 1);
  }
}

// Far-field responses [microphone][source] of two sources at deg0 and deg1 on microphones at 0 and
// d metres: positive angles reach the microphone at d first, the convention of the DOA estimate.
CMatrix mixing(int f, int N, int fs, double d, double deg0, double deg1) {
  CMatrix A(2, CVector(2));
  const double w = 2.0 * kPi * f * fs / N;
  for (int s = 0; s < 2; ++s) {
    const double deg = s == 0 ? deg0 : deg1;
    A[0][s] = c_one();
    A[1][s] = c_exp(w * d * std::sin(deg * kPi / 180.0) / 340.0);
  }
  return A;
}

// The order of the whole spectrum follows the majority of the bins; a band of bins learned in the
// other order is brought into line, and bins whose two directions are too close are not touched.
TEST(OnlineAuxiva, DirectionOfArrivalOrdersAndAlignsTheBins) {
  const int N = 64, fs = 16000;
  const RVector mics = {0.0, 0.021};
  ONLINE_AUXIVA s;
  online_auxiva_init(s, identity(N), 0.99);
  // output 0 holds the source at +30 degrees, output 1 the one at -40 (w = inverse of the mixing),
  // but bins 5 .. 9 have the two rows exchanged
  for (int f = 1; f <= N / 2; ++f) {
    CMatrix W(2, CVector(2));
    ASSERT_EQ(c_inv(mixing(f, N, fs, 0.021, 30.0, -40.0), W), 0);
    const bool flipped = f >= 5 && f <= 9;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) s.bin[f - 1].w[r][c] = W[flipped ? 1 - r : r][c];
    s.bin[f - 1].V[0] = HERM2{1.0, c_zero(), 2.0};
    s.bin[f - 1].V[1] = HERM2{3.0, c_zero(), 4.0};
  }
  const ONLINE_AUXIVA start = s;
  ONLINE_AUXIVA only = s;
  // livesep's rule wants the smaller angle on output 0, so the outputs change places; batchsep's
  // rule keeps them. Both bring bins 5 .. 9 into line with the rest.
  EXPECT_EQ(online_auxiva_solve_doa(s, mics, fs, kLive, 20.0), 1);
  ONLINE_AUXIVA batch_rule = start;
  EXPECT_EQ(online_auxiva_solve_doa(batch_rule, mics, fs, kBatch, 20.0), 0);
  for (int f = 1; f <= N / 2; ++f) {
    const bool flipped = f >= 5 && f <= 9;
    for (const ONLINE_AUXIVA* r : {&s, &batch_rule}) {
      const ONLINE_BIN& b = r->bin[f - 1];
      const ONLINE_BIN& a = start.bin[f - 1];
      const int from = flipped ? 1 : 0;  // row 0 now holds start's row `from`
      EXPECT_TRUE(same_bits(b.w[0][0], a.w[from][0]) && same_bits(b.w[1][1], a.w[1 - from][1])) << "bin " << f;
      EXPECT_EQ(b.V[0].a, a.V[from].a) << "bin " << f;
    }
  }
  // With an infinite gap the order is only decided.
  EXPECT_EQ(online_auxiva_solve_doa(only, mics, fs, kLive, INFINITY), 1);
  EXPECT_EQ(std::memcmp(only.bin.data(), start.bin.data(), start.bin.size() * sizeof(ONLINE_BIN)), 0);
  // Directions 10 degrees apart are counted but not realigned at a gap of 20.
  ONLINE_AUXIVA close = start;
  for (int f = 1; f <= N / 2; ++f) {
    CMatrix W(2, CVector(2));
    c_inv(mixing(f, N, fs, 0.021, 5.0, -5.0), W);
    const bool flipped = f >= 5 && f <= 9;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) close.bin[f - 1].w[r][c] = W[flipped ? 1 - r : r][c];
  }
  const ONLINE_AUXIVA close_start = close;
  EXPECT_EQ(online_auxiva_solve_doa(close, mics, fs, kLive, 20.0), 1);
  EXPECT_EQ(std::memcmp(close.bin.data(), close_start.bin.data(), close.bin.size() * sizeof(ONLINE_BIN)), 0);
}

struct BandCase {
  std::string name;
  std::vector<int> exchanged;  // bands (1 = bins 9 .. 12, ... 6 = bins 29 .. 32) learned in the other order
};

class OnlineBands : public ::testing::TestWithParam<BandCase> {};

// A learner that has unmixed a stationary mixture, with some bands of bins then put in the other
// order: after a few hundred frames of envelope statistics every exchanged band is brought back
// into line, a run of neighbouring ones as well as one alone, and with none exchanged nothing is.
TEST_P(OnlineBands, BandsInTheOtherOrderAreBroughtIntoLine) {
  const int N = 64;
  const C3D A = random_mixing(N, 5);
  ONLINE_AUXIVA s;
  online_auxiva_init(s, identity(N), 0.99);
  Frames frames(8);
  CVector x0(N, c_zero()), x1(N, c_zero());
  for (int t = 0; t < 400; ++t) frames.next(A, x0, x1), online_auxiva_update(s, x0, x1);
  double ratio = 0;
  const int order = global_of(s.bin[0].w, A[1], &ratio);
  for (int band : GetParam().exchanged)
    for (int f = 9 + 4 * (band - 1); f < 13 + 4 * (band - 1); ++f) {
      ONLINE_BIN& b = s.bin[f - 1];
      std::swap(b.w[0][0], b.w[1][0]);
      std::swap(b.w[0][1], b.w[1][1]);
      std::swap(b.V[0], b.V[1]);
    }
  // Matrices held from here on: on this mixture, whose bins all share their sources' activity, the
  // learning itself would bring the band back within these frames.
  s.warmup = 1L << 40;
  online_auxiva_bands(s, 9, 4);
  ASSERT_EQ(s.band.size(), 7u);  // the anchor, bins 5 .. 8, and six bands
  for (int t = 0; t < 300; ++t) frames.next(A, x0, x1), online_auxiva_update(s, x0, x1);
  EXPECT_EQ(online_auxiva_align_bands(s, 0.1), static_cast<int>(GetParam().exchanged.size()));
  for (int f = 1; f <= N / 2; ++f) EXPECT_EQ(global_of(s.bin[f - 1].w, A[f], &ratio), order) << "bin " << f;
  EXPECT_EQ(online_auxiva_align_bands(s, 0.1), 0);  // the statistics went with the rows
}

INSTANTIATE_TEST_SUITE_P(Bands, OnlineBands,
                         ::testing::Values(BandCase{"None", {}}, BandCase{"OneInTheMiddle", {3}},
                                           BandCase{"TwoNeighbours", {2, 3}}, BandCase{"FirstAndLast", {1, 6}}),
                         [](const ::testing::TestParamInfo<BandCase>& i) { return i.param.name; });

// Bands need an anchor below them and a band above it: where there is none, nothing is aligned.
TEST(OnlineAuxiva, BandsOutsideTheSpectrumAreLeftOut) {
  ONLINE_AUXIVA s;
  online_auxiva_init(s, identity(64), 0.99);
  for (int from : {0, 4, 33}) {
    online_auxiva_bands(s, from, 4);
    EXPECT_TRUE(s.band.empty()) << from;
    EXPECT_EQ(online_auxiva_align_bands(s, 0.1), 0) << from;
  }
  online_auxiva_bands(s, 31, 4);  // anchor 27 .. 30, then bins 31 .. 32
  EXPECT_EQ(s.band.size(), 2u);
}

// The closed form against the pseudo-inverse of ProjectionBack_eachSource: an invertible bin, a
// rank-one bin (the pseudo-inverse drops the vanishing singular value) and the zero matrix.
TEST(ProjectionBackBin, AgreesWithThePseudoInverseForm) {
  std::mt19937 rng(21);
  C3D W = make_3d(8, 2, 2);
  for (int f = 1; f <= 4; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) W[f][r][c] = laplace(rng);
  W[2][1][0] = c_mul(W[2][0][0], c_val(0.5, -2.0));  // row 1 = (0.5 - 2i) row 0: rank one
  W[2][1][1] = c_mul(W[2][0][1], c_val(0.5, -2.0));
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) W[3][r][c] = c_zero();
  for (int source : {0, 1}) {
    C3D P = make_3d(8, 2, 2);
    ProjectionBack_eachSource(W, P, source, kLive);
    for (int f = 1; f <= 4; ++f) {
      const COMPLEX w[2][2] = {{W[f][0][0], W[f][0][1]}, {W[f][1][0], W[f][1][1]}};
      COMPLEX p[2][2];
      ProjectionBack_bin(w, source, kLive.pinv_tol, p);
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 2; ++i) {
          const double scale = 1.0 + c_abs(P[f][m][i]);
          EXPECT_NEAR(p[m][i].real, P[f][m][i].real, 1e-9 * scale) << "bin " << f << " source " << source;
          EXPECT_NEAR(p[m][i].img, P[f][m][i].img, 1e-9 * scale) << "bin " << f << " source " << source;
        }
    }
  }
}

}  // namespace
