#include "sigpro.h"

#include <algorithm>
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

namespace {

// Half spectra (bins 0 .. M/2) of real signals, split into real and imaginary parts.
struct HalfSpectra {
  RMatrix re, im;  // [signal][bin]
  HalfSpectra(size_t count, size_t bins)
      : re(count, RVector(bins, 0.0)), im(count, RVector(bins, 0.0)) {}
};

// Transforms the real signals a and b (b may be null) of len samples, zero-padded to M, with
// one complex transform of a + i b, and separates the two half spectra by their conjugate
// symmetry. z and Z are scratch of M values.
void real_pair_spectra(int M, const double* a, const double* b, size_t len, RVector& zr,
                       RVector& zi, RVector& Zr, RVector& Zi, double* ar, double* ai, double* br,
                       double* bi) {
  const size_t uM = static_cast<size_t>(M);
  for (size_t m = 0; m < uM; ++m) {
    zr[m] = m < len ? a[m] : 0.0;
    zi[m] = (b && m < len) ? b[m] : 0.0;
  }
  fft(M, zr.data(), zi.data(), Zr.data(), Zi.data());
  if (!b) {
    std::copy(Zr.begin(), Zr.begin() + uM / 2 + 1, ar);
    std::copy(Zi.begin(), Zi.begin() + uM / 2 + 1, ai);
    return;
  }
  // Bin 0 pairs with itself; bin m with bin M - m.
  ar[0] = Zr[0];
  ai[0] = 0.0;
  br[0] = Zi[0];
  bi[0] = 0.0;
  for (size_t m = 1; m <= uM / 2; ++m) {
    const size_t q = uM - m;
    ar[m] = 0.5 * (Zr[m] + Zr[q]);
    ai[m] = 0.5 * (Zi[m] - Zi[q]);
    br[m] = 0.5 * (Zi[m] + Zi[q]);
    bi[m] = -0.5 * (Zr[m] - Zr[q]);
  }
}

}  // namespace

// The taps and frames of the separators are real, and the sum over frames of each frame
// convolved with a filter is the filter convolved with the overlap-added frames. So the frames
// are first overlap-added into one signal per input, and every filter is then applied to that
// signal block by block with transforms of 4n points, two real signals per complex transform.
// This is the frame-by-frame fast convolution up to rounding, at a fraction of the transforms.
// The overlap-added input l is kept in row l of y itself: a block's inputs are all read before
// its outputs overwrite them, and the part of a block's output that reaches into the next
// block waits in a carry until that block has been read.
void linear_separate(const C3D& W, const C3D& X, int shift, RMatrix& y) {
  const size_t C = X.size();
  for (size_t k = 0; k < C; ++k)
    for (size_t s = 0; s < y[0].size() && s < y[k].size(); ++s) y[k][s] = 0.0;
  if (C == 0 || X[0].empty()) return;
  const size_t F = X[0].size();
  const int n = static_cast<int>(X[0][0].size());
  {
    // Every transform has a length derived from n, so a bad n fails them all. The frame-by-frame
    // form makes 4 C + 1 transforms per frame and output, each printing its message; the same
    // messages are printed here, and the output stays zero.
    CVector probe(X[0][0].size());
    if (fft(n, X[0][0], probe) != FFT_OK) {
      const size_t failures = F * C * (4 * C + 1);
      for (size_t i = 1; i < failures; ++i) fft(n, X[0][0], probe);
      return;
    }
  }
  const size_t un = static_cast<size_t>(n);
  const size_t hop = static_cast<size_t>(shift);
  const size_t T = (F - 1) * hop + un;  // samples of the overlap-added input signals

  // Overlap-added time frames of every input; inputs a and b share one inverse transform of
  // X_a + i X_b, whose real part is frame a and imaginary part frame b.
  RMatrix& sig = y;  // [input][sample], samples 0 .. T - 1, until the blocks overwrite them
  RVector fr(un), fi(un), tr(un), ti(un);
  for (size_t i = 0; i < F; ++i) {
    const size_t o = i * hop;
    for (size_t l = 0; l < C; l += 2) {
      const CVector& xa = X[l][i];
      if (l + 1 < C) {
        const CVector& xb = X[l + 1][i];
        for (size_t m = 0; m < un; ++m) {
          fr[m] = xa[m].real - xb[m].img;
          fi[m] = xa[m].img + xb[m].real;
        }
      } else {
        for (size_t m = 0; m < un; ++m) {
          fr[m] = xa[m].real;
          fi[m] = xa[m].img;
        }
      }
      fft(-n, fr.data(), fi.data(), tr.data(), ti.data());
      double* sa = sig[l].data() + o;
      for (size_t m = 0; m < un; ++m) sa[m] += tr[m];
      if (l + 1 < C) {
        double* sb = sig[l + 1].data() + o;
        for (size_t m = 0; m < un; ++m) sb[m] += ti[m];
      }
    }
  }

  // Block transforms of M = 4n points take B = M - n + 1 new samples each, so the n-tap
  // convolution of a block never wraps around.
  const int M = 4 * n;
  const size_t uM = static_cast<size_t>(M);
  const size_t bins = uM / 2 + 1;
  const size_t B = uM - un + 1;
  RVector zr(uM), zi(uM), Zr(uM), Zi(uM);

  // Filter spectra, once per call: taps by the inverse transform of length n, the zero-delay
  // tap moved to n/2 so that the filter is causal, zero-padded to M.
  HalfSpectra H(C * C, bins);  // [output * C + input]
  RVector taps(uM, 0.0);
  for (size_t k = 0; k < C; ++k)
    for (size_t l = 0; l < C; ++l) {
      for (size_t f = 0; f < un; ++f) {
        fr[f] = W[f][k][l].real;
        fi[f] = W[f][k][l].img;
      }
      fft(-n, fr.data(), fi.data(), tr.data(), ti.data());
      for (size_t t = 0; t < un; ++t) taps[(t + un / 2) % un] = tr[t];
      const size_t hk = k * C + l;
      real_pair_spectra(M, taps.data(), nullptr, uM, zr, zi, Zr, Zi, H.re[hk].data(),
                        H.im[hk].data(), nullptr, nullptr);
    }

  HalfSpectra S(C, bins);                    // [input]: spectrum of the current block
  HalfSpectra Y(2, bins);                    // one pair of outputs
  const size_t tail = un - 1;                // samples of a block's convolution past the block
  RMatrix carry(C, RVector(tail + 1, 0.0));  // [output][sample after the block]
  for (size_t b0 = 0; b0 < T; b0 += B) {
    const size_t len = (T - b0 < B) ? T - b0 : B;
    for (size_t l = 0; l < C; l += 2) {
      const bool pair = l + 1 < C;
      real_pair_spectra(M, sig[l].data() + b0, pair ? sig[l + 1].data() + b0 : nullptr, len, zr, zi,
                        Zr, Zi, S.re[l].data(), S.im[l].data(), pair ? S.re[l + 1].data() : nullptr,
                        pair ? S.im[l + 1].data() : nullptr);
    }
    for (size_t k = 0; k < C; k += 2) {
      const size_t outs = (k + 1 < C) ? 2 : 1;
      for (size_t j = 0; j < outs; ++j) {
        double* yr = Y.re[j].data();
        double* yi = Y.im[j].data();
        std::fill(yr, yr + bins, 0.0);
        std::fill(yi, yi + bins, 0.0);
        for (size_t l = 0; l < C; ++l) {
          const double* hr = H.re[(k + j) * C + l].data();
          const double* hi = H.im[(k + j) * C + l].data();
          const double* sr = S.re[l].data();
          const double* si = S.im[l].data();
          for (size_t m = 0; m < bins; ++m) {
            yr[m] += hr[m] * sr[m] - hi[m] * si[m];
            yi[m] += hi[m] * sr[m] + hr[m] * si[m];
          }
        }
      }
      // Output k in the real part, output k + 1 in the imaginary part of one inverse transform.
      const double* ar = Y.re[0].data();
      const double* ai = Y.im[0].data();
      const double* br = Y.re[1].data();
      const double* bi = Y.im[1].data();
      const bool pair = outs == 2;
      zr[0] = ar[0];
      zi[0] = pair ? br[0] : 0.0;
      zr[uM / 2] = ar[uM / 2];
      zi[uM / 2] = pair ? br[uM / 2] : 0.0;
      for (size_t m = 1; m < uM / 2; ++m) {
        const double pbr = pair ? br[m] : 0.0, pbi = pair ? bi[m] : 0.0;
        zr[m] = ar[m] - pbi;
        zi[m] = ai[m] + pbr;
        zr[uM - m] = ar[m] + pbi;
        zi[uM - m] = -ai[m] + pbr;
      }
      fft(-M, zr.data(), zi.data(), Zr.data(), Zi.data());
      for (size_t j = 0; j < outs; ++j) {
        const double* conv = j ? Zi.data() : Zr.data();
        double* out = y[k + j].data() + b0;
        double* held = carry[k + j].data();
        for (size_t m = 0; m < len; ++m) out[m] = conv[m] + (m < tail ? held[m] : 0.0);
        // A block shorter than the tail passes the rest of the old carry on; reading at
        // len + m ahead of writing at m keeps this in place.
        for (size_t m = 0; m < tail; ++m)
          held[m] = conv[len + m] + (len + m < tail ? held[len + m] : 0.0);
        if (b0 + len == T) {
          // After the last block the carry is the end of the output; total = T + n bounds it.
          for (size_t m = 0; m < tail; ++m) out[len + m] = held[m];
        }
      }
    }
  }
}

void dual_window(const RVector& w, int L, int shift, RVector& ws) {
  ws.assign(static_cast<size_t>(L > 0 ? L : 0), 0.0);
  if (L < 1 || shift < 1) return;
  for (int j = 0; j < L; ++j) {
    // The copies overlapping sample j of a frame sit at j + q * shift for every whole q.
    double sum = 0.0;
    for (int i = j % shift; i < L; i += shift) sum += w[i] * w[i];
    ws[j] = sum > 0.0 ? w[j] / sum : 0.0;
  }
}

void spectrogram(const RVector& x, int n, int shift, RMatrix& level_db, double floor_db) {
  const long len = static_cast<long>(x.size());
  if (n < 2 || shift < 1) {
    level_db.clear();
    return;
  }
  const long frames = len <= n ? 1 : (len - n + shift - 1) / shift + 1;
  RVector w;
  hanning(w, n);  // n + 1 points for an even n: the first n are the periodic window
  double wsum = 0.0;
  for (int t = 0; t < n; ++t) wsum += w[t];
  // |X_k| of a sine of amplitude a at the centre of bin k is a * wsum / 2.
  const double ref = 2.0 / wsum;
  CVector frame(n), spectrum(n);
  level_db.assign(frames, RVector(n / 2 + 1, floor_db));
  for (long f = 0; f < frames; ++f) {
    const long start = f * shift;
    for (int t = 0; t < n; ++t) frame[t] = c_val(start + t < len ? x[start + t] * w[t] : 0.0, 0.0);
    if (fft(n, frame, spectrum) != FFT_OK) return;
    for (int k = 0; k <= n / 2; ++k) {
      const double p = c_power(spectrum[k]) * ref * ref;
      if (p > 0.0) level_db[f][k] = std::max(floor_db, 10.0 * std::log10(p));
    }
  }
}

int frame_length_for(double ms, int rate, int least, int most) {
  const double samples = ms * 1e-3 * rate;
  int n = least;
  while (n < most && n < samples) n *= 2;
  return n;
}
