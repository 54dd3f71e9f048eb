/*
 * Carries the batch IVA methods from a demixing start to updated matrices. iva_batch_start copies
 * the learned bins into one flat array and cuts the frames into blocks, and iva_batch_attach has
 * to follow it, because the update runs on the pool set there. In each round iva_row_forms turns
 * the current rows into quadratic forms, the calling method adds weighted products to the block
 * sums, and iva_update_demixing solves every bin from them. The forms go stale with each update,
 * and iva_batch_store writes the matrices back at the end.
 */
#include "iva_batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "infomax.h"

namespace {

// Frames per block, and the most blocks: a block's sums are 8 F doubles (32 KB at 512 bins),
// so long recordings get longer blocks instead of more of them.
constexpr int kBlockFrames = 16;
constexpr int kMostBlocks = 64;

// Bins per claim of the per-bin update: a cache line of every sum array holds eight bins.
constexpr int kBinClaim = 16;

}  // namespace

bool iva_learnable(const C3D& X, int N, int iterations, const char* method) {
  if (N / 2 < 1) return false;
  if (X.size() != 2) {
    std::fprintf(stderr, "%s: %d input channels, only 2 can be separated\n", method, static_cast<int>(X.size()));
    return false;
  }
  return iterations > 0 && !X[0].empty();
}

void iva_batch_start(IVA_BATCH& b, const C3D& X, const C3D& W, int N, int bins) {
  // Only the address is kept, so X has to outlive b.
  b.X = &X;
  b.F = std::max(0, N / 2);
  if (bins > 0) b.F = std::min(b.F, bins);
  b.T = X.size() >= 2 ? static_cast<int>(X[0].size()) : 0;
  b.pool = nullptr;
  b.blocks = std::min(kMostBlocks, (b.T + kBlockFrames - 1) / kBlockFrames);
  b.block_len = b.blocks > 0 ? (b.T + b.blocks - 1) / b.blocks : 0;
  // Rounding the length up can leave fewer blocks than planned: 1100 frames give 64 blocks, then a
  // length of 18, which 62 blocks cover, the last with 2 frames. Keeping 64 would give the final
  // blocks negative counts.
  if (b.block_len > 0) b.blocks = (b.T + b.block_len - 1) / b.block_len;
  const size_t F = static_cast<size_t>(b.F);
  b.w.assign(4 * F, c_zero());
  for (int j = 0; j < b.F; ++j)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) b.w[4 * j + 2 * r + c] = W[j + 1][r][c];
  for (IVA_ROW_FORMS& m : b.forms) {
    m.p.assign(F, 0.0);
    m.q.assign(F, 0.0);
    m.cr.assign(F, 0.0);
    m.ci.assign(F, 0.0);
  }
  // The update reads these sums without clearing them, so a further round has to zero them before
  // adding.
  b.cov.assign(static_cast<size_t>(b.blocks) * 2 * 4 * F, 0.0);
}

void iva_batch_attach(IVA_BATCH& b, WORK_POOL& pool) {
  b.pool = &pool;
  b.scratch.assign(static_cast<size_t>(pool.size()) * 4 * b.F, 0.0);
}

void iva_batch_store(const IVA_BATCH& b, C3D& W) {
  for (int j = 0; j < b.F; ++j)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) W[j + 1][r][c] = b.w[4 * j + 2 * r + c];
}

void iva_block_frames(const IVA_BATCH& b, int block, int* first, int* count) {
  *first = block * b.block_len;
  *count = std::min(b.block_len, b.T - *first);
}

void iva_row_forms(IVA_BATCH& b) {
  for (int j = 0; j < b.F; ++j)
    for (int k = 0; k < 2; ++k) {
      const COMPLEX w0 = b.w[4 * j + 2 * k], w1 = b.w[4 * j + 2 * k + 1];
      // The cross term of |w0 x0 + w1 x1|^2 is 2 Re(w0 conj(w1) x0 conj(x1)); the 2 is folded in
      // here.
      const COMPLEX c = c_mul_c(c_mul(w0, c_conj(w1)), 2.0);
      IVA_ROW_FORMS& m = b.forms[k];
      m.p[j] = c_power(w0);
      m.q[j] = c_power(w1);
      m.cr[j] = c.real;
      m.ci[j] = c.img;
    }
}

int iva_update_demixing(IVA_BATCH& b, int rule) {
  std::atomic<int> kept(0);
  const double inv_T = 1.0 / static_cast<double>(b.T);
  const size_t F = static_cast<size_t>(b.F);
  b.pool->run(0, b.F, kBinClaim, [&](int first, int count, int) {
    // V[k][e][i] for the claim's bins, summed over the blocks in their order.
    double V[2][4][kBinClaim] = {};
    for (int blk = 0; blk < b.blocks; ++blk)
      for (int k = 0; k < 2; ++k) {
        const double* c = iva_block_cov(b, blk, k) + first;
        for (int e = 0; e < 4; ++e)
          for (int i = 0; i < count; ++i) V[k][e][i] += c[e * F + i];
      }
    for (int i = 0; i < count; ++i) {
      const int j = first + i;
      // The sums are ordered a, d, br, bi but HERM2 holds a, b, d, so element 1 goes last.
      HERM2 Vk[2];
      for (int k = 0; k < 2; ++k)
        Vk[k] = HERM2{V[k][0][i] * inv_T, c_val(V[k][2][i] * inv_T, V[k][3][i] * inv_T), V[k][1][i] * inv_T};
      COMPLEX w[2][2] = {{b.w[4 * j], b.w[4 * j + 1]}, {b.w[4 * j + 2], b.w[4 * j + 3]}};
      int result;
      if (rule == kIvaRuleIP2) {
        result = ip2_update(w, Vk[0], Vk[1]);
      } else {
        // Each row is computed from the other row of w, so row 1 already sees the new row 0.
        const int r0 = ip_update(w, Vk[0], 0);
        const int r1 = ip_update(w, Vk[1], 1);
        result = r0 == kIvaKept && r1 == kIvaKept ? kIvaKept : kIvaUpdated;
      }
      // A bin counts only when both rows stayed.
      if (result == kIvaKept) kept.fetch_add(1, std::memory_order_relaxed);
      for (int e = 0; e < 4; ++e) b.w[4 * j + e] = w[e / 2][e % 2];
    }
  });
  return kept.load();
}

void iva_beam_start(C3D& W, int N, int sample_freq, const RVector& mic_pos, double angle, bool narrow) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kSoundSpeed = 340.0;  // m/s
  const double sine = std::sin(angle * kPi / 180.0);
  const double spacing = std::fabs(mic_pos[1] - mic_pos[0]);  // m
  for (int f = 1; f <= N / 2; ++f) {
    const double omega = 2.0 * kPi * f * sample_freq / N;  // rad/s
    // Half the phase difference between the two directions' delays, at most pi/2 when narrowing.
    double s = sine;
    // At 5 cm and 45 degrees this sets in near 2.4 kHz; at 4 kHz s drops from 0.707 to 0.425.
    if (narrow && omega * spacing * s / kSoundSpeed > 0.5 * kPi) s = 0.5 * kPi * kSoundSpeed / (omega * spacing);
    // Columns: the delays of +angle and of -angle at both microphones.
    const COMPLEX p = c_exp(omega * mic_pos[0] * s / kSoundSpeed), q = c_exp(-omega * mic_pos[0] * s / kSoundSpeed);
    const COMPLEX r = c_exp(omega * mic_pos[1] * s / kSoundSpeed), u = c_exp(-omega * mic_pos[1] * s / kSoundSpeed);
    const COMPLEX det = c_sub(c_mul(p, u), c_mul(q, r));
    const double mag = c_power(det);
    // The negated comparison also catches NaN.
    if (!(mag > 1e-24) || !std::isfinite(mag)) {
      W[f] = {{c_one(), c_zero()}, {c_zero(), c_one()}};
      continue;
    }
    // The inverse of [[p, q], [r, u]] is [[u, -q], [-r, p]] / det, so row 0 gives 1 on column (p,
    // r) and 0 on (q, u).
    const COMPLEX inv = c_div(c_one(), det);
    W[f][0][0] = c_mul(u, inv);
    W[f][0][1] = c_neg(c_mul(q, inv));
    W[f][1][0] = c_neg(c_mul(r, inv));
    W[f][1][1] = c_mul(p, inv);
  }
}

bool iva_wide() { return infomax_wide_vectors(-1) == 1; }
