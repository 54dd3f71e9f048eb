#include <gtest/gtest.h>

#include <cmath>

#include "mathtool.h"
#include "svdcmp.h"

namespace {

CMatrix m2(COMPLEX a, COMPLEX b, COMPLEX c, COMPLEX d) { return CMatrix{{a, b}, {c, d}}; }

TEST(Pinv, RegularMatrixEqualsDirectInverse) {
  const CMatrix cases[] = {
      m2(c_val(1, 0), c_val(2, 0), c_val(3, 0), c_val(4, 0)),
      m2(c_val(0.3, -1.2), c_val(2, 0.5), c_val(-0.7, 0.1), c_val(1e-3, 4)),
      m2(c_val(0, 1), c_val(0, 0), c_val(0, 0), c_val(2, 0)),
  };
  for (const auto& A : cases) {
    CMatrix P(2, CVector(2)), I(2, CVector(2));
    EXPECT_EQ(pinv(A, P, 1e-12), 4);
    EXPECT_EQ(c_inv(A, I), 0);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_LT(c_abs(c_sub(P[r][c], I[r][c])), 1e-12);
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

}  // namespace
