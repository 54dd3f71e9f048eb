#include "wpe.h"

#include <algorithm>
#include <cmath>

#include "fft.h"
#include "iva_batch.h"
#include "lane_pack.h"
#include "sigpro.h"
#include "work_pool.h"

namespace {

// Bins are learned four at a time, one per vector lane, as in the joint method: a frame of a
// group of four bins is two channels of four real parts, then four imaginary ones.
constexpr int kLanes = 4;
constexpr int kFrameDoubles = 4 * kLanes;
constexpr int kMaxDim = 2 * kWpeMaxTaps;
// The covariance sums run over blocks of this many frames, so that a block of a group (32 KB) stays
// in the first-level cache while every entry passes over it.
constexpr int kBlockFrames = 256;
constexpr int kFrameClaim = 16;
// The floor of a frame's weight denominator, as a share of the bin's mean power: the frames at the
// edges, or digital silence, would otherwise weigh without bound.
constexpr double kPowerFloor = 1e-6;
// The loading added to R, as a share of its mean diagonal: a silent bin leaves R singular.
constexpr double kLoading = 1e-9;

struct WORK {
  WPE_SETTINGS s;
  int N, hop, T, F, G, pad, n, lead;
  // [group][pad + T][channel][re 0..3, im 0..3]: bins 1 + 4 g .. 4 + 4 g, the pad frames zero
  std::vector<double> xq;
  RVector window, dual;
  std::vector<double> fft_scratch;  // [worker][4 N]
  size_t fft_per_worker;
  // [worker]: the weights of every frame [t][lane], the sums [entry][re, im][lane], the taps
  std::vector<double> acc;
  size_t acc_per_worker;
  // [group][2]: the group's energy in the microphones' spectra, then in the predictions
  std::vector<double> energy;
};

double* group_frame(WORK& w, int g, int t) {
  return w.xq.data() + (static_cast<size_t>(g) * (w.pad + w.T) + w.pad + t) * kFrameDoubles;
}

// The first sample of frame t; frames start (N / hop - 1) hops before the signal so that every
// sample lies in as many frames as any other.
long frame_start(const WORK& w, int t) { return static_cast<long>(t) * w.hop - w.lead; }

// Both channels' frame t as one complex transform: channel 0 the real part, channel 1 the
// imaginary one, then split by the symmetry of real signals' spectra.
void analyse_frame(WORK& w, const std::vector<RVector>& x, int t, double* s) {
  double* re = s;
  double* im = s + w.N;
  double* zr = s + 2 * w.N;
  double* zi = s + 3 * w.N;
  const long start = frame_start(w, t);
  for (int k = 0; k < w.N; ++k) {
    const long i = start + k;
    const bool in = i >= 0 && i < w.n;
    re[k] = in ? x[0][i] * w.window[k] : 0.0;
    im[k] = in ? x[1][i] * w.window[k] : 0.0;
  }
  fft(w.N, re, im, zr, zi);
  for (int j = 0; j < w.F; ++j) {
    const int f = j + 1, m = w.N - f;
    double* p = group_frame(w, j / kLanes, t) + j % kLanes;
    // X0 = (Z[f] + conj Z[N - f]) / 2, X1 = (Z[f] - conj Z[N - f]) / 2i
    p[0] = 0.5 * (zr[f] + zr[m]);
    p[kLanes] = 0.5 * (zi[f] - zi[m]);
    p[2 * kLanes] = 0.5 * (zi[f] + zi[m]);
    p[3 * kLanes] = 0.5 * (zr[m] - zr[f]);
  }
}

// Adds the synthesis of frame t's changes (held in xq in place of the spectra) to x.
void synthesise_frame(WORK& w, std::vector<RVector>& x, int t, double* s) {
  double* zr = s;
  double* zi = s + w.N;
  double* re = s + 2 * w.N;
  double* im = s + 3 * w.N;
  zr[0] = zi[0] = zr[w.N / 2] = zi[w.N / 2] = 0.0;
  for (int j = 0; j < w.F; ++j) {
    const int f = j + 1, m = w.N - f;
    const double* p = group_frame(w, j / kLanes, t) + j % kLanes;
    const double ar = p[0], ai = p[kLanes], br = p[2 * kLanes], bi = p[3 * kLanes];
    // Z = D0 + i D1 with D0, D1 conjugate symmetric: Z[f] = D0 + i D1, Z[N - f] = conj D0 + i conj D1
    zr[f] = ar - bi;
    zi[f] = ai + br;
    zr[m] = ar + bi;
    zi[m] = br - ai;
  }
  fft(-w.N, zr, zi, re, im);
  const long start = frame_start(w, t);
  const int k0 = static_cast<int>(std::max(0L, -start));
  const int k1 = static_cast<int>(std::min<long>(w.N, w.n - start));
  for (int k = k0; k < k1; ++k) {
    x[0][start + k] += re[k] * w.dual[k];
    x[1][start + k] += im[k] * w.dual[k];
  }
}

// The frame offsets (in doubles, from frame t's block) of entry a of x~ (a = 2 l + channel).
void tap_offsets(const WORK& w, int* off) {
  for (int l = 0; l < w.s.taps; ++l)
    for (int c = 0; c < 2; ++c) off[2 * l + c] = -(w.s.delay + l) * kFrameDoubles + c * 2 * kLanes;
}

// Row a of the sums: its entries against the M targets zb[k], (phi za) conj(zb[k]) summed over
// `count` frames in four lanes, added to out + 8 k [re 0..3, im 0..3]. The weighted za is formed
// once per frame for all M, and the M sums stay in registers across the frames.
template <class Q, int M>
IVA_INLINE void row_sums(const double* __restrict za, const double* const* zb, const double* __restrict phi,
                         int count, double* __restrict out) {
  Q sr[M], si[M];
  const double* z[M];
  for (int k = 0; k < M; ++k) {
    sr[k] = si[k] = splat<Q>(0.0);
    z[k] = zb[k];
  }
  for (int t = 0; t < count; ++t) {
    const size_t o = static_cast<size_t>(t) * kFrameDoubles;
    const Q f = load<Q>(phi + static_cast<size_t>(t) * kLanes);
    const Q ar = load<Q>(za + o), ai = load<Q>(za + o + kLanes);
    const Q ur = f * ar, ui = f * ai;
    for (int k = 0; k < M; ++k) {
      const Q br = load<Q>(z[k] + o), bi = load<Q>(z[k] + o + kLanes);
      sr[k] += ur * br + ui * bi;
      si[k] += ui * br - ur * bi;
    }
  }
  for (int k = 0; k < M; ++k) {
    double* re = out + k * 2 * kLanes;
    store(re, load<Q>(re) + sr[k]);
    store(re + kLanes, load<Q>(re + kLanes) + si[k]);
  }
}

// Where row a's entries start in the sums: row a holds R(a, a .. n - 1), then P(a, 0 .. 1).
inline int row_start(int n, int a) { return a * (n + 2) - a * (a - 1) / 2; }

// The sums of R (upper triangle of x~ x~^H) and of P (x~ x^H, n x 2) row by row, weighted by
// phi [t][lane], into acc.
template <class Q>
IVA_INLINE void covariance_group(WORK& w, int g, const double* phi, double* acc) {
  const int n = 2 * w.s.taps;
  std::fill(acc, acc + static_cast<size_t>(row_start(n, n)) * 2 * kLanes, 0.0);
  int off[kMaxDim + 2];
  tap_offsets(w, off);
  off[n] = 0;
  off[n + 1] = 2 * kLanes;
  for (int t0 = 0; t0 < w.T; t0 += kBlockFrames) {
    const int count = std::min(kBlockFrames, w.T - t0);
    const double* x = group_frame(w, g, t0);
    const double* p = phi + static_cast<size_t>(t0) * kLanes;
    const double* targets[kMaxDim + 2];
    for (int a = 0; a < n + 2; ++a) targets[a] = x + off[a];
    for (int a = 0; a < n; ++a) {
      double* e = acc + static_cast<size_t>(row_start(n, a)) * 2 * kLanes;
      int b = a;
      for (; b + 4 <= n + 2; b += 4, e += 8 * kLanes) row_sums<Q, 4>(targets[a], targets + b, p, count, e);
      switch (n + 2 - b) {
        case 3: row_sums<Q, 3>(targets[a], targets + b, p, count, e); break;
        case 2: row_sums<Q, 2>(targets[a], targets + b, p, count, e); break;
        case 1: row_sums<Q, 1>(targets[a], targets + b, p, count, e); break;
        default: break;
      }
    }
  }
}

// The prediction of every frame of group g with the taps h [entry][re, im][lane] (h = conj G):
// with `weights` the weights phi of the next round from the new d; otherwise d - x written in
// place of x, latest frame first, so that every prediction still reads the original frames.
IVA_INLINE void predict_group(WORK& w, int g, const double* h, double* phi, bool weights) {
  const int n = 2 * w.s.taps;
  int off[kMaxDim];
  tap_offsets(w, off);
  for (int i = 0; i < w.T; ++i) {
    const int t = weights ? i : w.T - 1 - i;
    double* x = group_frame(w, g, t);
    double pr[2][kLanes] = {}, pi[2][kLanes] = {};
    for (int a = 0; a < n; ++a) {
      const double* z = x + off[a];
      for (int c = 0; c < 2; ++c) {
        const double* q = h + (static_cast<size_t>(a) * 2 + c) * 2 * kLanes;
        for (int l = 0; l < kLanes; ++l) {
          pr[c][l] += q[l] * z[l] - q[kLanes + l] * z[kLanes + l];
          pi[c][l] += q[l] * z[kLanes + l] + q[kLanes + l] * z[l];
        }
      }
    }
    if (weights) {
      for (int l = 0; l < kLanes; ++l) {
        double power = 0.0;
        for (int c = 0; c < 2; ++c) {
          const double dr = x[c * 2 * kLanes + l] - pr[c][l];
          const double di = x[c * 2 * kLanes + kLanes + l] - pi[c][l];
          power += dr * dr + di * di;
        }
        phi[static_cast<size_t>(t) * kLanes + l] = 0.5 * power;
      }
    } else {
      for (int c = 0; c < 2; ++c)
        for (int l = 0; l < kLanes; ++l) {
          x[c * 2 * kLanes + l] = -pr[c][l];
          x[c * 2 * kLanes + kLanes + l] = -pi[c][l];
        }
    }
  }
}

__attribute__((target("avx2"))) void covariance_group_avx2(WORK& w, int g, const double* phi, double* acc) {
  covariance_group<v4>(w, g, phi, acc);
}
void covariance_group_sse2(WORK& w, int g, const double* phi, double* acc) { covariance_group<Pair>(w, g, phi, acc); }
__attribute__((target("avx2"))) void predict_group_avx2(WORK& w, int g, const double* h, double* phi, bool weights) {
  predict_group(w, g, h, phi, weights);
}
void predict_group_sse2(WORK& w, int g, const double* h, double* phi, bool weights) {
  predict_group(w, g, h, phi, weights);
}

// phi [t][lane] from the powers held there: 1 / max(power, floor), the floor a share of each
// lane's mean power. A lane without power (a bin past the last, or silence) weighs 1.
void invert_powers(const WORK& w, double* phi) {
  for (int l = 0; l < kLanes; ++l) {
    double mean = 0.0;
    for (int t = 0; t < w.T; ++t) mean += phi[static_cast<size_t>(t) * kLanes + l];
    mean /= w.T;
    const bool silent = !(mean > 0.0) || !std::isfinite(mean);
    const double floor = kPowerFloor * mean;
    for (int t = 0; t < w.T; ++t) {
      double& v = phi[static_cast<size_t>(t) * kLanes + l];
      v = silent ? 1.0 : 1.0 / std::max(v, floor);
    }
  }
}

// The taps of lane l from the sums: G = (R + load I)^-1 P by Cholesky, written conjugated into h.
// False, with h zero, where R has no signal or is not positive.
bool solve_lane(const WORK& w, const double* acc, int l, COMPLEX* chol, double* h) {
  const int n = 2 * w.s.taps;
  auto sum = [&](int e) { return COMPLEX{acc[e * 2 * kLanes + l], acc[e * 2 * kLanes + kLanes + l]}; };
  auto R = [&](int a, int b) { return sum(row_start(n, a) + (b - a)); };  // a <= b
  for (int a = 0; a < n; ++a)
    for (int c = 0; c < 2; ++c) {
      double* q = h + (static_cast<size_t>(a) * 2 + c) * 2 * kLanes;
      q[l] = q[kLanes + l] = 0.0;
    }
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += R(i, i).real;
  if (!(trace > 0.0) || !std::isfinite(trace)) return false;
  const double load = kLoading * trace / n;
  // R + load I = L L^H, L lower, row-major in chol; R[i][j] for i >= j is conj R(j, i).
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const COMPLEX r = R(j, i);
      double sr = r.real, si = -r.img;
      if (i == j) sr += load;
      for (int p = 0; p < j; ++p) {
        const COMPLEX a = chol[i * n + p], b = chol[j * n + p];
        sr -= a.real * b.real + a.img * b.img;
        si -= a.img * b.real - a.real * b.img;
      }
      if (i == j) {
        if (!(sr > 0.0) || !std::isfinite(sr)) return false;
        chol[i * n + i] = COMPLEX{std::sqrt(sr), 0.0};
      } else {
        const double d = 1.0 / chol[j * n + j].real;
        chol[i * n + j] = COMPLEX{sr * d, si * d};
      }
    }
  COMPLEX z[kMaxDim][2];
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < n; ++i) {  // L v = P e_c
      COMPLEX s = sum(row_start(n, i) + (n - i) + c);
      for (int p = 0; p < i; ++p) {
        const COMPLEX a = chol[i * n + p], b = z[p][c];
        s.real -= a.real * b.real - a.img * b.img;
        s.img -= a.real * b.img + a.img * b.real;
      }
      const double d = 1.0 / chol[i * n + i].real;
      z[i][c] = COMPLEX{s.real * d, s.img * d};
    }
    for (int i = n - 1; i >= 0; --i) {  // L^H g = v
      COMPLEX s = z[i][c];
      for (int p = i + 1; p < n; ++p) {
        const COMPLEX a = chol[p * n + i], b = z[p][c];  // conj(a) b
        s.real -= a.real * b.real + a.img * b.img;
        s.img -= a.real * b.img - a.img * b.real;
      }
      const double d = 1.0 / chol[i * n + i].real;
      z[i][c] = COMPLEX{s.real * d, s.img * d};
    }
  }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c)
      if (!std::isfinite(z[i][c].real) || !std::isfinite(z[i][c].img)) return false;
  for (int a = 0; a < n; ++a)
    for (int c = 0; c < 2; ++c) {
      double* q = h + (static_cast<size_t>(a) * 2 + c) * 2 * kLanes;
      q[l] = z[a][c].real;
      q[kLanes + l] = -z[a][c].img;
    }
  return true;
}

// Every round of one group of bins, then its changes in place of its spectra, and the group's
// energy before and in those changes.
void learn_group(WORK& w, int g, int worker, bool wide) {
  double* phi = w.acc.data() + static_cast<size_t>(worker) * w.acc_per_worker;
  double* acc = phi + static_cast<size_t>(w.T) * kLanes;
  const int n = 2 * w.s.taps;
  double* h = acc + static_cast<size_t>(row_start(n, n)) * 2 * kLanes;
  COMPLEX chol[kMaxDim * kMaxDim];
  // The first round weighs by the microphones' own power.
  for (int t = 0; t < w.T; ++t) {
    const double* x = group_frame(w, g, t);
    for (int l = 0; l < kLanes; ++l) {
      double power = 0.0;
      for (int c = 0; c < 2; ++c) power += x[c * 2 * kLanes + l] * x[c * 2 * kLanes + l] +
                                           x[c * 2 * kLanes + kLanes + l] * x[c * 2 * kLanes + kLanes + l];
      phi[static_cast<size_t>(t) * kLanes + l] = 0.5 * power;
    }
  }
  double before = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(w.T) * kLanes; ++i) before += phi[i];
  for (int it = 0; it < w.s.iterations; ++it) {
    invert_powers(w, phi);
    if (wide) covariance_group_avx2(w, g, phi, acc);
    else covariance_group_sse2(w, g, phi, acc);
    for (int l = 0; l < kLanes; ++l) solve_lane(w, acc, l, chol, h);
    const bool last = it + 1 == w.s.iterations;
    if (wide) predict_group_avx2(w, g, h, phi, !last);
    else predict_group_sse2(w, g, h, phi, !last);
  }
  double removed = 0.0;
  for (int t = 0; t < w.T; ++t) {
    const double* x = group_frame(w, g, t);
    for (int i = 0; i < kFrameDoubles; ++i) removed += x[i] * x[i];
  }
  w.energy[2 * static_cast<size_t>(g)] = 2.0 * before;
  w.energy[2 * static_cast<size_t>(g) + 1] = removed;
}

}  // namespace

int wpe_frame_length(double frame_ms, int rate) { return frame_length_for(frame_ms, rate, 16, 65536); }

double wpe_dereverberate(std::vector<RVector>& x, int rate, const WPE_SETTINGS& s, int threads) {
  if (x.size() != 2 || s.taps < 1 || s.taps > kWpeMaxTaps || s.delay < 1 || s.delay > kWpeMaxDelay ||
      s.iterations < 1 || rate < 1 || !(s.frame_ms > 0.0))
    return 0.0;
  WORK w;
  w.s = s;
  w.N = wpe_frame_length(s.frame_ms, rate);
  w.hop = w.N / 4;
  w.lead = w.N - w.hop;
  w.n = static_cast<int>(std::min(x[0].size(), x[1].size()));
  if (w.n < 1) return 0.0;
  w.T = (w.n + w.hop - 1) / w.hop + w.N / w.hop - 1;
  w.F = w.N / 2 - 1;
  w.G = (w.F + kLanes - 1) / kLanes;
  w.pad = s.delay + s.taps - 1;
  hanning(w.window, w.N);  // N + 1 points: the first N are the periodic window
  dual_window(w.window, w.N, w.hop, w.dual);
  w.xq.assign(static_cast<size_t>(w.G) * (w.pad + w.T) * kFrameDoubles, 0.0);
  const int frame_claims = (w.T + kFrameClaim - 1) / kFrameClaim;
  WORK_POOL pool(pool_threads(threads, std::max(w.G, frame_claims)));
  w.fft_per_worker = 4 * static_cast<size_t>(w.N);
  w.fft_scratch.assign(pool.size() * w.fft_per_worker, 0.0);
  const int n = 2 * s.taps;
  w.acc_per_worker = static_cast<size_t>(w.T) * kLanes + static_cast<size_t>(n * (n + 1) / 2 + 4 * n) * 2 * kLanes;
  w.acc.assign(pool.size() * w.acc_per_worker, 0.0);
  w.energy.assign(2 * static_cast<size_t>(w.G), 0.0);

  pool.run(0, w.T, kFrameClaim, [&](int first, int count, int worker) {
    double* scratch = w.fft_scratch.data() + worker * w.fft_per_worker;
    for (int t = first; t < first + count; ++t) analyse_frame(w, x, t, scratch);
  });
  const bool wide = iva_wide();
  pool.run(0, w.G, 1, [&](int g, int, int worker) { learn_group(w, g, worker, wide); });
  double before = 0.0, removed = 0.0;  // in the groups' order, whatever the thread count
  for (int g = 0; g < w.G; ++g) {
    before += w.energy[2 * static_cast<size_t>(g)];
    removed += w.energy[2 * static_cast<size_t>(g) + 1];
  }
  const double share = before > 0.0 && std::isfinite(removed / before) ? removed / before : 0.0;
  if (share < s.min_share) return share;
  // Frames a whole frame apart do not overlap: each phase adds to every sample at most once, and
  // every sample takes its frames in the same order whatever the thread count.
  const int phases = w.N / w.hop;
  for (int r = 0; r < phases; ++r) {
    const int frames = (w.T - r + phases - 1) / phases;
    pool.run(0, frames, kFrameClaim, [&](int first, int count, int worker) {
      double* scratch = w.fft_scratch.data() + worker * w.fft_per_worker;
      for (int i = first; i < first + count; ++i) synthesise_frame(w, x, r + phases * i, scratch);
    });
  }
  return share;
}
