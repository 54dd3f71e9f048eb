// Learning speed of the dereverberating methods on 10 s of two-channel 16 kHz spectra at FFT size
// 2048, hop 1024 (155 frames): one iteration, ten, and the default count, on one and two threads.
#include <benchmark/benchmark.h>

#include "dereverb_iva.h"
#include "infomax.h"
#include "mathtool.h"
#include "mixed_spectra.h"

namespace {

constexpr int kBins = 2048, kFrames = 155;

const C3D& spectra() {
  static const C3D X = mixed_spectra(kBins, kFrames, 2, 0.3);
  return X;
}

// Arguments: model, iterations, threads, AVX2 allowed, taps (delay 1). X is restored outside the
// timing: the method replaces it by the dereverberated spectra.
void BM_DereverbIva(benchmark::State& state) {
  const int wide_before = infomax_wide_vectors(static_cast<int>(state.range(3)));
  DEREVERB_SETTINGS s;
  s.model = static_cast<int>(state.range(0));
  s.iterations = static_cast<int>(state.range(1));
  s.delay = 1;
  s.taps = static_cast<int>(state.range(4));
  for (auto _ : state) {
    state.PauseTiming();
    C3D X = spectra();
    C3D W;
    init_3d(W, kBins, 2, 2);
    for (CMatrix& m : W) m[0][0] = m[1][1] = c_one();
    state.ResumeTiming();
    dereverb_iva(W, X, kBins, s, 1, static_cast<int>(state.range(2)));
    benchmark::DoNotOptimize(W[1][0][0]);
  }
  infomax_wide_vectors(wide_before);
}

BENCHMARK(BM_DereverbIva)
    ->ArgNames({"model", "iterations", "threads", "avx2", "taps"})
    ->Args({kDereverbLowRank, 1, 1, 1, kDereverbDefaultTaps})->Args({kDereverbLowRank, 1, 1, 0, kDereverbDefaultTaps})
    ->Args({kDereverbLowRank, 11, 1, 1, kDereverbDefaultTaps})->Args({kDereverbLowRank, 11, 2, 1, kDereverbDefaultTaps})
    ->Args({kDereverbLowRank, kIlrmaTDefaultIterations, 2, 1, kDereverbDefaultTaps})
    ->Args({kDereverbLowRank, 11, 1, 1, 8})
    ->Args({kDereverbLaplace, 1, 1, 1, kDereverbDefaultTaps})->Args({kDereverbLaplace, 11, 1, 1, kDereverbDefaultTaps})
    ->Args({kDereverbLaplace, kAuxivaTDefaultIterations, 2, 1, kDereverbDefaultTaps})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
