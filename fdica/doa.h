// Direction-of-arrival estimation per bin and permutation solving by sorting the DOAs.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// Writes directions [source][1 .. N/2] (degrees) and validity [source][1 .. N/2] from pinv(W[f]).
void DOA_estimation(const C3D& W, RMatrix& directions, IMatrix& validity, int sample_rate,
                    const RVector& mic_positions, const FDICA_CONSTANTS& k);

// Reorders the rows of W [bin][output][input] in bins 1 .. N/2 by their DOA.
void SolvePerm_by_DOA(C3D& W, const RVector& mic_positions, int sample_rate, const FDICA_CONSTANTS& k);
