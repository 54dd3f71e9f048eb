// The 2 x 2 kernels of the auxiliary-function IVA methods: batch AuxIVA, ILRMA's demixing
// update, and the online AuxIVA of livesep.
//
// Conventions. A bin's unmixing matrix is w [output][input], as everywhere in Velora: output k is
// y_k = sum_i w[k][i] x_i. The auxiliary-function literature writes the same output as
// y_k = u_k^H x with a demixing column u_k; here u_k is the conjugate of row k, so the two forms
// agree without any transposition in the callers.
//
// Every method minimises, per bin, the surrogate
//   Q(w) = sum_k u_k^H V_k u_k - log |det w|^2
// where V_k is a weighted covariance of the microphone spectra, V_k = (1/T) sum_t phi_k(t) x x^H,
// its weights phi_k coming from the source model (1 / r_k(t) for the spherical Laplace model of
// AuxIVA, 1 / model variance for ILRMA). Both updates below never increase Q for the V_k given;
// ip2_update attains its minimum over both rows at once.
//
// Everything here is plain scalar arithmetic without fused multiply-add, so a result is the same
// bits on every machine and whatever thread computes it.
#pragma once

#include <cmath>

#include "mathtool.h"
#include "types.h"

// Hermitian 2 x 2 matrix [[a, b], [conj(b), d]]: a and d real.
struct HERM2 {
  double a;
  COMPLEX b;
  double d;
};

inline HERM2 herm2_zero() { return HERM2{0.0, c_zero(), 0.0}; }

// u^H V u for a column u = (u0, u1); real for a Hermitian V.
inline double herm2_quad(const HERM2& V, COMPLEX u0, COMPLEX u1) {
  // |u0|^2 a + |u1|^2 d + 2 Re(conj(u0) b u1)
  const COMPLEX bu1 = c_mul(V.b, u1);
  return V.a * c_power(u0) + V.d * c_power(u1) + 2.0 * (u0.real * bu1.real + u0.img * bu1.img);
}

inline double herm2_det(const HERM2& V) { return V.a * V.d - c_power(V.b); }

// V <- alpha V + beta x x^H for the column x = (x0, x1): the forgetting update of the online method
// (alpha = forgetting factor) and one term of a batch sum (alpha = 1).
inline void herm2_rank1(HERM2& V, double alpha, double beta, COMPLEX x0, COMPLEX x1) {
  V.a = alpha * V.a + beta * c_power(x0);
  V.d = alpha * V.d + beta * c_power(x1);
  const COMPLEX p = c_mul(x0, c_conj(x1));
  V.b = c_add(c_mul_c(V.b, alpha), c_mul_c(p, beta));
}

// Adds eps to the diagonal: keeps a covariance of a silent or one-source bin invertible.
inline void herm2_load(HERM2& V, double eps) {
  V.a += eps;
  V.d += eps;
}

// Results of the updates.
enum {
  kIvaUpdated = 0,   // w holds the new rows
  kIvaFallback = 1,  // ip2_update: the pair problem was degenerate, so each row got an IP update
  kIvaKept = 2,      // the update would not have been finite or V was not positive: w unchanged
};

namespace iva2x2_detail {

// u^H V u is taken as zero at or below this share of a |u0|^2 + d |u1|^2, which bounds all three
// of its terms: a few units of rounding of that sum.
constexpr double kQuadRounding = 64.0 * 2.220446049250313e-16;

// Stores u / sqrt(u^H V u) as row k of w (the conjugate, see above). False when the norm is not
// positive and finite, leaving w alone. A V singular along u (a rank-one V: identical channels, a
// bin with a single frame of signal) leaves only the rounding of the terms, and dividing by that
// would make a row of arbitrary size, 1e7 and more, that raises Q.
inline bool store_row(COMPLEX w[2][2], int k, const HERM2& V, COMPLEX u0, COMPLEX u1) {
  const double q = herm2_quad(V, u0, u1);
  const double terms = V.a * c_power(u0) + V.d * c_power(u1);
  if (!(q > kQuadRounding * terms) || !std::isfinite(q)) return false;
  const double s = 1.0 / std::sqrt(q);
  const COMPLEX r0 = c_conj(c_mul_c(u0, s)), r1 = c_conj(c_mul_c(u1, s));
  if (c_isnan(r0) || c_isinf(r0) || c_isnan(r1) || c_isinf(r1)) return false;
  w[k][0] = r0;
  w[k][1] = r1;
  return true;
}

// The generalised eigenvector of (V0, V1) for the eigenvalue lambda: a null vector of the
// Hermitian M = V0 - lambda V1, taken from the row of M with the larger norm.
inline void null_vector(const HERM2& V0, const HERM2& V1, double lambda, COMPLEX& u0, COMPLEX& u1) {
  const double m00 = V0.a - lambda * V1.a;
  const double m11 = V0.d - lambda * V1.d;
  const COMPLEX m01 = c_sub(V0.b, c_mul_c(V1.b, lambda));
  const double n01 = c_power(m01);
  if (m00 * m00 >= m11 * m11) {
    // row 0: m00 u0 + m01 u1 = 0
    u0 = m01;
    u1 = c_val(-m00, 0.0);
  } else {
    // row 1: conj(m01) u0 + m11 u1 = 0
    u0 = c_val(m11, 0.0);
    u1 = c_neg(c_conj(m01));
  }
  if (n01 == 0.0 && m00 == 0.0 && m11 == 0.0) {
    // M vanishes: every vector is an eigenvector; the caller sees a degenerate pair
    u0 = c_zero();
    u1 = c_zero();
  }
}

}  // namespace iva2x2_detail

// Iterative projection of row k (0 or 1) of w against V = V_k: u_k = (w V)^-1 e_k, then
// u_k / sqrt(u_k^H V u_k). (w V)^-1 e_k is taken as column k of the adjugate: the factor 1/det
// is a complex scale of u_k, which the normalisation removes but for its phase, and every phase
// of a row leaves Q unchanged. kIvaUpdated or kIvaKept.
inline int ip_update(COMPLEX w[2][2], const HERM2& V, int k) {
  // B = w V, with V = [[a, b], [conj(b), d]]
  const COMPLEX bc = c_conj(V.b);
  const COMPLEX B00 = c_add(c_mul_c(w[0][0], V.a), c_mul(w[0][1], bc));
  const COMPLEX B01 = c_add(c_mul(w[0][0], V.b), c_mul_c(w[0][1], V.d));
  const COMPLEX B10 = c_add(c_mul_c(w[1][0], V.a), c_mul(w[1][1], bc));
  const COMPLEX B11 = c_add(c_mul(w[1][0], V.b), c_mul_c(w[1][1], V.d));
  // adj(B) = [[B11, -B01], [-B10, B00]]
  const COMPLEX u0 = k == 0 ? B11 : c_neg(B01);
  const COMPLEX u1 = k == 0 ? c_neg(B10) : B00;
  return iva2x2_detail::store_row(w, k, V, u0, u1) ? kIvaUpdated : kIvaKept;
}

// Both rows at once, the closed form for two sources: u_0 and u_1 are the generalised
// eigenvectors of V0 u = lambda V1 u, each normalised by its own V_k; the eigenvector of the
// smaller eigenvalue goes to output 0, which is the pairing of the smaller Q (the other pairing is
// the other stationary point). When the pair problem is degenerate (V0 and V1 nearly proportional,
// or not positive definite) each row gets an IP update instead, which still never increases Q.
inline int ip2_update(COMPLEX w[2][2], const HERM2& V0, const HERM2& V1) {
  using namespace iva2x2_detail;
  const double det0 = herm2_det(V0), det1 = herm2_det(V1);
  // det(V0 - lambda V1) = det1 lambda^2 - beta lambda + det0
  const COMPLEX b0b1 = c_mul(V0.b, c_conj(V1.b));
  const double beta = V0.a * V1.d + V1.a * V0.d - 2.0 * b0b1.real;
  const double disc = beta * beta - 4.0 * det0 * det1;
  bool pair = det0 > 0.0 && det1 > 0.0 && V0.a > 0.0 && V1.a > 0.0 && beta > 0.0 && std::isfinite(disc);
  COMPLEX s0, s1, l0, l1;  // eigenvectors of the smaller and the larger eigenvalue
  if (pair) {
    const double root = std::sqrt(disc > 0.0 ? disc : 0.0);
    const double lambda_small = 2.0 * det0 / (beta + root);  // cancellation-free forms
    const double lambda_large = (beta + root) / (2.0 * det1);
    null_vector(V0, V1, lambda_small, s0, s1);
    null_vector(V0, V1, lambda_large, l0, l1);
    // Nearly parallel eigenvectors make a nearly singular w: the pair carries no information.
    const double ns = c_power(s0) + c_power(s1), nl = c_power(l0) + c_power(l1);
    const COMPLEX det = c_sub(c_mul(s0, l1), c_mul(l0, s1));
    pair = ns > 0.0 && nl > 0.0 && c_power(det) > 1e-16 * ns * nl;
  }
  if (pair) {
    COMPLEX next[2][2] = {{w[0][0], w[0][1]}, {w[1][0], w[1][1]}};
    if (store_row(next, 0, V0, s0, s1) && store_row(next, 1, V1, l0, l1)) {
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) w[r][c] = next[r][c];
      return kIvaUpdated;
    }
  }
  const int r0 = ip_update(w, V0, 0);
  const int r1 = ip_update(w, V1, 1);
  return r0 == kIvaKept && r1 == kIvaKept ? kIvaKept : kIvaFallback;
}
