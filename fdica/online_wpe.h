// Dereverberation of two microphones frame by frame, in front of the online separation: in every
// bin of the streaming STFT each channel's late reverberation is predicted from both channels'
// earlier frames and subtracted,
//   y(t) = x(t) - G^H x~(t),  x~(t) = (x(t - D), x(t - D - 1), ..., x(t - D - L + 1)),
// x(t) the two channels' spectra, D the delay and L the taps (frames). G minimises the weighted
// prediction error sum_t a^(T - t) |y(t)|^2 / lambda(t), lambda(t) the two channels' mean of
// |y(t)|^2 (a time-varying Gaussian source), discounted by a forgetting factor a per learned frame:
// G = R^-1 P with R = sum a^(T - t) x~ x~^H / lambda and P = sum a^(T - t) x~ x^H / lambda. The
// weight of a frame comes from its prediction with the taps in hand, as the frame arrives.
//
// R and P take a rank-one update per frame; G is solved from them anew (Cholesky, loaded) for a
// share of the bins per frame in turn, every bin once in solve_frames frames, instead of a
// recursive inverse per frame, which drifts over hours of signal and grows without bound through
// a silence. A frame costs, per bin, about (2 L)^2 / 2 multiply-adds for R and one solve in
// solve_frames; nothing is allocated after online_wpe_init.
#pragma once

#include <vector>

#include "types.h"

enum {
  kOnlineWpeMaxTaps = 24,  // 2L x 2L statistics per bin: 24 taps cost about 0.5 ms per frame
  kOnlineWpeMaxDelay = 64,
};

struct ONLINE_WPE {
  int N = 0;      // FFT length: bins 1 .. N/2 - 1 are predicted, bins 0 and N/2 (real) pass
  int taps = 0;   // L: 0 passes every frame as it is
  int delay = 3;  // D, frames
  double forget = 0.998;   // weight of the past per learned frame, 0 < forget <= 1
  double min_power = 0.0;  // frames below this on both channels (sum of |X|^2 over bins
                           // 1 .. N/2, full scale = 1.0) are predicted but not learned from
  int solve_frames = 16;   // chosen by measurement: 8, 16 and 32 separate alike
  long warmup = 0;         // frames learned before the taps are first solved (at least 2L)
  long ramp = 0;           // frames learned after it over which the prediction's share taken
                           // away grows from 0 to 1 (0: all of it at once)
  // A dry room: while the prediction would take less than this share of the channels' energy
  // (over the learned frames, discounted by forget), none of it is taken away, all of it from
  // twice the share, in proportion between (0: all of it always). In free field the few per cent
  // it takes are part of each voice's own past.
  double dry_share = 0.0;
  double predicted = 0.0, observed = 0.0;  // that energy, the prediction's and the channels'
  long frames = 0;         // frames learned since the last reset
  long seen = 0;           // frames seen since the last reset (the history's clock)
  int next_solve = 1;      // the first bin of the next frame's solves
  // [bin f - 1][...], f = 1 .. N/2 - 1, each bin's entries side by side:
  std::vector<COMPLEX> history;  // [f - 1][frame % (D + L)][channel]: the observed spectra
  // [group of four bins][i][j >= i][re of the four bins, im of the four]: each bin's upper
  // triangle of the 2L x 2L statistics, row by row, the four bins of a group in the lanes of
  // one vector (bins 1 + 4 g .. 4 + 4 g; lanes past the last bin stay zero)
  std::vector<double> R;
  std::vector<COMPLEX> P;        // [f - 1][i][channel]
  std::vector<COMPLEX> G;        // [f - 1][i][channel]: the taps the frames are filtered with
  // scratch: each bin's stacked past, its weight per bin, a group's stacked past in lanes, a
  // group's Cholesky factor and solves in lanes
  std::vector<COMPLEX> stack;
  std::vector<double> weight, lanes, factor;
};

// Sizes the state for FFT length N, taps L (0 .. kOnlineWpeMaxTaps) and delay D (1 ..
// kOnlineWpeMaxDelay) and resets it. Settings out of range give taps 0 (frames pass).
void online_wpe_init(ONLINE_WPE& s, int N, int taps, int delay, double forget, double min_power = 0.0);

// The share of the channels' energy the prediction would take (0 through the warm-up).
double online_wpe_share(const ONLINE_WPE& s);

// Empty history and statistics, taps zero: the next frame starts afresh.
void online_wpe_reset(ONLINE_WPE& s);

// One frame: x0 and x1, the N-bin spectra of microphones 0 and 1 (of real signals), are replaced
// by their dereverberated spectra (bins 1 .. N/2 - 1 and their mirrors; bins 0 and N/2 kept),
// predicted with the taps learned before this frame (through the ramp, and in a dry room, that
// share of the prediction); then the frame is learned from. Returns 1 when it was learned, 0 when
// it was too quiet (or taps is 0).
int online_wpe_frame(ONLINE_WPE& s, CVector& x0, CVector& x1);
