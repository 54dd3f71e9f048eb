// Joint dereverberation and separation for two microphones and two sources, over the whole
// recording: in every bin a demixing filter that spans several frames, learned under the source
// model of AuxIVA (auxiva-t) or of ILRMA (ilrma-t).
//
// A frame's spectra alone cannot hold a room response that lasts longer than the frame, so every
// output also subtracts a linear prediction of its late reverberation from earlier frames:
//   y_k(t, f) = w_k(f) x(t, f) + sum_{l = 0 .. L-1} h_k,l(f) x(t - D - l, f),
// with W_f = [w_0; w_1] the instantaneous 2 x 2 matrix, D the delay (frames, at least 1: the
// frames nearest to t carry the direct sound and early reflections, which the prediction must not
// cancel) and L the taps. Frames before the first are zero. Since D >= 1 the transform from the
// microphones to the outputs is block triangular in time, and its Jacobian is det W_f per frame:
// the objectives are those of auxiva and ilrma with these outputs,
//   auxiva-t: J = (1/T) sum_t sum_k sqrt(r_k(t)^2 + eps) - sum_f log |det W_f|^2,
//             r_k(t)^2 = sum_f |y_k(t, f)|^2,
//   ilrma-t:  J = (1/T) sum_k sum_t sum_f (|y_k(t, f)|^2 / r_k(t, f) + log r_k(t, f))
//                 - sum_f log |det W_f|^2, r_k(t, f) = sum_b basis_k[b][f] act_k[t][b],
// over the learned bins f = 1 .. N/2.
//
// An iteration updates the source model (auxiva-t: the majorising weights of the contrast;
// ilrma-t: the bases, then the activations, by the Itakura-Saito multiplicative updates), which
// gives each source the weighted covariance R_k = (1/T) sum_t phi_k(t, f) z z^H of the stacked
// vector z = (x(t), x(t - D), ..., x(t - D - L + 1)), 2 (L + 1) entries. Given the instantaneous
// part of a row, the taps that minimise the row's quadratic form solve a linear system in the
// lower block of R_k; putting them back leaves a 2 x 2 quadratic form in w_k whose matrix is the
// Schur complement of that block. The pairwise closed form (ip2_update) then minimises both rows
// of W_f at once over these Schur complements, and the taps follow from the new rows: the exact
// minimum over all of a bin's filters for the model given, so J never increases.
//
// Pipeline. A separation by W_f alone needs the microphones' spectra; what the taps add is the
// same for both outputs once expressed on the input side: with H the 2 x 2L matrix of the rows'
// taps, x'(t) = x(t) + W_f^-1 H z~(t) gives W_f x'(t) = y(t). So the method hands back W and, in
// place of X, these dereverberated spectra: projection back and per-bin synthesis apply to them
// unchanged, while the taps themselves exist only inside the call (a filter file holds W alone).
#pragma once

#include <vector>

#include "ilrma.h"
#include "types.h"

// Where none are asked for, as measured on speech in rooms of RT60 0.3 to 0.8 s and in a measured
// office (bench/dereverb_rooms.py, bench/README.md): at frames of 128 ms and a hop of 64 ms, one
// frame of delay and three taps (prediction from 64 to 256 ms back) separate best; more taps
// remove more reverberation in the longest rooms but separate less everywhere. ilrma-t gains about
// 1 dB from 10 to 20 iterations and 0.3 to 0.8 dB more in the long rooms from 20 to 30 (0.7 dB less
// at RT60 0.3 s).
enum {
  kAuxivaTDefaultIterations = 20,
  kIlrmaTDefaultIterations = 30,
  kDereverbDefaultDelay = 1,
  kDereverbDefaultTaps = 3,
  // Taps of the short-frame prediction (wpe.h) run on the inputs first, where none are asked for.
  kDereverbDefaultWpeTaps = 16,
};

enum {
  kDereverbLaplace = 0,  // auxiva-t: AuxIVA's spherical Laplace model
  kDereverbLowRank = 1,  // ilrma-t: ILRMA's low-rank model
  kDereverbMaxTaps = 40,
  kDereverbMaxDelay = 64,
};

struct DEREVERB_SETTINGS {
  int model = kDereverbLowRank;
  int iterations = 0;
  int delay = kDereverbDefaultDelay;  // frames, 1 .. kDereverbMaxDelay
  int taps = kDereverbDefaultTaps;    // frames, 0 .. kDereverbMaxTaps
  int bases = kIlrmaDefaultBases;
  int bins = 0;  // bins 1 .. bins are learned and dereverberated, the others left as they are (0: all)
};

// What a call learns besides W: the taps of both rows in every learned bin, and ilrma-t's models.
// Handed to the next call, it is that call's start when its shape fits (the same bins, frames,
// taps and bases); otherwise the taps start at zero and the models from ilrma's seed, at the
// mixture's level.
struct DEREVERB_STATE {
  int F = 0, T = 0, taps = 0;
  // [j][row][2 l + channel]: row k's weight of x(t - D - l) of that channel, j = f - 1.
  std::vector<COMPLEX> tail;
  ILRMA_MODEL model;
};

// Learns bins 1 .. N/2 of W [bin][output][input] from X [channel][frame][bin] (two channels) and
// then replaces bins 1 .. N - 1 of X by the dereverberated spectra (bins above N/2 the conjugates
// of their mirror bins); always 0. Bin 0 of X and W, and W's bins above N/2, are neither read nor
// changed. The start is W as given. threads as for infomax; W, X and the state come out the same
// bits for every thread count. Unless quiet: "\r[AuxIVA-T] iteration = %4d/%4d" (or
// "[ILRMA-T]") after every iteration and a final line. A count of input channels other than 2 is
// reported and nothing is learned or changed.
int dereverb_iva(C3D& W, C3D& X, int N, const DEREVERB_SETTINGS& s, int quiet, int threads = 0,
                 DEREVERB_STATE* state = nullptr);
