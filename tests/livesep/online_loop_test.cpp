// The streaming loop with the online method: it learns in the loop itself, so there is no worker
// to start or stop; it reports its blocks in one line each and resets on r.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "allocations.h"
#include "filter_file.h"
#include "iva_batch.h"
#include "live_fixture.h"
#include "live_synthesis.h"
#include "loop_device.h"
#include "sigpro.h"

namespace loop_test {
namespace {

// The analysis window of an N-point frame with a window of N/2: Hann over the first half, zero after.
std::vector<double> half_frame_window(int N) {
  RVector h;
  hanning(h, N / 2 + 1);
  std::vector<double> window(N, 0.0);
  for (int t = 0; t < N / 2; ++t) window[t] = h[t];
  return window;
}

struct OnlineReportCase {
  std::string name;
  int amplitude;  // of the input noise, 16-bit units
  int quiet;
  std::string keys;
  std::vector<std::string> lines;  // every line of standard error, in order
};

class LoopOnlineReports : public LoopTest, public testing::WithParamInterface<OnlineReportCase> {};

// 39 cycles of 19-frame blocks: two reports, each with the frames learned in its block (every one
// of loud noise, none of a near silence below the power threshold), and no worker's lines.
TEST_P(LoopOnlineReports, OneLinePerBlockWithTheFramesLearned) {
  const OnlineReportCase& c = GetParam();
  fill_options(opt, 64, 0.02);
  ASSERT_EQ(opt.frames_per_block, 19);
  opt.algorithm = ALG_AUXIVA;
  opt.quiet = c.quiet;
  Feed s;
  s.hops = 39 + 3;
  s.lockstep = true;
  s.keys = c.keys;
  Result r = run_loop(opt, noise(s.hops, opt, 3, c.amplitude), s);
  EXPECT_EQ(r.out_hops(opt), 39);
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.err.size();) {
    const size_t end = r.err.find('\n', at);
    lines.push_back(r.err.substr(at, end - at));
    at = end == std::string::npos ? r.err.size() : end + 1;
  }
  EXPECT_EQ(lines, c.lines) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LoopOnlineReports,
    testing::Values(OnlineReportCase{"loud", 20000, 0, "", {"AuxIVA update [ 19 frames]", "AuxIVA update [ 19 frames]", "read(): Success"}},
                    OnlineReportCase{"near_silence", 2, 0, "", {"AuxIVA update [  0 frames]", "AuxIVA update [  0 frames]", "read(): Success"}},
                    OnlineReportCase{"reset_key",
                                     20000,
                                     0,
                                     "r",
                                     {"Reset unmixing matrix by user", "Mode = THORUGH, Source = 0", "AuxIVA update [ 19 frames]",
                                      "AuxIVA update [ 19 frames]", "read(): Success"}},
                    OnlineReportCase{"quiet", 20000, 1, "r", {"read(): Success"}}),
    [](const testing::TestParamInfo<OnlineReportCase>& i) { return i.param.name; });

// The window draws the pattern of W_ICA, so the online method publishes its filters at every
// block report and, between reports longer than the default block, at least that often: with
// -b 30 the view showed the initial filters for the first 30 s while the learned ones played.
struct PublicationCase {
  std::string name;
  double block_len;  // seconds (-b)
  int hops;          // cycles of the loop
  unsigned long publications;
};

class LoopOnlinePublications : public LoopTest, public testing::WithParamInterface<PublicationCase> {};

TEST_P(LoopOnlinePublications, AtEveryReportAndAtLeastEveryDefaultBlock) {
  const PublicationCase& c = GetParam();
  fill_options(opt, 64, c.block_len);  // 1.5 s are 1499 frames of 16 samples
  opt.algorithm = ALG_AUXIVA;
  opt.quiet = 1;
  g_Mode = 3;
  g_ICA_out = 0;
  Feed s;
  s.hops = c.hops + 3;
  const unsigned long start = g_W_ICA_generation;
  Result r = run_loop(opt, noise(s.hops, opt, 5, 20000), s);
  g_Mode = 0;
  EXPECT_EQ(r.out_hops(opt), c.hops);
  EXPECT_EQ(g_W_ICA_generation - start, c.publications) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    BlockLengths, LoopOnlinePublications,
    testing::Values(PublicationCase{"short_blocks", 0.02, 39, 2},     // 19-frame reports only
                    PublicationCase{"default_block", 1.5, 3100, 2},   // the reports, no more
                    PublicationCase{"long_blocks", 30.0, 3100, 2}),   // no report, two refreshes
    [](const testing::TestParamInfo<PublicationCase>& i) { return i.param.name; });

// Through mode does not depend on the learning method: the same input gives the same output.
// Only the worker reads blocks back from the spectrum ring; the online method keeps one frame of
// spectra, so a long report interval (-b) costs it no memory.
TEST_F(LoopTest, OnlineThroughModeIsTheSameAsInfomax) {
  fill_options(opt, 64);
  const std::vector<short> in = noise(40, opt, 21, 20000);
  std::vector<std::vector<short>> outs;
  for (int algorithm : {ALG_INFOMAX, ALG_AUXIVA}) {
    opt.algorithm = algorithm;
    opt.quiet = 1;
    g_Mode = 0;
    g_ICA_out = 1;
    Feed s;
    s.hops = 40;
    outs.push_back(run_loop(opt, in, s).out);
    EXPECT_EQ(g_ring_Xst[0].size(), algorithm == ALG_AUXIVA ? 1u : static_cast<size_t>(opt.frames_per_ring));
  }
  ASSERT_EQ(outs[0].size(), static_cast<size_t>(37 * opt.read_size));
  EXPECT_TRUE(outs[0] == outs[1]);
}

// Two noises, one nearer to each microphone (gain 1 there, 0.3 at the other), in both
// arrangements, learned from the identity and from exchanged initial matrices (which the learning
// keeps in their order). The power rule puts the source whose image is not louder at microphone 1
// on output 0 whatever the learned order, so ICA mode for source 0 plays the source near
// microphone 0 as that microphone hears it (gain 1).
TEST(OnlineOrder, PowerRulePutsTheSourceNearMicrophoneZeroFirst) {
  const int N = 64;
  for (bool exchanged : {false, true})
    for (int near0 : {0, 1}) {
      SCOPED_TRACE(std::string(exchanged ? "exchanged" : "identity") + ", source " + std::to_string(near0) +
                   " near microphone 0");
      OPTION opt;
      velora_test::make_option(opt, N, 19);
      opt.algorithm = ALG_AUXIVA;
      opt.solve_perm = 2;
      // one frame's output compared with the windowed sources: the FIR form's (see below for the
      // per-bin form)
      opt.synthesis = SYNTH_FIR;
      velora_test::reset_shared(opt);
      if (exchanged)
        for (CMatrix& m : W_INIT) {
          m[0][0] = m[1][1] = c_zero();
          m[0][1] = m[1][0] = c_one();
        }
      LIVE_ONLINE L;
      online_start(L, &opt);
      L.iva.warmup = 0;  // 200 frames of 1 ms here: the order rule is under test, not the start
      g_Mode = 3;
      g_ICA_out = 0;
      const std::vector<double> window = half_frame_window(N);
      std::vector<double> out(4 * N);
      std::mt19937 rng(8);
      // Speech-like: the level of each source changes from frame to frame, heavy-tailed.
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      std::exponential_distribution<double> e(1.0);
      std::vector<short> frame(2 * N);
      std::vector<double> s[2] = {std::vector<double>(N), std::vector<double>(N)};  // [source][t]
      double miss[2] = {0.0, 0.0};  // energy of the output minus source k, delayed by N/2
      for (int i = 0; i < 200; ++i) {
        const double level[2] = {std::fmin(4000.0 * e(rng) * e(rng), 15000.0),
                                 std::fmin(4000.0 * e(rng) * e(rng), 15000.0)};
        for (int t = 0; t < N; ++t) {
          s[0][t] = level[0] * u(rng);
          s[1][t] = level[1] * u(rng);
          frame[2 * t] = static_cast<short>(s[near0][t] + 0.3 * s[1 - near0][t]);
          frame[2 * t + 1] = static_cast<short>(0.3 * s[near0][t] + s[1 - near0][t]);
        }
        ASSERT_EQ(filtering_online(frame, out, window, &opt, L), 0);
        if (i < 160) continue;
        for (int t = N / 2; t < N; ++t)
          for (int k = 0; k < 2; ++k)
            miss[k] += std::pow(out[2 * t] - s[k][t - N / 2] * window[t - N / 2] / 32767.0, 2);
      }
      EXPECT_EQ(L.order, exchanged ? 1 : 0);
      EXPECT_LT(miss[near0], 0.01 * miss[1 - near0]);
    }
}

// A talker alone, one sample later at one microphone than at the other (about 20 degrees to one
// side), during the warm-up (the beams play unchanged): with the direction rule the output for
// source 0 plays the same thing before and after the first order decision (frame 16), and it is
// the beam that passes the talker from one side and nearly cancels the talker from the other.
TEST(OnlineOrder, TheDirectionRuleHoldsFromTheFirstFrame) {
  const int N = 64;
  double loud[2] = {0.0, 0.0};  // [side]: output energy after the first decision
  for (int side : {0, 1}) {
    SCOPED_TRACE("talker at side " + std::to_string(side));
    OPTION opt;
    velora_test::make_option(opt, N, 19);
    opt.algorithm = ALG_AUXIVA;
    opt.solve_perm = 1;
    velora_test::reset_shared(opt);
    iva_beam_start(W_INIT, N, opt.sample_freq, opt.mic_pos, kOnlineBeamAngle, true);
    LIVE_ONLINE L;
    online_start(L, &opt);
    g_Mode = 3;
    g_ICA_out = 0;
    const std::vector<double> window = half_frame_window(N);
    std::vector<double> out(4 * N);
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> u(-12000, 12000);
    std::vector<short> x(N + 1), frame(2 * N);
    double energy[2] = {0.0, 0.0};  // frames 4 .. 15 and 20 .. 31
    for (int i = 0; i < 32; ++i) {
      for (short& v : x) v = static_cast<short>(u(rng));
      for (int t = 0; t < N; ++t) {
        frame[2 * t + side] = x[t + 1];
        frame[2 * t + 1 - side] = x[t];
      }
      ASSERT_EQ(filtering_online(frame, out, window, &opt, L), 0);
      if (i < 4 || (i >= 16 && i < 20)) continue;
      for (int t = 0; t < N; ++t) energy[i < 16 ? 0 : 1] += out[2 * t] * out[2 * t];
    }
    ASSERT_LT(L.iva.frames, L.iva.warmup);
    EXPECT_GT(energy[1], 0.5 * energy[0]);
    EXPECT_LT(energy[1], 2.0 * energy[0]);
    loud[side] = energy[1];
  }
  EXPECT_GT(std::fmax(loud[0], loud[1]), 5.0 * std::fmin(loud[0], loud[1]));
}

// W_ICA shows the filters that play (the window draws their pattern): with the online method a
// new selected source plays from the next frame, so its filters are published then, once.
TEST(OnlinePublication, ANewSourceIsPublishedAtOnce) {
  const int N = 64;
  OPTION opt;
  velora_test::make_option(opt, N, 19);
  opt.algorithm = ALG_AUXIVA;
  velora_test::reset_shared(opt);
  g_Mode = 3;
  g_ICA_out = 0;
  LIVE_ONLINE L;
  online_start(L, &opt);
  std::vector<double> window(N, 0.5), out(4 * N);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> u(-15000, 15000);
  std::vector<short> frame(2 * N);
  auto next = [&] {
    for (short& v : frame) v = static_cast<short>(u(rng));
    filtering_online(frame, out, window, &opt, L);
  };
  const unsigned long start = g_W_ICA_generation;
  next();
  EXPECT_EQ(g_W_ICA_generation, start);
  g_ICA_out = 1;
  next();
  EXPECT_EQ(g_W_ICA_generation, start + 1);
  for (int f = 0; f < N; ++f)
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(W_ICA[f][m][i].real == L.P[f][m][i].real && W_ICA[f][m][i].img == L.P[f][m][i].img) << f;
  next();
  EXPECT_EQ(g_W_ICA_generation, start + 1);
  g_ICA_out = 0;
}


// The per-bin form with a filter that passes microphone 1 unchanged in every bin (bin 0 too)
// gives back that microphone exactly, N/2 samples late, once the frames overlap: the dual window
// undoes the analysis window. Frame by frame the output is the windowed, filtered frame times
// the dual window, so this also holds the output's timing to the FIR form's.
TEST(StftSynthesis, UnitFiltersGiveBackTheMicrophoneDelayedByHalfAFrame) {
  for (int N : {64, 512}) {
    SCOPED_TRACE("N = " + std::to_string(N));
    OPTION opt;
    velora_test::make_option(opt, N, 19);
    velora_test::reset_shared(opt);
    init_3d(g_ring_Xst, 2, 1, N);
    const int H = N / 4, n = 2;
    C3D P;
    init_3d(P, N, 2, 2);
    for (CMatrix& m : P) m[1][1] = c_one();
    const std::vector<double> window = half_frame_window(N);
    FILTER_STATE& s = g_fs;
    size_filter_state(s, n, N, 2);
    stft_dual_window(s, window, N / 2, H);

    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-20000, 20000);
    const int frames = 40;
    std::vector<short> x(static_cast<size_t>(n) * (frames * H + N));
    for (short& v : x) v = static_cast<short>(d(rng));
    std::vector<double> acc(static_cast<size_t>(n) * (frames * H + 2 * N), 0.0), out(2 * n * N);
    std::vector<short> frame(n * N);
    for (int k = 0; k < frames; ++k) {
      std::copy(x.begin() + n * k * H, x.begin() + n * (k * H + N), frame.begin());
      const int slot = analyse_frame(frame, out, window, &opt);
      stft_synthesis(s, P, 1, slot, out);
      for (int j = 0; j < 2 * n * N; ++j) acc[n * k * H + j] += out[j];
    }
    // complete from the third hop on: every sample there lies under two frames' windows
    double worst = 0.0;
    for (int t = N / 2 + N / 4; t < frames * H; ++t)
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst, std::fabs(acc[n * t + c] * 32767.0 - x[n * (t - N / 2) + 1]));
    EXPECT_LT(worst, 1e-7);
  }
}

// Left at IDENTITY, the online method starts from the null beams at +-45 degrees (the filters in
// force from the first frame, and where the key r returns); infomax from the identity.
TEST_F(LoopTest, OnlineMethodStartsFromNullBeams) {
  fill_options(opt, 64);
  C3D beams;
  init_3d(beams, 64, 2, 2);
  load_init_matrix_identity(beams);
  iva_beam_start(beams, 64, opt.sample_freq, opt.mic_pos, kOnlineBeamAngle, true);
  for (int algorithm : {ALG_AUXIVA, ALG_INFOMAX}) {
    SCOPED_TRACE(algorithm == ALG_AUXIVA ? "auxiva" : "infomax");
    opt.algorithm = algorithm;
    Feed s;
    s.hops = 8;
    Result r = run_loop(opt, noise(s.hops, opt, 5, 3000), s);
    ASSERT_EQ(r.status, 0) << r.err;
    bool same = true, identity = true;
    for (int f = 1; f <= 32; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          same = same && std::abs(W_INIT[f][a][b].real - beams[f][a][b].real) < 1e-12 &&
                 std::abs(W_INIT[f][a][b].img - beams[f][a][b].img) < 1e-12;
          identity = identity && W_INIT[f][a][b].real == (a == b ? 1.0 : 0.0) && W_INIT[f][a][b].img == 0.0;
        }
    EXPECT_EQ(same, algorithm == ALG_AUXIVA);
    EXPECT_EQ(identity, algorithm == ALG_INFOMAX);
  }
}

// After the first frame the online method's frame path (learning, order decisions, projection
// back, either synthesis form, the publications for the window, and the prediction in front with
// -wpe, past its warm-up) allocates nothing.
TEST(OnlineFramePath, AllocatesNothingAfterTheFirstFrame) {
  const int N = 512;
  struct Case {
    int form, wpe, frames;
  };
  for (const Case& c : {Case{SYNTH_STFT, 0, 60}, Case{SYNTH_FIR, 0, 60}, Case{SYNTH_STFT, 16, 300}}) {
    SCOPED_TRACE(std::string(kSynthesisForms[c.form].name) + " -wpe " + std::to_string(c.wpe));
    OPTION opt;
    velora_test::make_option(opt, N, 186);
    opt.algorithm = ALG_AUXIVA;
    opt.solve_perm = 1;
    opt.synthesis = c.form;
    opt.wpe_taps = c.wpe;
    velora_test::reset_shared(opt);
    init_3d(g_ring_Xst, 2, 1, N);
    LIVE_ONLINE L;
    online_start(L, &opt);
    live_prediction_start(&opt);
    g_Mode = 3;
    g_ICA_out = 0;
    const std::vector<double> window = half_frame_window(N);
    std::vector<double> out(4 * N);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<short> frame(2 * N);
    long after_first = 0;
    for (int i = 0; i < c.frames; ++i) {
      for (short& v : frame) v = static_cast<short>(d(rng));
      if (i == 30) g_ICA_out = 1;  // a new source is published at once
      ASSERT_EQ(filtering_online(frame, out, window, &opt, L), 0);
      if (i % 20 == 19) online_refresh(L);
      if (i == 0) after_first = allocations_so_far();
    }
    EXPECT_GT(after_first, 0) << "the count runs";
    EXPECT_EQ(allocations_so_far() - after_first, 0);
    if (c.wpe) {
      EXPECT_GT(g_fs.wpe.frames, g_fs.wpe.warmup + g_fs.wpe.ramp);
    }
    g_Mode = 0;
    g_ICA_out = 0;
  }
}

}  // namespace
}  // namespace loop_test
