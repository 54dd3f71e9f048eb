// The ICA worker's learning pass at the defaults (256 bins x 186 frames), measured on the running
// worker thread itself: each iteration is the mean pass over 25 ms of the worker's passes.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <random>
#include <thread>

#include "fdica_blkwise.h"
#include "livesep.h"
#include "../tests/livesep/live_fixture.h"

namespace {

void set_state(OPTION& opt, int s) {
  pthread_mutex_lock(&g_state_mutex);
  opt.ica_state = s;
  pthread_mutex_unlock(&g_state_mutex);
}

void BM_WorkerPass(benchmark::State& state) {
  const int N = 512, T = 186;
  OPTION opt;
  velora_test::make_option(opt, N, T);
  opt.quiet = 1;
  velora_test::reset_shared(opt);
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < N; ++f) {
      const COMPLEX s1{g(rng), g(rng)}, s2{g(rng), g(rng)};
      g_ring_Xst[0][t][f] = COMPLEX{s1.real + 0.6 * s2.real, s1.img + 0.6 * s2.img};
      g_ring_Xst[1][t][f] = COMPLEX{0.5 * s1.real + s2.real, 0.5 * s1.img + s2.img};
    }
  pthread_t thread;
  pthread_create(&thread, nullptr, ICA_Thread, &opt);
  set_state(opt, STATE_NEXT_BLOCK);
  while (g_ica_passes.load() < 1) sched_yield();
  // The worker's passes are counted over a fixed stretch while this thread sleeps, as the
  // streaming loop sleeps in its reads: waiting by spinning would take the worker's time slices
  // whenever both share one core (taskset with one CPU), and time the scheduler instead.
  for (auto _ : state) {
    const long first = g_ica_passes.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const long passes = g_ica_passes.load() - first;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(passes > 0 ? took.count() / passes : took.count());
  }
  while (opt.ica_state.load() != STATE_STOPPED) {
    pthread_mutex_lock(&g_state_mutex);
    if (opt.ica_state.load() != STATE_STOPPED) opt.ica_state = STATE_STOP;  // never over the final word
    pthread_mutex_unlock(&g_state_mutex);
  }
  pthread_join(thread, nullptr);
  state.counters["passes_per_1.5s_block"] =
      benchmark::Counter(1.5, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WorkerPass)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
