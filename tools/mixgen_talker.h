// mixgen's synthetic talker: a formant synthesiser driven by a seeded generator, so that a talker
// is a function of its seed alone. Header-only, like mixgen_acoustics.h, so that tools/ keeps one
// executable per source file; only mixgen.cpp includes it. Plain C++ on purpose: the generator must
// stay independent of the code it is used to check.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mixgen_acoustics.h"

namespace mixgen {

const size_t kWorkStep = 1 << 16;  // samples between reports of the work done

// splitmix64: small, and the same numbers on every platform and library.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  double range(double a, double b) { return a + (b - a) * uniform(); }
  double gauss() {
    double u1 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * uniform());
  }
};

// Two-pole resonator with unity gain at DC, so that a cascade keeps a vowel's spectral tilt.
struct Resonator {
  double y1 = 0, y2 = 0;
  double step(double x, double freq, double bw, double fs) {
    const double r = std::exp(-kPi * bw / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * kPi * freq / fs);
    const double a2 = -r * r;
    const double y = (1.0 - a1 - a2) * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

struct Vowel {
  double f1, f2, f3;
};
const Vowel kVowels[] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                         {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                         {440, 1020, 2240}, {490, 1350, 1690}};

// One synthetic talker. Everything that is random comes from `rng`, so a talker is a function of
// its seed alone. `add_work` hears of the samples made, every kWorkStep of them.
inline std::vector<double> synth_talker(size_t n, double fs, double f0_base, Rng& rng,
                                        const std::function<void(double)>& add_work) {
  std::vector<double> voiced_amp(n, 0.0), noise_amp(n, 0.0), fric_freq(n, 4000.0);
  std::vector<double> F1(n, 500), F2(n, 1500), F3(n, 2500), accent(n, 0.0);

  // Time line: phrases of 3-6 syllables separated by pauses; the first pause differs per talker.
  size_t t = static_cast<size_t>(rng.range(0.05, 0.45) * fs);
  Vowel prev = kVowels[rng.next() % 8];
  while (t < n) {
    const int syllables = 3 + static_cast<int>(rng.next() % 4);
    for (int k = 0; k < syllables && t < n; ++k) {
      const Vowel v = kVowels[rng.next() % 8];
      const double pitch_accent = rng.range(-0.08, 0.12);
      if (rng.uniform() < 0.4) {
        // unvoiced onset (a fricative)
        const size_t len = static_cast<size_t>(rng.range(0.04, 0.09) * fs);
        const double freq = std::min(rng.range(2500, 6000), 0.42 * fs);
        const double amp = rng.range(0.15, 0.35);
        for (size_t i = 0; i < len && t + i < n; ++i) {
          const double u = static_cast<double>(i) / len;
          noise_amp[t + i] = amp * std::sin(kPi * u);
          fric_freq[t + i] = freq;
          F1[t + i] = prev.f1;
          F2[t + i] = prev.f2;
          F3[t + i] = prev.f3;
        }
        t += len;
      }
      const size_t len = static_cast<size_t>(rng.range(0.12, 0.26) * fs);
      const double amp = rng.range(0.6, 1.0);
      for (size_t i = 0; i < len && t + i < n; ++i) {
        const double u = static_cast<double>(i) / len;
        const double glide = std::min(1.0, u / 0.3);  // formants move from the last vowel
        voiced_amp[t + i] = amp * std::pow(std::sin(kPi * u), 0.7);
        noise_amp[t + i] = 0.02 * voiced_amp[t + i];  // breathiness
        F1[t + i] = prev.f1 + glide * (v.f1 - prev.f1);
        F2[t + i] = prev.f2 + glide * (v.f2 - prev.f2);
        F3[t + i] = prev.f3 + glide * (v.f3 - prev.f3);
        accent[t + i] = pitch_accent * std::sin(kPi * u);
      }
      t += len;
      prev = v;
      t += static_cast<size_t>(rng.range(0.0, 0.05) * fs);  // short gap between syllables
    }
    t += static_cast<size_t>(rng.range(0.25, 0.6) * fs);  // pause between phrases
  }

  const double into1 = rng.range(0, 2 * kPi), into2 = rng.range(0, 2 * kPi);
  const double rate1 = rng.range(0.2, 0.35), rate2 = rng.range(0.8, 1.3);
  const double fmax = 0.45 * fs;
  std::vector<double> out(n);
  Resonator r1, r2, r3, r4, rf;
  double phase = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ts = i / fs;
    const double f0 = f0_base * (1.0 + 0.12 * std::sin(2 * kPi * rate1 * ts + into1) +
                                 0.05 * std::sin(2 * kPi * rate2 * ts + into2) + accent[i]) *
                      (1.0 + 0.003 * rng.gauss());  // a little jitter
    phase += 2 * kPi * f0 / fs;
    if (phase > 2 * kPi) phase -= 2 * kPi;
    double pulse = 0;
    if (voiced_amp[i] > 0) {
      // band-limited pulse train with a -6 dB/octave source spectrum, harmonics below fmax
      const int harmonics = static_cast<int>(fmax / f0);
      const std::complex<double> step(std::cos(phase), std::sin(phase));
      std::complex<double> z = step;
      for (int k = 1; k <= harmonics; ++k) {
        pulse += z.imag() / k;
        z *= step;
      }
      pulse *= voiced_amp[i];
    }
    const double noise = rng.gauss();
    double v = pulse + noise_amp[i] * noise * (voiced_amp[i] > 0 ? 1.0 : 0.0);
    v = r1.step(v, std::min(F1[i], fmax), 70, fs);
    v = r2.step(v, std::min(F2[i], fmax), 100, fs);
    v = r3.step(v, std::min(F3[i], fmax), 160, fs);
    v = r4.step(v, std::min(3500.0, fmax), 250, fs);
    const double fric = voiced_amp[i] > 0 ? 0.0 : noise_amp[i] * noise;
    v += 2.0 * rf.step(fric, fric_freq[i], 1200, fs) - 0.5 * fric;
    out[i] = v - 0.9 * last;  // radiation at the lips
    last = v;
    if ((i + 1) % kWorkStep == 0) add_work(kWorkStep);
  }
  add_work(static_cast<double>(n % kWorkStep));
  return out;
}

}  // namespace mixgen
