// Direction-of-arrival estimation per bin and permutation solving by sorting the DOAs.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// Writes directions [source][1 .. N/2] (degrees) and validity [source][1 .. N/2] from pinv(W[f]).
void DOA_estimation(const C3D& W, RMatrix& directions, IMatrix& validity, int sample_rate,
                    const RVector& mic_positions, const FDICA_CONSTANTS& k);

// Reorders the rows of W [bin][output][input] in bins 1 .. N/2 by their DOA.
void SolvePerm_by_DOA(C3D& W, const RVector& mic_positions, int sample_rate, const FDICA_CONSTANTS& k);

// For methods whose outputs each hold one source across the whole spectrum: one order for all
// bins. In every bin below spatial aliasing (bin frequency under 340 / (2 |d0 - d1|) Hz) where
// both outputs' DOAs are valid, the bin votes for the order that the sort of SolvePerm_by_DOA
// would give it (equal angles do not vote); when more bins vote for exchanging the two outputs
// than for keeping them, rows 0 and 1 are exchanged in every bin 1 .. N/2. Returns 1 when they
// were exchanged.
int SolvePerm_by_DOA_whole(C3D& W, const RVector& mic_positions, int sample_rate,
                           const FDICA_CONSTANTS& k);
