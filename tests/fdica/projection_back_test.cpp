#include "projection_back.h"

#include <gtest/gtest.h>

#include <random>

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
