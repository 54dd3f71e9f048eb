/*
 * Learns the demixing matrices by alternating two steps on one batch state: blocks of frames are
 * weighted in parallel by the inverse of each output's level over all learned bins, then the
 * matrices are updated from the resulting covariance sums.
 */
#include "auxiva.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "infomax.h"

namespace {

// One block of frames: each frame's norms r_k(t), its weights and their share of the covariance
// sums of the block.
IVA_INLINE void weigh_block(IVA_BATCH& b, int block, int worker) {
  int t0, n;
  iva_block_frames(b, block, &t0, &n);
  const int F = b.F;
  double* c[2] = {iva_block_cov(b, block, 0), iva_block_cov(b, block, 1)};
  std::fill(c[0], c[0] + 8 * static_cast<size_t>(F), 0.0);  // both sources' sums are adjacent
  for (int t = t0; t < t0 + n; ++t) {
    const IVA_PRODUCTS x = iva_products(b, t, worker);
    double g[2];
    // Louder frames count less: a power of 4 gives 0.5 / 2 = 0.25, while a silent frame stays
    // finite at 0.5 / 1e-5 = 50000.
    for (int k = 0; k < 2; ++k) g[k] = 0.5 / std::sqrt(iva_row_power(b.forms[k], x, F) + kAuxivaEps);
    iva_add_weighted2(c[0], c[1], x, g[0], g[1], F);
  }
}

__attribute__((target("avx2"))) void weigh_block_avx2(IVA_BATCH& b, int block, int worker) {
  weigh_block(b, block, worker);
}
void weigh_block_sse2(IVA_BATCH& b, int block, int worker) { weigh_block(b, block, worker); }

}  // namespace

void auxiva_iteration(IVA_BATCH& b, int rule) {
  // Must come before the blocks run, since weigh_block reads b.forms for the current matrices.
  iva_row_forms(b);
  const bool wide = iva_wide();
  b.pool->run(0, b.blocks, 1, [&](int block, int, int worker) {
    if (wide) weigh_block_avx2(b, block, worker);
    else weigh_block_sse2(b, block, worker);
  });
  iva_update_demixing(b, rule);
}

int auxiva(C3D& W, const C3D& X, int N, int iterations, int quiet, int threads, int rule, int bins) {
  // Refused input skips the learning and leaves W as given, but still returns 0.
  if (iva_learnable(X, N, iterations, "auxiva")) {
    IVA_BATCH b;
    iva_batch_start(b, X, W, N, bins);
    WORK_POOL pool(pool_threads(threads, b.blocks));
    iva_batch_attach(b, pool);
    for (int it = 1; it <= iterations; ++it) {
      auxiva_iteration(b, rule);
      if (!quiet) std::fprintf(stderr, "\r[AuxIVA] iteration = %4d/%4d", it, iterations);
    }
    iva_batch_store(b, W);
  }
  if (!quiet) std::fputs("\rAuxIVA is finished ...                      \n", stderr);
  return 0;
}
