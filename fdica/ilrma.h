// Independent low-rank matrix analysis (ILRMA) for two microphones and two sources, over the
// whole recording.
//
// Each source's power in bin f and frame t is modelled by a non-negative matrix factorisation,
//   r_k(t, f) = sum_b basis_k[b][f] act_k[t][b]   (K bases per source),
// and the demixing matrices and the models are learned together by minimising
//   J = (1/T) sum_k sum_t sum_f (|y_k(t, f)|^2 / r_k(t, f) + log r_k(t, f)) - sum_f log |det W_f|^2
// over the learned bins f = 1 .. N/2, y(t, f) = W_f x(t, f). An iteration normalises every output
// and its model to unit mean power (which leaves J unchanged), then updates the bases and the
// activations of both sources by the multiplicative updates of the Itakura-Saito NMF (each one a
// majorisation, so J does not rise), and last every bin's matrix by IP or IP2 with the weighted
// covariances V_k = (1/T) sum_t x x^H / r_k(t, f).
#pragma once

#include <vector>

#include "iva_batch.h"
#include "types.h"

// Where none are asked for, as measured on generated and spoken mixtures and measured rooms
// (bench/README.md): from two null beams or a nullgen seed with batchsep's 108 ms windows at half
// a window's hop, fifteen iterations; with 64 ms frames five separated best, further ones lowering
// the objective but separating less in reverberant rooms. Four bases separate as well as two at an
// FFT size of 1024 and better at 2048.
enum {
  kIlrmaDefaultIterations = 15,
  kIlrmaDefaultBases = 4,
};

// The source models: index j = f - 1 for learned bin f.
struct ILRMA_MODEL {
  int K = 0;   // bases per source
  int F = 0;   // learned bins
  int T = 0;   // frames
  std::vector<double> basis[2];  // [b][j]: source k's basis b at bin j, K x F
  std::vector<double> act[2];    // [t][b]: source k's activation of basis b in frame t, T x K
};

// Learns bins 1 .. N/2 of W [bin][output][input] from X [channel][frame][bin] (two channels)
// with `bases` bases per source; always 0. Bin 0 and the bins above N/2 are neither read nor
// changed; the start is W as given. The models start from a fixed seed, unless `model` holds
// models of this shape (K = bases, the same bins and frames), which are then the start; on
// return *model holds the learned models. The matrices come back at the mixture's level (each
// output about as loud as a microphone, the bases scaled to match), not at the unit output power
// the iterations keep. rule, threads, bins and the messages as for auxiva, with
// "[ILRMA]" and "ILRMA is finished"; the learned matrices are the same bits for every thread
// count.
int ilrma(C3D& W, const C3D& X, int N, int iterations, int bases, int quiet, int threads = 0,
          int rule = kIvaRuleIP2, ILRMA_MODEL* model = nullptr, int bins = 0);

// The models' start of ilrma (and of ilrma-t): K bases per source, F bins, T frames, from a fixed
// sequence in [0.1, 1), so every run gives the same bits. With drawn_bins above F the bases are
// drawn for that many bins and cut to the first F: a method learning the lower bins of a spectrum
// alone starts them as it would with all of them learned.
void ilrma_seed_model(ILRMA_MODEL& m, int K, int F, int T, int drawn_bins = 0);
