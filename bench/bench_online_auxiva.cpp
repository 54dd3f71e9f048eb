// One frame of the online AuxIVA at the defaults (N = 512: 256 learned bins), as livesep's loop
// runs it every 8 ms hop: the update with the pairwise closed form and with iterative projection,
// the DOA order decision with realignment (every 16 frames), the bands' envelopes (from 3 kHz, bands
// of 16 bins, as livesep keeps them with the power rule) and their alignment (every 16 frames), the
// bands' order by direction (every 16 frames with the direction rule), one 2 x 2 projection
// back per bin, and the late reverberation's prediction in front of it all (-wpe: 16 and 24 taps,
// from two frames back).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/fdica/fixtures.h"
#include "online_auxiva.h"
#include "online_wpe.h"
#include "projection_back.h"

namespace {

constexpr int kN = 512;
constexpr int kFrames = 64;  // distinct frames cycled through, so the state keeps changing

struct Setup {
  ONLINE_AUXIVA s;
  std::vector<CVector> x0, x1;

  explicit Setup(int update, bool bands = false) {
    C3D A;
    const C3D X = fdica_test::mixed_spectra(kN, kFrames, 1, &A);
    C3D I = fdica_test::make_3d(kN, 2, 2);
    for (CMatrix& m : I) m[0][0] = m[1][1] = c_one();
    online_auxiva_init(s, I, 0.995, update);
    if (bands) online_auxiva_bands(s, 96, 16);
    x0.assign(kFrames, CVector(kN));
    x1.assign(kFrames, CVector(kN));
    std::mt19937 rng(2);
    std::exponential_distribution<double> level(1.0);
    for (int t = 0; t < kFrames; ++t) {
      // frames of changing level, as speech has
      const double g = level(rng);
      for (int f = 0; f < kN; ++f) {
        x0[t][f] = c_mul_c(X[0][t][f], g);
        x1[t][f] = c_mul_c(X[1][t][f], g);
      }
    }
    for (int t = 0; t < 4 * kFrames; ++t) online_auxiva_update(s, x0[t % kFrames], x1[t % kFrames]);
  }
};

void BM_OnlineUpdate(benchmark::State& state) {
  Setup u(static_cast<int>(state.range(0)), state.range(1) != 0);
  int t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(online_auxiva_update(u.s, u.x0[t], u.x1[t]));
    t = (t + 1) % kFrames;
  }
  state.SetLabel(std::string(state.range(0) == kOnlineIP2 ? "IP2" : "IP") + (state.range(1) ? " bands" : ""));
  state.counters["hop_share_%"] =
      benchmark::Counter(0.008 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OnlineUpdate)
    ->Args({kOnlineIP2, 0})
    ->Args({kOnlineIP, 0})
    ->Args({kOnlineIP2, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_OnlineSolveDoa(benchmark::State& state) {
  Setup u(kOnlineIP2);
  const RVector mics = {0.0, 0.021};
  const FDICA_CONSTANTS& k = fdica_test::kLive;
  for (auto _ : state) benchmark::DoNotOptimize(online_auxiva_solve_doa(u.s, mics, 16000, k, 20.0));
}
BENCHMARK(BM_OnlineSolveDoa)->Unit(benchmark::kMicrosecond);

void BM_OnlineAlignBands(benchmark::State& state) {
  Setup u(kOnlineIP2, true);
  for (auto _ : state) benchmark::DoNotOptimize(online_auxiva_align_bands(u.s, 0.1));
}
BENCHMARK(BM_OnlineAlignBands)->Unit(benchmark::kMicrosecond);

// The bands above aliasing put in order by the sources' directions (every 16 frames with
// --solve-perm-doa), microphones 5 cm apart: bands of 500 Hz from 3.06 kHz.
void BM_OnlineOrderBands(benchmark::State& state) {
  Setup u(kOnlineIP2);
  const RVector mics = {0.0, 0.05};
  for (auto _ : state) benchmark::DoNotOptimize(online_auxiva_order_bands(u.s, mics, 16000, 500.0, 0.18));
}
BENCHMARK(BM_OnlineOrderBands)->Unit(benchmark::kMicrosecond);

// One frame through the prediction once its taps are learned: the prediction of every bin, the
// rank-one update of every bin's statistics and the taps of one bin in sixteen solved anew.
void BM_OnlineWpeFrame(benchmark::State& state) {
  Setup u(kOnlineIP2);
  ONLINE_WPE w;
  online_wpe_init(w, kN, static_cast<int>(state.range(0)), 2, 0.998);
  w.warmup = 0;
  CVector y0(kN), y1(kN);
  for (int t = 0; t < 8 * kFrames; ++t) {
    y0 = u.x0[t % kFrames];
    y1 = u.x1[t % kFrames];
    online_wpe_frame(w, y0, y1);
  }
  int t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    y0 = u.x0[t];
    y1 = u.x1[t];
    state.ResumeTiming();
    benchmark::DoNotOptimize(online_wpe_frame(w, y0, y1));
    t = (t + 1) % kFrames;
  }
  state.counters["hop_share_%"] =
      benchmark::Counter(0.008 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OnlineWpeFrame)->Arg(16)->Arg(24)->Unit(benchmark::kMicrosecond);

void BM_ProjectionBackAllBins(benchmark::State& state) {
  Setup u(kOnlineIP2);
  COMPLEX p[2][2];
  for (auto _ : state)
    for (const ONLINE_BIN& b : u.s.bin) {
      ProjectionBack_bin(b.w, 0, 1e-12, p);
      benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProjectionBackAllBins)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
