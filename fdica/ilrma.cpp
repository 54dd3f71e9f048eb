#include "ilrma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "infomax.h"

namespace {

// Bases and activations are kept above this: an output silent in a bin (or a frame) would
// otherwise drive its model to zero and its weight 1 / r to infinity. The outputs have unit mean
// power and every basis unit mean, so this is far below anything a signal makes.
constexpr double kFloor = 1e-12;

// v, or the floor when v is below it or NaN.
IVA_INLINE double floored(double v) { return v > kFloor ? v : kFloor; }

// The working state of one call.
struct ILRMA_WORK {
  IVA_BATCH* b;
  ILRMA_MODEL* m;
  // Sums over the frames of a block for the basis update, [block][source][2][b][j]: numerator
  // sum_t |y|^2 / r^2 act, denominator sum_t act / r.
  std::vector<double> basis_sums;
  std::vector<double> frame_power[2];  // [t]: sum_j |y_k(t, j)|^2
  std::vector<double> act_scale[2];    // [b]: the factor each activation takes on for its basis' unit mean
  std::vector<double> scratch;         // [worker][3 F]
};

double* basis_sums(ILRMA_WORK& w, int block, int k) {
  const size_t per = 2 * static_cast<size_t>(w.m->K) * w.b->F;
  return w.basis_sums.data() + (static_cast<size_t>(block) * 2 + k) * per;
}

// The loops below take restrict-qualified parameters so that they vectorise once inlined.
IVA_INLINE void scale_into(double* __restrict r, const double* __restrict v, double g, int F) {
  for (int j = 0; j < F; ++j) r[j] = v[j] * g;
}
IVA_INLINE void add_scaled(double* __restrict r, const double* __restrict v, double g, int F) {
  for (int j = 0; j < F; ++j) r[j] += v[j] * g;
}
// inv = 1 / r, and y2 becomes y2 / r^2.
IVA_INLINE void inverse_weights(double* __restrict y2, const double* __restrict r, double* __restrict inv, int F) {
  for (int j = 0; j < F; ++j) {
    inv[j] = 1.0 / r[j];
    y2[j] = y2[j] * inv[j] * inv[j];
  }
}
IVA_INLINE void inverse(const double* __restrict r, double* __restrict inv, int F) {
  for (int j = 0; j < F; ++j) inv[j] = 1.0 / r[j];
}
IVA_INLINE void add_scaled2(double* __restrict n, double* __restrict d, const double* __restrict u,
                            const double* __restrict v, double g, int F) {
  for (int j = 0; j < F; ++j) {
    n[j] += u[j] * g;
    d[j] += v[j] * g;
  }
}

// r[j] = sum_b basis[b][j] a[b]
IVA_INLINE void model_power(const double* basis, const double* a, int K, int F, double* r) {
  scale_into(r, basis, a[0], F);
  for (int bb = 1; bb < K; ++bb) add_scaled(r, basis + static_cast<size_t>(bb) * F, a[bb], F);
}

// |y_k|^2 of every bin of the frame into y2.
IVA_INLINE void output_power(const IVA_ROW_FORMS& m, const IVA_PRODUCTS& x, int F, double* y2) {
  iva_forms_into(m, x, y2, F);
}

// The frames of a block: each output's power, and the block's share of the basis update sums.
IVA_INLINE void basis_block(ILRMA_WORK& w, int block, int worker) {
  IVA_BATCH& b = *w.b;
  const ILRMA_MODEL& m = *w.m;
  const int F = b.F, K = m.K;
  int t0, n;
  iva_block_frames(b, block, &t0, &n);
  double* s = w.scratch.data() + static_cast<size_t>(worker) * 3 * F;
  double *y2 = s, *r = s + F, *inv = s + 2 * F;
  for (int k = 0; k < 2; ++k) std::fill(basis_sums(w, block, k), basis_sums(w, block, k) + 2 * K * F, 0.0);
  for (int t = t0; t < t0 + n; ++t) {
    const IVA_PRODUCTS x = iva_products(b, t, worker);
    for (int k = 0; k < 2; ++k) {
      output_power(b.forms[k], x, F, y2);
      w.frame_power[k][t] = iva_total(y2, F);
      const double* a = m.act[k].data() + static_cast<size_t>(t) * K;
      model_power(m.basis[k].data(), a, K, F, r);
      inverse_weights(y2, r, inv, F);  // y2 = |y|^2 / r^2
      double* num = basis_sums(w, block, k);
      double* den = num + static_cast<size_t>(K) * F;
      for (int bb = 0; bb < K; ++bb)
        add_scaled2(num + static_cast<size_t>(bb) * F, den + static_cast<size_t>(bb) * F, y2, inv, a[bb], F);
    }
  }
}

// The frames of a block: new activations, then the block's share of the weighted covariances.
IVA_INLINE void activation_block(ILRMA_WORK& w, int block, int worker) {
  IVA_BATCH& b = *w.b;
  ILRMA_MODEL& m = *w.m;
  const int F = b.F, K = m.K;
  int t0, n;
  iva_block_frames(b, block, &t0, &n);
  double* s = w.scratch.data() + static_cast<size_t>(worker) * 3 * F;
  double *y2 = s, *r = s + F, *inv = s + 2 * F;
  double* c[2] = {iva_block_cov(b, block, 0), iva_block_cov(b, block, 1)};
  std::fill(c[0], c[0] + 8 * static_cast<size_t>(F), 0.0);
  for (int t = t0; t < t0 + n; ++t) {
    const IVA_PRODUCTS x = iva_products(b, t, worker);
    for (int k = 0; k < 2; ++k) {
      const double* basis = m.basis[k].data();
      double* a = m.act[k].data() + static_cast<size_t>(t) * K;
      for (int bb = 0; bb < K; ++bb) a[bb] *= w.act_scale[k][bb];
      output_power(b.forms[k], x, F, y2);
      model_power(basis, a, K, F, r);
      inverse_weights(y2, r, inv, F);
      for (int bb = 0; bb < K; ++bb) {
        const double* tb = basis + static_cast<size_t>(bb) * F;
        const double num = iva_dot(tb, y2, F), den = iva_dot(tb, inv, F);
        a[bb] = floored(a[bb] * std::sqrt(num / den));
      }
      model_power(basis, a, K, F, r);
      inverse(r, inv, F);
      iva_add_weighted(c[k], x, inv, F);
    }
  }
}

__attribute__((target("avx2"))) void basis_block_avx2(ILRMA_WORK& w, int block, int worker) {
  basis_block(w, block, worker);
}
void basis_block_sse2(ILRMA_WORK& w, int block, int worker) { basis_block(w, block, worker); }
__attribute__((target("avx2"))) void activation_block_avx2(ILRMA_WORK& w, int block, int worker) {
  activation_block(w, block, worker);
}
void activation_block_sse2(ILRMA_WORK& w, int block, int worker) { activation_block(w, block, worker); }

// Between the passes: unit mean power for every output (W's rows and the bases scaled), the
// bases' update from the blocks' sums, and unit mean for every basis (its activations take on the
// factor in the next pass). The two normalisations leave the objective as it is.
void update_bases(ILRMA_WORK& w) {
  IVA_BATCH& b = *w.b;
  ILRMA_MODEL& m = *w.m;
  const int F = b.F, K = m.K;
  double scale[2];  // 1 / lambda^2 of each output
  for (int k = 0; k < 2; ++k) {
    double total = 0.0;
    for (int t = 0; t < b.T; ++t) total += w.frame_power[k][t];
    const double mean = total / (static_cast<double>(F) * b.T);
    scale[k] = mean > 0.0 && std::isfinite(mean) ? 1.0 / mean : 1.0;
    const double g = std::sqrt(scale[k]);
    for (int j = 0; j < F; ++j)
      for (int i = 0; i < 2; ++i) b.w[4 * j + 2 * k + i] = c_mul_c(b.w[4 * j + 2 * k + i], g);
  }
  iva_row_forms(b);
  b.pool->run(0, 2 * K, 1, [&](int first, int, int) {
    const int k = first / K, bb = first % K;
    double* basis = m.basis[k].data() + static_cast<size_t>(bb) * F;
    double total = 0.0;
    for (int j = 0; j < F; ++j) {
      double num = 0.0, den = 0.0;
      for (int blk = 0; blk < b.blocks; ++blk) {
        const double* sums = basis_sums(w, blk, k) + static_cast<size_t>(bb) * F + j;
        num += sums[0];
        den += sums[static_cast<size_t>(K) * F];
      }
      // The sums were taken before the normalisation; num / den is the same after it.
      basis[j] = floored(basis[j] * std::sqrt(num / den) * scale[k]);
      total += basis[j];
    }
    const double mean = total / F;
    w.act_scale[k][bb] = mean;
    const double inv = 1.0 / mean;
    for (int j = 0; j < F; ++j) basis[j] = floored(basis[j] * inv);
  });
}

void ilrma_iteration(ILRMA_WORK& w, int rule) {
  IVA_BATCH& b = *w.b;
  const bool wide = iva_wide();
  iva_row_forms(b);
  b.pool->run(0, b.blocks, 1, [&](int block, int, int worker) {
    if (wide) basis_block_avx2(w, block, worker);
    else basis_block_sse2(w, block, worker);
  });
  update_bases(w);
  b.pool->run(0, b.blocks, 1, [&](int block, int, int worker) {
    if (wide) activation_block_avx2(w, block, worker);
    else activation_block_sse2(w, block, worker);
  });
  iva_update_demixing(b, rule);
}

// The iterations keep every output at unit mean power, which puts W at the reciprocal of the
// mixture's level. Projection back drops singular values below an absolute tolerance, so W is
// handed back at the mixture's level: its rows times the power of two nearest the mixture's root
// mean square over the learned bins, the bases times its square. The objective and the separation
// stay as they are, and the next call's normalisation undoes the scaling bit for bit.
int level_exponent(const IVA_BATCH& b) {
  double total = 0.0;
  for (int t = 0; t < b.T; ++t)
    for (int m = 0; m < 2; ++m) {
      const CVector& frame = (*b.X)[m][t];
      for (int f = 1; f <= b.F; ++f) total += c_power(frame[f]);
    }
  const double mean = total / (2.0 * b.F * b.T);
  if (!(mean > 0.0) || !std::isfinite(mean)) return 0;
  const int e = static_cast<int>(std::lround(0.5 * std::log2(mean)));
  return std::max(-300, std::min(300, e));
}

void to_level(IVA_BATCH& b, ILRMA_MODEL& m, int e) {
  if (e == 0) return;
  for (COMPLEX& x : b.w) x = c_val(std::ldexp(x.real, e), std::ldexp(x.img, e));
  for (std::vector<double>& basis : m.basis)
    for (double& v : basis) v = std::ldexp(v, 2 * e);
}

}  // namespace

// The start of the models: a fixed sequence (splitmix64), so every run gives the same bits.
namespace {

struct SEED {
  uint64_t s;
  double next() {  // in [0.1, 1)
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return 0.1 + 0.9 * (static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0));
  }
};

}  // namespace

void ilrma_seed_model(ILRMA_MODEL& m, int K, int F, int T, int drawn_bins) {
  m.K = K;
  m.F = F;
  m.T = T;
  const int drawn = std::max(F, drawn_bins);
  SEED rng{0x5eedull};
  for (int k = 0; k < 2; ++k) {
    m.basis[k].resize(static_cast<size_t>(K) * F);
    for (int b = 0; b < K; ++b)
      for (int j = 0; j < drawn; ++j) {
        const double v = rng.next();
        if (j < F) m.basis[k][static_cast<size_t>(b) * F + j] = v;
      }
    m.act[k].resize(static_cast<size_t>(T) * K);
    for (double& v : m.act[k]) v = rng.next();
  }
}

int ilrma(C3D& W, const C3D& X, int N, int iterations, int bases, int quiet, int threads, int rule,
          ILRMA_MODEL* model, int bins) {
  if (iva_learnable(X, N, iterations, "ilrma") && bases >= 1) {
    IVA_BATCH b;
    iva_batch_start(b, X, W, N, bins);
    WORK_POOL pool(pool_threads(threads, b.blocks));
    iva_batch_attach(b, pool);
    ILRMA_MODEL own;
    ILRMA_MODEL& m = model ? *model : own;
    const bool fits = m.K == bases && m.F == b.F && m.T == b.T && m.basis[0].size() == size_t(bases) * b.F &&
                      m.basis[1].size() == m.basis[0].size() && m.act[0].size() == size_t(b.T) * bases &&
                      m.act[1].size() == m.act[0].size();
    if (!fits) ilrma_seed_model(m, bases, b.F, b.T, N / 2);
    ILRMA_WORK w;
    w.b = &b;
    w.m = &m;
    w.basis_sums.assign(static_cast<size_t>(b.blocks) * 2 * 2 * bases * b.F, 0.0);
    for (auto& p : w.frame_power) p.assign(b.T, 0.0);
    for (auto& a : w.act_scale) a.assign(bases, 1.0);
    w.scratch.assign(static_cast<size_t>(pool.size()) * 3 * b.F, 0.0);
    for (int it = 1; it <= iterations; ++it) {
      ilrma_iteration(w, rule);
      if (!quiet) std::fprintf(stderr, "\r[ILRMA] iteration = %4d/%4d", it, iterations);
    }
    to_level(b, m, level_exponent(b));
    iva_batch_store(b, W);
  }
  if (!quiet) std::fputs("\rILRMA is finished ...                      \n", stderr);
  return 0;
}
