// Frame filtering (main thread only): windows each analysis frame, stores its spectra in the
// spectrum ring, and makes the frame's output - the selected source through the published
// filters by fast convolution, or a microphone in Through mode. The online method's frame path
// (live_auxiva.cpp) shares the analysis and the convolution through the helpers below.
#pragma once

#include <vector>

#include "livesep.h"
#include "online_wpe.h"
#include "types.h"

// Sizes g_cv_fftin to n (new entries zero), puts the ring positions at slot 0 and drops the frame
// filtering's cached filters and its prediction (no taps until live_prediction_start); called
// before W_ICA is first written and before the worker starts.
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
  ONLINE_WPE wpe;                    // -wpe: the late reverberation predicted from earlier frames
};
extern FILTER_STATE g_fs;

// The late reverberation taken from the frames before either method sees them (-wpe,
// ONLINE_WPE): the statistics forget kLiveWpeForget per learned frame (about 4 s); the taps stay
// zero for the first kLiveWpeWarmupSeconds of learned signal, which would otherwise fit the first
// few frames and take the direct sound with them (SDR 9 to 12 dB down over the first 1.5 s), and
// the prediction is then taken away gradually over kLiveWpeRampSeconds (at once, the online
// method's statistics, gathered on the reverberant frames, lost up to 2.4 dB of SDR over the
// first 1.5 s). Chosen by measurement with the online method (bench/livesep_rooms.py,
// bench/livesep_sir.sh): forgetting 0.995 to 0.999, warm-ups of 0 to 2 s, ramps of 0 to 2 s.
constexpr double kLiveWpeForget = 0.998;
constexpr double kLiveWpeWarmupSeconds = 1.0;
constexpr double kLiveWpeRampSeconds = 0.5;

// Sizes g_fs.wpe for opt's -wpe and -wpe-delay (no taps: frames pass as they are); the prediction
// learns from the frames loud enough for the online method (the block threshold's share of one
// frame). Called before the first frame; the key r empties it with online_wpe_reset.
void live_prediction_start(const OPTION* opt);

// Gives s its buffers for n inputs, FFT length N and `outputs` outputs (nothing when they fit).
void size_filter_state(FILTER_STATE& s, int n, int N, int outputs);
// G[k] = the length-2N spectrum of the filter F[.][j][k] (F [bin][output][input]), made causal
// with a delay of N/2.
void build_filter_spectra(FILTER_STATE& s, const C3D& F, int j, CMatrix& G);
// Windows the frame into out (first N sample times, zeros after) and stores its spectra in the
// ring slot g_Xst_sp, which it returns after advancing g_Xst_sp. With -wpe the spectra stored are
// those with the late reverberation predicted away (g_fs.wpe): the learning, either method's,
// and ICA mode's synthesis take them, Through mode plays the microphone as it is.
int analyse_frame(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                  OPTION* opt);
// Both output channels = the sum over inputs k of the frame in ring slot `slot` convolved with
// the filter whose spectrum is G[k]: 2N sample times.
void synthesize_frame(FILTER_STATE& s, const std::vector<CVector>& G, int slot, std::vector<double>& out);
// Through mode: channel sel takes the windowed frame of microphone (sel + 1) mod n.
void through_frame(std::vector<double>& out, int sel, int n, int N);
