// Speed of the short-frame prediction front end on 10 s of two-channel 16 kHz signal (64 ms
// frames, hop 16 ms: 513 bins x 628 frames, delay 2): the whole call (analysis, the rounds of taps
// and weights, synthesis) at one and two rounds, so that one round is their difference, on one and
// two threads, with and without AVX2, and at other tap counts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dereverb_iva.h"
#include "infomax.h"
#include "wpe.h"

namespace {

constexpr int kRate = 16000, kSamples = 10 * kRate;

// Noise whose level changes every 50 ms, at both microphones with a decaying tail of echoes.
const std::vector<RVector>& signals() {
  static const std::vector<RVector> x = [] {
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0.0, 1.0);
    std::exponential_distribution<double> level(1.0);
    RVector s(kSamples);
    double a = 0.0;
    for (int i = 0; i < kSamples; ++i) {
      if (i % 800 == 0) a = 0.05 * level(rng);
      s[i] = a * g(rng);
    }
    std::vector<RVector> out(2, RVector(kSamples, 0.0));
    for (int c = 0; c < 2; ++c)
      for (int e = 0; e < 8; ++e) {
        const int lag = c + e * 613;
        const double gain = e == 0 ? 1.0 : 0.6 / e;
        for (int i = lag; i < kSamples; ++i) out[c][i] += gain * s[i - lag];
      }
    return out;
  }();
  return x;
}

// Arguments: rounds, threads, AVX2 allowed, taps. x is restored outside the timing.
void BM_Wpe(benchmark::State& state) {
  const int wide_before = infomax_wide_vectors(static_cast<int>(state.range(2)));
  WPE_SETTINGS s;
  s.iterations = static_cast<int>(state.range(0));
  s.taps = static_cast<int>(state.range(3));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RVector> x = signals();
    state.ResumeTiming();
    wpe_dereverberate(x, kRate, s, static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(x[0][kRate]);
  }
  infomax_wide_vectors(wide_before);
}

BENCHMARK(BM_Wpe)
    ->ArgNames({"rounds", "threads", "avx2", "taps"})
    ->Args({1, 1, 1, kDereverbDefaultWpeTaps})->Args({2, 1, 1, kDereverbDefaultWpeTaps})
    ->Args({1, 1, 0, kDereverbDefaultWpeTaps})
    ->Args({1, 2, 1, kDereverbDefaultWpeTaps})
    ->Args({1, 1, 1, 10})->Args({1, 1, 1, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
