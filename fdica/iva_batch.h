// What the batch IVA methods (auxiva, ilrma) share: the demixing matrices of the learned bins in
// one contiguous array, the per-frame products of the two microphones, the weighted covariances
// summed over blocks of frames, and the update of every bin's matrix from them (IP or IP2).
//
// Layout. The spectra X [channel][frame][bin] are read in place, one frame at a time: a frame's
// bins are contiguous there, and every pass of these methods needs whole frames, because a
// source's activity in a frame (its norm over the bins, or its model) couples the bins. A copy of
// the spectra gathered bin by bin would be half their size again. Learned bin f (1 .. N/2) sits
// at index j = f - 1 of every per-bin array.
//
// Determinism. Frames are cut into blocks by their count alone; every block's sums over its
// frames go to a place of the block's own, and the blocks are added in their order afterwards.
// Sums over the bins of one frame run in four interleaved partial sums (bin j goes to j % 4)
// added as (s0 + s1) + (s2 + s3). No sum depends on the thread count or the vector width.
#pragma once

#include <vector>

#include "iva2x2.h"
#include "types.h"
#include "work_pool.h"

// How both rows of a bin's matrix are updated from the two weighted covariances.
enum {
  kIvaRuleIP = 0,   // iterative projection, row 0 then row 1
  kIvaRuleIP2 = 1,  // the pairwise closed form (ip2_update): both rows at once
};

// The four per-bin products of a frame, split arrays of F doubles each:
// a = |x0|^2, d = |x1|^2, and x0 conj(x1) = br + i bi.
struct IVA_PRODUCTS {
  double* a;
  double* d;
  double* br;
  double* bi;
};

// |y_k|^2 of one demixing row w_k = (w0, w1) in bin j, as a form in the frame's products:
// |y_k|^2 = p a + q d + cr br - ci bi, with p = |w0|^2, q = |w1|^2, c = 2 w0 conj(w1).
struct IVA_ROW_FORMS {
  std::vector<double> p, q, cr, ci;  // [j]
};

struct IVA_BATCH {
  const C3D* X;  // [channel][frame][bin]
  int F;         // learned bins, 1 .. F (F = N/2)
  int T;         // frames
  int blocks;    // frame blocks
  int block_len; // frames per block (the last one may be shorter)
  std::vector<COMPLEX> w;     // [j][row][column]: bin j's matrix at 4 j
  IVA_ROW_FORMS forms[2];     // of the rows of w
  // Weighted covariance sums, [block][source][element][j], element 0 a, 1 d, 2 br, 3 bi.
  std::vector<double> cov;
  std::vector<double> scratch;  // [worker][4 F]: one frame's products
  WORK_POOL* pool;
};

// Whether a method has anything to learn on X with N bins and that many iterations; a channel
// count of X other than 2 is reported as "<method>: %d input channels, only 2 can be separated".
bool iva_learnable(const C3D& X, int N, int iterations, const char* method);

// Sizes everything for the spectra X (two channels) and N bins, and copies W's bins 1 .. N/2 into
// b.w; with bins from 1 to N/2, bins 1 .. bins alone (0: all). With N / 2 < 1 or no frames there is
// nothing to learn: b.F or b.T is 0.
void iva_batch_start(IVA_BATCH& b, const C3D& X, const C3D& W, int N, int bins = 0);

// The pool the passes run on (one with b.blocks threads at most is all that is useful); sizes the
// workers' scratch.
void iva_batch_attach(IVA_BATCH& b, WORK_POOL& pool);

// Copies the learned matrices back into W's bins 1 .. N/2.
void iva_batch_store(const IVA_BATCH& b, C3D& W);

// Frames of block `block`: [first, first + count).
void iva_block_frames(const IVA_BATCH& b, int block, int* first, int* count);

// b.forms from b.w.
void iva_row_forms(IVA_BATCH& b);

// The covariance sums of `block` and source k: 4 arrays of F doubles (a, d, br, bi).
inline double* iva_block_cov(IVA_BATCH& b, int block, int k) {
  return b.cov.data() + (static_cast<size_t>(block) * 2 + k) * 4 * b.F;
}

// The hot loops below are inline so that each method's kernels, compiled once for SSE2 and once
// for AVX2, take them in with the wider registers.
#define IVA_INLINE inline __attribute__((always_inline))

// The products of two frames x0, x1 (re, im of bins 1 .. F interleaved) into a, d, br, bi.
// (The restrict-qualified parameters, not locals, are what lets the compiler vectorise this and the
// loops below once they are inlined.)
IVA_INLINE void iva_products_of(const double* __restrict x0, const double* __restrict x1, double* __restrict a,
                                double* __restrict d, double* __restrict br, double* __restrict bi, int F) {
  for (int j = 0; j < F; ++j) {
    const double r0 = x0[2 * j], i0 = x0[2 * j + 1], r1 = x1[2 * j], i1 = x1[2 * j + 1];
    a[j] = r0 * r0 + i0 * i0;
    d[j] = r1 * r1 + i1 * i1;
    br[j] = r0 * r1 + i0 * i1;
    bi[j] = i0 * r1 - r0 * i1;
  }
}

// The products of frame t into the worker's scratch.
IVA_INLINE IVA_PRODUCTS iva_products(IVA_BATCH& b, int t, int worker) {
  const int F = b.F;
  double* s = b.scratch.data() + static_cast<size_t>(worker) * 4 * F;
  const IVA_PRODUCTS x = {s, s + F, s + 2 * F, s + 3 * F};
  iva_products_of(&(*b.X)[0][t][1].real, &(*b.X)[1][t][1].real, x.a, x.d, x.br, x.bi, F);
  return x;
}

// |y_k|^2 of bin j.
IVA_INLINE double iva_form(const IVA_ROW_FORMS& m, const IVA_PRODUCTS& x, int j) {
  return m.p[j] * x.a[j] + m.q[j] * x.d[j] + (m.cr[j] * x.br[j] - m.ci[j] * x.bi[j]);
}

IVA_INLINE void iva_forms_of(const double* __restrict p, const double* __restrict q, const double* __restrict cr,
                             const double* __restrict ci, const double* __restrict a, const double* __restrict d,
                             const double* __restrict br, const double* __restrict bi, double* __restrict y2, int F) {
  for (int j = 0; j < F; ++j) y2[j] = p[j] * a[j] + q[j] * d[j] + (cr[j] * br[j] - ci[j] * bi[j]);
}

// |y_k|^2 of every bin into y2.
IVA_INLINE void iva_forms_into(const IVA_ROW_FORMS& m, const IVA_PRODUCTS& x, double* y2, int F) {
  iva_forms_of(m.p.data(), m.q.data(), m.cr.data(), m.ci.data(), x.a, x.d, x.br, x.bi, y2, F);
}

// Sums over the bins of one frame in the fixed order of four partial sums: the sum of v[j], the
// bin power sum_j |y_k|^2, and the dot product sum_j u[j] v[j].
IVA_INLINE double iva_lanes_total(const double s[4]) { return (s[0] + s[1]) + (s[2] + s[3]); }

IVA_INLINE double iva_total(const double* v, int F) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int j = 0;
  for (; j + 4 <= F; j += 4)
    for (int l = 0; l < 4; ++l) s[l] += v[j + l];
  for (int l = 0; j < F; ++j, ++l) s[l] += v[j];
  return iva_lanes_total(s);
}

IVA_INLINE double iva_row_power(const IVA_ROW_FORMS& m, const IVA_PRODUCTS& x, int F) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int j = 0;
  for (; j + 4 <= F; j += 4)
    for (int l = 0; l < 4; ++l) s[l] += iva_form(m, x, j + l);
  for (int l = 0; j < F; ++j, ++l) s[l] += iva_form(m, x, j);
  return iva_lanes_total(s);
}

IVA_INLINE double iva_dot(const double* u, const double* v, int F) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int j = 0;
  for (; j + 4 <= F; j += 4)
    for (int l = 0; l < 4; ++l) s[l] += u[j + l] * v[j + l];
  for (int l = 0; j < F; ++j, ++l) s[l] += u[j] * v[j];
  return iva_lanes_total(s);
}

// c += g x for source k's covariance sums c of one block: with a per-bin weight g[j] (gj true) or
// one weight g[0] for every bin.
IVA_INLINE void iva_add_scaled2(double* __restrict c0, double* __restrict c1, const double* __restrict x,
                                double g0, double g1, int F) {
  for (int j = 0; j < F; ++j) {
    c0[j] += g0 * x[j];
    c1[j] += g1 * x[j];
  }
}

IVA_INLINE void iva_add_product(double* __restrict c, const double* __restrict x, const double* __restrict g, int F) {
  for (int j = 0; j < F; ++j) c[j] += g[j] * x[j];
}

// Both sources' covariance sums of one block, c0 and c1, take on a frame's products with one
// weight per source.
IVA_INLINE void iva_add_weighted2(double* c0, double* c1, const IVA_PRODUCTS& x, double g0, double g1, int F) {
  const double* parts[4] = {x.a, x.d, x.br, x.bi};
  for (int e = 0; e < 4; ++e) {
    const size_t at = static_cast<size_t>(e) * F;
    iva_add_scaled2(c0 + at, c1 + at, parts[e], g0, g1, F);
  }
}

// One source's covariance sums c take on a frame's products with a weight g[j] per bin.
IVA_INLINE void iva_add_weighted(double* c, const IVA_PRODUCTS& x, const double* g, int F) {
  const double* parts[4] = {x.a, x.d, x.br, x.bi};
  for (int e = 0; e < 4; ++e) iva_add_product(c + static_cast<size_t>(e) * F, parts[e], g, F);
}

// Every bin's matrix updated with the covariances V_k = (1/T) sum of the blocks' sums, on the
// pool. Returns the number of bins whose update was not finite and kept their matrix.
int iva_update_demixing(IVA_BATCH& b, int rule);

// 1 when the kernels may use AVX2 (infomax_wide_vectors decides for all learning methods).
bool iva_wide();

// A start for the IVA methods on a two-microphone array: in bins 1 .. N/2 the inverse of the
// steering matrix of the directions +angle and -angle (degrees), so that output 0 passes +angle
// and cancels -angle and output 1 the other way round. From the identity both outputs begin as
// the same mixture on a compact array, and the bands break that tie each their own way (whole
// bands end up with the sources exchanged); two beams start every bin with the same order. A bin
// whose steering matrix is singular (equal positions) keeps the identity. Bin 0 and the bins
// above N/2 are not written.
//
// Above spatial aliasing the two directions' phase differences between the microphones come
// together again (at 5 cm, +-45 degrees coincide at 4.8 kHz), and the inverse there is nearly
// singular: both outputs start as the same large mixture. With `narrow`, from the frequency where
// the two differ by half a period the directions close in so that they stay half a period apart
// (the best-conditioned pair); below it the beams are the same.
void iva_beam_start(C3D& W, int N, int sample_freq, const RVector& mic_pos, double angle, bool narrow = false);
