// Main-thread cost of one streaming-loop cycle (read, filtering, overlap-add, write, report,
// window events, key poll) at the defaults, with the worker learning beside it. The device is a
// socket pair kept full by a feeder thread, so the loop never waits for input: the spacing of the
// hops it writes is the time one cycle takes. Needs an X display (xvfb-run).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/livesep/live_fixture.h"
#include "fdica_blkwise.h"
#include "live_synthesis.h"
#include "livesep.h"
#include "oss.h"

namespace {

// Two noise sources mixed with a delay, so that the worker admits every block and learns.
std::vector<short> mixture(int hops, int read_size) {
  std::mt19937 gen(1);
  std::normal_distribution<double> d(0.0, 3000.0);
  const int times = hops * read_size / 2;
  std::vector<double> s1(times), s2(times);
  for (int t = 0; t < times; t++) s1[t] = d(gen), s2[t] = d(gen);
  std::vector<short> v(static_cast<size_t>(hops) * read_size);
  for (int t = 0; t < times; t++) {
    const double b2 = t >= 3 ? s2[t - 3] : 0.0, b1 = t >= 2 ? s1[t - 2] : 0.0;
    v[2 * t] = static_cast<short>(s1[t] + 0.6 * b2);
    v[2 * t + 1] = static_cast<short>(s2[t] + 0.5 * b1);
  }
  return v;
}

struct Run {
  double cycle_seconds = 0;  // mean, over the cycles after the first block
  int passes = 0;            // learning passes reported by the worker
  int reports = 0;
};

Run run_once(int mode, int algorithm, int synthesis, int hops) {
  static OPTION opt;
  velora_test::make_option(opt);
  opt.algorithm = algorithm;
  opt.synthesis = synthesis;
  // the online method decides the order in the loop itself, so its cost belongs to the cycle
  opt.solve_perm = algorithm == ALG_AUXIVA ? 1 : 0;
  g_Mode = mode;
  g_ICA_out = 0;
  const std::vector<short> in = mixture(hops, opt.read_size);

  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  COSS dev;
  dev.fd = sv[0];
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  arrivals.reserve(hops);
  std::thread feeder([&] {
    for (int i = 0; i < hops; i++) send(sv[1], &in[static_cast<size_t>(i) * opt.read_size], opt.read_bytes, MSG_NOSIGNAL);
    shutdown(sv[1], SHUT_WR);
  });
  std::thread drainer([&] {
    std::vector<char> buf(opt.read_bytes);
    while (recv(sv[1], buf.data(), buf.size(), 0) > 0) arrivals.push_back(std::chrono::steady_clock::now());
  });

  // Keys: an open, empty pipe. Messages: a file, scanned for the worker's reports afterwards.
  int keys[2];
  if (pipe(keys) != 0) return Run();
  char log_name[] = "/tmp/bench_livesep_loop-XXXXXX";
  const int log = mkstemp(log_name);
  const int saved_in = dup(0), saved_err = dup(2);
  dup2(keys[0], 0);
  dup2(log, 2);
  fdica_blkbatch(&dev, &opt);
  dup2(saved_in, 0);
  dup2(saved_err, 2);
  close(saved_in);
  close(saved_err);
  close(keys[0]);
  close(keys[1]);
  feeder.join();
  dev.close();
  drainer.join();
  close(sv[1]);

  Run r;
  FILE* f = fdopen(log, "r");
  rewind(f);
  char line[256];
  while (fgets(line, sizeof line, f)) {
    int n = 0;
    if (sscanf(line, "Update matrix [%d iterations]", &n) == 1) r.passes += n, r.reports++;
    if (sscanf(line, "AuxIVA update [%d frames]", &n) == 1) r.reports++;
  }
  fclose(f);
  unlink(log_name);
  const size_t from = opt.frames_per_block;  // past the start-up and the first report
  if (arrivals.size() > from + 1)
    r.cycle_seconds =
        std::chrono::duration<double>(arrivals.back() - arrivals[from]).count() / double(arrivals.size() - 1 - from);
  return r;
}

void BM_LoopCycle(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no X display");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  const int algorithm = static_cast<int>(state.range(1));
  const int synthesis = static_cast<int>(state.range(2));
  const int hops = 4 * 186 + 3;  // four blocks
  double passes = 0, reports = 0, cycles = 0;
  for (auto _ : state) {
    const Run r = run_once(mode, algorithm, synthesis, hops);
    state.SetIterationTime(r.cycle_seconds);
    cycles += r.cycle_seconds;
    passes += r.passes;
    reports += r.reports;
  }
  const double hop_seconds = 128.0 / 16000.0;
  state.counters["hop_share_%"] = benchmark::Counter(100.0 * cycles / hop_seconds, benchmark::Counter::kAvgIterations);
  // The worker's passes per block here come from unpaced blocks, far shorter than 1.5 s.
  state.counters["passes/block"] = reports > 0 ? passes / reports : 0.0;
  state.SetLabel(std::string(algorithm == ALG_AUXIVA ? "auxiva " : "infomax ") + (mode == 3 ? "ICA" : "Through") +
                 (algorithm == ALG_AUXIVA && mode == 3 ? std::string(" ") + kSynthesisForms[synthesis].name : ""));
}

}  // namespace

// The share counter is 100 x (mean cycle time) / (8 ms hop). Arguments: mode, learning method,
// the online method's synthesis form.
BENCHMARK(BM_LoopCycle)
    ->Args({3, ALG_INFOMAX, SYNTH_STFT})
    ->Args({0, ALG_INFOMAX, SYNTH_STFT})
    ->Args({3, ALG_AUXIVA, SYNTH_STFT})
    ->Args({3, ALG_AUXIVA, SYNTH_FIR})
    ->Args({0, ALG_AUXIVA, SYNTH_STFT})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
