// Forward transform at the frame lengths the separators use.
#include <benchmark/benchmark.h>

#include <random>

#include "fft.h"

static void BM_fft(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(-1, 1);
  CVector in(N), out(N);
  for (auto& x : in) x = COMPLEX{u(gen), u(gen)};
  for (auto _ : state) {
    fft(N, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_fft)->Arg(512)->Arg(1024)->Arg(2048);

static void BM_ifft(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> u(-1, 1);
  CVector in(N), out(N);
  for (auto& x : in) x = COMPLEX{u(gen), u(gen)};
  for (auto _ : state) {
    fft(-N, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ifft)->Arg(512)->Arg(1024)->Arg(2048);

BENCHMARK_MAIN();
