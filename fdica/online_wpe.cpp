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
// bits. The group's stacked past (x~ / lambda beside x~) is gathered in s.lanes first.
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

#define VELORA_KERNEL __attribute__((optimize("fp-contract=off")))
VELORA_KERNEL __attribute__((target("avx2"))) void update_group_avx2(ONLINE_WPE& s, int g, double a) {
  update_group<v4>(s, g, a);
}
VELORA_KERNEL void update_group_sse2(ONLINE_WPE& s, int g, double a) { update_group<Pair>(s, g, a); }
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

// G = (R + load I)^-1 P for bin j; G is left as it is when R holds no signal or is not positive.
void solve_bin(ONLINE_WPE& s, int j) {
  const int n = dim(s);
  const double* Rg = s.R.data() + static_cast<size_t>(j / 4) * packed(n) * kGroupDoubles + j % 4;
  COMPLEX* R = s.one.data();
  for (size_t e = 0; e < packed(n); ++e) R[e] = c_val(Rg[e * kGroupDoubles], Rg[e * kGroupDoubles + 4]);
  const COMPLEX* P = s.P.data() + static_cast<size_t>(j) * n * 2;
  COMPLEX* G = s.G.data() + static_cast<size_t>(j) * n * 2;
  COMPLEX* L = s.chol.data();
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += R[row_start(n, i)].real;
  if (!(trace > 0.0) || !std::isfinite(trace)) return;
  const double load = kLoading * trace / n;
  // R + load I = L L^H, L lower (row-major), column by column: each column scaled, then taken from
  // the columns to its right (independent entries, no chain of additions). The entry (i, k) for
  // i >= k is conj R(k, i).
  for (int i = 0; i < n; ++i) {
    const COMPLEX* r = R + row_start(n, i);
    for (int k = i; k < n; ++k) L[k * n + i] = c_conj(r[k - i]);
    L[i * n + i].real += load;
  }
  COMPLEX* column = L + n * n + 2 * n;  // conj of column k below the diagonal
  for (int k = 0; k < n; ++k) {
    const double dk = L[k * n + k].real;
    if (!(dk > 0.0) || !std::isfinite(dk)) return;
    const double root = std::sqrt(dk), inv = 1.0 / root;
    L[k * n + k] = c_val(root, 0.0);
    for (int i = k + 1; i < n; ++i) {
      L[i * n + k] = c_mul_c(L[i * n + k], inv);
      column[i] = c_conj(L[i * n + k]);
    }
    for (int i = k + 1; i < n; ++i) {
      const COMPLEX lik = L[i * n + k];
      COMPLEX* row = L + i * n;
      for (int j = k + 1; j <= i; ++j) row[j] = c_sub(row[j], c_mul(lik, column[j]));
    }
  }
  // L v = P, then L^H g = v, both columns at once, in the scratch after the factor.
  COMPLEX* g = L + n * n;
  for (int i = 0; i < n; ++i) {
    COMPLEX a0 = P[2 * i], a1 = P[2 * i + 1];
    const COMPLEX* l = L + i * n;
    for (int p = 0; p < i; ++p) {
      a0 = c_sub(a0, c_mul(l[p], g[2 * p]));
      a1 = c_sub(a1, c_mul(l[p], g[2 * p + 1]));
    }
    const double d = 1.0 / l[i].real;
    g[2 * i] = c_mul_c(a0, d);
    g[2 * i + 1] = c_mul_c(a1, d);
  }
  for (int i = n - 1; i >= 0; --i) {
    COMPLEX a0 = g[2 * i], a1 = g[2 * i + 1];
    for (int p = i + 1; p < n; ++p) {
      const COMPLEX l = c_conj(L[p * n + i]);
      a0 = c_sub(a0, c_mul(l, g[2 * p]));
      a1 = c_sub(a1, c_mul(l, g[2 * p + 1]));
    }
    const double d = 1.0 / L[i * n + i].real;
    g[2 * i] = c_mul_c(a0, d);
    g[2 * i + 1] = c_mul_c(a1, d);
  }
  for (int i = 0; i < 2 * n; ++i)
    if (c_isnan(g[i]) || c_isinf(g[i])) return;
  std::copy(g, g + 2 * n, G);
}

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
  s.one.assign(packed(static_cast<int>(n)), c_zero());
  s.lanes.assign(2 * n * kGroupDoubles, 0.0);
  s.P.assign(F * n * 2, c_zero());
  s.G.assign(F * n * 2, c_zero());
  s.stack.assign(F * n, c_zero());
  s.chol.assign(n * n + 3 * n, c_zero());
  s.weight.assign(F, 0.0);
  online_wpe_reset(s);
}

void online_wpe_reset(ONLINE_WPE& s) {
  std::fill(s.history.begin(), s.history.end(), c_zero());
  std::fill(s.R.begin(), s.R.end(), 0.0);
  std::fill(s.P.begin(), s.P.end(), c_zero());
  std::fill(s.G.begin(), s.G.end(), c_zero());
  s.frames = 0;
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
  // what follows (the separation's statistics) sees the reverberation leave gradually.
  const double g = s.frames <= s.warmup ? 0.0
                   : s.ramp <= 0          ? 1.0
                                          : std::min(1.0, static_cast<double>(s.frames - s.warmup) / s.ramp);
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
    const COMPLEX y0 = c_sub(x0[f], c_mul_c(p0, g)), y1 = c_sub(x1[f], c_mul_c(p1, g));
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
    const int share = (F + s.solve_frames - 1) / s.solve_frames;
    for (int c = 0; c < share; ++c) {
      solve_bin(s, s.next_solve - 1);
      s.next_solve = s.next_solve % F + 1;
    }
  }
  return 1;
}
