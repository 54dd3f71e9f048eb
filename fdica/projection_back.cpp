// Projection back: the filter giving one source's image at every microphone.
#include "projection_back.h"

#include <cmath>
#include <cstdio>

#include "mathtool.h"
#include "svdcmp.h"

namespace {

bool is_finite(COMPLEX x) { return std::isfinite(x.real) && std::isfinite(x.img); }

// "the unmixing matrix of bin 7 is" / "the unmixing matrices of 3 bins (the first bin 7) are"
void report_bins(const FDICA_CONSTANTS& k, const char* what, const char* whats, int count, int first,
                 const char* rest) {
  if (count == 1)
    std::fprintf(stderr, "%s: the %s of bin %d is not finite; %s\n", program_name(k), what, first, rest);
  else
    std::fprintf(stderr, "%s: the %s of %d bins (the first bin %d) are not finite; %s\n", program_name(k), whats,
                 count, first, rest);
}

// P[m][i] = A[m][s] W[s][i]: the filter of source s in one bin, from that bin's pseudo-inverse A
// [microphone][output]; false when an element is not finite.
bool project_bin(const CMatrix& Wf, const CMatrix& A, int s, CMatrix& Pf) {
  bool finite = true;
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 2; ++i) {
      Pf[m][i] = c_mul(A[m][s], Wf[s][i]);
      finite = finite && is_finite(Pf[m][i]);
    }
  return finite;
}

}  // namespace

void ProjectionBack_eachSource(const C3D& W, C3D& P, int source, const FDICA_CONSTANTS& k) {
  const int N = static_cast<int>(W.size());
  const int half = N / 2;
  if (half < 1) return;
  const int rows = static_cast<int>(W[0].size());
  const int cols = rows ? static_cast<int>(W[0][0].size()) : 0;
  const int s = source == 0 ? 0 : 1;

  CMatrix A(cols, CVector(rows, c_zero()));  // pinv(W[f]) [microphone][output]
  int bad = 0, first_bad = 0;
  for (int f = 1; f <= half; ++f) {
    pinv(W[f], A, k.pinv_tol);
    if (!project_bin(W[f], A, s, P[f])) {
      // One NaN tap would spread over every sample of the resynthesis: the bin gets the filter
      // of the identity instead, which passes the source's own microphone.
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 2; ++i) P[f][m][i] = m == s && i == s ? c_one() : c_zero();
      if (bad++ == 0) first_bad = f;
    }
  }
  if (bad > 0) {
    char rest[96];
    std::snprintf(rest, sizeof rest, "reset to the identity for source %d", s + 1);
    report_bins(k, "projection-back filter", "projection-back filters", bad, first_bad, rest);
  }
  // The filter of a real signal has a conjugate-symmetric spectrum; bin 0 stays as the caller
  // made it (zero), so the outputs carry no DC.
  for (int f = half + 1; f < N; ++f)
    for (int m = 0; m < rows; ++m)
      for (int c = 0; c < cols; ++c) P[f][m][c] = c_conj(P[N - f][m][c]);
}

int reset_nonfinite_bins(C3D& W, const FDICA_CONSTANTS& k) {
  int bad = 0, first_bad = 0;
  for (size_t f = 0; f < W.size(); ++f) {
    bool finite = true;
    for (const CVector& row : W[f])
      for (const COMPLEX& x : row) finite = finite && is_finite(x);
    if (finite) continue;
    for (size_t r = 0; r < W[f].size(); ++r)
      for (size_t c = 0; c < W[f][r].size(); ++c) W[f][r][c] = r == c ? c_one() : c_zero();
    if (bad++ == 0) first_bad = static_cast<int>(f);
  }
  if (bad > 0) report_bins(k, "unmixing matrix", "unmixing matrices", bad, first_bad, "reset to the identity");
  return bad;
}

void ProjectionBack_bin(const COMPLEX w[2][2], int source, double tol, COMPLEX p[2][2]) {
  const int s = source == 0 ? 0 : 1;
  // Singular values of w from the trace and determinant of w^H w; the smaller one in the
  // cancellation-free form.
  const double t = c_power(w[0][0]) + c_power(w[0][1]) + c_power(w[1][0]) + c_power(w[1][1]);
  const COMPLEX det = c_sub(c_mul(w[0][0], w[1][1]), c_mul(w[0][1], w[1][0]));
  const double d2 = c_power(det);
  const double disc = t * t - 4.0 * d2;
  const double big = t + std::sqrt(disc > 0.0 ? disc : 0.0);  // 2 sigma_1^2
  const double small2 = big > 0.0 ? 2.0 * d2 / big : 0.0;      // sigma_2^2
  COMPLEX a[2];  // column s of pinv(w) [microphone]
  if (std::sqrt(small2) > tol) {
    // the inverse: column s of adj(w) / det
    const COMPLEX inv_det = c_div(c_one(), det);
    a[0] = c_mul(s == 0 ? w[1][1] : c_neg(w[0][1]), inv_det);
    a[1] = c_mul(s == 0 ? c_neg(w[1][0]) : w[0][0], inv_det);
  } else if (std::sqrt(0.5 * big) > tol) {
    // rank one: pinv(w) = w^H / sigma_1^2
    const double g = 2.0 / big;
    a[0] = c_mul_c(c_conj(w[s][0]), g);
    a[1] = c_mul_c(c_conj(w[s][1]), g);
  } else {
    a[0] = a[1] = c_zero();
  }
  bool finite = true;
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 2; ++i) {
      p[m][i] = c_mul(a[m], w[s][i]);
      finite = finite && is_finite(p[m][i]);
    }
  if (!finite)
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) p[m][i] = m == s && i == s ? c_one() : c_zero();
}

int reset_diverged_bins(C3D& W, double max_gain, const FDICA_CONSTANTS& k) {
  const int half = static_cast<int>(W.size()) / 2;
  int bad = 0, first_bad = 0;
  CMatrix A(2, CVector(2, c_zero()));   // pinv(W[f]) [microphone][output]
  CMatrix Pf(2, CVector(2, c_zero()));  // [microphone][input]
  for (int f = 1; f <= half; ++f) {
    if (W[f].size() != 2 || W[f][0].size() != 2) continue;
    // The filters as projection back will form them, with the same pseudo-inverse.
    pinv(W[f], A, k.pinv_tol);
    double gain = 0.0;
    bool finite = true;
    for (int s = 0; s < 2; ++s) {
      finite = project_bin(W[f], A, s, Pf) && finite;
      for (const CVector& row : Pf)
        for (const COMPLEX& x : row) gain = std::fmax(gain, std::sqrt(c_power(x)));
    }
    // A filter that is not finite is projection back's to mend, bin by bin, as before.
    if (!finite || !(gain > max_gain)) continue;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) W[f][r][c] = r == c ? c_one() : c_zero();
    if (bad++ == 0) first_bad = f;
  }
  if (bad == 1)
    std::fprintf(stderr, "%s: the learning of bin %d diverged (a filter gain above %g); reset to the identity\n",
                 program_name(k), first_bad, max_gain);
  else if (bad > 1)
    std::fprintf(stderr,
                 "%s: the learning of %d bins (the first bin %d) diverged (filter gains above %g); reset to the "
                 "identity\n",
                 program_name(k), bad, first_bad, max_gain);
  return bad;
}
