// Projection back: per-source filters that give the source's image at each microphone.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// P [bin][microphone][input] = column k of pinv(W[f]) times row k of W[f] for bins 1 .. N/2,
// conjugate mirror above N/2, bin 0 untouched; k = 0 if source is 0, else 1. A bin whose filter
// comes out NaN or infinite gets the filter of the identity matrix instead (a single 1 at [k][k]),
// reported in one line for all such bins of the call.
void ProjectionBack_eachSource(const C3D& W, C3D& P, int source, const FDICA_CONSTANTS& k);

// Every bin of W [bin][output][input] holding NaN or infinity becomes the identity, reported in one
// line; returns the number of such bins. For a learning method's result before it is used.
int reset_nonfinite_bins(C3D& W, const FDICA_CONSTANTS& k);

// Every learned bin (1 .. N/2) of a 2 x 2 W whose projection-back filters, for either source, have
// an element of magnitude above max_gain becomes the identity, reported in one line: its learning
// has run away to where no separating filter lies, though it stayed finite. Returns the number of
// such bins.
int reset_diverged_bins(C3D& W, double max_gain, const FDICA_CONSTANTS& k);

// ProjectionBack_eachSource for one 2 x 2 bin, without allocating and without a message (it runs
// on every frame of the online method): p [microphone][input] = column k of pinv(w) times row k of
// w, k = 0 if source is 0, else 1, or the identity's filter where that is not finite. The
// pseudo-inverse is formed in closed form with the same rule as pinv: singular values at or below
// tol (absolute) count as zero.
void ProjectionBack_bin(const COMPLEX w[2][2], int source, double tol, COMPLEX p[2][2]);
