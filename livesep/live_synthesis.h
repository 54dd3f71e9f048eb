// How the online method resynthesises a frame in ICA mode: one small interface, one file per
// form (the FIR fast convolution in frame_filtering.cpp, the per-bin form in stft_synthesis.cpp),
// chosen by name from kSynthesisForms. Main thread only.
#pragma once

#include <vector>

#include "frame_filter.h"
#include "types.h"

// Values of OPTION::synthesis.
enum {
  SYNTH_STFT = 0,  // per bin, overlap-added with the dual (least-squares) synthesis window
  SYNTH_FIR = 1,   // the filters' impulse responses convolved with the windowed frame
};

// A frame's output from its spectra in ring slot `slot` and the filters P [bin][microphone][input]
// of the selected source: both channels of out (2N sample times, full scale = 1.0) carry row
// `sel` of P applied to the frame, delayed by N/2 samples in both forms, so that the latency and
// the output's timing do not depend on the form.
struct SYNTHESIS_FORM {
  const char* name;
  void (*frame)(FILTER_STATE& s, const C3D& P, int sel, int slot, std::vector<double>& out);
};
extern const SYNTHESIS_FORM kSynthesisForms[2];  // [SYNTH_*]

// The per-bin form needs the least-squares dual of the analysis window for the hop:
// dual[t] = window[t] / sum over k of window[t + k hop]^2, over the window's non-zero stretch
// (window_size entries). Sets s.dual; called once before the first frame.
void stft_dual_window(FILTER_STATE& s, const std::vector<double>& window, int window_size, int hop);

void fir_synthesis(FILTER_STATE& s, const C3D& P, int sel, int slot, std::vector<double>& out);
void stft_synthesis(FILTER_STATE& s, const C3D& P, int sel, int slot, std::vector<double>& out);
