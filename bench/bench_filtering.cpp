// Frame filtering at the defaults (N = 512, two channels): one call per hop of 8 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fdica_blkwise.h"
#include "live_synthesis.h"
#include "livesep.h"
#include "projection_back.h"
#include "sigpro.h"
#include "../tests/livesep/live_fixture.h"

namespace {

struct Setup {
  OPTION opt;
  std::vector<short> frame;
  std::vector<double> out, window;
  C3D P;

  Setup() {
    const int N = 512;
    velora_test::make_option(opt, N);
    velora_test::reset_shared(opt);
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0.0, 0.3);
    for (auto& m : W_INIT)
      for (auto& row : m)
        for (auto& v : row) v = COMPLEX{g(rng), g(rng)};
    init_3d(P, N, 2, 2);
    ProjectionBack_eachSource(W_INIT, P, 0, kLivesepConstants);
    publish_filters(P);
    frame.resize(2 * N);
    std::uniform_int_distribution<int> s(-8000, 8000);
    for (short& v : frame) v = static_cast<short>(s(rng));
    RVector h;
    hanning(h, N / 2 + 1);
    window.assign(N, 0.0);
    for (int t = 0; t < N / 2; ++t) window[t] = h[t];
    out.assign(4 * N, 0.0);
  }
};

void BM_FilteringIca(benchmark::State& state) {
  Setup s;
  g_Mode = 3;
  for (auto _ : state) {
    filtering(s.frame, s.out, s.window, &s.opt);
    benchmark::DoNotOptimize(s.out.data());
  }
  state.counters["hop_share_%"] = benchmark::Counter(0.008 / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilteringIca)->Unit(benchmark::kMicrosecond);

// The frame right after the worker published: the filter spectra are rebuilt.
void BM_FilteringIcaNewFilters(benchmark::State& state) {
  Setup s;
  g_Mode = 3;
  for (auto _ : state) {
    publish_filters(s.P);
    filtering(s.frame, s.out, s.window, &s.opt);
    benchmark::DoNotOptimize(s.out.data());
  }
}
BENCHMARK(BM_FilteringIcaNewFilters)->Unit(benchmark::kMicrosecond);

void BM_FilteringThrough(benchmark::State& state) {
  Setup s;
  g_Mode = 0;
  for (auto _ : state) {
    filtering(s.frame, s.out, s.window, &s.opt);
    benchmark::DoNotOptimize(s.out.data());
  }
}
BENCHMARK(BM_FilteringThrough)->Unit(benchmark::kMicrosecond);

// The online method's frame: analysis, the frame's update of the matrices, and in ICA mode the
// projection back and filter spectra of the updated matrices before the synthesis; with a third
// argument, the late reverberation's prediction in front (-wpe, that many taps; the warm-up run
// through first). Frames of changing noise, so that the state keeps learning.
void BM_FilteringOnline(benchmark::State& state) {
  Setup s;
  s.opt.algorithm = ALG_AUXIVA;
  s.opt.solve_perm = 1;
  s.opt.synthesis = static_cast<int>(state.range(1));
  s.opt.wpe_taps = static_cast<int>(state.range(2));
  LIVE_ONLINE L;
  online_start(L, &s.opt);
  live_prediction_start(&s.opt);
  g_Mode = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(-8000, 8000);
  std::vector<std::vector<short>> frames(16, s.frame);
  for (auto& f : frames)
    for (short& v : f) v = static_cast<short>(u(rng));
  int i = 0;
  if (s.opt.wpe_taps > 0)
    for (long t = 0; t <= g_fs.wpe.warmup + g_fs.wpe.ramp; ++t, i = (i + 1) % 16) filtering_online(frames[i], s.out, s.window, &s.opt, L);
  for (auto _ : state) {
    filtering_online(frames[i], s.out, s.window, &s.opt, L);
    benchmark::DoNotOptimize(s.out.data());
    i = (i + 1) % 16;
  }
  state.SetLabel((g_Mode == 3 ? std::string("ICA ") + kSynthesisForms[s.opt.synthesis].name : "Through") +
                 (s.opt.wpe_taps ? " -wpe " + std::to_string(s.opt.wpe_taps) : ""));
  state.counters["hop_share_%"] = benchmark::Counter(0.008 / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}
// Arguments: mode, synthesis form, prediction taps.
BENCHMARK(BM_FilteringOnline)
    ->Args({3, SYNTH_STFT, 0})
    ->Args({3, SYNTH_FIR, 0})
    ->Args({0, SYNTH_STFT, 0})
    ->Args({3, SYNTH_STFT, 16})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
