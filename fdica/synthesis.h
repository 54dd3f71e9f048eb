// Resynthesis of one source's images: its projection-back filters applied to the frame spectra and
// turned back into signals. Two forms, chosen by name from kResynthesisForms:
//   fir   each bin's filter becomes n taps (zero-delay tap at n/2) convolved linearly with the
//         signal (linear_separate); a filter whose response is longer than n/2 taps either way
//         wraps round and distorts the output.
//   stft  every bin's filter multiplies that bin of every frame, and the frames are overlap-added
//         with the least-squares (dual) synthesis window of the analysis window and hop; nothing
//         wraps, as each frame is only ever filtered by its own bins.
//
// Contract shared by both, so that the pipeline does not know which one runs:
//   P  [bin][microphone][input], n bins, conjugate symmetric (bin n - f mirrors bin f);
//   X  [channel][frame][bin], the spectra the filters act on: F frames of n bins, frame t the
//      windowed samples t * shift .. t * shift + window_size - 1, zero-padded to n;
//   y  [microphone][sample], rows of at least (F - 1) * shift + 2n samples, overwritten entirely.
// Output sample s belongs to input sample s - n/2 in both forms; outside the frames (the first
// and the last half window) the outputs fade in and out.
#pragma once

#include "types.h"

struct RESYNTHESIS {
  const char* name;
  // window: the analysis window (its first window_size points were applied).
  void (*run)(const C3D& P, const C3D& X, const RVector& window, int window_size, int shift, RMatrix& y);
};

enum { kResynthesisFormCount = 2 };
extern const RESYNTHESIS kResynthesisForms[kResynthesisFormCount];

// Index of the form called `name`, or -1.
int find_resynthesis(const char* name);

// The forms themselves, each in its own file.
void resynthesise_fir(const C3D& P, const C3D& X, const RVector& window, int window_size, int shift, RMatrix& y);
void resynthesise_stft(const C3D& P, const C3D& X, const RVector& window, int window_size, int shift,
                     RMatrix& y);
