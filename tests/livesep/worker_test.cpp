// The ICA worker driven through its hand-shake word on a ring of known spectra, and the power
// based permutation solver. Every wait is on a state or a counter, never on elapsed time alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "fdica_blkwise.h"
#include "live_fixture.h"
#include "projection_back.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const int kN = 16;  // bins 1 .. 8 are learned
const int kT = 4;   // frames per block

const std::string kStart = "Start ICA Thread\n";
std::string update(int passes) {
  char buf[64];
  snprintf(buf, sizeof buf, "Update matrix [%3d iterations]\n", passes);
  return buf;
}
const std::string kSilent = "Block power = 0\nLow power block\n";

C3D projection(const C3D& W, int source) {
  C3D P;
  init_3d(P, static_cast<int>(W.size()), 2, 2);
  ProjectionBack_eachSource(W, P, source, kLivesepConstants);
  return P;
}

bool same(const C3D& a, const C3D& b) {
  if (a.size() != b.size()) return false;
  for (size_t f = 0; f < a.size(); ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        if (a[f][r][c].real != b[f][r][c].real || a[f][r][c].img != b[f][r][c].img) return false;
  return true;
}

C3D published() {
  pthread_mutex_lock(&g_filter_mutex);
  C3D copy = W_ICA;
  pthread_mutex_unlock(&g_filter_mutex);
  return copy;
}

unsigned long generation() {
  pthread_mutex_lock(&g_filter_mutex);
  const unsigned long g = g_W_ICA_generation;
  pthread_mutex_unlock(&g_filter_mutex);
  return g;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velora_test::make_option(opt, kN, kT);
    velora_test::reset_shared(opt);
    pthread_mutex_init(&g_state_mutex, nullptr);
    pthread_mutex_init(&g_filter_mutex, nullptr);
    g_ica_passes = 0;
    // Distinct, well-conditioned initial matrices, so that their filters are recognisable.
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    for (auto& m : W_INIT) {
      m[0][0] = COMPLEX{1 + u(rng), u(rng)};
      m[0][1] = COMPLEX{u(rng), u(rng)};
      m[1][0] = COMPLEX{u(rng), u(rng)};
      m[1][1] = COMPLEX{1 + u(rng), u(rng)};
    }
  }
  void TearDown() override {
    if (running) stop();
    pthread_mutex_destroy(&g_state_mutex);
    pthread_mutex_destroy(&g_filter_mutex);
  }

  // Random spectra in ring block k for the channels in mask (bit c = channel c).
  void fill_block(int k, int mask, double amplitude = 10.0) {
    std::normal_distribution<double> g(0.0, amplitude);
    for (int c = 0; c < 2; ++c)
      for (int t = k * kT; t < (k + 1) * kT; ++t)
        for (int f = 0; f < kN; ++f)
          g_ring_Xst[c][t][f] = (mask >> c & 1) ? COMPLEX{g(rng), g(rng)} : COMPLEX{0, 0};
  }

  void start() {
    CaptureStderr();
    ASSERT_EQ(pthread_create(&thread, nullptr, ICA_Thread, &opt), 0);
    running = true;
  }
  void post(int state) {
    pthread_mutex_lock(&g_state_mutex);
    opt.ica_state = state;
    pthread_mutex_unlock(&g_state_mutex);
  }
  void wait_until(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "worker never reached: " << what;
      usleep(200);
    }
  }
  void wait_state(int state) {
    wait_until([&] { return opt.ica_state.load() == state; }, "state");
  }
  void wait_passes(long n) {
    wait_until([&] { return g_ica_passes.load() >= n; }, "pass count");
  }
  // The request is repeated as the streaming loop repeats it, decided under the lock so that it
  // never overwrites the final STOPPED.
  std::string stop() {
    while (opt.ica_state.load() != STATE_STOPPED) {
      pthread_mutex_lock(&g_state_mutex);
      if (opt.ica_state.load() != STATE_STOPPED) opt.ica_state = STATE_STOP;
      pthread_mutex_unlock(&g_state_mutex);
      usleep(1000);
    }
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    running = false;
    return GetCapturedStderr();
  }
  // A report of the next block, returning once the worker has rejected it as silent.
  void report_silent_block() {
    post(STATE_NEXT_BLOCK);
    wait_state(STATE_IDLE);
  }

  OPTION opt;
  std::mt19937 rng{11};
  pthread_t thread;
  bool running = false;
};

// Reports of silent blocks publish the unchanged initial filters with 0 iterations each, and the
// block start walks the ring and wraps after 16 blocks.
TEST_F(WorkerTest, SilentReportsPublishInitialFiltersAndWalkTheRing) {
  start();
  std::string expect = kStart;
  for (int k = 1; k <= 17; ++k) {
    g_ICA_out = k % 2;
    report_silent_block();
    EXPECT_EQ(g_Xst_rp, (k * kT) % (16 * kT)) << "report " << k;
    EXPECT_TRUE(same(published(), projection(W_INIT, k % 2))) << "report " << k;
    expect += update(0) + kSilent;
  }
  EXPECT_EQ(stop(), expect);
}

struct ResetCase {
  int reset_blocks;
  int silent_blocks;  // before the block with signal
  bool reset;
  int quiet = 0;
};

class WorkerPeriodicReset : public WorkerTest, public ::testing::WithParamInterface<ResetCase> {};

// Every report adds 1 to the block count and every rejected block 3 more; a block with signal on
// channel 1 only is still learned. Quiet keeps only the start line.
TEST_P(WorkerPeriodicReset, ResetComesWithTheCount) {
  const ResetCase c = GetParam();
  opt.reset_blocks = c.reset_blocks;
  opt.quiet = c.quiet;
  fill_block(c.silent_blocks, 2);
  start();
  for (int k = 0; k < c.silent_blocks; ++k) report_silent_block();
  post(STATE_NEXT_BLOCK);
  wait_passes(1);
  post(STATE_RESET);
  wait_state(STATE_IDLE);
  std::string expect = kStart;
  if (!c.quiet) {
    for (int k = 0; k < c.silent_blocks; ++k) expect += update(0) + kSilent;
    expect += update(0) + "Block power = 0\n" + (c.reset ? "Reset unmixing matrix\n" : "") +
              "Reset unmixing matrix by user\n";
  }
  EXPECT_EQ(stop(), expect);
}

INSTANTIATE_TEST_SUITE_P(Counts, WorkerPeriodicReset,
                         ::testing::Values(ResetCase{20, 4, false}, ResetCase{20, 5, true}, ResetCase{1, 0, true},
                                           ResetCase{2, 0, false}, ResetCase{0, 0, true},
                                           ResetCase{20, 5, true, 1}),
                         [](const ::testing::TestParamInfo<ResetCase>& i) {
                           return "every" + std::to_string(i.param.reset_blocks) + "_after" +
                                  std::to_string(i.param.silent_blocks) + "silent" + (i.param.quiet ? "_quiet" : "");
                         });

// The reset takes effect after the pass under way, publishes the initial filters for the current
// selection at once, and the next report counts the passes made before it.
TEST_F(WorkerTest, OperatorResetPublishesInitialFiltersAndIdles) {
  fill_block(0, 3);
  fill_block(1, 3);
  start();
  post(STATE_NEXT_BLOCK);
  wait_passes(3);
  g_ICA_out = 1;
  post(STATE_RESET);
  wait_state(STATE_IDLE);
  EXPECT_TRUE(same(published(), projection(W_INIT, 1)));
  const long before_reset = g_ica_passes.load();
  post(STATE_NEXT_BLOCK);  // block 1, learned from W_INIT
  wait_passes(before_reset + 3);
  report_silent_block();   // block 2 is silent: the filters learned on block 1 are published
  EXPECT_FALSE(same(published(), projection(W_INIT, 1)));
  const std::string err = stop();
  const std::string tail = "Reset unmixing matrix by user\n" + update(static_cast<int>(before_reset));
  EXPECT_NE(err.find(tail), std::string::npos) << err;
  EXPECT_EQ(err.find(kStart + update(0)), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - kSilent.size()), kSilent);
}

// A request posted while the worker answers another is not overwritten by the answer: here the key
// r arrives while the worker publishes a report, just before it would set STATE_LEARN.
TEST_F(WorkerTest, ARequestPostedDuringAReportIsKept) {
  fill_block(0, 3);
  start();
  const unsigned long before = generation();
  // Holding the state lock keeps the worker inside the report, at its last step, until the reset
  // is posted.
  pthread_mutex_lock(&g_state_mutex);
  opt.ica_state = STATE_NEXT_BLOCK;
  wait_until([&] { return generation() > before; }, "the report's publication");
  opt.ica_state = STATE_RESET;
  pthread_mutex_unlock(&g_state_mutex);
  // Either the reset is taken (the worker idles) or it was lost and the worker learns.
  wait_until([&] { return opt.ica_state.load() == STATE_IDLE || g_ica_passes.load() > 0; }, "an answer");
  EXPECT_EQ(opt.ica_state.load(), STATE_IDLE);
  EXPECT_EQ(g_ica_passes.load(), 0);
  EXPECT_EQ(generation(), before + 2) << "the report's filters, then the reset's";
  const std::string err = stop();
  EXPECT_EQ(err, kStart + update(0) + "Reset unmixing matrix by user\n");
}

struct FaultCase {
  int channel, bin;
  double value;
  std::string bin_text;
};

class WorkerFault : public WorkerTest, public ::testing::WithParamInterface<std::vector<FaultCase>> {};

// A NaN or infinity in any bin returns every bin to W_INIT, publishes its filters and goes on
// learning; the message names the last faulty bin and is printed also when quiet.
TEST_P(WorkerFault, ResetsAllBinsAndKeepsLearning) {
  opt.quiet = 1;
  fill_block(0, 3);
  std::string bin_text;
  for (const FaultCase& f : GetParam()) {
    g_ring_Xst[f.channel][1][f.bin] = COMPLEX{f.value, 0};
    bin_text = f.bin_text;
  }
  start();
  const unsigned long before = generation();
  post(STATE_NEXT_BLOCK);
  wait_until([&] { return generation() >= before + 3; }, "two fault publications");
  EXPECT_TRUE(same(published(), projection(W_INIT, 0)));
  EXPECT_EQ(opt.ica_state.load(), STATE_LEARN);
  std::string err = stop();
  ASSERT_EQ(err.find(kStart), 0u) << err;
  err.erase(0, kStart.size());
  const std::string line = "\r" + bin_text + " - NaN or Inf is occurred in infomax. Reset matrix. \n";
  ASSERT_GE(err.size(), 2 * line.size()) << err;
  for (size_t at = 0; at < err.size(); at += line.size()) ASSERT_EQ(err.substr(at, line.size()), line) << err;
}

const double kInf = std::numeric_limits<double>::infinity();
INSTANTIATE_TEST_SUITE_P(Inputs, WorkerFault,
                         ::testing::Values(std::vector<FaultCase>{{0, 3, std::nan(""), "   3"}, {0, 7, std::nan(""), "   7"}},
                                           std::vector<FaultCase>{{1, 2, kInf, "   2"}}),
                         [](const ::testing::TestParamInfo<std::vector<FaultCase>>& i) {
                           return std::string(std::isnan(i.param[0].value) ? "nan" : "inf") + "_last_bin" +
                                  std::to_string(i.param.back().bin);
                         });

// The largest gain of a bin's published filters (Frobenius norm over both microphones' rows).
double filter_gain(const C3D& P, int f) {
  double g = 0.0;
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 2; ++i) g += P[f][m][i].real * P[f][m][i].real + P[f][m][i].img * P[f][m][i].img;
  return std::sqrt(g);
}

// A block that fills bin 3 from one direction only (channel 1 a fixed multiple of channel 0)
// drives that bin's rows towards each other; its filters would play the next block, with sound
// from elsewhere, tens of dB too loud. Such a bin keeps its last sane matrices (here the
// initial ones); the other bins publish what they learned.
TEST_F(WorkerTest, ABinLearnedFromOneDirectionKeepsItsLastSaneFilters) {
  opt.quiet = 1;
  fill_block(0, 3);
  for (int t = 0; t < kT; ++t) {
    const COMPLEX x = g_ring_Xst[0][t][3];
    g_ring_Xst[1][t][3] = COMPLEX{0.8 * x.real - 0.3 * x.img, 0.3 * x.real + 0.8 * x.img};
  }
  start();
  post(STATE_NEXT_BLOCK);
  wait_passes(2000);
  post(STATE_NEXT_BLOCK);
  wait_until([&] { return opt.ica_state.load() == STATE_IDLE; }, "the second (empty) block rejected");
  const C3D P = published();
  stop();
  const C3D P0 = projection(W_INIT, 0);
  EXPECT_LT(filter_gain(P, 3), 10.0);
  for (int m = 0; m < 2; ++m)
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(P[3][m][i].real, P0[3][m][i].real, 1e-12);
      EXPECT_NEAR(P[3][m][i].img, P0[3][m][i].img, 1e-12);
    }
  EXPECT_FALSE(same(P, P0)) << "the other bins learned";
}

// With the power method the rows are reordered on the reported block before the publication.
TEST_F(WorkerTest, PowerPermutationPrecedesPublication) {
  opt.solve_perm = 2;
  for (auto& m : W_INIT) {
    m[0][0] = m[1][1] = COMPLEX{0, 0};
    m[0][1] = m[1][0] = COMPLEX{1, 0};
  }
  C3D identity;
  init_3d(identity, kN, 2, 2);
  for (auto& m : identity) m[0][0] = m[1][1] = COMPLEX{1, 0};
  fill_block(0, 2);
  start();
  post(STATE_NEXT_BLOCK);
  wait_passes(1);
  EXPECT_TRUE(same(published(), projection(identity, 0)));
  const std::string err = stop();
  EXPECT_EQ(err.find(kStart + "Power based method\n" + update(0) + "Block power = 0\n"), 0u) << err;
}

class PowerPermutation : public ::testing::Test {
 protected:
  void SetUp() override {
    velora_test::make_option(opt, 8, 3);
    velora_test::reset_shared(opt);
    init_3d(Y, 2, 3, 8);
    init_3d(W, 8, 2, 2);
  }
  // Constant spectra x0, x1 in every frame of the block at block_start and in every bin.
  void fill(int block_start, COMPLEX x0, COMPLEX x1) {
    for (int t = block_start; t < block_start + 3; ++t)
      for (int f = 0; f < 8; ++f) {
        g_ring_Xst[0][t][f] = x0;
        g_ring_Xst[1][t][f] = x1;
      }
  }
  void set_all(COMPLEX a, COMPLEX b, COMPLEX c, COMPLEX d) {
    for (auto& m : W) {
      m[0][0] = a;
      m[0][1] = b;
      m[1][0] = c;
      m[1][1] = d;
    }
  }
  bool exchanged(int f, COMPLEX first_row_0) {
    return W[f][0][0].real != first_row_0.real || W[f][0][0].img != first_row_0.img;
  }
  OPTION opt;
  C3D W, Y;
};

TEST_F(PowerPermutation, ExchangedIdentityIsRestoredInTheLearnedBinsOnly) {
  const COMPLEX one{1, 0}, zero{0, 0};
  set_all(zero, one, one, zero);
  fill(3, COMPLEX{0, 0}, COMPLEX{0.5, -2});
  opt.quiet = 1;  // the call's line is printed all the same
  CaptureStderr();
  SolvePerm_by_Power(W, Y, &opt, 3);
  EXPECT_EQ(GetCapturedStderr(), "Power based method\n");
  for (int f = 0; f < 8; ++f) {
    const bool learned = f >= 1 && f <= 4;
    EXPECT_EQ(W[f][0][0].real, learned ? 1.0 : 0.0) << f;
    EXPECT_EQ(W[f][0][1].real, learned ? 0.0 : 1.0) << f;
    EXPECT_EQ(W[f][1][0].real, learned ? 0.0 : 1.0) << f;
    EXPECT_EQ(W[f][1][1].real, learned ? 1.0 : 0.0) << f;
  }
  // The scratch holds the images of output 0: input 1 projected to microphone 1.
  EXPECT_NEAR(Y[1][2][4].real, 0.5, 1e-12);
  EXPECT_NEAR(Y[1][2][4].img, -2, 1e-12);
  EXPECT_NEAR(std::hypot(Y[0][2][4].real, Y[0][2][4].img), 0.0, 1e-12);
}

// Output 0's image powers at the two microphones are in the ratio |a1|^2 : |a0|^2, a = column 0
// of W^-1. W = inverse of [[1, 0], [a1, 1]] gives the ratio |a1|^2 directly.
TEST_F(PowerPermutation, ExchangesOnlyBeyondTwiceThePower) {
  const COMPLEX one{1, 0}, zero{0, 0};
  struct Case {
    double ratio;
    bool exchange;
  } cases[] = {{2.0 * (1 - 1e-9), false}, {2.0 * (1 + 1e-9), true}, {0.5, false}, {8.0, true}};
  for (const Case& c : cases) {
    const double a1 = std::sqrt(c.ratio);
    set_all(one, zero, COMPLEX{-a1, 0}, one);
    fill(0, COMPLEX{1, 1}, COMPLEX{-0.5, 0.25});
    CaptureStderr();
    SolvePerm_by_Power(W, Y, &opt, 0);
    GetCapturedStderr();
    for (int f = 1; f <= 4; ++f) EXPECT_EQ(exchanged(f, one), c.exchange) << "ratio " << c.ratio << " bin " << f;
  }
  set_all(one, zero, zero, one);
  fill(0, COMPLEX{0, 0}, COMPLEX{0, 0});  // both powers zero
  CaptureStderr();
  SolvePerm_by_Power(W, Y, &opt, 0);
  GetCapturedStderr();
  for (int f = 1; f <= 4; ++f) EXPECT_FALSE(exchanged(f, one)) << f;
}

}  // namespace
