// Projection back: per-source filters that give the source's image at each microphone.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// P [bin][microphone][input] = column k of pinv(W[f]) times row k of W[f] for bins 1 .. N/2,
// conjugate mirror above N/2, bin 0 untouched; k = 0 if source is 0, else 1.
void ProjectionBack_eachSource(const C3D& W, C3D& P, int source, const FDICA_CONSTANTS& k);
