// The scorer's measures on 10 s at 16 kHz: two references and three estimates (two outputs and
// the mixture), as sirscore -json scores them, the decomposition's parts apart.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bss_eval.h"

namespace {

const size_t kSamples = 160000;

struct Signals {
  std::vector<std::vector<double>> ref, est;  // [signal][sample]
  Signals() {
    std::mt19937 gen(1);
    std::normal_distribution<double> g;
    ref.assign(2, std::vector<double>(kSamples));
    for (auto& r : ref)
      for (double& v : r) v = g(gen);
    est.assign(3, std::vector<double>(kSamples));
    for (size_t t = 3; t < kSamples; ++t) {
      est[0][t] = ref[0][t] + 0.5 * ref[0][t - 3] + 0.1 * ref[1][t] + 0.01 * g(gen);
      est[1][t] = ref[1][t] - 0.2 * ref[1][t - 1] + 0.1 * ref[0][t] + 0.01 * g(gen);
      est[2][t] = ref[0][t] + ref[1][t];
    }
  }
  static std::vector<std::vector<bss_eval::Span>> spans(const std::vector<std::vector<double>>& x) {
    std::vector<std::vector<bss_eval::Span>> s;
    for (const auto& v : x) s.push_back({bss_eval::Span{v.data(), v.size()}});
    return s;
  }
};

const Signals& signals() {
  static const Signals s;
  return s;
}

}  // namespace

// The whole "sources" decomposition with 512-tap filters.
static void BM_BssEvalSources10s(benchmark::State& state) {
  const Signals& s = signals();
  const auto refs = Signals::spans(s.ref), ests = Signals::spans(s.est);
  for (auto _ : state) benchmark::DoNotOptimize(bss_eval::decompose(refs, ests, 512, false));
}
BENCHMARK(BM_BssEvalSources10s)->Unit(benchmark::kMillisecond);

// Its correlations alone: the normal equations' entries of both references and the right-hand
// sides of the three estimates.
static void BM_BssEvalCorrelations10s(benchmark::State& state) {
  const Signals& s = signals();
  std::vector<bss_eval::Span> left, right;
  for (int a = 0; a < 2; ++a) {
    for (int b = a; b < 2; ++b) {
      left.push_back({s.ref[a].data(), kSamples});
      right.push_back({s.ref[b].data(), kSamples});
    }
    for (const auto& e : s.est) {
      left.push_back({s.ref[a].data(), kSamples});
      right.push_back({e.data(), kSamples});
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(bss_eval::cross_correlations(left, right, 511));
}
BENCHMARK(BM_BssEvalCorrelations10s)->Unit(benchmark::kMillisecond);

// The delay search sirscore makes without -delay: half a second either way.
static void BM_FindDelay10s(benchmark::State& state) {
  const Signals& s = signals();
  const std::vector<bss_eval::Span> refs = {{s.ref[0].data(), kSamples}, {s.ref[1].data(), kSamples}};
  const std::vector<bss_eval::Span> outs = {{s.est[0].data(), kSamples}, {s.est[1].data(), kSamples}};
  for (auto _ : state) benchmark::DoNotOptimize(bss_eval::find_delay(refs, outs, 8000, kSamples));
}
BENCHMARK(BM_FindDelay10s)->Unit(benchmark::kMillisecond);

static void BM_SiSdr10s(benchmark::State& state) {
  const Signals& s = signals();
  for (auto _ : state)
    benchmark::DoNotOptimize(bss_eval::si_sdr({s.ref[0].data(), kSamples}, {s.est[0].data(), kSamples}));
}
BENCHMARK(BM_SiSdr10s)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
