// Complex infomax (natural gradient, sign nonlinearity) per frequency bin.
#pragma once

#include "types.h"

// Learns bins 1 .. N/2 of W [bin][output][input] from X [channel][frame][bin]; always 0.
// threads: worker threads for the independent bins (0 = one per core); the result does not
// depend on it.
int infomax(C3D& W, const C3D& X, int N, double mu, int iterations, int quiet, int threads = 0);

// One bin's frames gathered contiguously for the 2 x 2 learning kernel shared by both separators:
// channel c, frame t at re[c * T + t], im[c * T + t].
struct BIN_FRAMES {
  const double* re;
  const double* im;
  int T;  // frames
};

// One natural-gradient iteration on the bin's 2 x 2 matrix w [output][input], in place, with
// y_re/y_im scratch of 2 * T doubles each. Returns 1 when an updated element is NaN or infinite
// (every element is still updated).
int infomax_update(COMPLEX w[2][2], const BIN_FRAMES& x, double mu, double* y_re, double* y_im);
