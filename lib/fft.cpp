#include "fft.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846264338327950288;

// Everything a transform of one length needs, built once per thread and length and then only
// read. The twiddles are the values cos and sin of -2 pi m / N, regrouped by radix-4 pass so
// that every pass reads them contiguously.
struct Plan {
  int N = 0;
  std::vector<uint32_t> rev;  // [position] = index whose bits reversed give the position
  // For each pass of quarter span h = 4, 16, ... (4h <= N), 6h values: the real and then the
  // imaginary parts of e^(-2 pi i 2j / 4h), e^(-2 pi i j / 4h) and e^(-2 pi i 3j / 4h); then,
  // when log2 N is odd (and at least 3), N values for the last radix-2 stage: the real and
  // then the imaginary parts of e^(-2 pi i j / N), j < N/2.
  std::vector<double> tw;
  std::vector<double> scratch;  // split values: real parts at re(), imaginary parts at im()
  double* re() { return scratch.data(); }
  // The imaginary half starts a few cache lines past N, so that the streams of a stage (all
  // a power of two apart) do not compete for the same cache sets.
  double* im() { return scratch.data() + N + kSkew; }
  static const int kSkew = 24;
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

void build(Plan& p, int N, int L) {
  const size_t n = static_cast<size_t>(N);
  std::vector<uint32_t> rev(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = 0;
    for (int b = 0; b < L; ++b) r |= static_cast<uint32_t>((i >> b) & 1u) << (L - 1 - b);
    rev[i] = r;
  }
  std::vector<double> tw;
  size_t h = 4;
  for (; 4 * h <= n; h *= 4) {
    const size_t base = tw.size();
    tw.resize(base + 6 * h);
    for (size_t j = 0; j < h; ++j) {
      const size_t mult[3] = {2 * j, j, 3 * j};
      for (int t = 0; t < 3; ++t) {
        const size_t m = mult[t] * (n / (4 * h));
        const double theta = -2.0 * kPi * static_cast<double>(m) / static_cast<double>(N);
        tw[base + (2 * t) * h + j] = std::cos(theta);
        tw[base + (2 * t + 1) * h + j] = std::sin(theta);
      }
    }
  }
  if (h < n && L >= 3) {
    // An odd number of stages leaves the last one, of half-span N/2, as a radix-2 stage.
    const size_t base = tw.size();
    tw.resize(base + n);
    for (size_t j = 0; j < n / 2; ++j) {
      const double theta = -2.0 * kPi * static_cast<double>(j) / static_cast<double>(N);
      tw[base + j] = std::cos(theta);
      tw[base + n / 2 + j] = std::sin(theta);
    }
  }
  std::vector<double> scratch(2 * n + Plan::kSkew);
  p.rev.swap(rev);
  p.tw.swap(tw);
  p.scratch.swap(scratch);
  p.N = N;
}

// Length check, then the plan; a failure is printed here (the memory one only when loud).
int prepare(int n, bool loud, Plan** plan) {
  // The most negative int has no positive counterpart; its magnitude is no valid length here.
  const int N = n < 0 ? (n == INT_MIN ? 0 : -n) : n;
  const int L = length_log2(N);
  if (L < 0) {
    report("FFT_ERR_NO_POWEROF2", "Size is not power of 2");
    return FFT_ERR_NO_POWEROF2;
  }
  thread_local Plan plans[32];
  Plan& p = plans[L];
  if (p.N != N) {
    try {
      build(p, N, L);
    } catch (const std::bad_alloc&) {
      if (loud) report("FFT_ERR_NO_MEMORY", "Not enough memory");
      return FFT_ERR_NO_MEMORY;
    }
  }
  *plan = &p;
  return FFT_OK;
}

// Two radix-2 stages of half-spans h and 2h on one block of 4h values, as one radix-4 step
// with three twiddles. The four quarters are separate pointers so that the loop vectorises.
template <bool inverse>
__attribute__((always_inline)) inline void radix4(double* __restrict r0, double* __restrict i0,
                                                  double* __restrict r1, double* __restrict i1,
                                                  double* __restrict r2, double* __restrict i2,
                                                  double* __restrict r3, double* __restrict i3,
                                                  const double* __restrict w, int h) {
  const double* __restrict w1r = w;
  const double* __restrict w1i = w + h;
  const double* __restrict w2r = w + 2 * h;
  const double* __restrict w2i = w + 3 * h;
  const double* __restrict w3r = w + 4 * h;
  const double* __restrict w3i = w + 5 * h;
  for (int j = 0; j < h; ++j) {
    const double ar = w1r[j], ai = inverse ? -w1i[j] : w1i[j];
    const double br = w2r[j], bi = inverse ? -w2i[j] : w2i[j];
    const double cr = w3r[j], ci = inverse ? -w3i[j] : w3i[j];
    const double x1r = ar * r1[j] - ai * i1[j], x1i = ai * r1[j] + ar * i1[j];
    const double x2r = br * r2[j] - bi * i2[j], x2i = bi * r2[j] + br * i2[j];
    const double x3r = cr * r3[j] - ci * i3[j], x3i = ci * r3[j] + cr * i3[j];
    const double s0r = r0[j] + x1r, s0i = i0[j] + x1i;
    const double d0r = r0[j] - x1r, d0i = i0[j] - x1i;
    const double s1r = x2r + x3r, s1i = x2i + x3i;
    const double d1r = x2r - x3r, d1i = x2i - x3i;
    // Forward: d1 times -i; inverse: times +i.
    const double vr = inverse ? -d1i : d1i, vi = inverse ? d1r : -d1r;
    r0[j] = s0r + s1r;
    i0[j] = s0i + s1i;
    r2[j] = s0r - s1r;
    i2[j] = s0i - s1i;
    r1[j] = d0r + vr;
    i1[j] = d0i + vi;
    r3[j] = d0r - vr;
    i3[j] = d0i - vi;
  }
}

// The last stage, of half-span h = N/2, when the number of stages is odd.
template <bool inverse>
__attribute__((always_inline)) inline void radix2_last(double* __restrict r0, double* __restrict i0,
                                                       double* __restrict r1, double* __restrict i1,
                                                       const double* __restrict wr,
                                                       const double* __restrict wi, int h) {
  for (int j = 0; j < h; ++j) {
    const double ar = wr[j], ai = inverse ? -wi[j] : wi[j];
    const double tr = ar * r1[j] - ai * i1[j], ti = ai * r1[j] + ar * i1[j];
    r1[j] = r0[j] - tr;
    i1[j] = i0[j] - ti;
    r0[j] = r0[j] + tr;
    i0[j] = i0[j] + ti;
  }
}

// The radix-4 passes from quarter span h on. They are compiled twice, for SSE2 and for AVX2;
// neither contracts to fused multiply-adds and both do the same operations per value, so the
// results are bit-identical whichever the processor runs.
template <bool inverse>
__attribute__((always_inline)) inline void passes_body(double* re, double* im, const double* w,
                                                       int N, int h) {
  for (; 4 * h <= N; h *= 4) {
    for (int b = 0; b < N; b += 4 * h)
      radix4<inverse>(re + b, im + b, re + b + h, im + b + h, re + b + 2 * h, im + b + 2 * h,
                      re + b + 3 * h, im + b + 3 * h, w, h);
    w += 6 * h;
  }
  if (h < N) radix2_last<inverse>(re, im, re + h, im + h, w, w + h, h);
}

void passes_sse2(double* re, double* im, const double* w, int N, int h, bool inverse) {
  if (inverse)
    passes_body<true>(re, im, w, N, h);
  else
    passes_body<false>(re, im, w, N, h);
}

__attribute__((target("avx2"))) void passes_avx2(double* re, double* im, const double* w, int N,
                                                 int h, bool inverse) {
  if (inverse)
    passes_body<true>(re, im, w, N, h);
  else
    passes_body<false>(re, im, w, N, h);
}

void radix4_passes(double* re, double* im, const double* w, int N, int h, bool inverse) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    passes_avx2(re, im, w, N, h, inverse);
  else
    passes_sse2(re, im, w, N, h, inverse);
}

// Decimation in time: the bit-reversed copy feeds the first two stages (whose twiddles are 1
// and a quarter turn) directly; the remaining stages go two at a time. The copy reads the
// input in order, one value from each quarter at a time: for j < N/4 the bit reversal sends
// inputs j, j + N/2, j + N/4 and j + 3N/4 to the four consecutive positions from rev[j] on.
template <bool inverse, class Load>
void transform(Plan& p, Load load) {
  const int N = p.N;
  double* re = p.re();
  double* im = p.im();
  const uint32_t* rev = p.rev.data();
  int L = 0;
  while ((1 << L) < N) ++L;
  int h;
  if (N == 1) {
    load(0, re[0], im[0]);
    return;
  }
  if (L == 1) {
    for (int b = 0; b < N; b += 2) {
      double x0r, x0i, x1r, x1i;
      load(rev[b], x0r, x0i);
      load(rev[b + 1], x1r, x1i);
      re[b] = x0r + x1r;
      im[b] = x0i + x1i;
      re[b + 1] = x0r - x1r;
      im[b + 1] = x0i - x1i;
    }
    return;
  } else {
    const int q = N / 4;
    for (int j = 0; j < q; ++j) {
      const uint32_t b = rev[j];
      double x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
      load(j, x0r, x0i);
      load(j + 2 * q, x1r, x1i);
      load(j + q, x2r, x2i);
      load(j + 3 * q, x3r, x3i);
      const double a0r = x0r + x1r, a0i = x0i + x1i, a1r = x0r - x1r, a1i = x0i - x1i;
      const double a2r = x2r + x3r, a2i = x2i + x3i, a3r = x2r - x3r, a3i = x2i - x3i;
      const double vr = inverse ? -a3i : a3i, vi = inverse ? a3r : -a3r;
      re[b] = a0r + a2r;
      im[b] = a0i + a2i;
      re[b + 2] = a0r - a2r;
      im[b + 2] = a0i - a2i;
      re[b + 1] = a1r + vr;
      im[b + 1] = a1i + vi;
      re[b + 3] = a1r - vr;
      im[b + 3] = a1i - vi;
    }
    h = 4;
  }
  radix4_passes(re, im, p.tw.data(), N, h, inverse);
}

// Runs the transform and hands every result (scaled by 1/N when inverse, which for a power of
// two equals dividing by N exactly) to store(k, real, imaginary).
template <class Load, class Store>
void run(Plan& p, bool inverse, Load load, Store store) {
  if (inverse)
    transform<true>(p, load);
  else
    transform<false>(p, load);
  const int N = p.N;
  const double* re = p.re();
  const double* im = p.im();
  if (inverse) {
    const double s = 1.0 / N;
    for (int k = 0; k < N; ++k) store(k, re[k] * s, im[k] * s);
  } else {
    for (int k = 0; k < N; ++k) store(k, re[k], im[k]);
  }
}

// A length larger than the gathered axis must not make the transform read or write past the
// scratch vectors; the surplus reads zeros and is not scattered back.
size_t scratch_size(size_t axis_len, int n) {
  const size_t N = static_cast<size_t>(n < 0 ? -static_cast<long>(n) : n);
  // A length the transform rejects reads and writes nothing, so it must not size the scratch
  // either (the most negative int would ask for 2^31 values).
  if (N == 0 || (N & (N - 1)) != 0 || N > static_cast<size_t>(INT_MAX)) return axis_len;
  return axis_len > N ? axis_len : N;
}

}  // namespace

int fft(int n, const CVector& in, CVector& out) {
  Plan* p = nullptr;
  const int status = prepare(n, true, &p);
  if (status != FFT_OK) return status;
  const COMPLEX* src = in.data();
  COMPLEX* dst = out.data();
  run(
      *p, n < 0,
      [src](uint32_t i, double& r, double& m) {
        r = src[i].real;
        m = src[i].img;
      },
      [dst](int k, double r, double m) {
        dst[k] = COMPLEX{r, m};
      });
  return FFT_OK;
}

int fft(int n, const double* in_real, const double* in_img, double* out_real, double* out_img) {
  Plan* p = nullptr;
  const int status = prepare(n, false, &p);
  if (status != FFT_OK) return status;
  run(
      *p, n < 0,
      [in_real, in_img](uint32_t i, double& r, double& m) {
        r = in_real[i];
        m = in_img[i];
      },
      [out_real, out_img](int k, double r, double m) {
        out_real[k] = r;
        out_img[k] = m;
      });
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
