// Complex arithmetic on COMPLEX values, the plain matrix product and the 2 x 2 inverse.
// The value functions sit in the innermost loops of learning and filtering, so they are inline.
#pragma once

#include <cmath>

#include "types.h"

inline COMPLEX c_one() { return COMPLEX{1.0, 0.0}; }
inline COMPLEX c_zero() { return COMPLEX{0.0, 0.0}; }
inline COMPLEX c_val(double a, double b) { return COMPLEX{a, b}; }
inline COMPLEX c_add(COMPLEX x, COMPLEX y) { return COMPLEX{x.real + y.real, x.img + y.img}; }
inline COMPLEX c_sub(COMPLEX x, COMPLEX y) { return COMPLEX{x.real - y.real, x.img - y.img}; }
inline COMPLEX c_mul(COMPLEX x, COMPLEX y) {
  return COMPLEX{x.real * y.real - x.img * y.img, x.img * y.real + x.real * y.img};
}
inline COMPLEX c_div(COMPLEX x, COMPLEX y) {
  const double d = y.real * y.real + y.img * y.img;
  return COMPLEX{(x.real * y.real + x.img * y.img) / d, (x.img * y.real - x.real * y.img) / d};
}
inline COMPLEX c_conj(COMPLEX x) { return COMPLEX{x.real, -x.img}; }
inline COMPLEX c_neg(COMPLEX x) { return COMPLEX{-x.real, -x.img}; }
inline COMPLEX c_mul_c(COMPLEX x, double s) { return COMPLEX{s * x.real, s * x.img}; }
// Squared magnitude, not a power function.
inline double c_power(COMPLEX x) { return x.real * x.real + x.img * x.img; }
// Formed directly, without rescaling.
inline double c_abs(COMPLEX x) { return std::sqrt(x.real * x.real + x.img * x.img); }
inline double c_angle(COMPLEX x) { return std::atan2(x.img, x.real); }
// Unit phasor of the real angle t.
inline COMPLEX c_exp(double t) { return COMPLEX{std::cos(t), std::sin(t)}; }

// The infomax nonlinearity, per part: 0 inside the fixed dead zone |v| < 1e-12, else +1 for v > 0,
// else -1 (a NaN part gives -1).
inline double c_sign_part(double v) {
  if (std::fabs(v) < 1e-12) return 0.0;
  return v > 0.0 ? 1.0 : -1.0;
}
inline COMPLEX c_sign(COMPLEX x) { return COMPLEX{c_sign_part(x.real), c_sign_part(x.img)}; }
inline int c_isnan(COMPLEX x) { return (std::isnan(x.real) || std::isnan(x.img)) ? 1 : 0; }
inline int c_isinf(COMPLEX x) { return (std::isinf(x.real) || std::isinf(x.img)) ? 1 : 0; }
inline double c_real(COMPLEX x) { return x.real; }
inline double c_img(COMPLEX x) { return x.img; }

// C = A * B; C is not resized and must not share storage with A or B.
void matrix_mul(RMatrix& C, const RMatrix& A, const RMatrix& B);
void matrix_mul(CMatrix& C, const CMatrix& A, const CMatrix& B);

// B = inverse of the 2 x 2 matrix A; returns 1 and the identity when |det| < 1e-12, else 0.
int c_inv(const CMatrix& A, CMatrix& B);
