// Spectra the learning benchmarks separate: two super-Gaussian sources whose activity is shared by
// the bins of a frame, mixed per bin, and with echo_gain > 0 an echo of each echo_lag frames later
// (the late reverberation the dereverberating methods predict).
#pragma once

#include <random>

#include "mathtool.h"

inline C3D mixed_spectra(int bins, int frames, int echo_lag = 0, double echo_gain = 0.0) {
  std::mt19937 rng(1);
  std::exponential_distribution<double> mag(1.0);
  std::uniform_real_distribution<double> ph(-3.14159, 3.14159);
  C3D x;
  init_3d(x, 2, frames, bins);
  for (int t = 0; t < frames; ++t) {
    const double a0 = mag(rng), a1 = mag(rng);
    for (int f = 0; f < bins; ++f) {
      const COMPLEX s0 = c_mul_c(c_exp(ph(rng)), a0 * mag(rng));
      const COMPLEX s1 = c_mul_c(c_exp(ph(rng)), a1 * mag(rng));
      x[0][t][f] = c_add(s0, c_mul_c(s1, 0.6));
      x[1][t][f] = c_add(c_mul_c(s0, 0.5), s1);
      if (echo_gain > 0.0 && t >= echo_lag)
        for (int m = 0; m < 2; ++m)
          x[m][t][f] = c_add(x[m][t][f], c_mul_c(x[1 - m][t - echo_lag][f], echo_gain));
    }
  }
  return x;
}
