// Learning speed of the IVA methods on 10 s of two-channel 16 kHz spectra at batchsep's defaults
// (1024 bins, hop 512: 311 frames): one iteration, and the whole method at its default count.
#include <benchmark/benchmark.h>

#include <random>

#include "auxiva.h"
#include "ilrma.h"
#include "infomax.h"
#include "mathtool.h"

namespace {

constexpr int kBins = 1024, kFrames = 311;

// Two super-Gaussian sources whose activity is shared by the bins of a frame, mixed per bin.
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
      }
    }
    return x;
  }();
  return X;
}

C3D identity() {
  C3D W;
  init_3d(W, kBins, 2, 2);
  for (CMatrix& m : W) m[0][0] = m[1][1] = c_one();
  return W;
}

// One call of `method` per benchmark iteration, from the identity. Arguments: iterations,
// threads, AVX2 allowed.
template <int (*method)(C3D&, const C3D&, int, int, int)>
void run_method(benchmark::State& state) {
  const int wide_before = infomax_wide_vectors(static_cast<int>(state.range(2)));
  const C3D& X = spectra();
  for (auto _ : state) {
    C3D W = identity();
    method(W, X, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
    benchmark::DoNotOptimize(W[1][0][0]);
  }
  infomax_wide_vectors(wide_before);
}

int run_auxiva(C3D& W, const C3D& X, int iterations, int threads, int) {
  return auxiva(W, X, kBins, iterations, 1, threads);
}
int run_ilrma(C3D& W, const C3D& X, int iterations, int threads, int) {
  return ilrma(W, X, kBins, iterations, kIlrmaDefaultBases, 1, threads);
}

void BM_Auxiva(benchmark::State& state) { run_method<run_auxiva>(state); }
void BM_Ilrma(benchmark::State& state) { run_method<run_ilrma>(state); }

// One iteration (1, and 11 minus 1 per iteration), and the default count on two threads.
BENCHMARK(BM_Auxiva)
    ->ArgNames({"iterations", "threads", "avx2"})
    ->Args({1, 1, 1})->Args({1, 1, 0})->Args({11, 1, 1})->Args({11, 2, 1})
    ->Args({kAuxivaDefaultIterations, 2, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ilrma)
    ->ArgNames({"iterations", "threads", "avx2"})
    ->Args({1, 1, 1})->Args({1, 1, 0})->Args({11, 1, 1})->Args({11, 2, 1})
    ->Args({kIlrmaDefaultIterations, 2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
