// Projection back: the filter giving one source's image at every microphone.
#include "projection_back.h"

#include "mathtool.h"
#include "svdcmp.h"

void ProjectionBack_eachSource(const C3D& W, C3D& P, int source, const FDICA_CONSTANTS& k) {
  const int N = static_cast<int>(W.size());
  const int half = N / 2;
  if (half < 1) return;
  const int rows = static_cast<int>(W[0].size());
  const int cols = rows ? static_cast<int>(W[0][0].size()) : 0;
  const int s = source == 0 ? 0 : 1;

  CMatrix A(cols, CVector(rows, c_zero()));  // pinv(W[f]) [microphone][output]
  for (int f = 1; f <= half; ++f) {
    pinv(W[f], A, k.pinv_tol);
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) P[f][m][i] = c_mul(A[m][s], W[f][s][i]);
  }
  // The filter of a real signal has a conjugate-symmetric spectrum; bin 0 stays as the caller
  // made it (zero), so the outputs carry no DC.
  for (int f = half + 1; f < N; ++f)
    for (int m = 0; m < rows; ++m)
      for (int c = 0; c < cols; ++c) P[f][m][c] = c_conj(P[N - f][m][c]);
}
