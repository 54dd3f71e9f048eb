// Forward transform at the frame lengths the separators use.
#include <benchmark/benchmark.h>

#include <random>

#include "fft.h"

// Times the project's fft on random data at 512, 1024 and 2048 points, forward and inverse, for
// general complex input and for real frames. Each benchmark fills its buffers from a fixed seed
// before the timed loop, so only the transform is measured and runs see the same data. The input
// is never rewritten between iterations.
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
    // The sign of the first argument picks the direction: -512 runs a 512-point inverse.
    fft(-N, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ifft)->Arg(512)->Arg(1024)->Arg(2048);

// The separators' common cases: a real windowed frame forward, and the inverse of a spectrum
// of real data (conjugate-symmetric) back to a real frame.
static void BM_fft_real_frame(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  CVector in(N), out(N);
  for (auto& x : in) x = COMPLEX{u(gen), 0.0};
  for (auto _ : state) {
    fft(N, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_fft_real_frame)->Arg(512)->Arg(1024)->Arg(2048);

static void BM_ifft_real_frame(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> u(-1, 1);
  CVector frame(N), spectrum(N), out(N);
  for (auto& x : frame) x = COMPLEX{u(gen), 0.0};
  // Transforming a real frame gives the conjugate-symmetric spectrum this case needs; independent
  // random bins would not have that symmetry. It runs once, outside the timing.
  fft(N, frame, spectrum);
  for (auto _ : state) {
    fft(-N, spectrum, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ifft_real_frame)->Arg(512)->Arg(1024)->Arg(2048);

BENCHMARK_MAIN();
