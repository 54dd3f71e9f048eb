#include "sigpro.h"

#include <cmath>
#include <vector>

#include "fft.h"
#include "mathtool.h"

namespace {

const double kPi = 3.14159265358979323846264338327950288;

void raised_cosine(RVector& w, int n, double a, double b) {
  const int L = (n % 2 == 0) ? n + 1 : n;
  w.resize(static_cast<size_t>(L < 0 ? 0 : L));
  if (L == 1) {
    // The formula divides by L - 1 = 0; a one-point window passes its sample unchanged.
    w[0] = 1.0;
    return;
  }
  for (int i = 0; i < L; ++i) w[i] = a - b * std::cos(2.0 * kPi * i / (L - 1));
}

}  // namespace

void hanning(RVector& w, int n) { raised_cosine(w, n, 0.5, 0.5); }
void hamming(RVector& w, int n) { raised_cosine(w, n, 0.54, 0.46); }

void swap_filter(CVector& v) {
  const size_t h = v.size() / 2;
  for (size_t i = 0; i < h; ++i) {
    const COMPLEX t = v[i];
    v[i] = v[i + h];
    v[i + h] = t;
  }
}

void makeHP(CVector& H, int N, double fs, double fc) {
  RVector w;
  hanning(w, N);
  CVector t(static_cast<size_t>(N), c_zero());
  const double df = fs / N;
  for (int k = 0; k <= N / 2; ++k) H[k] = (k * df > fc) ? c_one() : c_zero();
  for (int k = N / 2 + 1; k < N; ++k) H[k] = c_conj(H[N - k]);
  if (fft(-N, H, t) != FFT_OK) {
    fft(N, t, H);  // fails alike and prints its message; H keeps the ideal response
    return;
  }
  swap_filter(t);
  for (int k = 0; k < N; ++k) t[k] = c_mul_c(t[k], w[k]);
  fft(N, t, H);
}

void swap_filter(C3D& W) {
  const int B = static_cast<int>(W.size());
  if (B == 0) return;
  const int rows = static_cast<int>(W[0].size());
  const int cols = rows > 0 ? static_cast<int>(W[0][0].size()) : 0;
  C3D T;
  init_3d(T, B, rows, cols);
  fft3(-B, W, T, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int m = 0; m < B / 2; ++m) {
        const COMPLEX x = T[m][r][c];
        T[m][r][c] = T[m + B / 2][r][c];
        T[m + B / 2][r][c] = x;
      }
  fft3(B, T, W, 0);
}

void linear_separate(const C3D& W, const C3D& X, int shift, RMatrix& y) {
  const size_t C = X.size();
  for (size_t k = 0; k < C; ++k)
    for (size_t s = 0; s < y[0].size() && s < y[k].size(); ++s) y[k][s] = 0.0;
  if (C == 0 || X[0].empty()) return;
  const size_t F = X[0].size();
  const int n = static_cast<int>(X[0][0].size());
  const size_t n2 = 2 * static_cast<size_t>(n);

  // Every filter's spectrum depends only on its output and input, so it is formed once per call.
  std::vector<CVector> Hf(C * C, CVector(n2, c_zero()));  // [output * C + input][bin of 2n]
  CVector taps_in(n2, c_zero()), taps(n2, c_zero());
  for (size_t k = 0; k < C; ++k) {
    for (size_t l = 0; l < C; ++l) {
      for (int f = 0; f < n; ++f) taps_in[f] = W[f][k][l];
      for (size_t m = 0; m < n2; ++m) taps[m] = c_zero();
      if (fft(-n, taps_in, taps) != FFT_OK) continue;
      // The zero-delay tap moves to n/2 so that the filter is causal.
      for (int m = 0; m < n / 2; ++m) {
        const COMPLEX t = taps[m];
        taps[m] = taps[m + n / 2];
        taps[m + n / 2] = t;
      }
      fft(static_cast<int>(n2), taps, Hf[k * C + l]);
    }
  }

  // Each frame's spectrum of length 2n serves every output.
  std::vector<CVector> Xf(C, CVector(n2, c_zero()));  // [input][bin of 2n]
  CVector frame(n2, c_zero()), acc(n2, c_zero()), out(n2, c_zero());
  for (size_t i = 0; i < F; ++i) {
    const size_t o = i * static_cast<size_t>(shift);
    for (size_t l = 0; l < C; ++l) {
      for (size_t m = 0; m < n2; ++m) frame[m] = c_zero();
      if (fft(-n, X[l][i], frame) != FFT_OK) {
        for (size_t m = 0; m < n2; ++m) Xf[l][m] = c_zero();
        continue;
      }
      fft(static_cast<int>(n2), frame, Xf[l]);
    }
    for (size_t k = 0; k < C; ++k) {
      for (size_t m = 0; m < n2; ++m) acc[m] = c_zero();
      for (size_t l = 0; l < C; ++l) {
        const CVector& h = Hf[k * C + l];
        const CVector& x = Xf[l];
        for (size_t m = 0; m < n2; ++m) acc[m] = c_add(acc[m], c_mul(h[m], x[m]));
      }
      fft(-static_cast<int>(n2), acc, out);
      double* row = y[k].data() + o;
      for (size_t m = 0; m < n2; ++m) row[m] += out[m].real;
    }
  }
}
