// The whole batch separation in-process: 10 s of two-channel 16 kHz input at the defaults with
// DOA permutation solving, outputs written to a temporary folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdica_batch.h"

namespace {

void write_raw(const std::string& path, const std::vector<int16_t>& v) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) std::abort();
  std::fwrite(v.data(), 2, v.size(), fp);
  std::fclose(fp);
}

// Two amplitude-modulated noisy tones, mixed with a small inter-microphone delay; the learning's
// cost does not depend on the content, only on the sizes.
std::string make_input(int seconds) {
  char tmpl[] = "/tmp/bench-batch-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  const size_t n = static_cast<size_t>(seconds) * 16000;
  std::vector<int16_t> a(n), b(n);
  uint32_t seed = 7;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
  };
  double s2_prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s1 = std::sin(0.031 * i) * (0.5 + 0.5 * std::sin(0.0007 * i)) + 0.2 * noise();
    const double s2 = noise() * (0.5 + 0.5 * std::sin(0.0003 * i + 1.0));
    a[i] = static_cast<int16_t>(6000 * (s1 + s2));
    b[i] = static_cast<int16_t>(6000 * (0.9 * s1 + s2_prev));
    s2_prev = s2;
  }
  write_raw(dir + "/x1.raw", a);
  write_raw(dir + "/x2.raw", b);
  return dir;
}

// The settings record as batchsep's defaults leave it.
void defaults(OPTION* o, const std::string& dir) {
  o->in_channels = o->out_channels = 2;
  o->sample_freq = 16000;
  o->fft_size = 1024;
  o->window_size = 1024;
  o->window_shift = 512;
  o->mic_pos.assign(kMaxChannels, 0.0);
  o->mic_pos[1] = 0.021;
  o->stepsize = 0.01;
  o->iterations = 50;
  o->quiet = 1;
  std::snprintf(o->in_file[0], kTextField, "%s/x1.raw", dir.c_str());
  std::snprintf(o->in_file[1], kTextField, "%s/x2.raw", dir.c_str());
  std::snprintf(o->init_matrix, kTextField, "IDENTITY");
  std::snprintf(o->out_prefix, kTextField, "%s/y", dir.c_str());
  o->mat_file[0] = '\0';
  o->solve_perm = 1;
}

// Runs the whole pipeline on `seconds` of input for every iteration of the benchmark; returns the
// settings used (the caller releases them).
OPTION* run_fdica(benchmark::State& state, int seconds) {
  const std::string dir = make_input(seconds);
  OPTION* o = new OPTION();
  defaults(o, dir);
  // The permutation notice goes to stderr on every run; keep the benchmark's table readable.
  FILE* saved = std::freopen("/dev/null", "w", stderr);
  prepare_heap();
  for (auto _ : state) {
    if (FDICA(o) != 0) state.SkipWithError("FDICA failed");
  }
  (void)saved;
  return o;
}

void BM_BatchFDICA10s(benchmark::State& state) {
  delete run_fdica(state, 10);
  state.SetLabel("10 s, 2 channels, defaults, DOA permutation");
}
BENCHMARK(BM_BatchFDICA10s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Peak memory on a 10-minute recording against the spectra the pipeline must hold
// (2 channels x frames x fft_size complex values). The process's peak resident set also covers
// what ran before, so this benchmark runs alone: --benchmark_filter=PeakMemory.
void BM_BatchFDICAPeakMemory(benchmark::State& state) {
  const int seconds = 600;
  OPTION* o = run_fdica(state, seconds);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double frames = (seconds * 16000.0 - o->window_size) / o->window_shift + 1;
  const double spectra_mb = 2 * frames * o->fft_size * 16.0 / (1024.0 * 1024.0);
  const double peak_mb = ru.ru_maxrss / 1024.0;
  state.counters["peak_MB"] = peak_mb;
  state.counters["spectra_MB"] = spectra_mb;
  state.counters["peak_per_spectra"] = peak_mb / spectra_mb;
  delete o;
  state.SetLabel("600 s, 2 channels, defaults, DOA permutation");
}
BENCHMARK(BM_BatchFDICAPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
