// Learning speed of the dereverberating methods on 10 s of two-channel 16 kHz spectra at FFT size
// 2048, hop 1024 (155 frames): one iteration, ten, and the default count, on one and two threads.
#include <benchmark/benchmark.h>

#include <random>

#include "dereverb_iva.h"
#include "infomax.h"
#include "mathtool.h"

namespace {

constexpr int kBins = 2048, kFrames = 155;

// Two super-Gaussian sources whose activity is shared by the bins of a frame, mixed per bin, with
// an echo of each two frames later.
const C3D& spectra() {
  static const C3D X = [] {
    std::mt19937 rng(1);
    std::exponential_distribution<double> mag(1.0);
    std::uniform_real_distribution<double> ph(-3.14159, 3.14159);
    C3D x;
    init_3d(x, 2, kFrames, kBins);
    for (int t = 0; t < kFrames; ++t) {
      const double a0 = mag(rng), a1 = mag(rng);
      for (int f = 0; f < kBins; ++f) {
        const COMPLEX s0 = c_mul_c(c_exp(ph(rng)), a0 * mag(rng));
        const COMPLEX s1 = c_mul_c(c_exp(ph(rng)), a1 * mag(rng));
        x[0][t][f] = c_add(s0, c_mul_c(s1, 0.6));
        x[1][t][f] = c_add(c_mul_c(s0, 0.5), s1);
        if (t >= 2)
          for (int m = 0; m < 2; ++m) x[m][t][f] = c_add(x[m][t][f], c_mul_c(x[1 - m][t - 2][f], 0.3));
      }
    }
    return x;
  }();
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
