#include "projection_back.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fixtures.h"

using namespace fdica_test;

namespace {

const COMPLEX kMarker = {123.0, -456.0};

C3D random_unmixing(int N, unsigned seed) {
  std::mt19937 rng(seed);
  C3D W = make_3d(N, 2, 2);
  for (CMatrix& m : W)
    for (CVector& row : m)
      for (COMPLEX& v : row) v = laplace(rng);
  return W;
}

C3D project(const C3D& W, int source, const FDICA_CONSTANTS& k) {
  C3D P = make_3d(static_cast<int>(W.size()), 2, 2);
  P[0][0][0] = P[0][1][1] = kMarker;
  ProjectionBack_eachSource(W, P, source, k);
  return P;
}

}  // namespace

// Learned bins against the inverse (W invertible, so pinv = inverse), mirror, bin 0, and the
// source selection, for even and odd FFT lengths.
TEST(ProjectionBack, FiltersMirrorAndSourceSelection) {
  for (int N : {8, 7, 2}) {
    SCOPED_TRACE(::testing::Message() << "N " << N);
    const C3D W = random_unmixing(N, 40 + N);
    for (int source : {0, 1}) {
      const C3D P = project(W, source, kBatch);
      EXPECT_TRUE(same_bits(P[0][0][0], kMarker) && same_bits(P[0][1][1], kMarker));
      EXPECT_TRUE(same_bits(P[0][0][1], c_zero()) && same_bits(P[0][1][0], c_zero()));
      for (int f = 1; f <= N / 2; ++f) {
        CMatrix A(2, CVector(2));
        ASSERT_EQ(c_inv(W[f], A), 0);
        for (int m = 0; m < 2; ++m)
          for (int i = 0; i < 2; ++i) {
            const COMPLEX e = c_mul(A[m][source], W[f][source][i]);
            EXPECT_NEAR(P[f][m][i].real, e.real, 1e-9 * (1 + c_abs(e)));
            EXPECT_NEAR(P[f][m][i].img, e.img, 1e-9 * (1 + c_abs(e)));
          }
      }
      for (int f = N / 2 + 1; f < N; ++f)
        for (int m = 0; m < 2; ++m)
          for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(P[f][m][i], c_conj(P[N - f][m][i]))) << f;
    }
    const C3D P1 = project(W, 1, kLive), P7 = project(W, 7, kLive);
    for (int f = 0; f < N; ++f)
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(P1[f][m][i], P7[f][m][i]));
  }
}

// The two sources' images add up to the microphone signals: P0 + P1 = pinv(W) W = I.
TEST(ProjectionBack, SourcesSumToTheIdentity) {
  const int N = 16;
  const C3D W = random_unmixing(N, 3);
  const C3D P0 = project(W, 0, kLive), P1 = project(W, 1, kLive);
  for (int f = 1; f < N; ++f)
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) {
        const COMPLEX s = c_add(P0[f][m][i], P1[f][m][i]);
        EXPECT_NEAR(s.real, m == i ? 1.0 : 0.0, 1e-9) << f;
        EXPECT_NEAR(s.img, 0.0, 1e-9) << f;
      }
}

// A singular value of 1e-9 lies between the programs' tolerances: batchsep drops that source,
// livesep inverts it.
TEST(ProjectionBack, PseudoInverseToleranceComesFromTheRecord) {
  C3D W = make_3d(2, 2, 2);
  W[1] = {{c_one(), c_zero()}, {c_zero(), c_val(1e-9, 0.0)}};
  const C3D batch = project(W, 1, kBatch), live = project(W, 1, kLive);
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c_abs(batch[1][m][i]), 0.0) << m << i;
      EXPECT_NEAR(live[1][m][i].real, m == 1 && i == 1 ? 1.0 : 0.0, 1e-12) << m << i;
    }
}

// A bin whose filter would be NaN or infinite (from a matrix holding NaN or infinity) gets
// the identity's filter, a single 1 at [source][source], with one line for all such bins; every
// other bin is computed as without them, so one bad bin cannot spread NaN over the whole output.
TEST(ProjectionBack, NonFiniteBinsGetTheIdentitysFilter) {
  const int N = 16;
  const C3D good = random_unmixing(N, 9);
  C3D W = good;
  const double nan = std::nan("");
  W[3][0][1] = c_val(nan, 0.0);
  W[5][1][1] = c_val(0.0, HUGE_VAL);
  W[6] = {{c_val(1e300, 0), c_val(1e300, 0)}, {c_val(1e300, 0), c_val(1e300 * (1 + 1e-6), 0)}};  // finite: kept
  for (int source : {0, 1}) {
    ::testing::internal::CaptureStderr();
    const C3D P = project(W, source, kBatch);
    const std::string err = ::testing::internal::GetCapturedStderr();
    C3D fine = good;
    fine[6] = W[6];
    const C3D expected = project(fine, source, kBatch);
    EXPECT_EQ(err, "batchsep: the projection-back filters of 2 bins (the first bin 3) are not finite; reset to the "
                   "identity for source " + std::to_string(source + 1) + "\n");
    for (int f = 1; f < N; ++f) {
      const int g = f <= N / 2 ? f : N - f;
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 2; ++i) {
          const COMPLEX id = m == source && i == source ? c_one() : c_zero();
          if (g == 3 || g == 5)
            EXPECT_TRUE(same_bits(P[f][m][i], f == g ? id : c_conj(id))) << f;
          else
            EXPECT_TRUE(same_bits(P[f][m][i], expected[f][m][i])) << f;
        }
    }
  }
  // Resetting the learned matrices themselves: the NaN and infinite bins become the identity.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reset_nonfinite_bins(W, kLive), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "livesep: the unmixing matrices of 2 bins (the first bin 3) are not finite; reset to the identity\n");
  for (int f = 0; f < N; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const COMPLEX want = f == 3 || f == 5 ? (r == c ? c_one() : c_zero()) : (f == 6 ? W[6][r][c] : good[f][r][c]);
        EXPECT_TRUE(same_bits(W[f][r][c], want)) << f;
      }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reset_nonfinite_bins(W, kLive), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A learning that ran away but stayed finite: a near-singular matrix at 1e28 (what infomax with
// step size 1 reaches) has filters of gain far beyond any separating one, and becomes the identity;
// the inverse of an ill-conditioned mixture (a compact array at a low bin, gain in the hundreds)
// is kept, as is a bin whose filters are not finite (projection back mends those).
TEST(ResetDivergedBins, RunawayBinsBecomeTheIdentityAndSeparatingOnesStay) {
  const int N = 16;
  C3D W = random_unmixing(N, 11);
  const double e = 1e28;
  W[2] = {{{e, 0.0}, {e, 0.0}}, {{e, 0.0}, {e * (1 + 1e-9), 0.0}}};
  W[4] = {{{e, 1.0}, {-e, 0.0}}, {{2 * e, 0.0}, {-2 * e, 3.0}}};
  // The inverse of [[1, 1], [1, 1 + 0.01i]]: filters of gain about 100.
  W[6] = {{{1.0, -100.0}, {0.0, 100.0}}, {{0.0, 100.0}, {0.0, -100.0}}};
  W[7][0][1] = {std::nan(""), 0.0};
  const C3D before = W;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reset_diverged_bins(W, 32768.0, kBatch), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "batchsep: the learning of 2 bins (the first bin 2) diverged (filter gains above 32768); reset to the "
            "identity\n");
  for (int f = 0; f < N; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const COMPLEX want = f == 2 || f == 4 ? (r == c ? c_one() : c_zero()) : before[f][r][c];
        EXPECT_TRUE(same_bits(W[f][r][c], want)) << f;
      }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reset_diverged_bins(W, 32768.0, kBatch), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
