// Learning speed: one natural-gradient iteration of one bin, one pass of livesep's worker over a
// block, and the whole batch infomax at batchsep's defaults.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "infomax.h"
#include "mathtool.h"

namespace {

// Spectra [channel][frame][bin] of two mixed super-Gaussian sources.
C3D mixed_spectra(int channels_frames, int bins, unsigned seed) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> mag(1.0);
  std::uniform_real_distribution<double> ph(-3.14159, 3.14159);
  C3D X;
  init_3d(X, 2, channels_frames, bins);
  for (int t = 0; t < channels_frames; ++t)
    for (int f = 0; f < bins; ++f) {
      const COMPLEX s0 = c_mul_c(c_exp(ph(rng)), mag(rng));
      const COMPLEX s1 = c_mul_c(c_exp(ph(rng)), mag(rng));
      X[0][t][f] = c_add(s0, c_mul_c(s1, 0.6));
      X[1][t][f] = c_add(c_mul_c(s0, 0.5), s1);
    }
  return X;
}

C3D identity(int bins) {
  C3D W;
  init_3d(W, bins, 2, 2);
  for (CMatrix& m : W) m[0][0] = m[1][1] = c_one();
  return W;
}

// One iteration of one bin; the arguments are the frame count (311: 10 s in batchsep, 186: one
// livesep block) and whether AVX2 may be used (1) or SSE2 only (0).
void BM_InfomaxUpdate(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0));
  const int wide_before = infomax_wide_vectors(static_cast<int>(state.range(1)));
  const C3D X = mixed_spectra(T, 8, 1);
  std::vector<double> re(2 * T), im(2 * T);
  infomax_gather(X, 3, 0, T, re.data(), im.data());
  const BIN_FRAMES x = {re.data(), im.data(), T};
  COMPLEX w[2][2] = {{c_one(), c_zero()}, {c_zero(), c_one()}};
  infomax_normalize_rms(w, x);
  for (auto _ : state) {
    // A tiny step keeps w near its start, so every iteration does the same work.
    benchmark::DoNotOptimize(infomax_update(w, x, 1e-9));
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(T) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  infomax_wide_vectors(wide_before);
}
BENCHMARK(BM_InfomaxUpdate)->ArgNames({"frames", "avx2"})->Args({311, 1})->Args({311, 0})->Args({186, 1})->Args({186, 0});

// One pass of livesep's worker at its defaults: 256 bins of a 186-frame block, frames gathered
// once per block as the worker does.
void BM_WorkerPass(benchmark::State& state) {
  const int bins = 256, T = 186;
  const C3D X = mixed_spectra(T, 2 * bins, 2);
  std::vector<double> re(static_cast<size_t>(bins + 1) * 2 * T), im(re.size());
  std::vector<BIN_FRAMES> frames(bins + 1);
  struct Matrix2 {
    COMPLEX w[2][2];
  };
  std::vector<Matrix2> W(bins + 1);
  for (int f = 1; f <= bins; ++f) {
    double* r = re.data() + static_cast<size_t>(f) * 2 * T;
    double* i = im.data() + static_cast<size_t>(f) * 2 * T;
    infomax_gather(X, f, 0, T, r, i);
    frames[f] = BIN_FRAMES{r, i, T};
    W[f] = Matrix2{{{c_one(), c_zero()}, {c_zero(), c_one()}}};
    infomax_normalize_peak(W[f].w, frames[f]);
  }
  for (auto _ : state) {
    int fault = 0;
    for (int f = 1; f <= bins; ++f) {
      fault |= infomax_update(W[f].w, frames[f], 1e-9);
    }
    benchmark::DoNotOptimize(fault);
  }
}
BENCHMARK(BM_WorkerPass)->Unit(benchmark::kMicrosecond);

// The whole infomax at batchsep's defaults on 10 s at 16 kHz: 1024-point FFT, 311 frames,
// bins 1 .. 512, 50 iterations, step 0.01; the argument is the thread count.
void BM_Infomax(benchmark::State& state) {
  const int N = 1024, T = 311;
  const C3D X = mixed_spectra(T, N, 3);
  const C3D W0 = identity(N);
  for (auto _ : state) {
    state.PauseTiming();
    C3D W = W0;
    state.ResumeTiming();
    infomax(W, X, N, 0.01, 50, 1, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(W.data());
  }
}
BENCHMARK(BM_Infomax)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
