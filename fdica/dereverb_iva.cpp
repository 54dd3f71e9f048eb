#include "dereverb_iva.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "auxiva.h"
#include "iva2x2.h"
#include "iva_batch.h"
#include "lane_pack.h"
#include "work_pool.h"

namespace {

// Bins are learned four at a time, one per vector lane: the stacked vectors of four neighbouring
// bins in one frame are 2 (L + 1) groups of four values each, so every product of the covariance
// is one vector operation whatever the taps.
constexpr int kLanes = 4;
// Per frame of a group of four bins: two channels, each four real parts then four imaginary ones.
constexpr int kFrameDoubles = 4 * kLanes;
constexpr int kMaxDim = 2 * (kDereverbMaxTaps + 1);
// Groups of four bins per claim on the pool.
constexpr int kGroupClaim = 2;
// Frames per claim of the frame passes.
constexpr int kFrameClaim = 16;
// Frames per run of the covariance sums.
constexpr int kCovarianceRun = 32;

// The loading added to the predicting block of a covariance, as a share of its mean diagonal: a
// bin whose earlier frames are silent or nearly alike leaves that block singular.
constexpr double kLoading = 1e-9;

struct WORK {
  DEREVERB_SETTINGS s;
  DEREVERB_STATE* st;
  int F, T, G, pad, d, entries, K;
  double floor_basis, floor_act;
  // [group][pad + T][channel][re 0..3, im 0..3]: bins 4 g .. 4 g + 3 of every frame, the pad
  // frames zero, so frame t - D - l of frame t is at a fixed distance before it.
  std::vector<double> xq;
  // [group][t][lane]: |y_k(t, 4 g + lane)|^2, lanes past the last bin zero. Group by group, so
  // that the pass writing them and the bases' pass reading them go through memory in order.
  std::vector<double> power[2];
  std::vector<double> weight[2];  // [t]: auxiva-t's weight of frame t
  std::vector<COMPLEX> w;         // [j][row][column]
  // [worker]: [entry][source, re / im, lane] (16 doubles an entry), then [t][source][lane] weights
  std::vector<double> acc;
  size_t acc_per_worker;
  std::vector<double> nmf;        // [worker]: ilrma-t's sums of one group or claim of frames
  size_t nmf_per_worker;
  WORK_POOL* pool;
};

const double* group_frame(const WORK& w, int g, int t) {
  return w.xq.data() + (static_cast<size_t>(g) * (w.pad + w.T) + w.pad + t) * kFrameDoubles;
}

// The frame offsets (in doubles, from frame t's group block) of entry a of the stacked vector.
void entry_offsets(const WORK& w, int* off) {
  off[0] = 0;
  off[1] = 2 * kLanes;
  for (int l = 0; l < w.s.taps; ++l)
    for (int c = 0; c < 2; ++c) off[2 + 2 * l + c] = -(w.s.delay + l) * kFrameDoubles + c * 2 * kLanes;
}

// The rows of the filters of group g as lanes: [row][entry][re 0..3, im 0..3].
void group_filters(const WORK& w, int g, double (*fr)[kMaxDim][2 * kLanes]) {
  const int L2 = 2 * w.s.taps;
  for (int k = 0; k < 2; ++k)
    for (int a = 0; a < w.d; ++a)
      for (int l = 0; l < kLanes; ++l) {
        const int j = kLanes * g + l;
        COMPLEX v = c_zero();
        if (j < w.F) v = a < 2 ? w.w[4 * j + 2 * k + a] : w.st->tail[(static_cast<size_t>(j) * 2 + k) * L2 + a - 2];
        fr[k][a][l] = v.real;
        fr[k][a][kLanes + l] = v.img;
      }
}

// |y_k(t, j)|^2 of every frame of group g, both sources from one read of each frame.
template <class Q>
IVA_INLINE void power_group(WORK& w, int g) {
  double fr[2][kMaxDim][2 * kLanes];
  group_filters(w, g, fr);
  int off[kMaxDim];
  entry_offsets(w, off);
  const int lanes = std::min(kLanes, w.F - kLanes * g);
  for (int t = 0; t < w.T; ++t) {
    const double* x = group_frame(w, g, t);
    Q y0r = splat<Q>(0.0), y0i = splat<Q>(0.0), y1r = splat<Q>(0.0), y1i = splat<Q>(0.0);
    for (int a = 0; a < w.d; ++a) {
      const Q zr = load<Q>(x + off[a]), zi = load<Q>(x + off[a] + kLanes);
      const Q f0r = load<Q>(fr[0][a]), f0i = load<Q>(fr[0][a] + kLanes);
      const Q f1r = load<Q>(fr[1][a]), f1i = load<Q>(fr[1][a] + kLanes);
      y0r += f0r * zr - f0i * zi;
      y0i += f0r * zi + f0i * zr;
      y1r += f1r * zr - f1i * zi;
      y1i += f1r * zi + f1i * zr;
    }
    const Q p[2] = {y0r * y0r + y0i * y0i, y1r * y1r + y1i * y1i};
    for (int k = 0; k < 2; ++k) {
      double* out = w.power[k].data() + (static_cast<size_t>(g) * w.T + t) * kLanes;
      store(out, p[k]);
      for (int l = lanes; l < kLanes; ++l) out[l] = 0.0;
    }
  }
}

IVA_INLINE double floored(double v, double floor) { return v > floor ? v : floor; }

// ilrma-t: the bases of group g's bins from the sums over all frames, as soon as the group's
// powers are known (the activations they weigh change only after every basis has).
template <class Q>
IVA_INLINE void basis_group(WORK& w, int g, double* scratch) {
  ILRMA_MODEL& m = w.st->model;
  const int K = w.K, F = w.F, j0 = kLanes * g, lanes = std::min(kLanes, F - j0);
  double* num = scratch;
  double* den = num + static_cast<size_t>(K) * kLanes;
  double* bas = den + static_cast<size_t>(K) * kLanes;
  for (int k = 0; k < 2; ++k) {
    // Lanes past the last bin take a unit basis: finite weights, whose sums are never read.
    for (int b = 0; b < K; ++b)
      for (int l = 0; l < kLanes; ++l)
        bas[b * kLanes + l] = l < lanes ? m.basis[k][static_cast<size_t>(b) * F + j0 + l] : 1.0;
    std::fill(num, num + 2 * static_cast<size_t>(K) * kLanes, 0.0);
    const double* p = w.power[k].data() + static_cast<size_t>(g) * w.T * kLanes;
    for (int t = 0; t < w.T; ++t) {
      const double* act = m.act[k].data() + static_cast<size_t>(t) * K;
      Q r = load<Q>(bas) * splat<Q>(act[0]);
      for (int b = 1; b < K; ++b) r += load<Q>(bas + b * kLanes) * splat<Q>(act[b]);
      const Q inv = splat<Q>(1.0) / r;
      const Q y = load<Q>(p + static_cast<size_t>(t) * kLanes) * inv * inv;
      for (int b = 0; b < K; ++b) {
        const Q a = splat<Q>(act[b]);
        store(num + b * kLanes, load<Q>(num + b * kLanes) + y * a);
        store(den + b * kLanes, load<Q>(den + b * kLanes) + inv * a);
      }
    }
    for (int b = 0; b < K; ++b)
      for (int l = 0; l < lanes; ++l) {
        double& v = m.basis[k][static_cast<size_t>(b) * F + j0 + l];
        v = floored(v * std::sqrt(num[b * kLanes + l] / den[b * kLanes + l]), w.floor_basis);
      }
  }
}

// The weights phi_k(t, j) of frame t for the lanes of group g: [source][lane]. Lanes past the
// last bin weigh nothing.
template <class Q>
IVA_INLINE void frame_weights(const WORK& w, int g, int t, double* phi) {
  if (w.s.model == kDereverbLaplace) {
    for (int k = 0; k < 2; ++k) store(phi + k * kLanes, splat<Q>(w.weight[k][t]));
    return;
  }
  const ILRMA_MODEL& m = w.st->model;
  const int j0 = kLanes * g;
  for (int k = 0; k < 2; ++k) {
    const double* act = m.act[k].data() + static_cast<size_t>(t) * w.K;
    const double* basis = m.basis[k].data() + j0;
    if (j0 + kLanes <= w.F) {
      Q r = splat<Q>(0.0);
      for (int b = 0; b < w.K; ++b) r += load<Q>(basis + static_cast<size_t>(b) * w.F) * splat<Q>(act[b]);
      store(phi + k * kLanes, splat<Q>(1.0) / r);
      continue;
    }
    for (int l = 0; l < kLanes; ++l) {
      if (j0 + l >= w.F) {
        phi[k * kLanes + l] = 0.0;
        continue;
      }
      double r = 0.0;
      for (int b = 0; b < w.K; ++b) r += basis[static_cast<size_t>(b) * w.F + l] * act[b];
      phi[k * kLanes + l] = 1.0 / r;
    }
  }
}

// M neighbouring entries of one row, (a, b) .. (a, b + M - 1), of both sources' covariances in
// four lanes: adds to out (16 doubles an entry) the sums over T frames of phi z_a conj(z_b), with
// z_a and the weights read once a frame and the sums in registers across the frames.
template <class Q, int M>
IVA_INLINE void entry_sums(const double* __restrict za, const double* const* zb, const double* __restrict phi, int T,
                           double* __restrict out) {
  Q s[M][4];
  for (int m = 0; m < M; ++m)
    for (int i = 0; i < 4; ++i) s[m][i] = load<Q>(out + m * kFrameDoubles + i * kLanes);
  for (int t = 0; t < T; ++t) {
    const size_t o = static_cast<size_t>(t) * kFrameDoubles;
    const Q ar = load<Q>(za + o), ai = load<Q>(za + o + kLanes);
    const Q p0 = load<Q>(phi + t * 2 * kLanes), p1 = load<Q>(phi + t * 2 * kLanes + kLanes);
    for (int m = 0; m < M; ++m) {
      const Q br = load<Q>(zb[m] + o), bi = load<Q>(zb[m] + o + kLanes);
      const Q pr = ar * br + ai * bi;
      const Q pi = ai * br - ar * bi;
      s[m][0] += p0 * pr;
      s[m][1] += p0 * pi;
      s[m][2] += p1 * pr;
      s[m][3] += p1 * pi;
    }
  }
  for (int m = 0; m < M; ++m)
    for (int i = 0; i < 4; ++i) store(out + m * kFrameDoubles + i * kLanes, s[m][i]);
}

// The weighted covariances of both sources in group g, upper triangle, into the worker's sums;
// phi is the worker's room for the weights of every frame.
template <class Q>
IVA_INLINE void covariance_group(WORK& w, int g, double* acc, double* phi) {
  for (int t = 0; t < w.T; ++t) frame_weights<Q>(w, g, t, phi + static_cast<size_t>(t) * 2 * kLanes);
  int off[kMaxDim];
  entry_offsets(w, off);
  std::fill(acc, acc + static_cast<size_t>(w.entries) * kFrameDoubles, 0.0);
  // A run of frames at a time, every entry over it, so that the run's frames and weights stay in
  // the first-level cache; each sum still takes its frames in order.
  for (int t0 = 0; t0 < w.T; t0 += kCovarianceRun) {
    const int run = std::min(kCovarianceRun, w.T - t0);
    const double* x = group_frame(w, g, t0);
    const double* ph = phi + static_cast<size_t>(t0) * 2 * kLanes;
    double* e = acc;
    // With AVX2, two entries of a row at a time (z_a read once for both), the last one of an odd
    // row alone; the SSE2 halves have too few registers for two entries' sums.
    constexpr int M = std::is_same<Q, v4>::value ? 2 : 1;
    for (int a = 0; a < w.d; ++a) {
      int b = a;
      for (; b + M <= w.d; b += M, e += M * kFrameDoubles) {
        const double* zb[M];
        for (int m = 0; m < M; ++m) zb[m] = x + off[b + m];
        entry_sums<Q, M>(x + off[a], zb, ph, run, e);
      }
      if (b < w.d) {
        const double* zb[1] = {x + off[b]};
        entry_sums<Q, 1>(x + off[a], zb, ph, run, e);
        e += kFrameDoubles;
      }
    }
  }
}

// The powers of group g, and for ilrma-t its bases.
template <class Q>
IVA_INLINE void outputs_group(WORK& w, int g, double* scratch) {
  power_group<Q>(w, g);
  if (w.s.model == kDereverbLowRank) basis_group<Q>(w, g, scratch);
}

__attribute__((target("avx2"))) void outputs_group_avx2(WORK& w, int g, double* scratch) {
  outputs_group<v4>(w, g, scratch);
}
void outputs_group_sse2(WORK& w, int g, double* scratch) { outputs_group<Pair>(w, g, scratch); }
__attribute__((target("avx2"))) void covariance_group_avx2(WORK& w, int g, double* acc, double* phi) {
  covariance_group<v4>(w, g, acc, phi);
}
void covariance_group_sse2(WORK& w, int g, double* acc, double* phi) { covariance_group<Pair>(w, g, acc, phi); }

// A bin's covariance of source k from the sums: R[a][b] for any a, b.
struct COV {
  const double* acc;
  int d, k, lane;
  double scale;
  COMPLEX at(int a, int b) const {
    const bool swap = a > b;
    if (swap) std::swap(a, b);
    const int e = a * d - a * (a - 1) / 2 + (b - a);
    const double* p = acc + static_cast<size_t>(e) * kFrameDoubles + 2 * k * kLanes + lane;
    return c_val(p[0] * scale, (swap ? -p[kLanes] : p[kLanes]) * scale);
  }
};

// The taps that minimise a row's form given its instantaneous part: z = C^-1 B^H, n x 2, for the
// predicting block C (n = 2L, loaded) and the cross block B of R. False, with z zero, when C has
// no signal or is not positive; the Schur complement is then the head block alone.
bool solve_taps(const COV& R, int n, COMPLEX* chol, COMPLEX (*z)[2]) {
  for (int i = 0; i < n; ++i) z[i][0] = z[i][1] = c_zero();
  if (n == 0) return false;
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += R.at(2 + i, 2 + i).real;
  if (!(trace > 0.0) || !std::isfinite(trace)) return false;
  const double load = kLoading * trace / n;
  // C + load I = L L^H, L lower, row-major n x n in chol.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      COMPLEX s = R.at(2 + i, 2 + j);
      if (i == j) s.real += load;
      for (int p = 0; p < j; ++p) s = c_sub(s, c_mul(chol[i * n + p], c_conj(chol[j * n + p])));
      if (i == j) {
        if (!(s.real > 0.0) || !std::isfinite(s.real)) return false;
        chol[i * n + i] = c_val(std::sqrt(s.real), 0.0);
      } else {
        chol[i * n + j] = c_mul_c(s, 1.0 / chol[j * n + j].real);
      }
    }
  for (int c = 0; c < 2; ++c) {
    // L v = B^H e_c, then L^H z = v; B^H[i][c] = R[2 + i][c].
    for (int i = 0; i < n; ++i) {
      COMPLEX s = R.at(2 + i, c);
      for (int p = 0; p < i; ++p) s = c_sub(s, c_mul(chol[i * n + p], z[p][c]));
      z[i][c] = c_mul_c(s, 1.0 / chol[i * n + i].real);
    }
    for (int i = n - 1; i >= 0; --i) {
      COMPLEX s = z[i][c];
      for (int p = i + 1; p < n; ++p) s = c_sub(s, c_mul(c_conj(chol[p * n + i]), z[p][c]));
      z[i][c] = c_mul_c(s, 1.0 / chol[i * n + i].real);
    }
  }
  for (int i = 0; i < n; ++i)
    if (c_isnan(z[i][0]) || c_isinf(z[i][0]) || c_isnan(z[i][1]) || c_isinf(z[i][1])) {
      for (int p = 0; p < n; ++p) z[p][0] = z[p][1] = c_zero();
      return false;
    }
  return true;
}

// Both rows of bin j from the sums of its lane: the Schur complements, IP2 over them, the taps.
void update_bin(WORK& w, const double* acc, int lane, int j, COMPLEX* chol) {
  const int n = 2 * w.s.taps;
  const double scale = 1.0 / static_cast<double>(w.T);
  COMPLEX z[2][2 * kDereverbMaxTaps][2];
  HERM2 V[2];
  for (int k = 0; k < 2; ++k) {
    const COV R = {acc, w.d, k, lane, scale};
    const bool taps = solve_taps(R, n, chol, z[k]);
    // S = A - B z, B[c][i] = R[c][2 + i]
    COMPLEX S[2][2] = {{R.at(0, 0), R.at(0, 1)}, {R.at(1, 0), R.at(1, 1)}};
    if (taps)
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e)
          for (int i = 0; i < n; ++i) S[c][e] = c_sub(S[c][e], c_mul(R.at(c, 2 + i), z[k][i][e]));
    V[k] = HERM2{S[0][0].real, S[0][1], S[1][1].real};
  }
  COMPLEX m[2][2] = {{w.w[4 * j], w.w[4 * j + 1]}, {w.w[4 * j + 2], w.w[4 * j + 3]}};
  ip2_update(m, V[0], V[1]);
  for (int e = 0; e < 4; ++e) w.w[4 * j + e] = m[e / 2][e % 2];
  // The row's taps for its new instantaneous part u = conj(w_k): u_tail = -z u, stored conjugated.
  for (int k = 0; k < 2; ++k) {
    COMPLEX* h = w.st->tail.data() + (static_cast<size_t>(j) * 2 + k) * n;
    for (int i = 0; i < n; ++i)
      h[i] = c_neg(c_add(c_mul(c_conj(z[k][i][0]), m[k][0]), c_mul(c_conj(z[k][i][1]), m[k][1])));
  }
}

void demixing_pass(WORK& w, bool wide) {
  const int groups = w.G;
  w.pool->run(0, groups, kGroupClaim, [&](int first, int count, int worker) {
    double* acc = w.acc.data() + static_cast<size_t>(worker) * w.acc_per_worker;
    double* phi = acc + static_cast<size_t>(w.entries) * kFrameDoubles;
    COMPLEX chol[4 * kDereverbMaxTaps * kDereverbMaxTaps];
    for (int g = first; g < first + count; ++g) {
      if (wide) covariance_group_avx2(w, g, acc, phi);
      else covariance_group_sse2(w, g, acc, phi);
      for (int l = 0; l < kLanes && kLanes * g + l < w.F; ++l) update_bin(w, acc, l, kLanes * g + l, chol);
    }
  });
}

void outputs_pass(WORK& w, bool wide) {
  w.pool->run(0, w.G, kGroupClaim, [&](int first, int count, int worker) {
    double* scratch = w.nmf.data() + static_cast<size_t>(worker) * w.nmf_per_worker;
    for (int g = first; g < first + count; ++g) {
      if (wide) outputs_group_avx2(w, g, scratch);
      else outputs_group_sse2(w, g, scratch);
    }
  });
}

// auxiva-t: the weight 1 / (2 sqrt(r^2 + eps)) of every frame and source, r^2 summed over the
// bins in four partial sums (lane l takes bins 4 g + l), as iva_total orders them.
void laplace_weights(WORK& w) {
  w.pool->run(0, w.T, kFrameClaim, [&](int first, int count, int) {
    double s[2][kFrameClaim][kLanes] = {};
    for (int g = 0; g < w.G; ++g)
      for (int k = 0; k < 2; ++k) {
        const double* p = w.power[k].data() + (static_cast<size_t>(g) * w.T + first) * kLanes;
        for (int i = 0; i < count; ++i)
          for (int l = 0; l < kLanes; ++l) s[k][i][l] += p[i * kLanes + l];
      }
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < 2; ++k) w.weight[k][first + i] = 0.5 / std::sqrt(iva_lanes_total(s[k][i]) + kAuxivaEps);
  });
}

// ilrma-t: the activations of a claim's frames from the sums over all bins, taken group by group
// into four partial sums per frame and basis (lane l takes bins 4 g + l), as iva_dot orders them.
// scratch: [frame of the claim][numerator, denominator][basis][lane].
template <class Q>
IVA_INLINE void activation_claim(WORK& w, int first, int count, double* scratch) {
  ILRMA_MODEL& m = w.st->model;
  const int K = w.K, F = w.F;
  const size_t per_frame = 2 * static_cast<size_t>(K) * kLanes;
  for (int k = 0; k < 2; ++k) {
    std::fill(scratch, scratch + count * per_frame, 0.0);
    const double* basis = m.basis[k].data();
    for (int g = 0; g < w.G; ++g) {
      const int j0 = kLanes * g, lanes = std::min(kLanes, F - j0);
      const double* p = w.power[k].data() + (static_cast<size_t>(g) * w.T + first) * kLanes;
      for (int i = 0; i < count; ++i) {
        const double* act = m.act[k].data() + static_cast<size_t>(first + i) * K;
        double* num = scratch + i * per_frame;
        double* den = num + static_cast<size_t>(K) * kLanes;
        if (lanes == kLanes) {
          Q r = load<Q>(basis + j0) * splat<Q>(act[0]);
          for (int b = 1; b < K; ++b) r += load<Q>(basis + static_cast<size_t>(b) * F + j0) * splat<Q>(act[b]);
          const Q inv = splat<Q>(1.0) / r;
          const Q y = load<Q>(p + i * kLanes) * inv * inv;
          for (int b = 0; b < K; ++b) {
            const Q u = load<Q>(basis + static_cast<size_t>(b) * F + j0);
            store(num + b * kLanes, load<Q>(num + b * kLanes) + u * y);
            store(den + b * kLanes, load<Q>(den + b * kLanes) + u * inv);
          }
          continue;
        }
        for (int l = 0; l < lanes; ++l) {
          double r = basis[j0 + l] * act[0];
          for (int b = 1; b < K; ++b) r += basis[static_cast<size_t>(b) * F + j0 + l] * act[b];
          const double inv = 1.0 / r;
          const double y = p[i * kLanes + l] * inv * inv;
          for (int b = 0; b < K; ++b) {
            const double u = basis[static_cast<size_t>(b) * F + j0 + l];
            num[b * kLanes + l] += u * y;
            den[b * kLanes + l] += u * inv;
          }
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      double* act = m.act[k].data() + static_cast<size_t>(first + i) * K;
      const double* num = scratch + i * per_frame;
      const double* den = num + static_cast<size_t>(K) * kLanes;
      for (int b = 0; b < K; ++b) {
        const double up = std::sqrt(iva_lanes_total(num + b * kLanes) / iva_lanes_total(den + b * kLanes));
        act[b] = floored(act[b] * up, w.floor_act);
      }
    }
  }
}

__attribute__((target("avx2"))) void activation_claim_avx2(WORK& w, int first, int count, double* scratch) {
  activation_claim<v4>(w, first, count, scratch);
}
void activation_claim_sse2(WORK& w, int first, int count, double* scratch) {
  activation_claim<Pair>(w, first, count, scratch);
}

void activation_pass(WORK& w, bool wide) {
  w.pool->run(0, w.T, kFrameClaim, [&](int first, int count, int worker) {
    double* scratch = w.nmf.data() + static_cast<size_t>(worker) * w.nmf_per_worker;
    if (wide) activation_claim_avx2(w, first, count, scratch);
    else activation_claim_sse2(w, first, count, scratch);
  });
}

void iteration(WORK& w) {
  const bool wide = iva_wide();
  outputs_pass(w, wide);
  if (w.s.model == kDereverbLaplace) {
    laplace_weights(w);
  } else {
    activation_pass(w, wide);
  }
  demixing_pass(w, wide);
}

// x'(t) = x(t) + W^-1 H z~(t) in bins 1 .. N/2 of X, their mirrors conjugated; a bin whose W is
// singular keeps its spectra.
void dereverberate(WORK& w, C3D& X, int N) {
  const int n = 2 * w.s.taps;
  if (n == 0) return;
  w.pool->run(0, w.F, kFrameClaim, [&](int first, int count, int) {
    COMPLEX M[2][2 * kDereverbMaxTaps];
    for (int j = first; j < first + count; ++j) {
      const COMPLEX* m = w.w.data() + 4 * j;
      const COMPLEX det = c_sub(c_mul(m[0], m[3]), c_mul(m[1], m[2]));
      const double mag = c_power(det);
      if (!(mag > 1e-300) || !std::isfinite(mag)) continue;
      const COMPLEX inv = c_div(c_one(), det);
      const COMPLEX Wi[2][2] = {{c_mul(m[3], inv), c_neg(c_mul(m[1], inv))},
                                {c_neg(c_mul(m[2], inv)), c_mul(m[0], inv)}};
      const COMPLEX* h = w.st->tail.data() + static_cast<size_t>(j) * 2 * n;
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) M[c][i] = c_add(c_mul(Wi[c][0], h[i]), c_mul(Wi[c][1], h[n + i]));
      const int g = j / kLanes, lane = j % kLanes, f = j + 1;
      for (int t = 0; t < w.T; ++t) {
        const double* x = group_frame(w, g, t);
        for (int c = 0; c < 2; ++c) {
          COMPLEX v = c_val(x[c * 2 * kLanes + lane], x[c * 2 * kLanes + kLanes + lane]);
          for (int l = 0; l < w.s.taps; ++l)
            for (int e = 0; e < 2; ++e) {
              const double* p = x - (w.s.delay + l) * kFrameDoubles + e * 2 * kLanes;
              v = c_add(v, c_mul(M[c][2 * l + e], c_val(p[lane], p[kLanes + lane])));
            }
          X[c][t][f] = v;
          if (f < N - f) X[c][t][N - f] = c_conj(v);
        }
      }
    }
  });
}

bool state_fits(const DEREVERB_STATE& st, const DEREVERB_SETTINGS& s, int F, int T) {
  if (st.F != F || st.T != T || st.taps != s.taps) return false;
  if (st.tail.size() != static_cast<size_t>(F) * 4 * s.taps) return false;
  if (s.model != kDereverbLowRank) return true;
  const ILRMA_MODEL& m = st.model;
  return m.K == s.bases && m.F == F && m.T == T && m.basis[0].size() == size_t(s.bases) * F &&
         m.basis[1].size() == m.basis[0].size() && m.act[0].size() == size_t(T) * s.bases &&
         m.act[1].size() == m.act[0].size();
}

// The mixture's mean power over the learned bins, as the power of two nearest to it (at least a
// tiny positive one), so that the models start at the level of the outputs.
double mixture_level(const C3D& X, int F, int T) {
  double total = 0.0;
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < 2; ++c)
      for (int f = 1; f <= F; ++f) total += c_power(X[c][t][f]);
  const double mean = total / (2.0 * F * T);
  if (!(mean > 0.0) || !std::isfinite(mean)) return 1.0;
  const int e = static_cast<int>(std::lround(std::log2(mean)));
  return std::ldexp(1.0, std::max(-600, std::min(600, e)));
}

}  // namespace

int dereverb_iva(C3D& W, C3D& X, int N, const DEREVERB_SETTINGS& s, int quiet, int threads,
                 DEREVERB_STATE* state) {
  const bool laplace = s.model == kDereverbLaplace;
  const char* method = laplace ? "auxiva-t" : "ilrma-t";
  const char* tag = laplace ? "AuxIVA-T" : "ILRMA-T";
  const bool usable = s.taps >= 0 && s.taps <= kDereverbMaxTaps && s.delay >= 1 && s.delay <= kDereverbMaxDelay &&
                      (laplace || s.bases >= 1);
  if (usable && iva_learnable(X, N, s.iterations, method)) {
    WORK w;
    w.s = s;
    DEREVERB_STATE own;
    w.st = state ? state : &own;
    w.F = s.bins > 0 ? std::min(s.bins, N / 2) : N / 2;
    w.T = static_cast<int>(X[0].size());
    w.G = (w.F + kLanes - 1) / kLanes;
    w.pad = s.taps > 0 ? s.delay + s.taps - 1 : 0;
    w.d = 2 * (s.taps + 1);
    w.entries = w.d * (w.d + 1) / 2;
    w.K = laplace ? 0 : s.bases;
    const int F = w.F, T = w.T;
    DEREVERB_STATE& st = *w.st;
    if (!state_fits(st, s, F, T)) {
      st.F = F;
      st.T = T;
      st.taps = s.taps;
      st.tail.assign(static_cast<size_t>(F) * 4 * s.taps, c_zero());
      if (!laplace) {
        ilrma_seed_model(st.model, s.bases, F, T, N / 2);
        const double level = mixture_level(X, F, T);
        for (std::vector<double>& basis : st.model.basis)
          for (double& v : basis) v *= level;
      }
    }
    const double level = mixture_level(X, F, T);
    w.floor_basis = 1e-12 * level;
    w.floor_act = 1e-12;
    w.xq.assign(static_cast<size_t>(w.G) * (w.pad + T) * kFrameDoubles, 0.0);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < 2; ++c) {
        const CVector& frame = X[c][t];
        for (int j = 0; j < F; ++j) {
          double* p = w.xq.data() + (static_cast<size_t>(j / kLanes) * (w.pad + T) + w.pad + t) * kFrameDoubles +
                      c * 2 * kLanes + j % kLanes;
          p[0] = frame[j + 1].real;
          p[kLanes] = frame[j + 1].img;
        }
      }
    w.w.assign(4 * static_cast<size_t>(F), c_zero());
    for (int j = 0; j < F; ++j)
      for (int e = 0; e < 4; ++e) w.w[4 * j + e] = W[j + 1][e / 2][e % 2];
    for (int k = 0; k < 2; ++k) {
      w.power[k].assign(static_cast<size_t>(w.G) * T * kLanes, 0.0);
      w.weight[k].assign(laplace ? T : 0, 0.0);
    }
    const int claims = (w.G + kGroupClaim - 1) / kGroupClaim;
    WORK_POOL pool(pool_threads(threads, std::max(claims, (T + kFrameClaim - 1) / kFrameClaim)));
    w.pool = &pool;
    w.acc_per_worker = static_cast<size_t>(w.entries) * kFrameDoubles + static_cast<size_t>(T) * 2 * kLanes;
    w.acc.assign(static_cast<size_t>(pool.size()) * w.acc_per_worker, 0.0);
    w.nmf_per_worker = laplace ? 0 : static_cast<size_t>(kFrameClaim) * 2 * w.K * kLanes;
    w.nmf.assign(static_cast<size_t>(pool.size()) * w.nmf_per_worker, 0.0);
    for (int it = 1; it <= s.iterations; ++it) {
      iteration(w);
      if (!quiet) std::fprintf(stderr, "\r[%s] iteration = %4d/%4d", tag, it, s.iterations);
    }
    for (int j = 0; j < F; ++j)
      for (int e = 0; e < 4; ++e) W[j + 1][e / 2][e % 2] = w.w[4 * j + e];
    dereverberate(w, X, N);
  }
  if (!quiet) std::fprintf(stderr, "\r%s is finished ...                      \n", tag);
  return 0;
}
