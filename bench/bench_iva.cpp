// Learning speed of the IVA methods on 10 s of two-channel 16 kHz spectra at batchsep's defaults
// (1024 bins, hop 512: 311 frames): one iteration, and the whole method at its default count.
#include <benchmark/benchmark.h>

#include "auxiva.h"
#include "ilrma.h"
#include "infomax.h"
#include "mathtool.h"
#include "mixed_spectra.h"

namespace {

constexpr int kBins = 1024, kFrames = 311;

const C3D& spectra() {
  static const C3D X = mixed_spectra(kBins, kFrames);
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
