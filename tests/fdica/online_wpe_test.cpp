#include "online_wpe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "allocations.h"
#include "infomax.h"
#include "mathtool.h"

namespace {

// Two microphones of one source in every bin, each with a recursive echo D frames late:
// x_m(t) = a_m s(t) + c_m x_m(t - D), so that x_m(t) - c_m x_m(t - D) = a_m s(t) exactly. The
// source is a complex Gaussian scaled frame by frame by a heavy-tailed level shared by the bins.
struct Echoes {
  int N, D;
  double echo = 1.0;  // scales the echoes' gains (0: none)
  std::mt19937 rng;
  std::vector<CVector> past[2];  // [channel][frame % D][bin]
  CVector dry[2];                // [channel][bin]: a_m s(t) of the last frame
  long t = 0;
  Echoes(int n, int delay, unsigned seed) : N(n), D(delay), rng(seed) {
    for (int m = 0; m < 2; ++m) {
      past[m].assign(D, CVector(N, c_zero()));
      dry[m].assign(N, c_zero());
    }
  }
  void next(CVector& x0, CVector& x1) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::exponential_distribution<double> e(1.0);
    const double level = e(rng) * e(rng);
    CVector* x[2] = {&x0, &x1};
    for (int f = 1; f <= N / 2; ++f) {
      const COMPLEX s = c_mul_c(c_val(g(rng), g(rng)), level);
      for (int m = 0; m < 2; ++m) {
        const COMPLEX a = m == 0 ? c_one() : c_exp(0.3 * f);
        const COMPLEX c = c_mul_c(c_exp(0.7 * f + m), echo * (m == 0 ? 0.8 : 0.7));
        dry[m][f] = c_mul(a, s);
        COMPLEX& old = past[m][t % D][f];
        const COMPLEX v = c_add(dry[m][f], c_mul(c, old));
        old = v;
        (*x[m])[f] = v;
        (*x[m])[N - f] = c_conj(v);
      }
    }
    for (int m = 0; m < 2; ++m) (*x[m])[N / 2] = c_val((*x[m])[N / 2].real, 0.0);
    ++t;
  }
};

// Energy of (y - dry) over bins 1 .. N/2 - 1, relative to that of dry, in dB.
double residual_db(const CVector& y, const CVector& dry, int N, double* sum_err, double* sum_dry) {
  for (int f = 1; f < N / 2; ++f) {
    *sum_err += c_power(c_sub(y[f], dry[f]));
    *sum_dry += c_power(dry[f]);
  }
  return 10.0 * std::log10(*sum_err / *sum_dry);
}

}  // namespace

// The echoes are what the prediction is for: after the warm-up and the ramp the outputs are the
// microphones' dry signals to within a small error, where the inputs hold about as much echo as
// signal. Both channels are predicted from both, and the mirror bins follow.
TEST(OnlineWpe, RecursiveEchoesAreRemovedAfterTheWarmUp) {
  const int N = 32, D = 2;
  ONLINE_WPE s;
  online_wpe_init(s, N, 3, D, 0.998);
  s.warmup = 50;
  s.ramp = 100;
  Echoes echoes(N, D, 7);
  CVector x0(N), x1(N);
  double before_err = 0, before_dry = 0, err[2] = {0, 0}, dry[2] = {0, 0};
  for (int t = 0; t < 1500; ++t) {
    echoes.next(x0, x1);
    if (t >= 1000) residual_db(x0, echoes.dry[0], N, &before_err, &before_dry);
    const CVector in0 = x0, in1 = x1;
    EXPECT_EQ(online_wpe_frame(s, x0, x1), 1);
    if (t < 50) {  // the warm-up: nothing is taken away yet
      for (int f = 0; f < N; ++f) ASSERT_TRUE(x0[f].real == in0[f].real && x1[f].img == in1[f].img) << t;
    }
    if (t >= 1000) {
      residual_db(x0, echoes.dry[0], N, &err[0], &dry[0]);
      residual_db(x1, echoes.dry[1], N, &err[1], &dry[1]);
    }
    for (int f = 1; f < N / 2; ++f) {
      ASSERT_EQ(x0[N - f].real, x0[f].real);
      ASSERT_EQ(x1[N - f].img, -x1[f].img);
    }
    ASSERT_EQ(x0[N / 2].real, in0[N / 2].real);
    ASSERT_EQ(x0[0].real, in0[0].real);
  }
  EXPECT_GT(10.0 * std::log10(before_err / before_dry), -3.0);
  EXPECT_LT(10.0 * std::log10(err[0] / dry[0]), -25.0);
  EXPECT_LT(10.0 * std::log10(err[1] / dry[1]), -25.0);
  EXPECT_EQ(s.frames, 1500);
}

// Without taps, or before any frame is learned, the frames pass bit for bit; a long digital
// silence (which a recursive inverse would divide by the forgetting factor on every frame) and
// frames below the threshold are not learned from and leave the taps finite; a reset gives the
// state of a fresh start; and no frame allocates.
TEST(OnlineWpe, SilenceQuietFramesResetAndNoTapsLeaveTheStateSound) {
  const int N = 16;
  Echoes echoes(N, 3, 11);
  CVector x0(N), x1(N);

  ONLINE_WPE none;
  online_wpe_init(none, N, 0, 3, 0.99);
  echoes.next(x0, x1);
  const CVector in0 = x0;
  EXPECT_EQ(online_wpe_frame(none, x0, x1), 0);
  for (int f = 0; f < N; ++f) EXPECT_EQ(x0[f].real, in0[f].real);

  ONLINE_WPE s;
  online_wpe_init(s, N, 2, 3, 0.99, 1e-3);
  s.warmup = 8;
  CVector z0(N, c_zero()), z1(N, c_zero());
  const long allocations = allocations_so_far();
  for (int t = 0; t < 100000; ++t) EXPECT_EQ(online_wpe_frame(s, z0, z1), 0) << t;
  for (int t = 0; t < 200; ++t) {
    echoes.next(x0, x1);
    if (t % 2 == 0)  // every other frame below the threshold
      for (int f = 0; f < N; ++f) x0[f] = c_mul_c(x0[f], 1e-4), x1[f] = c_mul_c(x1[f], 1e-4);
    online_wpe_frame(s, x0, x1);
    for (int f = 0; f < N; ++f) ASSERT_TRUE(std::isfinite(x0[f].real) && std::isfinite(x1[f].img)) << t;
  }
  EXPECT_EQ(allocations_so_far(), allocations);
  EXPECT_EQ(s.frames, 100);
  for (const COMPLEX& g : s.G) ASSERT_TRUE(std::isfinite(g.real) && std::isfinite(g.img));

  ONLINE_WPE fresh;
  online_wpe_init(fresh, N, 2, 3, 0.99, 1e-3);
  fresh.warmup = 8;
  online_wpe_reset(s);
  for (int t = 0; t < 40; ++t) {
    echoes.next(x0, x1);
    CVector y0 = x0, y1 = x1;
    online_wpe_frame(s, x0, x1);
    online_wpe_frame(fresh, y0, y1);
    for (int f = 0; f < N; ++f) ASSERT_TRUE(x0[f].real == y0[f].real && x1[f].img == y1[f].img) << t;
  }
}

// The share of the energy the prediction would take tells echoes from none, and the dry-room
// share decides how much of the prediction is taken away: nothing below it, all from twice it,
// in proportion between. The learning is the same whatever is taken away (a twin taking all of
// it keeps the same share), so each frame's taking is checked against the twin's.
TEST(OnlineWpe, TheDryRoomShareDecidesHowMuchIsTakenAway) {
  const int N = 32, D = 2;
  struct Case {
    const char* name;
    double echo, dry_share;
    double low, high;  // the share expected after the warm-up
  };
  for (const Case& c : {Case{"no echoes: dry, nothing taken", 0.0, 0.05, 0.0, 0.05},
                        Case{"echoes above twice the share: all taken", 1.0, 0.2, 0.4, 0.8},
                        Case{"echoes between the share and twice it: part taken", 1.0, 0.4, 0.4, 0.8},
                        Case{"echoes below the share: nothing taken", 1.0, 0.9, 0.4, 0.8}}) {
    ONLINE_WPE all, s;
    for (ONLINE_WPE* w : {&all, &s}) {
      online_wpe_init(*w, N, 3, D, 0.998);
      w->warmup = 50;
      w->ramp = 100;
    }
    s.dry_share = c.dry_share;
    Echoes echoes(N, D, 5);
    echoes.echo = c.echo;
    CVector x0(N), x1(N);
    double share = 0.0;
    for (int t = 0; t < 800; ++t) {
      echoes.next(x0, x1);
      share = online_wpe_share(s);
      ASSERT_EQ(share, online_wpe_share(all)) << c.name << " " << t;
      if (t <= 50) {  // nothing predicted in the warm-up
        ASSERT_EQ(share, 0.0) << c.name << " " << t;
      }
      const double q = std::min(1.0, std::max(0.0, (share - c.dry_share) / c.dry_share));
      CVector a0 = x0, a1 = x1;
      const CVector in0 = x0, in1 = x1;
      online_wpe_frame(all, a0, a1);
      online_wpe_frame(s, x0, x1);
      for (int f = 1; f < N / 2; ++f) {
        const COMPLEX want0 = c_mul_c(c_sub(in0[f], a0[f]), q), want1 = c_mul_c(c_sub(in1[f], a1[f]), q);
        const double tol = 1e-12 * (1.0 + std::sqrt(c_power(in0[f]) + c_power(in1[f])));
        ASSERT_NEAR(c_sub(in0[f], x0[f]).real, want0.real, tol) << c.name << " " << t << " " << f;
        ASSERT_NEAR(c_sub(in1[f], x1[f]).img, want1.img, tol) << c.name << " " << t << " " << f;
        if (q == 0.0) {
          ASSERT_TRUE(x0[f].real == in0[f].real && x1[f].img == in1[f].img) << c.name << " " << t;
        }
        if (q == 1.0) {
          ASSERT_TRUE(x0[f].real == a0[f].real && x1[f].img == a1[f].img) << c.name << " " << t;
        }
      }
    }
    EXPECT_GT(share, c.low) << c.name;
    EXPECT_LT(share, c.high) << c.name;
  }
}

// The statistics of four bins at a time are updated in the lanes of one vector: AVX2 and SSE2 give
// the same bits, and a count of bins that leaves a group's last lanes empty (N = 28: 13 bins)
// changes nothing in the others.
TEST(OnlineWpe, SameBitsOnEitherInstructionSet) {
  const int N = 28;
  std::vector<CVector> out[2];
  const int before = infomax_wide_vectors(-1);
  for (int wide : {0, 1}) {
    infomax_wide_vectors(wide);
    ONLINE_WPE s;
    online_wpe_init(s, N, 3, 2, 0.99);
    s.warmup = 20;
    Echoes echoes(N, 2, 9);
    CVector x0(N), x1(N);
    for (int t = 0; t < 300; ++t) {
      echoes.next(x0, x1);
      online_wpe_frame(s, x0, x1);
      out[wide].push_back(x0);
      out[wide].push_back(x1);
    }
  }
  infomax_wide_vectors(before);
  for (size_t t = 0; t < out[0].size(); ++t)
    for (int f = 0; f < N; ++f)
      ASSERT_TRUE(std::memcmp(&out[0][t][f], &out[1][t][f], sizeof(COMPLEX)) == 0) << t << " " << f;
}

TEST(OnlineWpe, SettingsOutOfRangeLeaveNoTaps) {
  struct Case {
    int N, taps, delay;
    double forget;
  };
  for (const Case& c : {Case{2, 3, 2, 0.99}, Case{16, kOnlineWpeMaxTaps + 1, 2, 0.99}, Case{16, 3, 0, 0.99},
                        Case{16, 3, kOnlineWpeMaxDelay + 1, 0.99}, Case{16, 3, 2, 0.0}, Case{16, 3, 2, 1.5}}) {
    ONLINE_WPE s;
    online_wpe_init(s, c.N, c.taps, c.delay, c.forget);
    EXPECT_EQ(s.taps, 0) << c.N << " " << c.taps << " " << c.delay << " " << c.forget;
  }
}
