// Complex infomax (natural gradient, sign nonlinearity) per frequency bin.
//
// The learning kernel works on one bin's frames gathered into contiguous split real/imaginary
// arrays; both separators use it: infomax below for the whole recording, and livesep's worker
// (gather once per admitted block, normalise by peak, then one infomax_update per bin and pass).
#pragma once

#include "types.h"

// Learns bins 1 .. N/2 of W [bin][output][input] from X [channel][frame][bin]; always 0.
// M (1 or 2) is the channel count of X and the order of every W[f]; T is the frame count of
// channel 0. Bin 0 and bins above N/2 are neither read nor changed.
// threads: worker threads for the independent bins (0 = one per usable core, at most
// kInfomaxMaxThreads; 1 = the calling thread only). Every bin's arithmetic is the same whatever
// the thread count, so the learned matrices are bit-identical to a one-thread run.
// Unless quiet: "\r[Infomax] bin = %5d/%5d" (bins finished so far / N) after every bin and the
// final line; a diverging bin is reported by number and reset to the identity even when quiet.
// *reset_bins (when given) gets the number of such bins.
int infomax(C3D& W, const C3D& X, int N, double mu, int iterations, int quiet, int threads = 0,
            int* reset_bins = nullptr);

enum { kInfomaxMaxThreads = 8 };

// Cores this process may run on (taskset and cgroup masks narrow it), at least 1.
int usable_cores();

// One bin's frames gathered contiguously: channel c, frame t at re[c * T + t], im[c * T + t].
// The arrays need no particular alignment.
struct BIN_FRAMES {
  const double* re;
  const double* im;
  int T;  // frames
};

// Copies bin f of frames t0 .. t0 + T - 1 of channels 0 and 1 of X [channel][frame][bin] into
// re/im in the BIN_FRAMES layout (2 * T doubles each). With channels == 1 only channel 0 is read
// (T doubles each).
void infomax_gather(const C3D& X, int f, int t0, int T, double* re, double* im, int channels = 2);

// One natural-gradient iteration on the bin's 2 x 2 matrix w [output][input], in place:
//   w <- w + mu * (I - (1/T) sum_t sign(y(t)) y(t)^H) * w,  y(t) = w x(t).
// Returns 1 when an updated element is NaN or infinite (every element is still updated).
// Allocates nothing and keeps no state, so concurrent calls on different bins are safe.
// The sums over frames run in four interleaved partial sums (frame t goes to t % 4) added as
// (s0 + s1) + (s2 + s3): results do not depend on the machine's vector width.
int infomax_update(COMPLEX w[2][2], const BIN_FRAMES& x, double mu);

// The row normalisations done once before a bin's iterations: row n of w is multiplied by
// 1 / level of output n, where the level is the root mean square over the T frames (batchsep) or
// the peak magnitude (livesep's worker); a row whose level is not positive keeps its values.
void infomax_normalize_rms(COMPLEX w[2][2], const BIN_FRAMES& x);
void infomax_normalize_peak(COMPLEX w[2][2], const BIN_FRAMES& x);

// For tests and benchmarks: 1 lets the kernels use AVX2 where the CPU has it (the default), 0
// keeps them on SSE2, -1 only asks. Returns the setting before the call. The results are the same
// either way. The IVA methods' kernels follow the same setting.
int infomax_wide_vectors(int enable);
