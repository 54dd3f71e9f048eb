// What batchsep's pipeline does to its inputs before the analysis and to the learned matrices
// before they are used: a sound card's offset removed, a dead microphone found, the lowest bins
// kept at the identity, a band that holds no signal found, and the gain beyond which a bin's
// learning has run away.
#pragma once

#include <vector>

#include "types.h"

// Removes the mean of x [sample] (full scale = 1.0) when it is at least one 16-bit step; true when
// it did.
bool remove_offset(RVector& x);

// The microphone (0 or 1) of x [channel][sample] that is dead: silent, or more than 60 dB below the
// other; -1 when both are alive. level gets the rms of each. Both silent: 1.
int dead_microphone(const std::vector<RVector>& x, double level[2]);

// Bins 1 .. N/2 of W [bin][output][input] whose frequency is below 40 Hz become the identity; at
// sample_freq 0 (no frequency known) none.
void keep_low_band(C3D& W, int sample_freq);

// The first of bins 1 .. N/2 that keep_low_band leaves as learned (N/2 + 1 if none; 1 at
// sample_freq 0).
int first_bin_above_low_band(int N, int sample_freq);

// The last of bins 1 .. N/2 of X [channel][frame][bin] above which every bin holds no signal
// (signal_band_top of the bins' powers); N/2 when there is no such band.
int last_bin_with_signal(const C3D& X, int N);

// Bins first .. last of W [bin][output][input] become the identity.
void keep_identity(C3D& W, int first, int last);

// A projection-back filter gain above which a bin's learning has run away (reset_diverged_bins).
extern const double kDivergedGain;
