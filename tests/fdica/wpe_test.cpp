// The short-frame prediction front end: that it removes a late echo and keeps the direct sound,
// that it leaves what it must not touch, and that threads do not change a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "infomax.h"
#include "wpe.h"

namespace {

const int kRate = 16000;

// A source whose loudness changes every 50 ms (as speech does; the method weighs quiet frames
// more), heard at both microphones directly and as an echo `lag` samples later, `gain` strong.
struct ECHO_ROOM {
  RVector source;
  std::vector<RVector> x;
};

ECHO_ROOM echo_room(int n, int lag, double gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::exponential_distribution<double> level(1.0);
  ECHO_ROOM r;
  r.source.resize(n);
  double a = 1.0;
  for (int i = 0; i < n; ++i) {
    if (i % 800 == 0) a = 0.05 * (0.05 + level(rng));
    r.source[i] = a * g(rng);
  }
  r.x.assign(2, RVector(n, 0.0));
  for (int i = 0; i < n; ++i) {
    r.x[0][i] = r.source[i] + (i >= lag ? gain * r.source[i - lag] : 0.0);
    // The second microphone hears both a sample later, the echo from another direction.
    r.x[1][i] = (i >= 1 ? r.source[i - 1] : 0.0) + (i >= lag + 3 ? -gain * r.source[i - lag - 3] : 0.0);
  }
  return r;
}

// How much of the source at `lag` samples late channel y holds, as a gain.
double gain_at(const RVector& y, const RVector& s, int lag) {
  double num = 0.0, den = 0.0;
  for (size_t i = lag; i < y.size(); ++i) {
    num += y[i] * s[i - lag];
    den += s[i - lag] * s[i - lag];
  }
  return num / den;
}

class WpeAtRate : public ::testing::TestWithParam<int> {};

TEST_P(WpeAtRate, RemovesALateEchoAndKeepsTheDirectSound) {
  // 60 ms late: within the default reach (from 32 ms, 10 taps of 16 ms at 16 kHz; at 44.1 and
  // 48 kHz the frames are the power of two holding 64 ms, 4096 samples, and reach further).
  const int rate = GetParam();
  const int lag = rate * 60 / 1000;
  ECHO_ROOM r = echo_room(4 * rate, lag, 0.5, 7);
  ASSERT_NEAR(gain_at(r.x[0], r.source, lag), 0.5, 0.05);
  WPE_SETTINGS s;
  s.taps = 10;
  wpe_dereverberate(r.x, rate, s, 2);
  EXPECT_LT(std::fabs(gain_at(r.x[0], r.source, lag)), 0.15);
  EXPECT_LT(std::fabs(gain_at(r.x[1], r.source, lag + 3)), 0.15);
  EXPECT_NEAR(gain_at(r.x[0], r.source, 0), 1.0, 0.1);
  EXPECT_NEAR(gain_at(r.x[1], r.source, 1), 1.0, 0.1);
}

TEST_P(WpeAtRate, EchoBeforeTheDelayStays) {
  // 8 ms late; with a delay of four hops (a whole frame) the predicting frames do not overlap the
  // predicted one, so an early reflection stays, at every rate.
  const int rate = GetParam();
  const int lag = rate * 8 / 1000;
  ECHO_ROOM r = echo_room(2 * rate, lag, 0.5, 8);
  WPE_SETTINGS s;
  s.taps = 10;
  s.delay = 4;
  wpe_dereverberate(r.x, rate, s, 1);
  EXPECT_NEAR(gain_at(r.x[0], r.source, lag), 0.5, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, WpeAtRate, ::testing::Values(16000, 44100, 48000),
                         [](const ::testing::TestParamInfo<int>& i) { return "At" + std::to_string(i.param) + "Hz"; });

TEST(Wpe, ShareOfTheEnergyTellsADryRecordingFromAnEcho) {
  WPE_SETTINGS s;
  s.taps = 10;
  ECHO_ROOM dry = echo_room(8 * kRate, 960, 0.0, 11);
  ECHO_ROOM echo = echo_room(8 * kRate, 960, 0.5, 11);
  const std::vector<RVector> dry_x = dry.x, echo_x = echo.x;
  const double dry_share = wpe_dereverberate(dry.x, kRate, s, 2);
  const double echo_share = wpe_dereverberate(echo.x, kRate, s, 2);
  // Of noise that nothing earlier predicts, only what 20 taps fit by chance (0.85 %).
  EXPECT_LT(dry_share, 0.02);
  // The echo is a fifth of the energy (0.25 of 1.25); what of it falls in the frame it is
  // predicted for (a 64 ms frame, the echo 60 ms late) stays.
  EXPECT_GT(echo_share, 0.1);
  EXPECT_LT(echo_share, 0.21);
  // Asked for more than it finds, the prediction leaves the signals as they were and says the same share.
  s.min_share = echo_share * 1.01;
  std::vector<RVector> kept = echo_x;
  EXPECT_EQ(wpe_dereverberate(kept, kRate, s, 1), echo_share);
  EXPECT_EQ(kept, echo_x);
  s.min_share = echo_share * 0.99;
  kept = echo_x;
  EXPECT_EQ(wpe_dereverberate(kept, kRate, s, 1), echo_share);
  EXPECT_EQ(kept, echo.x);
  EXPECT_EQ(wpe_dereverberate(kept, kRate, WPE_SETTINGS{}, 1), 0.0) << "no taps: nothing removed";
}

TEST(Wpe, SamplesPastTheShorterChannelAndUnusableSettingsStay) {
  ECHO_ROOM r = echo_room(kRate, 960, 0.5, 9);
  r.x[1].push_back(0.25);
  const std::vector<RVector> before = r.x;
  WPE_SETTINGS s;
  s.taps = 4;
  std::vector<RVector> y = r.x;
  wpe_dereverberate(y, kRate, s, 1);
  EXPECT_EQ(y[1].size(), before[1].size());
  EXPECT_EQ(y[1].back(), 0.25);
  EXPECT_NE(y[0], before[0]);
  WPE_SETTINGS bad[5] = {s, s, s, s, s};
  bad[0].taps = 0;
  bad[1].taps = kWpeMaxTaps + 1;
  bad[2].delay = 0;
  bad[3].iterations = 0;
  bad[4].frame_ms = 0.0;
  for (const WPE_SETTINGS& b : bad) {
    std::vector<RVector> z = r.x;
    wpe_dereverberate(z, kRate, b, 1);
    EXPECT_EQ(z, before);
  }
  std::vector<RVector> one = {r.x[0]};
  wpe_dereverberate(one, kRate, s, 1);
  EXPECT_EQ(one[0], before[0]);
}

TEST(Wpe, TsanSameBitsForEveryThreadCountAndInstructionSet) {
  ECHO_ROOM r = echo_room(kRate, 960, 0.5, 10);
  WPE_SETTINGS s;
  s.taps = 6;  // 12 entries a row: the sums in fours and a remainder
  s.iterations = 2;
  std::vector<RVector> one = r.x;
  const double share = wpe_dereverberate(one, kRate, s, 1);
  const int before = infomax_wide_vectors(-1);
  for (int wide : {0, 1})
    for (int threads : {2, 3, 5}) {
      infomax_wide_vectors(wide);
      std::vector<RVector> many = r.x;
      EXPECT_EQ(wpe_dereverberate(many, kRate, s, threads), share);
      for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(one[c].data(), many[c].data(), one[c].size() * sizeof(double)), 0)
            << threads << " threads, avx2 " << wide << ", channel " << c;
    }
  infomax_wide_vectors(before);
}

}  // namespace
