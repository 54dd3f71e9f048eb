// The worker's learning really separates: a generated two-source mixture is analysed into the
// spectrum ring, the worker learns on its blocks, and the published filters are applied to each
// source's true images to measure the signal-to-interference ratio they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fdica_blkwise.h"
#include "fft.h"
#include "live_fixture.h"
#include "run.h"
#include "sigpro.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::vector<short> read_raw(const std::string& path) { return velora_test::read16(path); }

// Spectra [channel][frame][bin] of frames every `shift` samples, windowed as the streaming loop does.
C3D analyse(const std::vector<short>& m0, const std::vector<short>& m1, int N, int shift, int frames) {
  RVector h;
  hanning(h, N / 2 + 1);
  C3D X;
  init_3d(X, 2, frames, N);
  CVector in(N);
  for (int c = 0; c < 2; ++c) {
    const std::vector<short>& m = c == 0 ? m0 : m1;
    for (int r = 0; r < frames; ++r) {
      for (int t = 0; t < N; ++t) in[t] = COMPLEX{t < N / 2 ? m[r * shift + t] / 32767.0 * h[t] : 0.0, 0.0};
      fft(N, in, X[c][r]);
    }
  }
  return X;
}

double energy(const RVector& y) {
  double e = 0;
  for (double v : y) e += v * v;
  return e;
}

double energy(const std::vector<short>& y) {
  double e = 0;
  for (short v : y) e += static_cast<double>(v) * v;
  return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(WorkerSeparation, LearnedFiltersRaiseTheSir) {
  const std::string mixgen = velora_test::bin("tools/mixgen");
  if (!velora_test::file_exists(mixgen)) GTEST_SKIP() << "tools/mixgen is not built";
  const std::string dir = velora_test::make_temp_dir("livesep-sep");
  const velora_test::RunResult gen = velora_test::run_command(
      velora_test::shell_quote(mixgen) + " -o " + velora_test::shell_quote(dir + "/m") + " -len 6");
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::vector<short> mix0 = read_raw(dir + "/m1.raw"), mix1 = read_raw(dir + "/m2.raw");
  const std::vector<short> img01 = read_raw(dir + "/mimg11.raw"), img11 = read_raw(dir + "/mimg21.raw");
  const std::vector<short> img02 = read_raw(dir + "/mimg12.raw"), img12 = read_raw(dir + "/mimg22.raw");
  ASSERT_EQ(mix0.size(), 96000u);

  OPTION opt;
  velora_test::make_option(opt);
  opt.solve_perm = 1;  // mixgen's microphones are those of the defaults: 0 and 0.021 m
  opt.quiet = 1;
  velora_test::reset_shared(opt);
  const int N = opt.fft_size, shift = opt.window_shift, T = opt.frames_per_block;
  const int frames = (static_cast<int>(mix0.size()) - N) / shift + 1;
  const int blocks = frames / T;
  ASSERT_GE(blocks, 3);
  const C3D X = analyse(mix0, mix1, N, shift, frames);
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < frames; ++r) g_ring_Xst[c][r] = X[c][r];

  pthread_mutex_init(&g_state_mutex, nullptr);
  pthread_mutex_init(&g_filter_mutex, nullptr);
  g_ica_passes = 0;
  auto post = [&](int s) {
    pthread_mutex_lock(&g_state_mutex);
    opt.ica_state = s;
    pthread_mutex_unlock(&g_state_mutex);
  };
  auto wait_passes = [&](long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (g_ica_passes.load() < n && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return g_ica_passes.load() >= n;
  };
  // Fewer passes per block than the real-time worker manages, which makes this a lower bound.
  const long passes_per_block = 2000;
  CaptureStderr();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, ICA_Thread, &opt), 0);
  for (int b = 0; b < blocks; ++b) {
    post(STATE_NEXT_BLOCK);
    ASSERT_TRUE(wait_passes((b + 1) * passes_per_block)) << "block " << b;
  }
  pthread_mutex_lock(&g_filter_mutex);
  const unsigned long before = g_W_ICA_generation;
  pthread_mutex_unlock(&g_filter_mutex);
  post(STATE_NEXT_BLOCK);  // publishes what the last block taught
  for (;;) {
    pthread_mutex_lock(&g_filter_mutex);
    const bool done = g_W_ICA_generation != before;
    pthread_mutex_unlock(&g_filter_mutex);
    if (done) break;
    usleep(1000);
  }
  while (opt.ica_state.load() != STATE_STOPPED) {
    pthread_mutex_lock(&g_state_mutex);
    if (opt.ica_state.load() != STATE_STOPPED) opt.ica_state = STATE_STOP;  // never over the final word
    pthread_mutex_unlock(&g_state_mutex);
    usleep(1000);
  }
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(GetCapturedStderr(), "Start ICA Thread\n");
  pthread_mutex_destroy(&g_state_mutex);
  pthread_mutex_destroy(&g_filter_mutex);

  // What the published filters make of each source alone, at microphone 1 (row 0).
  const int out_len = (frames - 1) * shift + 2 * N;
  RMatrix y1(2, RVector(out_len)), y2(2, RVector(out_len));
  linear_separate(W_ICA, analyse(img01, img11, N, shift, frames), shift, y1);
  linear_separate(W_ICA, analyse(img02, img12, N, shift, frames), shift, y2);
  const double sir_in = db(energy(img01) / energy(img02));
  const double sir_out = db(energy(y1[0]) / energy(y2[0]));
  const double improvement = std::fabs(sir_out - sir_in);  // either source may be the one kept
  std::printf("SIR at microphone 1: in %.2f dB, out %.2f dB, improvement %.2f dB after %d blocks of %ld passes\n",
              sir_in, sir_out, improvement, blocks, passes_per_block);
  EXPECT_GT(improvement, 10.0);
}

}  // namespace
