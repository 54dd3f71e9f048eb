// Resynthesis of one source: 10 s of two-channel spectra at 16 kHz, N = 1024, hop 512.
#include <benchmark/benchmark.h>

#include <random>

#include "fft.h"
#include "sigpro.h"

static void BM_linear_separate(benchmark::State& state) {
  const int n = 1024, shift = 512, C = 2;
  const int F = 10 * 16000 / shift;
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(-1, 1);
  C3D X;
  init_3d(X, C, F, n);
  RVector win;
  hanning(win, n);
  CVector frame(n);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) {
      for (int s = 0; s < n; ++s) frame[s] = COMPLEX{u(gen) * win[s], 0.0};
      fft(n, frame, X[c][i]);
    }
  C3D W;
  init_3d(W, n, C, C);
  for (int f = 0; f <= n / 2; ++f)
    for (int k = 0; k < C; ++k)
      for (int l = 0; l < C; ++l) {
        W[f][k][l] = COMPLEX{u(gen), (f == 0 || f == n / 2) ? 0.0 : u(gen)};
        if (f > 0 && f < n / 2) W[n - f][k][l] = COMPLEX{W[f][k][l].real, -W[f][k][l].img};
      }
  RMatrix y(C, RVector(static_cast<size_t>(F * shift + 2 * n)));
  for (auto _ : state) {
    linear_separate(W, X, shift, y);
    benchmark::DoNotOptimize(y[0].data());
  }
}
BENCHMARK(BM_linear_separate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
