// Pseudo-inverse of one bin's 2 x 2 unmixing matrix, called once per bin and block.
#include <benchmark/benchmark.h>

#include "svdcmp.h"

static void BM_pinv_2x2(benchmark::State& state) {
  const CMatrix A{{COMPLEX{0.8, -0.3}, COMPLEX{0.4, 0.2}},
                  {COMPLEX{-0.1, 0.6}, COMPLEX{1.1, 0.05}}};
  CMatrix B(2, CVector(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pinv(A, B, 1e-12));
    benchmark::DoNotOptimize(B[0].data());
  }
}
BENCHMARK(BM_pinv_2x2);

BENCHMARK_MAIN();
