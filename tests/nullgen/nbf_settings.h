// Design settings for the tests, written out here rather than taken from nullgen's defaults.
#pragma once

#include "nbf.h"

inline NBFINFO nbf_settings(int fs = 16000, int N = 1024, double d1 = -45.0, double d2 = 45.0,
                            double m1 = 0.0, double m2 = 0.021, int use_pinv = 0) {
  NBFINFO info;
  info.null_dir = {d1, d2};
  info.sample_freq = fs;
  info.mic_pos = {m1, m2};
  info.mic_count = 2;
  info.channels = 2;
  info.fft_size = N;
  info.sound_speed = 340.0;
  info.band = {0.0, static_cast<double>(fs / 2)};
  info.use_pinv = use_pinv;
  return info;
}
