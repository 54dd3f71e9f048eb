#include "iva2x2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>

namespace {

typedef std::complex<double> cd;

// The per-bin surrogate written out with std::complex, independently of the kernels:
//   Q(w) = sum_k u_k^H V_k u_k - log |det w|^2,  u_k = conj(row k of w).
double surrogate(const COMPLEX w[2][2], const HERM2 V[2]) {
  double q = 0.0;
  for (int k = 0; k < 2; ++k) {
    const cd u0 = std::conj(cd(w[k][0].real, w[k][0].img));
    const cd u1 = std::conj(cd(w[k][1].real, w[k][1].img));
    const cd b(V[k].b.real, V[k].b.img);
    const cd Vu0 = V[k].a * u0 + b * u1;
    const cd Vu1 = std::conj(b) * u0 + V[k].d * u1;
    q += (std::conj(u0) * Vu0 + std::conj(u1) * Vu1).real();
  }
  const cd det = cd(w[0][0].real, w[0][0].img) * cd(w[1][1].real, w[1][1].img) -
                 cd(w[0][1].real, w[0][1].img) * cd(w[1][0].real, w[1][0].img);
  return q - std::log(std::norm(det));
}

// A random Hermitian positive definite matrix: sum of a few weighted outer products.
HERM2 random_cov(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.05, 3.0);
  HERM2 V = herm2_zero();
  for (int i = 0; i < 5; ++i) herm2_rank1(V, 1.0, u(rng), c_val(g(rng), g(rng)), c_val(g(rng), g(rng)));
  return V;
}

void random_w(std::mt19937& rng, COMPLEX w[2][2]) {
  std::normal_distribution<double> g(0.0, 1.0);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) w[r][c] = c_val(g(rng), g(rng));
}

TEST(Iva2x2, RankOneUpdateBuildsTheHermitianOuterProduct) {
  HERM2 V = {2.0, c_val(0.5, -1.0), 3.0};
  herm2_rank1(V, 0.5, 2.0, c_val(1.0, 2.0), c_val(-1.0, 0.5));
  // x x^H = [[|x0|^2, x0 conj(x1)], [., |x1|^2]] = [[5, p], [., 1.25]]
  const cd p = cd(1.0, 2.0) * std::conj(cd(-1.0, 0.5));
  EXPECT_DOUBLE_EQ(V.a, 0.5 * 2.0 + 2.0 * 5.0);
  EXPECT_DOUBLE_EQ(V.d, 0.5 * 3.0 + 2.0 * 1.25);
  EXPECT_DOUBLE_EQ(V.b.real, 0.5 * 0.5 + 2.0 * p.real());
  EXPECT_DOUBLE_EQ(V.b.img, 0.5 * -1.0 + 2.0 * p.imag());
}

// The guarantee of an auxiliary-function update: for the V_k given, the surrogate never rises.
TEST(Iva2x2, IterativeProjectionNeverIncreasesTheSurrogate) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 500; ++trial) {
    HERM2 V[2] = {random_cov(rng), random_cov(rng)};
    COMPLEX w[2][2];
    random_w(rng, w);
    for (int k : {0, 1, 0, 1}) {
      const double before = surrogate(w, V);
      ASSERT_EQ(ip_update(w, V[k], k), kIvaUpdated);
      const double after = surrogate(w, V);
      ASSERT_LE(after, before + 1e-9 * std::fabs(before)) << "trial " << trial << " row " << k;
    }
  }
}

// IP2 reaches the minimum over both rows: nothing a run of IP sweeps finds is lower, the result is
// a stationary point (u_j^H V_k u_k = delta_jk), and it does not depend on the starting w.
TEST(Iva2x2, PairwiseUpdateReachesTheMinimumOverBothRows) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 500; ++trial) {
    HERM2 V[2] = {random_cov(rng), random_cov(rng)};
    COMPLEX w[2][2], ip[2][2], other[2][2];
    random_w(rng, w);
    random_w(rng, other);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) ip[r][c] = w[r][c];
    const double start = surrogate(w, V);
    ASSERT_EQ(ip2_update(w, V[0], V[1]), kIvaUpdated);
    ASSERT_EQ(ip2_update(other, V[0], V[1]), kIvaUpdated);
    for (int s = 0; s < 50; ++s) {
      ip_update(ip, V[0], 0);
      ip_update(ip, V[1], 1);
    }
    const double q = surrogate(w, V);
    EXPECT_LE(q, start + 1e-9);
    EXPECT_LE(q, surrogate(ip, V) + 1e-7) << "trial " << trial;
    EXPECT_NEAR(q, surrogate(other, V), 1e-9 * (1.0 + std::fabs(q)));
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        // u_j^H V_k u_k
        const cd uj0 = std::conj(cd(w[j][0].real, w[j][0].img)), uj1 = std::conj(cd(w[j][1].real, w[j][1].img));
        const cd uk0 = std::conj(cd(w[k][0].real, w[k][0].img)), uk1 = std::conj(cd(w[k][1].real, w[k][1].img));
        const cd b(V[k].b.real, V[k].b.img);
        const cd v = std::conj(uj0) * (V[k].a * uk0 + b * uk1) + std::conj(uj1) * (std::conj(b) * uk0 + V[k].d * uk1);
        EXPECT_NEAR(std::abs(v), j == k ? 1.0 : 0.0, 1e-8) << "trial " << trial << " j " << j << " k " << k;
      }
  }
}

// Proportional covariances (one source in the bin, or silence after diagonal loading) carry no
// pair information: the update falls back to IP and still does not increase the surrogate.
TEST(Iva2x2, DegeneratePairFallsBackToIterativeProjection) {
  std::mt19937 rng(3);
  const HERM2 V0 = random_cov(rng);
  const HERM2 V1 = {2.0 * V0.a, c_mul_c(V0.b, 2.0), 2.0 * V0.d};
  COMPLEX w[2][2];
  random_w(rng, w);
  const HERM2 V[2] = {V0, V1};
  const double before = surrogate(w, V);
  EXPECT_EQ(ip2_update(w, V0, V1), kIvaFallback);
  EXPECT_LE(surrogate(w, V), before + 1e-9);
}

// A rank-one V (identical or proportional channels) is zero along the row IP would compute:
// what is left of u^H V u is rounding, and the row stays as it was instead of growing by 1e7.
TEST(Iva2x2, RankOneCovarianceLeavesTheRowAlone) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const COMPLEX x0 = c_val(g(rng), g(rng));
    const COMPLEX x1 = trial % 2 ? x0 : c_mul(x0, c_val(g(rng), g(rng)));
    HERM2 V = herm2_zero();
    herm2_rank1(V, 1.0, std::exp(g(rng)), x0, x1);
    COMPLEX w[2][2], start[2][2];
    random_w(rng, w);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) start[r][c] = w[r][c];
    const int k = trial % 2;
    ASSERT_EQ(ip_update(w, V, k), kIvaKept) << "trial " << trial;
    ASSERT_EQ(ip2_update(w, V, V), kIvaKept) << "trial " << trial;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) ASSERT_EQ(w[r][c].real, start[r][c].real) << "trial " << trial;
  }
}

TEST(Iva2x2, ZeroCovarianceLeavesTheRowsAlone) {
  COMPLEX w[2][2] = {{c_val(1, 2), c_val(3, 4)}, {c_val(5, 6), c_val(7, 8)}};
  const HERM2 Z = herm2_zero();
  EXPECT_EQ(ip_update(w, Z, 0), kIvaKept);
  EXPECT_EQ(ip2_update(w, Z, Z), kIvaKept);
  EXPECT_EQ(w[0][0].real, 1.0);
  EXPECT_EQ(w[1][1].img, 8.0);
}

}  // namespace
