// The STFT form: per bin, y_m(t, f) = sum_i P[f][m][i] X_i(t, f) on every analysis frame, the
// inverse transform, and overlap-add with the dual synthesis window.
#include <algorithm>

#include "fft.h"
#include "sigpro.h"
#include "synthesis.h"

// Outputs m and m + 1 share one inverse transform: their spectra are conjugate symmetric, so
// Y_m + i Y_{m+1} transforms to y_m in the real part and y_{m+1} in the imaginary part. Only bins
// 0 .. n/2 of P and X are read; bins 0 and n/2 keep their real parts, as those of a real frame are
// real.
void resynthesise_stft(const C3D& P, const C3D& X, const RVector& window, int window_size, int shift,
                     RMatrix& y) {
  const size_t C = X.size();
  for (size_t m = 0; m < C && m < y.size(); ++m) std::fill(y[m].begin(), y[m].end(), 0.0);
  if (C == 0 || X[0].empty()) return;
  const size_t F = X[0].size();
  const int n = static_cast<int>(X[0][0].size());
  const size_t un = static_cast<size_t>(n), half = un / 2;
  const size_t L = static_cast<size_t>(window_size < n ? window_size : n);
  const size_t delay = half;  // the same alignment as the FIR form

  RVector ws;
  dual_window(window, static_cast<int>(L), shift, ws);
  RVector zr(un), zi(un), tr(un), ti(un);
  RMatrix Yr(2, RVector(half + 1)), Yi(2, RVector(half + 1));  // [output of the pair][bin]
  for (size_t t = 0; t < F; ++t) {
    const size_t o = t * static_cast<size_t>(shift) + delay;
    for (size_t m = 0; m < C; m += 2) {
      const size_t outs = m + 1 < C ? 2 : 1;
      for (size_t j = 0; j < outs; ++j) {
        double* yr = Yr[j].data();
        double* yi = Yi[j].data();
        std::fill(yr, yr + half + 1, 0.0);
        std::fill(yi, yi + half + 1, 0.0);
        for (size_t l = 0; l < C; ++l) {
          const CVector& x = X[l][t];
          for (size_t f = 0; f <= half; ++f) {
            const COMPLEX p = P[f][m + j][l];
            yr[f] += p.real * x[f].real - p.img * x[f].img;
            yi[f] += p.real * x[f].img + p.img * x[f].real;
          }
        }
        yi[0] = 0.0;
        yi[half] = 0.0;
      }
      const bool pair = outs == 2;
      const double* ar = Yr[0].data();
      const double* ai = Yi[0].data();
      const double* br = Yr[1].data();
      const double* bi = Yi[1].data();
      zr[0] = ar[0];
      zi[0] = pair ? br[0] : 0.0;
      zr[half] = ar[half];
      zi[half] = pair ? br[half] : 0.0;
      for (size_t f = 1; f < half; ++f) {
        const double pbr = pair ? br[f] : 0.0, pbi = pair ? bi[f] : 0.0;
        zr[f] = ar[f] - pbi;
        zi[f] = ai[f] + pbr;
        zr[un - f] = ar[f] + pbi;
        zi[un - f] = -ai[f] + pbr;
      }
      if (fft(-n, zr.data(), zi.data(), tr.data(), ti.data()) != FFT_OK) return;
      double* out0 = y[m].data() + o;
      for (size_t k = 0; k < L; ++k) out0[k] += tr[k] * ws[k];
      if (pair) {
        double* out1 = y[m + 1].data() + o;
        for (size_t k = 0; k < L; ++k) out1[k] += ti[k] * ws[k];
      }
    }
  }
}
