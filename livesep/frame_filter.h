// Frame filtering (main thread only): windows each analysis frame, stores its spectra in the
// spectrum ring, and makes the frame's output - the selected source through the published
// filters by fast convolution, or a microphone in Through mode. The online method's frame path
// (live_auxiva.cpp) shares the analysis and the convolution through the helpers below.
#pragma once

#include <vector>

#include "livesep.h"
#include "types.h"

// Sizes g_cv_fftin to n (new entries zero), puts the ring positions at slot 0 and drops the frame
// filtering's cached filters; called before W_ICA is first written and before the worker starts.
int init_globals(int n);

// One analysis frame: frame holds in_channels x fft_size interleaved samples, out receives
// in_channels x 2 fft_size interleaved values in full-scale units (1.0 = 32767).
int filtering(const std::vector<short>& frame, std::vector<double>& out, std::vector<double> window,
              OPTION* opt);

// A 16-bit sample from a value in sample units: truncated toward zero, saturated at the ends.
short to_sample16(double v);

// The frame filtering's working storage and its cache of filter spectra. Main thread only.
// G[j][k] is the length-2N spectrum of the causal (shifted) impulse response from input k to
// output j; it depends only on W_TMP, so it is rebuilt only after a new publication.
struct FILTER_STATE {
  int n = 0, N = 0;
  bool have_snapshot = false;        // W_TMP holds publication number `generation`
  unsigned long generation = 0;
  std::vector<bool> g_valid;         // [output]: G[output] matches W_TMP
  std::vector<CMatrix> G;            // [output][input][2N]
  CMatrix G_online;                  // [input][2N]: the online method's, rebuilt every frame
  CVector gN, hN, mN, H2, M2, C, Y;  // transform buffers of N or 2N entries
  CMatrix U;                         // [input][2N] spectra of the zero-padded frames
  RVector dual;                      // [window_size]: the per-bin synthesis window (online only)
};
extern FILTER_STATE g_fs;

// Gives s its buffers for n inputs, FFT length N and `outputs` outputs (nothing when they fit).
void size_filter_state(FILTER_STATE& s, int n, int N, int outputs);
// G[k] = the length-2N spectrum of the filter F[.][j][k] (F [bin][output][input]), made causal
// with a delay of N/2.
void build_filter_spectra(FILTER_STATE& s, const C3D& F, int j, CMatrix& G);
// Windows the frame into out (first N sample times, zeros after) and stores its spectra in the
// ring slot g_Xst_sp, which it returns after advancing g_Xst_sp.
int analyse_frame(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                  OPTION* opt);
// Both output channels = the sum over inputs k of the frame in ring slot `slot` convolved with
// the filter whose spectrum is G[k]: 2N sample times.
void synthesize_frame(FILTER_STATE& s, const std::vector<CVector>& G, int slot, std::vector<double>& out);
// Through mode: channel sel takes the windowed frame of microphone (sel + 1) mod n.
void through_frame(std::vector<double>& out, int sel, int n, int N);
