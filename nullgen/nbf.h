// Null beamformer design: per FFT bin, the inverse of the array's steering matrix for the listed
// directions, so that output l passes direction l and cancels every other listed direction.
#pragma once

#include <string>

#include "types.h"

struct NBFINFO {
  RVector null_dir;    // [output] direction in degrees, one per column of the steering matrix
  int sample_freq;     // Hz
  RVector mic_pos;     // [group * channels + microphone] metres along the array axis
  int mic_count;       // entries of mic_pos
  int channels;        // microphones = directions = rows = columns of each matrix
  int fft_size;        // FFT length N, the number of bins
  double sound_speed;  // m/s
  RVector band;        // [2 * group] lower, [2 * group + 1] upper limit in Hz
  int use_pinv;        // 1 = invert by pseudo-inverse instead of the direct 2 x 2 inverse
};

// Largest FFT length accepted: the design keeps two nested containers of that many bins in memory.
const int NBF_MAX_FFT_SIZE = 1 << 20;

// Empty when makeNBF can design from these settings, else one line (no newline) naming the
// setting and its value, e.g. "FFT size 1000 is not a power of two".
std::string NBF_settings_error(const NBFINFO* info);

// Empty when every element of the design W is finite, else one line (no newline) naming the
// directions and positions: finite settings far outside any room (a position of 1e307 m) overflow
// the steering phase.
std::string NBF_design_error(const C3D& W, const NBFINFO* info);

// W becomes [bin][output][microphone], fft_size x channels x channels. W must come in empty.
// Returns 0; returns 1 and leaves W untouched when NBF_settings_error objects to the settings.
int makeNBF(C3D& W, const NBFINFO* info);
