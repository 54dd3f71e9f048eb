#include "fft.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846264338327950288;

// Cosine and sine of theta_m = -2 pi m / N for m < N/2, one entry per distinct angle.
struct Twiddles {
  std::vector<double> c;
  std::vector<double> s;
};

// Returns log2 N, or -1 when N is not a valid length (0, or above 1 and not a power of two).
int length_log2(int N) {
  if (N <= 0) return -1;
  int L = 0;
  while (N > 1) {
    if (N & 1) return -1;
    N >>= 1;
    ++L;
  }
  return L;
}

void report(const char* status, const char* text) {
  std::fprintf(stderr, "ERROR:[%s] %s: %s\n", "fft", status, text);
}

// The tables depend only on N, so each thread builds them once per length and keeps them; the
// values are those a per-call evaluation would give, so results do not depend on the cache.
const Twiddles* twiddles_for(int N, int L) {
  thread_local Twiddles cache[32];
  Twiddles& t = cache[L];
  const size_t half = static_cast<size_t>(N / 2);
  if (t.c.size() != half || (half == 0 && L != 0)) {
    try {
      std::vector<double> c(half), s(half);
      for (size_t m = 0; m < half; ++m) {
        const double theta = -2.0 * kPi * static_cast<double>(m) / static_cast<double>(N);
        c[m] = std::cos(theta);
        s[m] = std::sin(theta);
      }
      t.c.swap(c);
      t.s.swap(s);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return &t;
}

// Bit-reversed copy, then radix-2 stages of half-span 1, 2, 4, ...; sigma = +1 forward.
template <class Load>
void transform(int N, int sigma, const Twiddles& tw, double* re, double* im, Load load) {
  load(0, 0);
  if (N > 1) load(N - 1, N - 1);
  int r = 0;
  for (int i = 1; i <= N - 2; ++i) {
    int h = N / 2;
    while (r >= h) {
      r -= h;
      h /= 2;
    }
    r += h;
    if (i < r) {
      load(i, r);
      load(r, i);
    } else if (i == r) {
      load(i, i);
    }
  }
  const double* c = tw.c.data();
  const double* s = tw.s.data();
  for (int h = 1; h < N; h *= 2) {
    const int stride = N / (2 * h);
    for (int j = 0; j < h; ++j) {
      const int m = j * stride;
      const double wr = c[m];
      const double wi = sigma * s[m];
      for (int l = j; l < N; l += 2 * h) {
        const double xr = re[l + h], xi = im[l + h];
        const double tr = wr * xr - wi * xi;
        const double ti = wi * xr + wr * xi;
        re[l + h] = re[l] - tr;
        im[l + h] = im[l] - ti;
        re[l] += tr;
        im[l] += ti;
      }
    }
  }
  if (sigma < 0) {
    const double dn = static_cast<double>(N);
    for (int k = 0; k < N; ++k) {
      re[k] /= dn;
      im[k] /= dn;
    }
  }
}

// A length larger than the gathered axis must not make the transform read or write past the
// scratch vectors; the surplus reads zeros and is not scattered back.
size_t scratch_size(size_t axis_len, int n) {
  const size_t N = static_cast<size_t>(n < 0 ? -static_cast<long>(n) : n);
  return axis_len > N ? axis_len : N;
}

// Length check, then the tables; a failure is printed here (the memory one only when loud).
int prepare(int n, bool loud, const Twiddles** tw) {
  const int N = n < 0 ? -n : n;
  const int L = length_log2(N);
  if (L < 0) {
    report("FFT_ERR_NO_POWEROF2", "Size is not power of 2");
    return FFT_ERR_NO_POWEROF2;
  }
  *tw = twiddles_for(N, L);
  if (!*tw) {
    if (loud) report("FFT_ERR_NO_MEMORY", "Not enough memory");
    return FFT_ERR_NO_MEMORY;
  }
  return FFT_OK;
}

}  // namespace

int fft(int n, const CVector& in, CVector& out) {
  const Twiddles* tw = nullptr;
  const int status = prepare(n, true, &tw);
  if (status != FFT_OK) return status;
  const int N = n < 0 ? -n : n;
  // Split scratch keeps the butterflies on plain double arrays; it lives per thread, so a
  // call allocates nothing once a length has been seen.
  thread_local std::vector<double> re, im;
  re.resize(static_cast<size_t>(N));
  im.resize(static_cast<size_t>(N));
  auto load = [&](int dst, int src) {
    re[dst] = in[src].real;
    im[dst] = in[src].img;
  };
  transform(N, n > 0 ? 1 : -1, *tw, re.data(), im.data(), load);
  for (int k = 0; k < N; ++k) out[k] = COMPLEX{re[k], im[k]};
  return FFT_OK;
}

int fft(int n, const double* in_real, const double* in_img, double* out_real, double* out_img) {
  const Twiddles* tw = nullptr;
  const int status = prepare(n, false, &tw);
  if (status != FFT_OK) return status;
  const int N = n < 0 ? -n : n;
  auto load = [&](int dst, int src) {
    out_real[dst] = in_real[src];
    out_img[dst] = in_img[src];
  };
  transform(N, n > 0 ? 1 : -1, *tw, out_real, out_img, load);
  return FFT_OK;
}

int fft2(int n, const CMatrix& in, CMatrix& out, int axis) {
  if (axis != 0) {
    for (size_t i = 0; i < in.size(); ++i) fft(n, in[i], out[i]);
    return 0;
  }
  if (in.empty()) return 0;
  const size_t rows = in.size();
  CVector a(scratch_size(rows, n), COMPLEX{0.0, 0.0}), b(a.size(), COMPLEX{0.0, 0.0});
  for (size_t c = 0; c < in[0].size(); ++c) {
    for (size_t i = 0; i < rows; ++i) a[i] = in[i][c];
    if (fft(n, a, b) != FFT_OK) continue;
    for (size_t i = 0; i < rows; ++i) out[i][c] = b[i];
  }
  return 0;
}

int fft3(int n, const C3D& in, C3D& out, int axis) {
  if (in.empty()) return 0;
  if (axis == 0) {
    const size_t P = in.size();
    CVector a(scratch_size(P, n), COMPLEX{0.0, 0.0}), b(a.size(), COMPLEX{0.0, 0.0});
    for (size_t j = 0; j < in[0].size(); ++j) {
      for (size_t k = 0; k < in[0][j].size(); ++k) {
        for (size_t i = 0; i < P; ++i) a[i] = in[i][j][k];
        if (fft(n, a, b) != FFT_OK) continue;
        for (size_t i = 0; i < P; ++i) out[i][j][k] = b[i];
      }
    }
  } else if (axis == 1) {
    const size_t Q = in[0].size();
    if (Q == 0) return 0;
    CVector a(scratch_size(Q, n), COMPLEX{0.0, 0.0}), b(a.size(), COMPLEX{0.0, 0.0});
    for (size_t i = 0; i < in.size(); ++i) {
      for (size_t k = 0; k < in[0][0].size(); ++k) {
        for (size_t j = 0; j < Q; ++j) a[j] = in[i][j][k];
        if (fft(n, a, b) != FFT_OK) continue;
        for (size_t j = 0; j < Q; ++j) out[i][j][k] = b[j];
      }
    }
  } else {
    for (size_t i = 0; i < in.size(); ++i)
      for (size_t j = 0; j < in[0].size(); ++j) fft(n, in[i][j], out[i][j]);
  }
  return 0;
}
