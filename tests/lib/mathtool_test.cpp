/*
 * Pins the edge behaviour of the complex helpers, the 3D resizing, the matrix product and the 2 x
 * 2 complex inverse. Expected values are worked out by hand, and most tests run on small literals.
 * Outputs are often prefilled with a marker, so that an element left alone can be told from one
 * that was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mathtool.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Complex, SignHasFixedDeadZone) {
  struct Case {
    COMPLEX in;
    double re, im;
  };
  // A part of magnitude below 1e-12 counts as zero, while 1e-12 itself already has a sign. A NaN
  // part is expected to give -1, and infinities keep their sign.
  const Case cases[] = {
      {{1e-12, -1e-12}, 1, -1},   {{9.9e-13, -5}, 0, -1}, {{0.0, -0.0}, 0, 0},
      {{kNaN, 2}, -1, 1},         {{-kInf, kInf}, -1, 1}, {{-9.99e-13, 3e-12}, 0, 1},
  };
  for (const auto& c : cases) {
    const COMPLEX s = c_sign(c.in);
    EXPECT_EQ(s.real, c.re) << c.in.real << "," << c.in.img;
    EXPECT_EQ(s.img, c.im) << c.in.real << "," << c.in.img;
  }
}

TEST(Complex, DivisionByZeroAnglesAndClassification) {
  const COMPLEX q = c_div(c_val(1, 1), c_zero());
  EXPECT_TRUE(std::isnan(q.real) && std::isnan(q.img));
  EXPECT_EQ(c_angle(c_val(0, 0)), 0.0);
  EXPECT_DOUBLE_EQ(c_angle(c_val(-1, 0)), M_PI);
  // The sign of a zero imaginary part chooses the side of the cut along the negative real axis, as
  // with atan2.
  EXPECT_DOUBLE_EQ(c_angle(c_val(-1, -0.0)), -M_PI);
  // The double nearest to pi / 2 is not exact, so its cosine is about 6e-17 and needs a tolerance,
  // while the sine rounds to exactly 1.
  EXPECT_NEAR(c_exp(M_PI / 2).real, 0, 1e-16);
  EXPECT_EQ(c_exp(M_PI / 2).img, 1.0);
  // The two classifications exclude each other, and a single affected part, real or imaginary, is
  // enough.
  EXPECT_EQ(c_isinf(c_val(kNaN, 0)), 0);
  EXPECT_EQ(c_isnan(c_val(kInf, 0)), 0);
  EXPECT_EQ(c_isnan(c_val(0, kNaN)), 1);
  EXPECT_EQ(c_isinf(c_val(0, -kInf)), 1);
}

TEST(Init3d, ResizesKeepingValuesInsideTheBounds) {
  C3D c;
  init_3d(c, 2, 3, 4);
  ASSERT_EQ(c.size(), 2u);
  for (auto& m : c) {
    ASSERT_EQ(m.size(), 3u);
    for (auto& r : m) {
      ASSERT_EQ(r.size(), 4u);
      for (auto& x : r) EXPECT_TRUE(x.real == 0 && x.img == 0);
    }
  }
  c[1][2][3] = c_val(5, 6);
  c[0][0][0] = c_val(1, 2);
  // Repeating the same sizes must not clear anything; a caller that needs zeros cannot get them
  // this way.
  init_3d(c, 2, 3, 4);
  EXPECT_EQ(c[1][2][3].img, 6);
  init_3d(c, 2, 3, 6);  // growing the last size appends zeros
  EXPECT_EQ(c[1][2][3].real, 5);
  EXPECT_EQ(c[1][2][5].real, 0);
  init_3d(c, 1, 1, 1);  // shrinking truncates every level
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].size(), 1u);
  ASSERT_EQ(c[0][0].size(), 1u);
  EXPECT_EQ(c[0][0][0].img, 2);
  init_3d(c, 0, 5, 5);
  EXPECT_TRUE(c.empty());

  R3D r;
  r.resize(1);  // a ragged start is made rectangular
  init_3d(r, 2, 2, 2);
  r[1][1][1] = 3;
  init_3d(r, 3, 2, 2);
  EXPECT_EQ(r[1][1][1], 3);
  EXPECT_EQ(r[2][1][1], 0);
}

TEST(MatrixMul, WritesOnlyTheProductRange) {
  const RMatrix A{{1, 2, 3}, {4, 5, 6}};
  const RMatrix B{{1, 0}, {0, 1}, {2, -1}};
  RMatrix C(3, RVector(3, 99));
  matrix_mul(C, A, B);
  // The first row is 1 + 2 * 3 = 7 and 2 - 3 = -1. The product is 2 x 2, so the third row and
  // column keep their 99.
  const RMatrix expect{{7, -1, 99}, {16, -1, 99}, {99, 99, 99}};
  EXPECT_EQ(C, expect);

  RMatrix untouched(1, RVector(1, 42));
  // With no rows in A the product is empty, and the output is neither written nor resized.
  matrix_mul(untouched, RMatrix{}, B);
  EXPECT_EQ(untouched[0][0], 42);

  const CMatrix Ac{{c_val(0, 1), c_val(1, 0)}};
  const CMatrix Bc{{c_val(0, 1)}, {c_val(2, 3)}};
  CMatrix Cc(1, CVector(1));
  matrix_mul(Cc, Ac, Bc);  // i*i + 1*(2+3i)
  EXPECT_EQ(Cc[0][0].real, 1);
  EXPECT_EQ(Cc[0][0].img, 3);
}

TEST(CInv, InvertsOrFallsBackToIdentity) {
  struct Case {
    CMatrix A;
    int status;
    CMatrix B;
  };
  const double s = std::sqrt(1e-12);  // det of magnitude 1e-12 up to rounding, from above
  // The determinants are -2, 0 and -1. The zero one must return status 1 and write the identity
  // over the prefilled 9s.
  const Case cases[] = {
      {{{c_val(1, 0), c_val(2, 0)}, {c_val(3, 0), c_val(4, 0)}},
       0,
       {{c_val(-2, 0), c_val(1, 0)}, {c_val(1.5, 0), c_val(-0.5, 0)}}},
      {{{c_val(1, 0), c_val(2, 0)}, {c_val(2, 0), c_val(4, 0)}},
       1,
       {{c_val(1, 0), c_val(0, 0)}, {c_val(0, 0), c_val(1, 0)}}},
      {{{c_val(0, 1), c_val(0, 0)}, {c_val(0, 0), c_val(0, 1)}},
       0,
       {{c_val(0, -1), c_val(0, 0)}, {c_val(0, 0), c_val(0, -1)}}},
  };
  for (const auto& c : cases) {
    CMatrix B(2, CVector(2, c_val(9, 9)));
    EXPECT_EQ(c_inv(c.A, B), c.status);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) EXPECT_LT(c_abs(c_sub(B[r][k], c.B[r][k])), 1e-15);
  }
  CMatrix tiny{{c_val(1e-12, 0), c_val(0, 0)}, {c_val(0, 0), c_val(1, 0)}};
  CMatrix B(2, CVector(2));
  EXPECT_EQ(c_inv(tiny, B), 0);  // exactly 1e-12 is not singular
  EXPECT_DOUBLE_EQ(B[0][0].real, 1e12);
  // The determinant is 0.999e-12, just under the limit that the previous matrix meets exactly.
  CMatrix below{{c_val(s, 0), c_val(0, 0)}, {c_val(0, 0), c_val(s * 0.999, 0)}};
  EXPECT_EQ(c_inv(below, B), 1);
}

}  // namespace
