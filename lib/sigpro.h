// Analysis windows, FIR high-pass design, half-length shifts and overlap-add resynthesis.
#pragma once

#include "types.h"

// w becomes the Hann (Hamming) window for length n: n + 1 points for an even n, n for an odd one.
void hanning(RVector& w, int n);
void hamming(RVector& w, int n);

// The frame length for frames of `ms` milliseconds at `rate` Hz: the smallest power of two of
// samples holding them, at least `least` and at most `most` (both powers of two).
int frame_length_for(double ms, int rate, int least, int most);

// H[0 .. N-1] = response of the N-tap linear-phase high-pass for cut-off fc Hz at fs Hz.
void makeHP(CVector& H, int N, double fs, double fc);

// Exchanges the two halves of v (for an odd size the last element stays).
void swap_filter(CVector& v);
// Gives every filter of W [bin][row][column] a delay of B/2 samples (B bins).
void swap_filter(C3D& W);

// Applies W [bin][output][input] to the spectra X [channel][frame][bin] by fast convolution and
// overlap-adds every output into y [channel][sample] (rows of at least (F-1)*shift + 2n samples).
// Precondition: every filter W[.][k][l] and every frame spectrum X[l][i] is conjugate symmetric
// (bin n - m is the conjugate of bin m), as the spectra of real frames and the projection-back
// filters are, so that taps and frames are real. Only their real parts are used: for other input
// the result is not the real part of the complex convolution (the product of the imaginary parts
// of taps and frames is missing).
void linear_separate(const C3D& W, const C3D& X, int shift, RMatrix& y);

// ws [0 .. L-1] becomes the least-squares synthesis window of the analysis window w [0 .. L-1] at a
// hop of `shift` samples: w divided by the sum of the squares of all its copies that overlap a
// sample, so that frames analysed with w, synthesised with ws and overlap-added give back the
// signal wherever the frames cover it fully. Where that sum is zero ws is zero.
void dual_window(const RVector& w, int L, int shift, RVector& ws);

// Short-time level of x (full scale = 1.0) in dB re full scale: frames of n samples (n a power of
// two) every `shift` samples from sample 0, periodic Hann window, the last frame zero-padded, at
// least one frame; level_db [frame][bin] for bins 0 .. n/2. A full-scale sine at the centre of a
// bin reads 0 dB in that bin; silence reads `floor_db`.
void spectrogram(const RVector& x, int n, int shift, RMatrix& level_db, double floor_db = -200.0);
