#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "mathtool.h"
#include "svdcmp.h"

namespace {

CMatrix m2(COMPLEX a, COMPLEX b, COMPLEX c, COMPLEX d) { return CMatrix{{a, b}, {c, d}}; }

// The largest of the values, NaN if any is NaN (fmax would drop it).
double nan_max(double a, double b) { return a >= b || std::isnan(a) ? a : b; }

double max_diff(const CMatrix& X, const CMatrix& Y) {
  double e = 0;
  for (size_t r = 0; r < X.size(); ++r)
    for (size_t c = 0; c < X[r].size(); ++c) e = nan_max(e, c_abs(c_sub(X[r][c], Y[r][c])));
  return e;
}

// Largest part of x, without the overflow or underflow of squaring it.
double mag(COMPLEX x) { return nan_max(std::fabs(x.real), std::fabs(x.img)); }

double max_mag_diff(const CMatrix& X, const CMatrix& Y) {
  double e = 0;
  for (size_t r = 0; r < X.size(); ++r)
    for (size_t c = 0; c < X[r].size(); ++c) e = nan_max(e, mag(c_sub(X[r][c], Y[r][c])));
  return e;
}

double max_mag(const CMatrix& X) {
  double e = 0;
  for (const auto& row : X)
    for (const auto& x : row) e = std::fmax(e, mag(x));
  return e;
}

CMatrix mul(const CMatrix& A, const CMatrix& B) {
  CMatrix C(A.size(), CVector(B[0].size()));
  matrix_mul(C, A, B);
  return C;
}

CMatrix adjoint(const CMatrix& A) {
  CMatrix T(A[0].size(), CVector(A.size()));
  for (size_t r = 0; r < A.size(); ++r)
    for (size_t c = 0; c < A[0].size(); ++c) T[c][r] = c_conj(A[r][c]);
  return T;
}

TEST(Pinv, RegularMatrixEqualsDirectInverse) {
  const CMatrix cases[] = {
      m2(c_val(1, 0), c_val(2, 0), c_val(3, 0), c_val(4, 0)),
      m2(c_val(0.3, -1.2), c_val(2, 0.5), c_val(-0.7, 0.1), c_val(1e-3, 4)),
      m2(c_val(0, 1), c_val(0, 0), c_val(0, 0), c_val(2, 0)),
      m2(c_val(1e-4, 0), c_val(3e-4, 1e-4), c_val(0, -2e-4), c_val(5e-5, 0)),
      m2(c_val(0, 0), c_val(1, 1), c_val(-1, 1), c_val(0, 0)),
      // Tiny parts beside ordinary elements: a reflection built from the part of 1e-300 once
      // overflowed and made the whole result NaN.
      m2(c_val(28.6, 1e-300), c_val(18.8, 0), c_val(-2.16, 0), c_val(237, 0)),
      m2(c_val(1, 1e-300), c_zero(), c_zero(), c_one()),
      m2(c_val(0.5, 0), c_val(1e-310, -1e-320), c_val(3e-305, 0), c_val(2, 1e-200)),
  };
  for (const auto& A : cases) {
    CMatrix P(2, CVector(2)), I(2, CVector(2));
    EXPECT_EQ(pinv(A, P, 1e-12), 4);
    EXPECT_EQ(c_inv(A, I), 0);
    double scale = 0;
    for (const auto& row : I)
      for (const auto& x : row) scale = std::fmax(scale, c_abs(x));
    EXPECT_LT(max_diff(P, I), 1e-12 * scale) << A[0][0].real;
  }
}

TEST(Pinv, ThresholdIsAbsoluteAndCountsEmbeddedValuesTwice) {
  struct Case {
    CMatrix A;
    double tol;
    int kept;
    CMatrix B;
  };
  const COMPLEX o = c_zero();
  const Case cases[] = {
      {m2(c_one(), o, o, c_one()), 1e-12, 4, m2(c_one(), o, o, c_one())},
      {m2(o, o, o, o), 1e-12, 0, m2(o, o, o, o)},
      {m2(c_one(), o, o, c_val(1e-13, 0)), 1e-12, 2, m2(c_one(), o, o, o)},
      {m2(c_one(), o, o, c_val(1e-13, 0)), 1e-14, 4, m2(c_one(), o, o, c_val(1e13, 0))},
      {m2(c_val(0, 1), o, o, c_val(2, 0)), 1e-12, 4, m2(c_val(0, -1), o, o, c_val(0.5, 0))},
      // A value exactly at tol is dropped; tol is not scaled by the largest value.
      {m2(c_val(4, 0), o, o, c_val(0.5, 0)), 0.5, 2, m2(c_val(0.25, 0), o, o, o)},
      {m2(c_val(4, 0), o, o, c_val(0.5, 0)), 5.0, 0, m2(o, o, o, o)},
  };
  for (const auto& c : cases) {
    CMatrix B(2, CVector(2, c_val(7, 7)));
    EXPECT_EQ(pinv(c.A, B, c.tol), c.kept);
    double scale = 1;
    for (const auto& row : c.B)
      for (const auto& x : row) scale = std::fmax(scale, c_abs(x));
    EXPECT_LT(max_diff(B, c.B), 1e-12 * scale) << "tol " << c.tol;
  }
}

// A singular complex matrix: the result must satisfy the four Penrose conditions, which only
// hold if the 2n x 2n embedding carries the imaginary parts with the right signs.
TEST(Pinv, RankDeficientComplexSatisfiesPenroseConditions) {
  const COMPLEX u0 = c_val(1, 2), u1 = c_val(-0.5, 0.3), v0 = c_val(0.2, -1), v1 = c_val(3, 0.4);
  const CMatrix A = m2(c_mul(u0, v0), c_mul(u0, v1), c_mul(u1, v0), c_mul(u1, v1));
  CMatrix P(2, CVector(2));
  EXPECT_EQ(pinv(A, P, 1e-12), 2);
  EXPECT_LT(max_diff(mul(mul(A, P), A), A), 1e-12);
  EXPECT_LT(max_diff(mul(mul(P, A), P), P), 1e-12);
  EXPECT_LT(max_diff(adjoint(mul(A, P)), mul(A, P)), 1e-12);
  EXPECT_LT(max_diff(adjoint(mul(P, A)), mul(P, A)), 1e-12);

  CMatrix short_B(1, CVector(1));  // an undersized output is brought to n x n
  pinv(A, short_B, 1e-12);
  ASSERT_EQ(short_B.size(), 2u);
  EXPECT_LT(max_diff(short_B, P), 1e-15);

  // An oversized one loses its surplus rows and the tail of row 0; later rows keep theirs.
  CMatrix long_B(3, CVector(3, c_val(7, 7)));
  pinv(A, long_B, 1e-12);
  ASSERT_EQ(long_B.size(), 2u);
  ASSERT_EQ(long_B[0].size(), 2u);
  ASSERT_EQ(long_B[1].size(), 3u);
  EXPECT_EQ(long_B[1][2].real, 7.0);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_LT(c_abs(c_sub(long_B[r][c], P[r][c])), 1e-15);

  CMatrix empty_B(2, CVector(2));  // the 0 x 0 matrix keeps nothing
  EXPECT_EQ(pinv(CMatrix{}, empty_B, 1e-12), 0);
  EXPECT_TRUE(empty_B.empty());
}

// Scaling A by 2^k scales its pseudo-inverse by 2^-k exactly, from 1e-300 to 1e300, with the
// tolerance applied to the true singular values: 2^-1000 A keeps none of them at 1e-12.
TEST(Pinv, PowerOfTwoScalingIsExact) {
  const CMatrix A = m2(c_val(0.3, -1.2), c_val(2, 0.5), c_val(-0.7, 0.1), c_val(1e-3, 4));
  CMatrix P(2, CVector(2));
  ASSERT_EQ(pinv(A, P, 1e-12), 4);
  for (int k : {1000, 700, 300, -300, -700}) {
    CMatrix S = A, Q(2, CVector(2));
    for (auto& row : S)
      for (auto& x : row) x = c_val(std::ldexp(x.real, k), std::ldexp(x.img, k));
    const int kept = pinv(S, Q, k < -100 ? 0.0 : 1e-12);
    EXPECT_EQ(kept, 4) << k;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(Q[r][c].real, std::ldexp(P[r][c].real, -k)) << k;
        EXPECT_EQ(Q[r][c].img, std::ldexp(P[r][c].img, -k)) << k;
      }
    if (k < 0) {
      EXPECT_EQ(pinv(S, Q, 1e-12), 0) << k;
    }
  }
  // Rank one at both ends: every element x (1 + i), so A = c J with J all ones and pinv(A) = J / (4 c),
  // every element (1 - i) / (8 x).
  for (double x : {1e300, 1e-300}) {
    const CMatrix R = m2(c_val(x, x), c_val(x, x), c_val(x, x), c_val(x, x));
    CMatrix Q(2, CVector(2));
    EXPECT_EQ(pinv(R, Q, 0.0), 2) << x;
    const COMPLEX expected = c_val(0.125 / x, -0.125 / x);
    for (const auto& row : Q)
      for (const auto& q : row) EXPECT_LT(mag(c_sub(q, expected)), 1e-12 * mag(expected)) << x;
  }
}

// Elements of random magnitudes from the smallest subnormal to near the largest double, mixed in
// one matrix: the result is always finite, and where A is regular it is c_inv's, taken on A
// brought to unit size by a power of two and scaled back.
TEST(Pinv, AnyFiniteMagnitudesGiveAFiniteResult) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-1074, 1023), kind(0, 5);
  int compared = 0;
  for (int it = 0; it < 20000; ++it) {
    const int base = exponent(gen);
    auto element = [&] {
      const int k = kind(gen);
      if (k == 0) return 0.0;
      const int e = k < 3 ? base + static_cast<int>(60 * unit(gen)) : exponent(gen);
      return std::ldexp(unit(gen), std::min(e, 1023));
    };
    CMatrix A(2, CVector(2));
    for (auto& row : A)
      for (auto& x : row) x = c_val(element(), element());
    CMatrix P(2, CVector(2));
    pinv(A, P, it % 2 ? 1e-12 : 1e-6);
    for (const auto& row : P)
      for (const auto& x : row) ASSERT_TRUE(std::isfinite(x.real) && std::isfinite(x.img)) << "case " << it;

    int e = 0;
    std::frexp(max_mag(A), &e);
    if (e < -900 || e > 900) continue;  // the inverse itself would leave the double range
    CMatrix S = A, I(2, CVector(2));
    for (auto& row : S)
      for (auto& x : row) x = c_val(std::ldexp(x.real, -e), std::ldexp(x.img, -e));
    const COMPLEX det = c_sub(c_mul(S[0][0], S[1][1]), c_mul(S[0][1], S[1][0]));
    if (c_abs(det) < 1e-3 || c_inv(S, I) != 0) continue;
    pinv(A, P, 0.0);
    for (auto& row : P)
      for (auto& x : row) x = c_val(std::ldexp(x.real, e), std::ldexp(x.img, e));
    EXPECT_LT(max_mag_diff(P, I), 1e-10 * max_mag(I)) << "case " << it;
    ++compared;
  }
  EXPECT_GT(compared, 200);
}

TEST(Pinv, RealOverloadInvertsAndThresholds) {
  const RMatrix A{{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
  RMatrix B(3, RVector(3));
  EXPECT_EQ(pinv(A, B, 1e-12), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += A[i][k] * B[k][j];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-14);
    }
  const RMatrix D{{2, 0}, {0, 1e-9}};
  RMatrix E(2, RVector(2));
  EXPECT_EQ(pinv(D, E, 1e-6), 1);
  EXPECT_NEAR(E[0][0], 0.5, 1e-15);
  EXPECT_EQ(E[1][1], 0);
}

TEST(Svdcmp, ReconstructsWithOrthonormalFactors) {
  std::mt19937 gen(3);
  std::normal_distribution<double> g(0, 1);
  const int shapes[][2] = {{1, 1}, {2, 2}, {4, 4}, {5, 3}, {8, 8}, {3, 5}, {6, 6}};
  for (const auto& sh : shapes) {
    const int m = sh[0], n = sh[1];
    const int rows = std::max(m, n);
    RMatrix A(rows + 1, RVector(n + 1, 0.0));
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= n; ++j) A[i][j] = g(gen);
    if (n >= 4) {  // a repeated column makes it rank deficient
      for (int i = 1; i <= m; ++i) A[i][n] = A[i][1];
    }
    RMatrix a = A, v(n + 1, RVector(n + 1, 0.0));
    RVector w(n + 1, 0.0);
    svdcmp(a, m, n, w, v);
    for (int j = 1; j <= n; ++j) EXPECT_GE(w[j], 0.0);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= n; ++j) {
        double s = 0;
        for (int k = 1; k <= n; ++k) s += a[i][k] * w[k] * v[j][k];
        EXPECT_NEAR(s, A[i][j], 1e-12) << m << "x" << n;
      }
    for (int p = 1; p <= n; ++p)
      for (int q = 1; q <= n; ++q) {
        double vv = 0;
        for (int k = 1; k <= n; ++k) vv += v[k][p] * v[k][q];
        EXPECT_NEAR(vv, p == q ? 1 : 0, 1e-12);
        if (m >= n) {
          double uu = 0;
          for (int k = 1; k <= m; ++k) uu += a[k][p] * a[k][q];
          EXPECT_NEAR(uu, p == q ? 1 : 0, 1e-12);
        }
      }
  }
}

TEST(Svdcmp, OneByOneNegative) {
  RMatrix a{{0, 0}, {0, -3}}, v(2, RVector(2, 0));
  RVector w(2, 0);
  svdcmp(a, 1, 1, w, v);
  EXPECT_DOUBLE_EQ(w[1], 3);
  EXPECT_DOUBLE_EQ(a[1][1], -1);
  EXPECT_DOUBLE_EQ(v[1][1], 1);
}

TEST(Pythag, NoOverflowOrUnderflow) {
  const double cases[][3] = {{3e200, 4e200, 5e200}, {0, 0, 0},         {-3e-200, 4e-200, 5e-200},
                             {5, 0, 5},             {0, -7, 7}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(pythag(c[0], c[1]), c[2]);
}

TEST(VectorSvd, AddressesTheRequestedRange) {
  double* v = vector_svd(1, 4);
  for (long i = 1; i <= 4; ++i) v[i] = static_cast<double>(i);
  EXPECT_EQ(v[4], 4);
  free_vector_svd(v, 1, 4);
}

}  // namespace
