// Complex infomax per frequency bin: the shared 2 x 2 kernel on gathered split arrays, and the
// batch driver that runs the independent bins on a small pool of threads.
#include "infomax.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "lane_pack.h"
#include "mathtool.h"
#include "work_pool.h"

namespace {

// Frames are taken four at a time, frame t into lane t % 4 of every partial sum. The lane count
// is fixed here, not taken from the target, so the learned matrices are the same on every x86-64
// machine: a lane pack is one AVX register where the CPU has AVX2, else two SSE2 registers, and
// both do the same IEEE operations lane by lane (no fused multiply-add: the build does not
// contract, and the AVX2 path does not enable FMA).
constexpr int kLanes = 4;

// c_sign_part lane by lane: 0 in the dead zone |v| < 1e-12, +1 above it, -1 below it and for NaN
// (both comparisons are false for NaN).
VELORA_INLINE v2 sign_half(v2 v) {
  const v2 zero = {0.0, 0.0}, one = {1.0, 1.0}, minus = {-1.0, -1.0};
  const v2 lim = {1e-12, 1e-12}, nlim = {-1e-12, -1e-12};
  return v >= lim ? one : (v > nlim ? zero : minus);
}
VELORA_INLINE v4 sign(const v4& v) {
  return v >= splat<v4>(1e-12) ? splat<v4>(1.0) : (v > splat<v4>(-1e-12) ? splat<v4>(0.0) : splat<v4>(-1.0));
}
VELORA_INLINE Pair sign(Pair v) { return Pair{sign_half(v.lo), sign_half(v.hi)}; }

// Keeps the first n lanes, zeroes the others: padded frames must not add even a signed zero, or
// the NaN that an infinite w makes of a zero frame.
VELORA_INLINE v4 first_lanes(const v4& v, int n) {
  const v4i idx = {0, 1, 2, 3};
  return idx < static_cast<long long>(n) ? v : splat<v4>(0.0);
}
VELORA_INLINE Pair first_lanes(Pair v, int n) {
  const v2i lo = {0, 1}, hi = {2, 3};
  const v2 zero = {0.0, 0.0};
  return Pair{lo < static_cast<long long>(n) ? v.lo : zero, hi < static_cast<long long>(n) ? v.hi : zero};
}

// Lane-wise max in which a NaN never wins.
VELORA_INLINE v4 max_keep(const v4& p, const v4& m) { return p > m ? p : m; }
VELORA_INLINE Pair max_keep(Pair p, Pair m) { return Pair{p.lo > m.lo ? p.lo : m.lo, p.hi > m.hi ? p.hi : m.hi}; }

template <class Q>
VELORA_INLINE double lane_sum(const Q& v) {
  return (lane(v, 0) + lane(v, 1)) + (lane(v, 2) + lane(v, 3));
}

// Frames t .. t + 3 of every channel; past the last frame (tail < 4) the lanes read as zero.
template <class Q, int M>
VELORA_INLINE void load_frames(const BIN_FRAMES& x, int t, int tail, Q xr[M], Q xi[M]) {
  const size_t T = static_cast<size_t>(x.T);
  for (int c = 0; c < M; ++c) {
    const double* pr = x.re + c * T + t;
    const double* pi = x.im + c * T + t;
    if (tail == kLanes) {
      xr[c] = load<Q>(pr);
      xi[c] = load<Q>(pi);
    } else {
      double br[kLanes] = {0, 0, 0, 0}, bi[kLanes] = {0, 0, 0, 0};
      for (int j = 0; j < tail; ++j) {
        br[j] = pr[j];
        bi[j] = pi[j];
      }
      xr[c] = load<Q>(br);
      xi[c] = load<Q>(bi);
    }
  }
}

// w as lane packs, each element broadcast.
template <class Q, int M>
struct Packed {
  Q re[M][M], im[M][M];
  VELORA_INLINE explicit Packed(const COMPLEX (*w)[2]) {
    for (int n = 0; n < M; ++n)
      for (int i = 0; i < M; ++i) {
        re[n][i] = splat<Q>(w[n][i].real);
        im[n][i] = splat<Q>(w[n][i].img);
      }
  }
};

// y_n = sum_i w[n][i] x_i with c_mul's operand order.
template <class Q, int M>
VELORA_INLINE void separate(const Packed<Q, M>& w, const Q xr[M], const Q xi[M], Q yr[M], Q yi[M]) {
  for (int n = 0; n < M; ++n) {
    Q sr = w.re[n][0] * xr[0] - w.im[n][0] * xi[0];
    Q si = w.im[n][0] * xr[0] + w.re[n][0] * xi[0];
    for (int i = 1; i < M; ++i) {
      sr += w.re[n][i] * xr[i] - w.im[n][i] * xi[i];
      si += w.im[n][i] * xr[i] + w.re[n][i] * xi[i];
    }
    yr[n] = sr;
    yi[n] = si;
  }
}

// Partial sums of c_sign(y_m) conj(y_n) over four frames; `valid` frames of them exist.
template <class Q, int M>
VELORA_INLINE void correlate4(const Packed<Q, M>& w, const BIN_FRAMES& x, int t, int valid,
                              Q accr[M][M], Q acci[M][M]) {
  Q xr[M], xi[M], yr[M], yi[M], sr[M], si[M];
  load_frames<Q, M>(x, t, valid, xr, xi);
  separate<Q, M>(w, xr, xi, yr, yi);
  for (int m = 0; m < M; ++m) {
    sr[m] = sign(yr[m]);
    si[m] = sign(yi[m]);
  }
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) {
      // s * conj(y) = (sr yr + si yi) + i (si yr - sr yi)
      Q pr = sr[m] * yr[n] + si[m] * yi[n];
      Q pi = si[m] * yr[n] - sr[m] * yi[n];
      if (valid < kLanes) {
        pr = first_lanes(pr, valid);
        pi = first_lanes(pi, valid);
      }
      accr[m][n] += pr;
      acci[m][n] += pi;
    }
}

template <class Q, int M>
VELORA_INLINE int update_m(COMPLEX (*w)[2], const BIN_FRAMES& x, double mu) {
  const int T = x.T;
  const Packed<Q, M> wp(w);
  Q accr[M][M], acci[M][M];
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) accr[m][n] = acci[m][n] = splat<Q>(0.0);
  int t = 0;
  for (; t + kLanes <= T; t += kLanes) correlate4<Q, M>(wp, x, t, kLanes, accr, acci);
  if (t < T) correlate4<Q, M>(wp, x, t, T - t, accr, acci);

  // R = I - <phi(y) y^H>
  const double inv_T = 1.0 / static_cast<double>(T);
  COMPLEX R[M][M];
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) {
      const COMPLEX r = c_mul_c(c_val(lane_sum(accr[m][n]), lane_sum(acci[m][n])), inv_T);
      R[m][n] = m == n ? c_sub(c_one(), r) : c_neg(r);
    }
  COMPLEX D[M][M];
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) {
      COMPLEX s = c_zero();
      for (int i = 0; i < M; ++i) s = c_add(s, c_mul(R[a][i], w[i][b]));
      D[a][b] = c_mul_c(s, mu);
    }
  int fault = 0;
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) {
      w[a][b] = c_add(w[a][b], D[a][b]);
      if (c_isnan(w[a][b]) || c_isinf(w[a][b])) fault = 1;
    }
  return fault;
}

// Level of every output over the bin's frames: mean power (rms) or peak power (!rms).
template <class Q, int M>
VELORA_INLINE void normalize_m(COMPLEX (*w)[2], const BIN_FRAMES& x, bool rms) {
  const int T = x.T;
  const Packed<Q, M> wp(w);
  Q acc[M];
  for (int n = 0; n < M; ++n) acc[n] = splat<Q>(0.0);
  for (int t = 0; t < T; t += kLanes) {
    const int valid = std::min(kLanes, T - t);
    Q xr[M], xi[M], yr[M], yi[M];
    load_frames<Q, M>(x, t, valid, xr, xi);
    separate<Q, M>(wp, xr, xi, yr, yi);
    for (int n = 0; n < M; ++n) {
      Q p = yr[n] * yr[n] + yi[n] * yi[n];
      if (valid < kLanes) p = first_lanes(p, valid);
      acc[n] = rms ? acc[n] + p : max_keep(p, acc[n]);
    }
  }
  for (int n = 0; n < M; ++n) {
    double level;
    if (rms) {
      level = std::sqrt(lane_sum(acc[n]) / static_cast<double>(T));
    } else {
      double peak = 0.0;
      for (int j = 0; j < kLanes; ++j) peak = lane(acc[n], j) > peak ? lane(acc[n], j) : peak;
      level = std::sqrt(peak);
    }
    if (level > 0.0) {
      const double g = 1.0 / level;
      for (int i = 0; i < M; ++i) w[n][i] = c_mul_c(w[n][i], g);
    }
  }
}

// The two instruction sets. Every kernel is inlined into one of these, so it is compiled for the
// wider registers where the CPU has them. GCC fuses a * b + c into one rounding wherever the
// target has FMA (a -march=native build), which would make the two paths differ; so not here.
#define VELORA_KERNEL __attribute__((optimize("fp-contract=off")))
VELORA_KERNEL __attribute__((target("avx2"))) int update_avx2(COMPLEX (*w)[2], const BIN_FRAMES& x, double mu, int M) {
  return M == 1 ? update_m<v4, 1>(w, x, mu) : update_m<v4, 2>(w, x, mu);
}
VELORA_KERNEL int update_sse2(COMPLEX (*w)[2], const BIN_FRAMES& x, double mu, int M) {
  return M == 1 ? update_m<Pair, 1>(w, x, mu) : update_m<Pair, 2>(w, x, mu);
}
VELORA_KERNEL __attribute__((target("avx2"))) void normalize_avx2(COMPLEX (*w)[2], const BIN_FRAMES& x, bool rms, int M) {
  if (M == 1) {
    normalize_m<v4, 1>(w, x, rms);
  } else {
    normalize_m<v4, 2>(w, x, rms);
  }
}
VELORA_KERNEL void normalize_sse2(COMPLEX (*w)[2], const BIN_FRAMES& x, bool rms, int M) {
  if (M == 1) {
    normalize_m<Pair, 1>(w, x, rms);
  } else {
    normalize_m<Pair, 2>(w, x, rms);
  }
}

std::atomic<int> g_wide_vectors(-1);  // -1: not yet asked; 0 SSE2; 1 AVX2

bool wide() {
  int v = g_wide_vectors.load(std::memory_order_relaxed);
  if (v < 0) {
    v = __builtin_cpu_supports("avx2") ? 1 : 0;
    g_wide_vectors.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

int update(COMPLEX (*w)[2], const BIN_FRAMES& x, double mu, int M) {
  return wide() ? update_avx2(w, x, mu, M) : update_sse2(w, x, mu, M);
}
void normalize(COMPLEX (*w)[2], const BIN_FRAMES& x, bool rms, int M) {
  if (wide()) {
    normalize_avx2(w, x, rms, M);
  } else {
    normalize_sse2(w, x, rms, M);
  }
}

void set_identity(COMPLEX (*w)[2], int M) {
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) w[a][b] = a == b ? c_one() : c_zero();
}

// Normalisation and iterations of one bin; 1 when it diverged and was reset.
int learn_bin(COMPLEX (*w)[2], const BIN_FRAMES& x, int M, double mu, int iterations) {
  normalize(w, x, true, M);
  for (int it = 0; it < iterations; ++it) {
    if (update(w, x, mu, M)) {
      set_identity(w, M);
      return 1;
    }
  }
  return 0;
}

}  // namespace

void infomax_gather(const C3D& X, int f, int t0, int T, double* re, double* im, int channels) {
  for (int c = 0; c < channels; ++c) {
    const CMatrix& Xc = X[c];
    double* r = re + static_cast<size_t>(c) * T;
    double* i = im + static_cast<size_t>(c) * T;
    for (int t = 0; t < T; ++t) {
      const COMPLEX v = Xc[t0 + t][f];
      r[t] = v.real;
      i[t] = v.img;
    }
  }
}

int infomax_update(COMPLEX w[2][2], const BIN_FRAMES& x, double mu) { return update(w, x, mu, 2); }

void infomax_normalize_rms(COMPLEX w[2][2], const BIN_FRAMES& x) { normalize(w, x, true, 2); }

void infomax_normalize_peak(COMPLEX w[2][2], const BIN_FRAMES& x) { normalize(w, x, false, 2); }

int infomax_wide_vectors(int enable) {
  const int before = wide() ? 1 : 0;
  if (enable >= 0) g_wide_vectors.store(enable && __builtin_cpu_supports("avx2") ? 1 : 0);
  return before;
}

int infomax(C3D& W, const C3D& X, int N, double mu, int iterations, int quiet, int threads, int* reset_bins) {
  if (reset_bins) *reset_bins = 0;
  const int M = static_cast<int>(X.size());
  const int T = M > 0 ? static_cast<int>(X[0].size()) : 0;
  const int bins = N / 2;

  if (bins >= 1 && (M < 1 || M > 2)) {
    std::fprintf(stderr, "infomax: %d input channels, only 1 or 2 can be learned\n", M);
  } else if (bins >= 1) {
    std::mutex report_mutex;
    int finished = 0;  // under report_mutex, so the progress count only grows

    // A thread claims four neighbouring bins at a time: a 64-byte line of a frame holds four bins,
    // so gathering them one after the other finds the lines the first one brought in.
    constexpr int kClaim = 4;
    WORK_POOL pool(pool_threads(threads, (bins + kClaim - 1) / kClaim));
    const size_t per_bin = static_cast<size_t>(M) * T;
    std::vector<std::vector<double>> re(pool.size()), im(pool.size());  // [worker][frames of 4 bins]
    for (int i = 0; i < pool.size(); ++i) {
      re[i].resize(kClaim * per_bin);
      im[i].resize(kClaim * per_bin);
    }
    pool.run(1, bins + 1, kClaim, [&](int first, int count, int worker) {
      double* r = re[worker].data();
      double* i = im[worker].data();
      // data() + offset, not &re[offset]: with no frames the arrays are empty.
      for (int j = 0; j < count; ++j) infomax_gather(X, first + j, 0, T, r + j * per_bin, i + j * per_bin, M);
      for (int j = 0; j < count; ++j) {
        const int f = first + j;
        const BIN_FRAMES x = {r + j * per_bin, i + j * per_bin, T};
        COMPLEX w[2][2];
        for (int a = 0; a < M; ++a)
          for (int b = 0; b < M; ++b) w[a][b] = W[f][a][b];
        const int diverged = learn_bin(w, x, M, mu, iterations);
        for (int a = 0; a < M; ++a)
          for (int b = 0; b < M; ++b) W[f][a][b] = w[a][b];

        std::lock_guard<std::mutex> lock(report_mutex);
        if (diverged) {
          std::fprintf(stderr, "\r%4d - NaN or Inf is occurred in infomax \n", f);
          if (reset_bins) ++*reset_bins;
        }
        ++finished;
        if (!quiet) std::fprintf(stderr, "\r[Infomax] bin = %5d/%5d", finished, N);
      }
    });
  }

  if (!quiet) std::fputs("\rInfomax is finished ...                      \n", stderr);
  return 0;
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}
