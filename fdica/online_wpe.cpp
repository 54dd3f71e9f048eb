// Frame-by-frame weighted prediction error, solved a share of the bins at a time.
#include "online_wpe.h"

#include <algorithm>
#include <cmath>

#include "iva_batch.h"
#include "lane_pack.h"
#include "mathtool.h"

namespace {

// The floor of a frame's weight denominator, as a share of the frame's mean over the bins: a bin
// that the frame leaves empty would otherwise weigh without bound.
constexpr double kPowerFloor = 1e-4;
// Below this the whole frame counts as digital silence.
constexpr double kSilence = 1e-30;
// The loading added to R when the taps are solved, as a share of its mean diagonal.
constexpr double kLoading = 1e-4;

int dim(const ONLINE_WPE& s) { return 2 * s.taps; }
// Entries of an n x n upper triangle stored row by row: row i holds (i, i) .. (i, n - 1).
size_t packed(int n) { return static_cast<size_t>(n) * (n + 1) / 2; }
size_t row_start(int n, int i) { return static_cast<size_t>(i) * n - static_cast<size_t>(i) * (i - 1) / 2; }
int bins(const ONLINE_WPE& s) { return s.N / 2 - 1; }
int groups(const ONLINE_WPE& s) { return (bins(s) + 3) / 4; }
constexpr int kGroupDoubles = 8;  // one complex entry of a group: four real parts, four imaginary

// R = a R + x~ x~^H / lambda for the four bins of group g in the lanes of Q, with the operations
// of the scalar complex arithmetic in the same order, so that both instruction sets give the same
// bits (the build contracts nothing to fused multiply-add, and target("avx2") enables no FMA).
// The group's stacked past (x~ / lambda beside x~) is gathered in s.lanes first.
template <class Q>
VELORA_INLINE void update_group(ONLINE_WPE& s, int g, double a) {
  const int n = dim(s), F = bins(s);
  double* x = s.lanes.data();             // [i][re 4, im 4]: x~
  double* u = x + n * kGroupDoubles;      // [i][re 4, im 4]: x~ / lambda
  for (int l = 0; l < 4; ++l) {
    const int j = 4 * g + l;
    const COMPLEX* xs = s.stack.data() + static_cast<size_t>(j < F ? j : 0) * n;
    const double w = j < F ? 1.0 / s.weight[j] : 0.0;
    for (int i = 0; i < n; ++i) {
      const COMPLEX v = j < F ? xs[i] : c_zero();
      x[i * kGroupDoubles + l] = v.real;
      x[i * kGroupDoubles + 4 + l] = -v.img;  // conj, as c_conj gives it
      u[i * kGroupDoubles + l] = w * v.real;
      u[i * kGroupDoubles + 4 + l] = w * v.img;
    }
  }
  const Q qa = splat<Q>(a);
  double* r = s.R.data() + static_cast<size_t>(g) * packed(n) * kGroupDoubles;
  for (int i = 0; i < n; ++i) {
    const Q ur = load<Q>(u + i * kGroupDoubles), ui = load<Q>(u + i * kGroupDoubles + 4);
    for (int k = i; k < n; ++k, r += kGroupDoubles) {
      const Q xr = load<Q>(x + k * kGroupDoubles), xi = load<Q>(x + k * kGroupDoubles + 4);
      // c_add(c_mul_c(r, a), c_mul(u, conj(x)))
      store(r, qa * load<Q>(r) + (ur * xr - ui * xi));
      store(r + 4, qa * load<Q>(r + 4) + (ui * xr + ur * xi));
    }
  }
}

__attribute__((target("avx2"))) void update_group_avx2(ONLINE_WPE& s, int g, double a) {
  update_group<v4>(s, g, a);
}
void update_group_sse2(ONLINE_WPE& s, int g, double a) { update_group<Pair>(s, g, a); }
int slots(const ONLINE_WPE& s) { return s.delay + s.taps; }

// Bin j's (f - 1's) stacked past x~ from its history, for the frame `seen`.
void stack_past(const ONLINE_WPE& s, int j, COMPLEX* x) {
  const int H = slots(s);
  const COMPLEX* h = s.history.data() + static_cast<size_t>(j) * H * 2;
  for (int l = 0; l < s.taps; ++l) {
    const long t = s.seen - s.delay - l;
    if (t < 0) {
      x[2 * l] = x[2 * l + 1] = c_zero();
    } else {
      const int slot = static_cast<int>(t % H);
      x[2 * l] = h[2 * slot];
      x[2 * l + 1] = h[2 * slot + 1];
    }
  }
}

// Complex numbers of four bins in the lanes of Q, with the operations of the scalar COMPLEX helpers
// in the same order.
template <class Q>
struct CQ {
  Q re, im;
};
template <class Q>
VELORA_INLINE CQ<Q> cq_load(const double* p) {
  return {load<Q>(p), load<Q>(p + 4)};
}
template <class Q>
VELORA_INLINE void cq_store(double* p, const CQ<Q>& v) {
  store(p, v.re);
  store(p + 4, v.im);
}
template <class Q>
VELORA_INLINE CQ<Q> cq_mul(const CQ<Q>& x, const CQ<Q>& y) {  // c_mul
  return {x.re * y.re - x.im * y.im, x.im * y.re + x.re * y.im};
}
template <class Q>
VELORA_INLINE CQ<Q> cq_sub(const CQ<Q>& x, const CQ<Q>& y) {  // c_sub
  return {x.re - y.re, x.im - y.im};
}
template <class Q>
VELORA_INLINE CQ<Q> cq_scale(const CQ<Q>& x, const Q& s) {  // c_mul_c
  return {s * x.re, s * x.im};
}
template <class Q>
VELORA_INLINE CQ<Q> cq_conj(const CQ<Q>& x) {
  return {x.re, splat<Q>(0.0) - x.im};
}

// G = (R + load I)^-1 P for the bins of group g whose lanes `want` marks, four at a time in the
// lanes of Q: a lane's G is left as it is when its R holds no signal or is not positive, or its
// taps are not finite. R + load I = L L^H, L lower, column by column: each column scaled, then
// taken from the columns to its right; then L v = P and L^H g = v for both columns at once.
template <class Q>
VELORA_INLINE void solve_group(ONLINE_WPE& s, int g, const bool want[4]) {
  const int n = dim(s), F = bins(s);
  const double* R = s.R.data() + static_cast<size_t>(g) * packed(n) * kGroupDoubles;
  double* L = s.factor.data();                               // [i][k][re 4, im 4]
  double* column = L + static_cast<size_t>(n) * n * kGroupDoubles;  // [i]: conj L(i, k)
  double* v = column + n * kGroupDoubles;                     // [i][channel][re 4, im 4]
  double* P = v + 2 * n * kGroupDoubles;                      // the same shape, the lanes' P
  bool ok[4];
  for (int l = 0; l < 4; ++l) {
    const int j = 4 * g + l;
    ok[l] = want[l] && j < F;
    const COMPLEX* Pj = s.P.data() + static_cast<size_t>(ok[l] ? j : 0) * n * 2;
    for (int i = 0; i < 2 * n; ++i) {
      P[i * kGroupDoubles + l] = ok[l] ? Pj[i].real : 0.0;
      P[i * kGroupDoubles + 4 + l] = ok[l] ? Pj[i].img : 0.0;
    }
  }
  Q trace = splat<Q>(0.0);
  for (int i = 0; i < n; ++i) trace = trace + load<Q>(R + row_start(n, i) * kGroupDoubles);
  for (int l = 0; l < 4; ++l) ok[l] = ok[l] && lane(trace, l) > 0.0 && std::isfinite(lane(trace, l));
  if (!(ok[0] || ok[1] || ok[2] || ok[3])) return;
  const Q load_q = splat<Q>(kLoading) * trace / splat<Q>(static_cast<double>(n));
  auto at = [&](int i, int k) { return L + (static_cast<size_t>(i) * n + k) * kGroupDoubles; };
  for (int i = 0; i < n; ++i) {
    const double* r = R + row_start(n, i) * kGroupDoubles;
    for (int k = i; k < n; ++k) cq_store(at(k, i), cq_conj(cq_load<Q>(r + (k - i) * kGroupDoubles)));
    store(at(i, i), load<Q>(at(i, i)) + load_q);
  }
  for (int k = 0; k < n; ++k) {
    double root[4], inv[4];
    for (int l = 0; l < 4; ++l) {
      const double d = at(k, k)[l];
      if (!(d > 0.0) || !std::isfinite(d)) ok[l] = false;
      root[l] = std::sqrt(d > 0.0 ? d : 1.0);
      inv[l] = 1.0 / root[l];
    }
    if (!(ok[0] || ok[1] || ok[2] || ok[3])) return;
    cq_store(at(k, k), CQ<Q>{load<Q>(root), splat<Q>(0.0)});
    const Q q_inv = load<Q>(inv);
    for (int i = k + 1; i < n; ++i) {
      const CQ<Q> lik = cq_scale(cq_load<Q>(at(i, k)), q_inv);
      cq_store(at(i, k), lik);
      cq_store(column + i * kGroupDoubles, cq_conj(lik));
    }
    for (int i = k + 1; i < n; ++i) {
      const CQ<Q> lik = cq_load<Q>(at(i, k));
      for (int j = k + 1; j <= i; ++j)
        cq_store(at(i, j), cq_sub(cq_load<Q>(at(i, j)), cq_mul(lik, cq_load<Q>(column + j * kGroupDoubles))));
    }
  }
  const Q one = splat<Q>(1.0);
  for (int i = 0; i < n; ++i) {
    CQ<Q> a0 = cq_load<Q>(P + 2 * i * kGroupDoubles), a1 = cq_load<Q>(P + (2 * i + 1) * kGroupDoubles);
    for (int p = 0; p < i; ++p) {
      const CQ<Q> l = cq_load<Q>(at(i, p));
      a0 = cq_sub(a0, cq_mul(l, cq_load<Q>(v + 2 * p * kGroupDoubles)));
      a1 = cq_sub(a1, cq_mul(l, cq_load<Q>(v + (2 * p + 1) * kGroupDoubles)));
    }
    const Q d = one / load<Q>(at(i, i));
    cq_store(v + 2 * i * kGroupDoubles, cq_scale(a0, d));
    cq_store(v + (2 * i + 1) * kGroupDoubles, cq_scale(a1, d));
  }
  for (int i = n - 1; i >= 0; --i) {
    CQ<Q> a0 = cq_load<Q>(v + 2 * i * kGroupDoubles), a1 = cq_load<Q>(v + (2 * i + 1) * kGroupDoubles);
    for (int p = i + 1; p < n; ++p) {
      const CQ<Q> l = cq_conj(cq_load<Q>(at(p, i)));
      a0 = cq_sub(a0, cq_mul(l, cq_load<Q>(v + 2 * p * kGroupDoubles)));
      a1 = cq_sub(a1, cq_mul(l, cq_load<Q>(v + (2 * p + 1) * kGroupDoubles)));
    }
    const Q d = one / load<Q>(at(i, i));
    cq_store(v + 2 * i * kGroupDoubles, cq_scale(a0, d));
    cq_store(v + (2 * i + 1) * kGroupDoubles, cq_scale(a1, d));
  }
  for (int l = 0; l < 4; ++l) {
    if (!ok[l]) continue;
    for (int i = 0; i < 2 * n && ok[l]; ++i)
      ok[l] = std::isfinite(v[i * kGroupDoubles + l]) && std::isfinite(v[i * kGroupDoubles + 4 + l]);
    if (!ok[l]) continue;
    COMPLEX* G = s.G.data() + static_cast<size_t>(4 * g + l) * n * 2;
    for (int i = 0; i < 2 * n; ++i) G[i] = c_val(v[i * kGroupDoubles + l], v[i * kGroupDoubles + 4 + l]);
  }
}

__attribute__((target("avx2"))) void solve_group_avx2(ONLINE_WPE& s, int g, const bool want[4]) {
  solve_group<v4>(s, g, want);
}
void solve_group_sse2(ONLINE_WPE& s, int g, const bool want[4]) { solve_group<Pair>(s, g, want); }

}  // namespace

void online_wpe_init(ONLINE_WPE& s, int N, int taps, int delay, double forget, double min_power) {
  s.N = N;
  const bool fits = N >= 4 && taps >= 0 && taps <= kOnlineWpeMaxTaps && delay >= 1 &&
                    delay <= kOnlineWpeMaxDelay && forget > 0.0 && forget <= 1.0;
  s.taps = fits ? taps : 0;
  s.delay = delay >= 1 && delay <= kOnlineWpeMaxDelay ? delay : 1;
  s.forget = forget;
  s.min_power = min_power;
  if (s.solve_frames < 1) s.solve_frames = 1;
  const size_t F = s.taps > 0 ? static_cast<size_t>(bins(s)) : 0;
  const size_t n = static_cast<size_t>(dim(s));
  s.history.assign(F * slots(s) * 2, c_zero());
  const size_t Gn = s.taps > 0 ? static_cast<size_t>(groups(s)) : 0;
  s.R.assign(Gn * packed(static_cast<int>(n)) * kGroupDoubles, 0.0);
  s.factor.assign((n * n + 5 * n) * kGroupDoubles, 0.0);
  s.lanes.assign(2 * n * kGroupDoubles, 0.0);
  s.P.assign(F * n * 2, c_zero());
  s.G.assign(F * n * 2, c_zero());
  s.stack.assign(F * n, c_zero());
  s.weight.assign(F, 0.0);
  online_wpe_reset(s);
}

double online_wpe_share(const ONLINE_WPE& s) { return s.observed > 0.0 ? s.predicted / s.observed : 0.0; }

void online_wpe_reset(ONLINE_WPE& s) {
  std::fill(s.history.begin(), s.history.end(), c_zero());
  std::fill(s.R.begin(), s.R.end(), 0.0);
  std::fill(s.P.begin(), s.P.end(), c_zero());
  std::fill(s.G.begin(), s.G.end(), c_zero());
  s.frames = 0;
  s.predicted = 0.0;
  s.observed = 0.0;
  s.seen = 0;
  s.next_solve = 1;
}

int online_wpe_frame(ONLINE_WPE& s, CVector& x0, CVector& x1) {
  if (s.taps == 0) return 0;
  const int n = dim(s), F = bins(s), H = slots(s), N = s.N;
  double power = 0.0, mean = 0.0;
  for (int f = 1; f <= N / 2; ++f) power += c_power(x0[f]) + c_power(x1[f]);
  // Predict every bin with the taps in hand; the frame's observations join the history.
  // Through the ramp after the warm-up a growing share of the prediction is taken away, so that
  // what follows (the separation's statistics) sees the reverberation leave gradually; in a dry
  // room (dry_share) less, or none.
  const double g = s.frames <= s.warmup ? 0.0
                   : s.ramp <= 0          ? 1.0
                                          : std::min(1.0, static_cast<double>(s.frames - s.warmup) / s.ramp);
  const double dry =
      s.dry_share > 0.0 ? std::min(1.0, std::max(0.0, (online_wpe_share(s) - s.dry_share) / s.dry_share)) : 1.0;
  const double taken = g * dry;
  double predicted = 0.0;
  for (int j = 0; j < F; ++j) {
    const int f = j + 1;
    COMPLEX* xs = s.stack.data() + static_cast<size_t>(j) * n;
    stack_past(s, j, xs);
    const COMPLEX* G = s.G.data() + static_cast<size_t>(j) * n * 2;
    COMPLEX p0 = c_zero(), p1 = c_zero();
    for (int i = 0; i < n; ++i) {
      p0 = c_add(p0, c_mul(c_conj(G[2 * i]), xs[i]));
      p1 = c_add(p1, c_mul(c_conj(G[2 * i + 1]), xs[i]));
    }
    const COMPLEX e0 = c_sub(x0[f], p0), e1 = c_sub(x1[f], p1);
    const COMPLEX y0 = c_sub(x0[f], c_mul_c(p0, taken)), y1 = c_sub(x1[f], c_mul_c(p1, taken));
    predicted += c_power(p0) + c_power(p1);
    COMPLEX* h = s.history.data() + (static_cast<size_t>(j) * H + s.seen % H) * 2;
    h[0] = x0[f];
    h[1] = x1[f];
    x0[f] = y0;
    x1[f] = y1;
    x0[N - f] = c_conj(y0);
    x1[N - f] = c_conj(y1);
    // the weight of the full prediction's error, whatever share of it is taken away
    s.weight[j] = 0.5 * (c_power(e0) + c_power(e1));
    mean += s.weight[j];
  }
  ++s.seen;
  mean /= F;
  if (!(power > kSilence) || power < s.min_power || !std::isfinite(power) || !(mean > 0.0)) return 0;

  // R = a R + x~ x~^H / lambda, P = a P + x~ x^H / lambda (x the observations, now in the history).
  const double a = s.forget, floor = kPowerFloor * mean;
  // The warm-up's frames count as predicting nothing: the share starts low and the first few
  // frames with taps cannot lift it on their own.
  s.predicted = a * s.predicted + predicted;
  s.observed = a * s.observed + power;
  for (int j = 0; j < F; ++j) {
    s.weight[j] = std::max(s.weight[j], floor);
    const COMPLEX* xs = s.stack.data() + static_cast<size_t>(j) * n;
    const COMPLEX* h = s.history.data() + (static_cast<size_t>(j) * H + (s.seen - 1) % H) * 2;
    const double w = 1.0 / s.weight[j];
    COMPLEX* P = s.P.data() + static_cast<size_t>(j) * n * 2;
    for (int i = 0; i < n; ++i) {
      const COMPLEX u = c_mul_c(xs[i], w);
      P[2 * i] = c_add(c_mul_c(P[2 * i], a), c_mul(u, c_conj(h[0])));
      P[2 * i + 1] = c_add(c_mul_c(P[2 * i + 1], a), c_mul(u, c_conj(h[1])));
    }
  }
  const bool wide = iva_wide();
  for (int g = 0; g < groups(s); ++g) {
    if (wide) {
      update_group_avx2(s, g, a);
    } else {
      update_group_sse2(s, g, a);
    }
  }
  ++s.frames;
  // Until R has seen as many frames as it has rows it is singular, and for a while after that the
  // taps would fit the few frames seen: they stay zero through the warm-up.
  if (s.frames >= n && s.frames >= s.warmup) {
    // The frame's share of bins in turn from next_solve, solved group by group.
    const int share = (F + s.solve_frames - 1) / s.solve_frames;
    int first = s.next_solve - 1;
    for (int left = share; left > 0;) {
      const int g = first / 4;
      bool want[4] = {false, false, false, false};
      int j = first;
      for (; j < 4 * g + 4 && j < F && left > 0; ++j, --left) want[j % 4] = true;
      if (wide) {
        solve_group_avx2(s, g, want);
      } else {
        solve_group_sse2(s, g, want);
      }
      first = j < F ? j : 0;
    }
    s.next_solve = first + 1;
  }
  return 1;
}
