// Resynthesis of one source: 10 s of two-channel spectra at 16 kHz, N = 1024, hop 512, by the FIR
// path (linear_separate) and by every synthesis form of the batch pipeline.
#include <benchmark/benchmark.h>

#include <random>

#include "fft.h"
#include "sigpro.h"
#include "synthesis.h"

namespace {

struct Fixture {
  static const int n = 1024, shift = 512, C = 2;
  C3D X, W;
  RVector win;
  RMatrix y;
  Fixture();
};

Fixture::Fixture() {
  const int F = 10 * 16000 / shift;
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(-1, 1);
  init_3d(X, C, F, n);
  hanning(win, n);
  CVector frame(n);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) {
      for (int s = 0; s < n; ++s) frame[s] = COMPLEX{u(gen) * win[s], 0.0};
      fft(n, frame, X[c][i]);
    }
  init_3d(W, n, C, C);
  for (int f = 0; f <= n / 2; ++f)
    for (int k = 0; k < C; ++k)
      for (int l = 0; l < C; ++l) {
        W[f][k][l] = COMPLEX{u(gen), (f == 0 || f == n / 2) ? 0.0 : u(gen)};
        if (f > 0 && f < n / 2) W[n - f][k][l] = COMPLEX{W[f][k][l].real, -W[f][k][l].img};
      }
  y.assign(C, RVector(static_cast<size_t>(F * shift + 2 * n)));
}

}  // namespace

static void BM_linear_separate(benchmark::State& state) {
  Fixture d;
  for (auto _ : state) {
    linear_separate(d.W, d.X, d.shift, d.y);
    benchmark::DoNotOptimize(d.y[0].data());
  }
}
BENCHMARK(BM_linear_separate)->Unit(benchmark::kMillisecond);

// Argument: index into kResynthesisForms (0 fir, 1 stft).
static void BM_synthesis(benchmark::State& state) {
  Fixture d;
  const RESYNTHESIS& form = kResynthesisForms[state.range(0)];
  state.SetLabel(form.name);
  for (auto _ : state) {
    form.run(d.W, d.X, d.win, d.n, d.shift, d.y);
    benchmark::DoNotOptimize(d.y[0].data());
  }
}
BENCHMARK(BM_synthesis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
