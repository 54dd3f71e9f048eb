#include "svdcmp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>


double pythag(double a, double b) {
  const double p = std::fabs(a);
  const double q = std::fabs(b);
  if (p > q) {
    const double r = q / p;
    return p * std::sqrt(1.0 + r * r);
  }
  if (q == 0.0) return 0.0;
  const double r = p / q;
  return q * std::sqrt(1.0 + r * r);
}

double* vector_svd(long nl, long nh) {
  double* v = static_cast<double*>(std::malloc(static_cast<size_t>(nh - nl + 2) * sizeof(double)));
  if (!v) {
    std::fprintf(stderr, "allocation failure in vector()\n");
    // Without its work vector the decomposition cannot go on; a half-done SVD would hand the
    // caller a wrong inverse, so the program ends here, the way the program ends on any failed
    // allocation where it has said how (its new-handler); exit from another thread than main's
    // would tear down objects still in use.
    if (std::new_handler end = std::get_new_handler()) end();
    std::exit(1);
  }
  return v - nl + 1;
}

void free_vector_svd(double* v, long nl, long /*nh*/) { std::free(v + nl - 1); }

static inline double sign_of(double magnitude, double s) {
  return s >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// Applies the plane rotation (c, s) to columns p and q of the 1-based rows 1 .. rows of M.
static void rotate_columns(RMatrix& M, int rows, int p, int q, double c, double s) {
  for (int r = 1; r <= rows; ++r) {
    const double x = M[r][p];
    const double z = M[r][q];
    M[r][p] = x * c + z * s;
    M[r][q] = z * c - x * s;
  }
}

// Every step of the decomposition is homogeneous in the magnitude of a: multiplying a by a power
// of two multiplies w by the same power and leaves U and V alone, bit for bit, as long as nothing
// overflows or underflows. A matrix whose largest element lies outside [2^-200, 2^200] is brought
// to one in [0.5, 1) first and w taken back at the end, so that 1e300 no longer overflows and
// 1e-310 no longer loses everything to underflow; ordinary matrices are left as they are, which
// is the same result without the work. Returns the exponent of the scaling (0: none; a matrix
// holding NaN or infinity is never scaled).
static int scale_to_unit(RMatrix& a, int m, int n) {
  double amax = 0.0;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) {
      const double x = std::fabs(a[i][j]);
      if (!(x <= amax)) amax = x;  // also takes NaN, which then stops the scaling
    }
  if (!std::isfinite(amax) || amax == 0.0 || (amax >= 0x1p-200 && amax <= 0x1p200)) return 0;
  int e = 0;
  std::frexp(amax, &e);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = std::ldexp(a[i][j], -e);
  return e;
}

// A reflection whose column or row part sums to less than this, against a largest element within
// 2^+-200, would change the matrix by far less than its rounding error. Skipping it (as for an
// exactly zero part) keeps the steps that divide by that part from overflowing, as a part of
// 1e-300 beside elements of 237 did.
static const double kNegligiblePart = 0x1p-500;

void svdcmp(RMatrix& a, int m, int n, RVector& w, RMatrix& v) {
  const int exponent = scale_to_unit(a, m, n);
  double* e = vector_svd(1, n);  // superdiagonal of the bidiagonal form, e[1] stays 0
  double g = 0.0, scale = 0.0, anorm = 0.0;

  // Householder reduction to upper bidiagonal form: a column reflection puts w[i] on the
  // diagonal, a row reflection puts g on the superdiagonal of row i (kept as e[i + 1]).
  for (int i = 1; i <= n; ++i) {
    const int l = i + 1;
    e[i] = scale * g;
    g = scale = 0.0;
    double s = 0.0;
    if (i <= m) {
      for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
      if (scale < kNegligiblePart) scale = 0.0;
      if (scale != 0.0) {
        for (int k = i; k <= m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        const double f = a[i][i];
        g = -sign_of(std::sqrt(s), f);
        const double h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j <= n; ++j) {
          double dot = 0.0;
          for (int k = i; k <= m; ++k) dot += a[k][i] * a[k][j];
          const double factor = dot / h;
          for (int k = i; k <= m; ++k) a[k][j] += factor * a[k][i];
        }
        for (int k = i; k <= m; ++k) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0;
    if (i <= m && i != n) {
      for (int k = l; k <= n; ++k) scale += std::fabs(a[i][k]);
      if (scale < kNegligiblePart) scale = 0.0;
      if (scale != 0.0) {
        for (int k = l; k <= n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const double f = a[i][l];
        g = -sign_of(std::sqrt(s), f);
        const double h = f * g - s;
        a[i][l] = f - g;
        for (int k = l; k <= n; ++k) e[k] = a[i][k] / h;
        for (int j = l; j <= m; ++j) {
          double dot = 0.0;
          for (int k = l; k <= n; ++k) dot += a[j][k] * a[i][k];
          for (int k = l; k <= n; ++k) a[j][k] += dot * e[k];
        }
        for (int k = l; k <= n; ++k) a[i][k] *= scale;
      }
    }
    const double span = std::fabs(w[i]) + std::fabs(e[i]);
    if (span > anorm) anorm = span;
  }

  // Right-hand transformations, accumulated from the last row reflection backwards into v.
  {
    int l = n + 1;
    for (int i = n; i >= 1; --i) {
      if (i < n) {
        if (g != 0.0) {
          // Dividing twice avoids a possible underflow of a[i][l] * g.
          for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
          for (int j = l; j <= n; ++j) {
            double dot = 0.0;
            for (int k = l; k <= n; ++k) dot += a[i][k] * v[k][j];
            for (int k = l; k <= n; ++k) v[k][j] += dot * v[k][i];
          }
        }
        for (int j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0;
      }
      v[i][i] = 1.0;
      g = e[i];
      l = i;
    }
  }

  // Left-hand transformations, accumulated in place: a becomes U.
  for (int i = (m < n ? m : n); i >= 1; --i) {
    const int l = i + 1;
    g = w[i];
    for (int j = l; j <= n; ++j) a[i][j] = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      for (int j = l; j <= n; ++j) {
        double dot = 0.0;
        for (int k = l; k <= m; ++k) dot += a[k][i] * a[k][j];
        const double factor = (dot / a[i][i]) * g;
        for (int k = i; k <= m; ++k) a[k][j] += factor * a[k][i];
      }
      for (int j = i; j <= m; ++j) a[j][i] *= g;
    } else {
      for (int j = i; j <= m; ++j) a[j][i] = 0.0;
    }
    a[i][i] += 1.0;
  }

  // Diagonalisation of the bidiagonal form by implicitly shifted QR, one value at a time.
  for (int k = n; k >= 1; --k) {
    for (int sweep = 0;; ++sweep) {
      // Find the start l of the unreduced block ending at k. e[1] is always zero, so the
      // search stops at l = 1 before it would read w[0].
      int l = k;
      bool split_needed = true;
      for (; l >= 1; --l) {
        if (std::fabs(e[l]) + anorm == anorm) {
          split_needed = false;
          break;
        }
        if (std::fabs(w[l - 1]) + anorm == anorm) break;
      }
      if (split_needed) {
        // w[l - 1] is negligible: chase the superdiagonal element e[l] out with rotations.
        const int nm = l - 1;
        double c = 0.0, s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) + anorm == anorm) break;
          const double gg = w[i];
          double h = pythag(f, gg);
          w[i] = h;
          h = 1.0 / h;
          c = gg * h;
          s = -f * h;
          rotate_columns(a, m, nm, i, c, s);
        }
      }
      const double z = w[k];
      if (l == k) {
        if (z < 0.0) {
          w[k] = -z;
          for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }
      if (sweep == 30) {
        // Not converged after 30 sweeps: keep the value as it stands, but still non-negative
        // so that the thresholding of the pseudo-inverse sees its magnitude.
        if (w[k] < 0.0) {
          w[k] = -w[k];
          for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }

      // Shift from the trailing 2 x 2 block, then one QR sweep over l .. k.
      double x = w[l];
      const int nm = k - 1;
      double y = w[nm];
      double gg = e[nm];
      double h = e[k];
      double f = ((y - z) * (y + z) + (gg - h) * (gg + h)) / (2.0 * h * y);
      gg = pythag(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + sign_of(gg, f))) - h)) / x;
      double c = 1.0, s = 1.0;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        gg = e[i];
        y = w[i];
        h = s * gg;
        gg = c * gg;
        double zz = pythag(f, h);
        e[j] = zz;
        c = f / zz;
        s = h / zz;
        f = x * c + gg * s;
        gg = gg * c - x * s;
        h = y * s;
        y *= c;
        rotate_columns(v, n, j, i, c, s);
        zz = pythag(f, h);
        w[j] = zz;
        if (zz != 0.0) {
          zz = 1.0 / zz;
          c = f * zz;
          s = h * zz;
        }
        f = c * gg + s * y;
        x = c * y - s * gg;
        rotate_columns(a, m, j, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      w[k] = x;
    }
  }
  free_vector_svd(e, 1, n);
  if (exponent != 0)
    for (int i = 1; i <= n; ++i) w[i] = std::ldexp(w[i], exponent);
}

// Shared tail of both overloads: thresholds w[1 .. dim] (a dropped value becomes 0) into the
// inverse values inv[0 .. dim - 1] and returns how many were kept.
static int invert_values(RVector& w, int dim, double tol, RVector& inv) {
  int kept = 0;
  for (int i = 1; i <= dim; ++i) {
    if (w[i] > tol) {
      inv[i - 1] = 1.0 / w[i];
      ++kept;
    } else {
      inv[i - 1] = 0.0;
      w[i] = 0.0;
    }
  }
  return kept;
}

// Element (r, c), 0-based, of V * S+ * U^T from the 1-based factors. S+ is diagonal, so the
// product needs no intermediate matrices; the sum runs over k in increasing order, as the two
// matrix products would form it.
static inline double pseudo_inverse_at(const RMatrix& a, const RVector& inv, const RMatrix& v,
                                       int dim, int r, int c) {
  double sum = 0.0;
  for (int k = 0; k < dim; ++k) sum += (v[r + 1][k + 1] * inv[k]) * a[c + 1][k + 1];
  return sum;
}

int pinv(const CMatrix& A, CMatrix& B, double tol) {
  // An empty A is the 0 x 0 matrix: its row 0 does not exist to give n.
  const int n = A.empty() ? 0 : static_cast<int>(A[0].size());
  const int n2 = 2 * n;
  const size_t d1 = static_cast<size_t>(n2 + 1);
  RMatrix a(d1, RVector(d1, 0.0));
  RMatrix v(d1, RVector(d1, 0.0));
  RVector w(d1, 0.0);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) {
      const COMPLEX x = A[i - 1][j - 1];
      a[i][j] = x.real;
      a[i][n + j] = -x.img;
      a[n + i][j] = x.img;
      a[n + i][n + j] = x.real;
    }
  }
  svdcmp(a, n2, n2, w, v);
  RVector inv(static_cast<size_t>(n2));
  const int kept = invert_values(w, n2, tol, inv);

  // The rows of B and its row 0 are trimmed to n. A short B would be written out of bounds,
  // so a missing row or a short row is grown to n instead; longer rows after row 0 keep their
  // elements from n on.
  B.resize(static_cast<size_t>(n));
  if (n > 0) B[0].resize(static_cast<size_t>(n));
  for (auto& row : B)
    if (row.size() < static_cast<size_t>(n)) row.resize(static_cast<size_t>(n));
  // The left half of the 2n x 2n pseudo-inverse holds the real parts above the imaginary ones.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      B[r][c] = COMPLEX{pseudo_inverse_at(a, inv, v, n2, r, c),
                        pseudo_inverse_at(a, inv, v, n2, n + r, c)};
  return kept;
}

int pinv(const RMatrix& A, RMatrix& B, double tol) {
  const int n = A.empty() ? 0 : static_cast<int>(A[0].size());
  const size_t d1 = static_cast<size_t>(n + 1);
  RMatrix a(d1, RVector(d1, 0.0));
  RMatrix v(d1, RVector(d1, 0.0));
  RVector w(d1, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = A[i - 1][j - 1];
  svdcmp(a, n, n, w, v);
  RVector inv(static_cast<size_t>(n));
  const int kept = invert_values(w, n, tol, inv);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) B[r][c] = pseudo_inverse_at(a, inv, v, n, r, c);
  return kept;
}
