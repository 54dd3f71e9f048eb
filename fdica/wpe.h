// Dereverberation of two microphone signals by weighted prediction error: in every bin of a
// short-frame STFT each channel's late reverberation is predicted linearly from both channels'
// earlier frames and subtracted,
//   d(t, f) = x(t, f) - G(f)^H x~(t, f),  x~(t) = (x(t - D), x(t - D - 1), ..., x(t - D - L + 1)),
// x(t) the two channels' spectra, D the delay and L the taps (frames). G minimises
//   sum_t |d(t)|^2 / lambda(t),  lambda(t) = the two channels' mean of |d(t)|^2,
// the likelihood of a time-varying Gaussian source: the taps are the weighted least-squares
// solution G = R^-1 P, R = sum_t x~ x~^H / lambda, P = sum_t x~ x^H / lambda, and lambda follows
// from the new d; a few rounds of the two.
//
// The frames are shorter than those of the separation (64 ms, a quarter of a frame apart), so the
// prediction starts a few tens of milliseconds after the direct sound and steps more finely than
// the separation's own taps (a hop of its long frames back, 64 ms and more): the two remove
// different parts of the tail. The signals go back to the time domain, which any separation then analyses
// at its own frames.
#pragma once

#include <vector>

#include "types.h"

// Where none are asked for, as measured in front of the dereverberating separations on speech in
// rooms of RT60 0.3 to 0.8 s and in a measured office (bench/dereverb_rooms.py, bench/README.md).
// Frames of 64 ms and a delay of two 16 ms hops (prediction from 32 ms back) separate as well as
// 32 ms frames with three 8 ms hops at a third of the cost for the same reach; one round of taps
// and weights separates as well as three.
constexpr double kWpeFrameMs = 64.0;
enum {
  kWpeDefaultDelay = 2,
  kWpeDefaultIterations = 1,
  kWpeMaxTaps = 40,
  kWpeMaxDelay = 64,
};

struct WPE_SETTINGS {
  int taps = 0;  // frames of each channel predicting a frame, 0 .. kWpeMaxTaps; 0: nothing is done
  int delay = kWpeDefaultDelay;  // frames, 1 .. kWpeMaxDelay
  int iterations = kWpeDefaultIterations;  // rounds of taps and weights, at least 1
  double frame_ms = kWpeFrameMs;
  // Where the prediction would take away less than this share of the microphones' energy, x is
  // left as it is (0: the prediction is always subtracted).
  double min_share = 0.0;
};

// The frame length for frame_ms at `rate` Hz: the smallest power of two of at least 16 samples
// holding it, at most 65536.
int wpe_frame_length(double frame_ms, int rate);

// Replaces the first n samples of both channels of x [channel][sample] (full scale = 1.0; n the
// shorter channel's length) by their dereverberated signals; samples past n stay. Frames of
// wpe_frame_length(s.frame_ms, rate) samples, periodic Hann window, hop a quarter frame, the
// signal taken as zero outside its samples; the analysis-synthesis pair with the dual window gives
// back every sample exactly where nothing is predicted, and bins 0 and N/2 are kept. threads as
// for the learning methods (0: one per usable core); the same bits for every count. Settings out
// of their ranges, or a count of channels other than 2, leave x as it is. Returns the share of the
// energy of both channels' spectra (bins 1 .. N/2 - 1) that the prediction takes away, 0 .. 1 (0
// where nothing was done): a dry recording gives a share near 0, a reverberant room several per cent.
double wpe_dereverberate(std::vector<RVector>& x, int rate, const WPE_SETTINGS& s, int threads = 0);
