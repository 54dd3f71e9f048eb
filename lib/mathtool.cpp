/*
 * Multiplies real and complex matrices with one template, which picks its arithmetic by overload
 * on the element type, and inverts 2 x 2 complex matrices through the determinant.
 */
#include "mathtool.h"

namespace {

inline double mul(double x, double y) { return x * y; }
inline double add(double x, double y) { return x + y; }
inline COMPLEX mul(COMPLEX x, COMPLEX y) { return c_mul(x, y); }
inline COMPLEX add(COMPLEX x, COMPLEX y) { return c_add(x, y); }

// C[i][j] is accumulated in a local and stored once, in increasing k.
template <class M, class T>
void multiply(M& C, const M& A, const M& B, T zero) {
  const size_t rows = A.size();
  if (rows == 0) return;
  const size_t inner = A[0].size();
  // With an empty B there is no B[0] to measure, and C stays untouched.
  const size_t cols = B.empty() ? 0 : B[0].size();
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) {
      T sum = zero;
      for (size_t k = 0; k < inner; ++k) sum = add(sum, mul(A[i][k], B[k][j]));
      C[i][j] = sum;
    }
  }
}

}  // namespace

// The last argument sets the type of the running sum; an integer 0 would truncate it at every
// step.
void matrix_mul(RMatrix& C, const RMatrix& A, const RMatrix& B) { multiply(C, A, B, 0.0); }
void matrix_mul(CMatrix& C, const CMatrix& A, const CMatrix& B) { multiply(C, A, B, c_zero()); }

int c_inv(const CMatrix& A, CMatrix& B) {
  const COMPLEX det = c_sub(c_mul(A[0][0], A[1][1]), c_mul(A[0][1], A[1][0]));
  // The limit ignores the scale of A: diag(1e-6, 1e-7) has determinant 1e-13 and gets the
  // identity.
  if (c_abs(det) < 1e-12) {
    B[0][0] = c_one();
    B[0][1] = c_zero();
    B[1][0] = c_zero();
    B[1][1] = c_one();
    return 1;
  }
  // A is still read after B[0][0] is written, so B must be a separate matrix.
  B[0][0] = c_div(A[1][1], det);
  B[0][1] = c_neg(c_div(A[0][1], det));
  B[1][0] = c_neg(c_div(A[1][0], det));
  B[1][1] = c_div(A[0][0], det);
  return 0;
}
