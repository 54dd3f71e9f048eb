// Independent vector analysis by auxiliary functions (AuxIVA) for two microphones and two
// sources, over the whole recording.
//
// Every output is one source across all bins: the model is a spherical Laplace density of each
// source's spectrum in a frame, so the bins of a source share its activity, and no permutation is
// left to solve between bins (only the order of the two outputs, which is arbitrary).
//
// Objective, which no iteration increases (the contrast is sqrt(r^2 + eps), a Laplace density
// kept differentiable at silence):
//   J(W) = (1/T) sum_t sum_k sqrt(r_k(t)^2 + eps) - sum_f log |det W_f|^2,
//   r_k(t)^2 = sum_f |y_k(t, f)|^2 over the learned bins f = 1 .. N/2,  y(t, f) = W_f x(t, f).
// An iteration majorises the contrast at the current W, which gives each bin the weighted
// covariances V_k = (1/T) sum_t x x^H / (2 sqrt(r_k(t)^2 + eps)), and then updates every bin's
// matrix by iterative projection (IP) or the pairwise closed form (IP2), see iva2x2.h.
#pragma once

#include "iva_batch.h"
#include "types.h"

// Iterations where none are asked for. From a start that already points both outputs at
// different sources (two null beams, or a nullgen seed), IP2 has separated after one or two
// iterations; further ones still lower the objective but, on reverberant mixtures, separate
// less: the objective's optimum is not the best separation there (bench/README.md has the
// figures).
enum {
  kAuxivaDefaultIterations = 2,
};

// The floor eps under r^2 in the contrast; r^2 of a separated source is in the thousands.
constexpr double kAuxivaEps = 1e-10;

// Learns bins 1 .. N/2 of W [bin][output][input] from X [channel][frame][bin] (two channels);
// always 0. Bin 0 and the bins above N/2 are neither read nor changed. The start is W as given.
// With bins from 1 to N/2 only bins 1 .. bins are read and learned (0: all of them).
// rule: kIvaRuleIP2 or kIvaRuleIP. threads as for infomax (0 = one per usable core, at most
// kInfomaxMaxThreads); the learned matrices are the same bits for every thread count.
// Unless quiet: "\r[AuxIVA] iteration = %4d/%4d" after every iteration and a final line. A
// count of input channels other than 2 is reported and nothing is learned.
int auxiva(C3D& W, const C3D& X, int N, int iterations, int quiet, int threads = 0,
           int rule = kIvaRuleIP2, int bins = 0);

// One iteration on the batch state (ilrma starts from a few of them).
void auxiva_iteration(IVA_BATCH& b, int rule);
