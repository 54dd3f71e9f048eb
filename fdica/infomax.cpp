// Complex infomax per frequency bin: the shared 2 x 2 kernel on gathered split arrays, and the
// batch driver that runs the independent bins on a small pool of threads.
#include "infomax.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "mathtool.h"

// The vector helpers below are inlined file-local functions, so the ABI of passing 32-byte vectors
// without AVX (which GCC warns about) never reaches a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four frames at a time. The width is fixed in the source (not taken from the target), so the
// partial sums, and therefore the learned matrices, are the same on every x86-64 build; the
// compiler maps a vector onto two SSE2 registers or one AVX register.
typedef double v4 __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
constexpr int kLanes = 4;

inline v4 load4(const double* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline v4 splat(double a) { return v4{a, a, a, a}; }

// c_sign_part lane by lane: 0 in the dead zone |v| < 1e-12, +1 above it, -1 below it and for NaN.
inline v4 sign4(v4 v) {
  const v4 zero = splat(0.0);
  const v4 s = v > zero ? splat(1.0) : splat(-1.0);
  const v4i dead = (v < splat(1e-12)) & (v > splat(-1e-12));
  return dead ? zero : s;
}

// Lanes of the frames that exist in a block starting at frame t of T.
inline v4i valid_lanes(int t, int T) {
  const v4i lane = {0, 1, 2, 3};
  return lane < static_cast<long long>(T - t);
}

// Loads four frames of one channel; lanes past the last frame read as zero.
inline void load_frames(const BIN_FRAMES& x, int c, int t, v4& re, v4& im) {
  const int T = x.T;
  const double* pr = x.re + static_cast<size_t>(c) * T + t;
  const double* pi = x.im + static_cast<size_t>(c) * T + t;
  if (t + kLanes <= T) {
    re = load4(pr);
    im = load4(pi);
    return;
  }
  double br[kLanes] = {0, 0, 0, 0}, bi[kLanes] = {0, 0, 0, 0};
  for (int j = 0; t + j < T; ++j) {
    br[j] = pr[j];
    bi[j] = pi[j];
  }
  re = load4(br);
  im = load4(bi);
}

inline double lane_sum(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The M outputs of four frames: y_n = sum_i w[n][i] x_i with c_mul's operand order.
template <int M>
inline void separate4(const COMPLEX (*w)[2], const BIN_FRAMES& x, int t, v4 yr[M], v4 yi[M]) {
  v4 xr[M], xi[M];
  for (int i = 0; i < M; ++i) load_frames(x, i, t, xr[i], xi[i]);
  for (int n = 0; n < M; ++n) {
    v4 sr = splat(w[n][0].real) * xr[0] - splat(w[n][0].img) * xi[0];
    v4 si = splat(w[n][0].img) * xr[0] + splat(w[n][0].real) * xi[0];
    for (int i = 1; i < M; ++i) {
      sr += splat(w[n][i].real) * xr[i] - splat(w[n][i].img) * xi[i];
      si += splat(w[n][i].img) * xr[i] + splat(w[n][i].real) * xi[i];
    }
    yr[n] = sr;
    yi[n] = si;
  }
}

template <int M>
int update_m(COMPLEX (*w)[2], const BIN_FRAMES& x, double mu) {
  const int T = x.T;
  // acc[m][n]: partial sums of c_sign(y_m) conj(y_n), real and imaginary.
  v4 accr[M][M], acci[M][M];
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) accr[m][n] = acci[m][n] = splat(0.0);

  for (int t = 0; t < T; t += kLanes) {
    v4 yr[M], yi[M], sr[M], si[M];
    separate4<M>(w, x, t, yr, yi);
    for (int m = 0; m < M; ++m) {
      sr[m] = sign4(yr[m]);
      si[m] = sign4(yi[m]);
    }
    const v4i valid = valid_lanes(t, T);
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < M; ++n) {
        // s * conj(y): (sr yr + si yi) + i (si yr - sr yi)
        v4 pr = sr[m] * yr[n] + si[m] * yi[n];
        v4 pi = si[m] * yr[n] - sr[m] * yi[n];
        // A padded lane must not add even a signed zero or a NaN from an infinite w.
        if (t + kLanes > T) {
          pr = valid ? pr : splat(0.0);
          pi = valid ? pi : splat(0.0);
        }
        accr[m][n] += pr;
        acci[m][n] += pi;
      }
  }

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
template <int M>
void normalize_m(COMPLEX (*w)[2], const BIN_FRAMES& x, bool rms) {
  const int T = x.T;
  v4 acc[M];
  for (int n = 0; n < M; ++n) acc[n] = splat(0.0);
  for (int t = 0; t < T; t += kLanes) {
    v4 yr[M], yi[M];
    separate4<M>(w, x, t, yr, yi);
    const v4i valid = valid_lanes(t, T);
    for (int n = 0; n < M; ++n) {
      v4 p = yr[n] * yr[n] + yi[n] * yi[n];
      if (t + kLanes > T) p = valid ? p : splat(0.0);
      if (rms) {
        acc[n] += p;
      } else {
        acc[n] = p > acc[n] ? p : acc[n];  // a NaN power never wins
      }
    }
  }
  for (int n = 0; n < M; ++n) {
    double level;
    if (rms) {
      level = std::sqrt(lane_sum(acc[n]) / static_cast<double>(T));
    } else {
      double peak = 0.0;
      for (int j = 0; j < kLanes; ++j) peak = acc[n][j] > peak ? acc[n][j] : peak;
      level = std::sqrt(peak);
    }
    if (level > 0.0) {
      const double g = 1.0 / level;
      for (int i = 0; i < M; ++i) w[n][i] = c_mul_c(w[n][i], g);
    }
  }
}

void set_identity(COMPLEX (*w)[2], int M) {
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) w[a][b] = a == b ? c_one() : c_zero();
}

// Normalisation and iterations of one bin; 1 when it diverged and was reset.
int learn_bin(COMPLEX (*w)[2], const BIN_FRAMES& x, int M, double mu, int iterations) {
  if (M == 1) {
    normalize_m<1>(w, x, true);
  } else {
    normalize_m<2>(w, x, true);
  }
  for (int it = 0; it < iterations; ++it) {
    const int fault = M == 1 ? update_m<1>(w, x, mu) : update_m<2>(w, x, mu);
    if (fault) {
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

int infomax_update(COMPLEX w[2][2], const BIN_FRAMES& x, double mu) { return update_m<2>(w, x, mu); }

void infomax_normalize_rms(COMPLEX w[2][2], const BIN_FRAMES& x) { normalize_m<2>(w, x, true); }

void infomax_normalize_peak(COMPLEX w[2][2], const BIN_FRAMES& x) { normalize_m<2>(w, x, false); }

int infomax(C3D& W, const C3D& X, int N, double mu, int iterations, int quiet, int threads) {
  const int M = static_cast<int>(X.size());
  const int T = M > 0 ? static_cast<int>(X[0].size()) : 0;
  const int bins = N / 2;

  if (bins >= 1 && (M < 1 || M > 2)) {
    std::fprintf(stderr, "infomax: %d input channels, only 1 or 2 can be learned\n", M);
  } else if (bins >= 1) {
    std::atomic<int> next_bin(1);
    std::mutex report_mutex;
    int finished = 0;  // under report_mutex, so the progress count only grows

    auto work = [&]() {
      std::vector<double> re(static_cast<size_t>(M) * T), im(static_cast<size_t>(M) * T);
      const BIN_FRAMES x = {re.data(), im.data(), T};
      for (;;) {
        const int f = next_bin.fetch_add(1);
        if (f > bins) break;
        infomax_gather(X, f, 0, T, re.data(), im.data(), M);
        COMPLEX w[2][2];
        for (int a = 0; a < M; ++a)
          for (int b = 0; b < M; ++b) w[a][b] = W[f][a][b];
        const int diverged = learn_bin(w, x, M, mu, iterations);
        for (int a = 0; a < M; ++a)
          for (int b = 0; b < M; ++b) W[f][a][b] = w[a][b];

        std::lock_guard<std::mutex> lock(report_mutex);
        if (diverged) std::fprintf(stderr, "\r%4d - NaN or Inf is occurred in infomax \n", f);
        ++finished;
        if (!quiet) std::fprintf(stderr, "\r[Infomax] bin = %5d/%5d", finished, N);
      }
    };

    int n = threads;
    if (n <= 0) n = std::min<int>(std::max(1u, std::thread::hardware_concurrency()), kInfomaxMaxThreads);
    n = std::min(n, bins);
    std::vector<std::thread> pool;
    for (int i = 1; i < n; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers only slow the learning; the calling thread still does every bin left
      }
    }
    work();
    for (std::thread& th : pool) th.join();
  }

  if (!quiet) std::fputs("\rInfomax is finished ...                      \n", stderr);
  return 0;
}
