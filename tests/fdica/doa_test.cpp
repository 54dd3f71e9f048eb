#include "doa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "online_auxiva.h"
#include "svdcmp.h"

using namespace fdica_test;

namespace {

const double kPi = 3.14159265358979323846;
const int kFs = 16000;
const RVector kMics = {0.0, 0.021, 0, 0, 0, 0, 0, 0, 0};

// Unmixing matrix of bin f (of N) whose sources arrive with the sines x0 and x1: the inverse of
// the array response whose column l is (e^(i phi_l), 1), phi_l the phase that DOA_estimation
// turns back into x_l.
CMatrix unmixing_for(double x0, double x1, int f, int N, const RVector& mics = kMics) {
  auto phase = [&](double x) { return x * 2.0 * kPi * f * kFs / N * (mics[0] - mics[1]) / 340.0; };
  const CMatrix A = {{c_exp(phase(x0)), c_exp(phase(x1))}, {c_one(), c_one()}};
  CMatrix W(2, CVector(2));
  c_inv(A, W);
  return W;
}

}  // namespace

// Bin 1 of N = 4 (4 kHz) keeps every phase inside (-pi, pi) for |x| <= 1.
TEST(DoaEstimation, ArcsineLimitsOfBothPrograms) {
  struct Case {
    double x;
    int batch_valid, live_valid;
    double degrees;  // of a valid entry; an invalid one holds +-90
  };
  const double just_below = 0.9999999999995, just_above = 1.0000000000001;
  for (const Case& cs : {Case{0.5, 1, 1, 30.0}, Case{-0.5, 1, 1, -30.0}, Case{0.0, 1, 1, 0.0},
                         Case{just_above, 0, 0, 90.0}, Case{-just_above, 0, 0, -90.0},
                         Case{just_below, 1, 0, std::asin(just_below) * 180.0 / kPi}}) {
    const int N = 4;
    C3D W = make_3d(N, 2, 2);
    W[1] = unmixing_for(cs.x, -0.25, 1, N);
    for (const FDICA_CONSTANTS* k : {&kBatch, &kLive}) {
      SCOPED_TRACE(::testing::Message() << "x " << cs.x << (k == &kBatch ? " batchsep" : " livesep"));
      RMatrix dir(2, RVector(3, -1.0));
      IMatrix valid(2, std::vector<int>(3, -1));
      DOA_estimation(W, dir, valid, kFs, kMics, *k);
      const int expect_valid = k == &kBatch ? cs.batch_valid : cs.live_valid;
      EXPECT_EQ(valid[0][1], expect_valid);
      if (expect_valid) {
        EXPECT_NEAR(dir[0][1], cs.degrees, 1e-6);  // asin is steep next to 1
      } else {
        EXPECT_EQ(dir[0][1], cs.x > 0 ? 90.0 : -90.0);
      }
      EXPECT_EQ(valid[1][1], 1);
      EXPECT_NEAR(dir[1][1], std::asin(-0.25) * 180.0 / kPi, 1e-9);
      EXPECT_EQ(dir[0][0], -1.0);  // entry 0 is not written
      EXPECT_EQ(valid[0][0], -1);
    }
  }
}

// Coinciding microphones leave no direction to estimate: x is infinite or NaN everywhere.
TEST(DoaEstimation, EqualMicrophonePositionsMakeEveryEntryInvalid) {
  const int N = 8;
  C3D W = make_3d(N, 2, 2);
  for (int f = 1; f <= N / 2; ++f) W[f] = unmixing_for(0.3, -0.6, f, N);
  const C3D W0 = W;
  const RVector same = {0.01, 0.01, 0, 0, 0, 0, 0, 0, 0};
  RMatrix dir(2, RVector(N / 2 + 1));
  IMatrix valid(2, std::vector<int>(N / 2 + 1, 7));
  DOA_estimation(W, dir, valid, kFs, same, kBatch);
  for (int f = 1; f <= N / 2; ++f) EXPECT_TRUE(valid[0][f] == 0 && valid[1][f] == 0) << f;
  SolvePerm_by_DOA(W, same, kFs, kLive);
  for (int f = 0; f < N; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_TRUE(same_bits(W[f][r][c], W0[f][r][c]));
}

// Sines 0.17 and -0.34 are about 10 and -20 degrees.
TEST(SolvePermByDoa, SortDirectionOfEachProgram) {
  struct Case {
    double x0, x1;
    bool batch_swaps, live_swaps;
  };
  for (const Case& cs : {Case{0.17, -0.34, false, true}, Case{-0.34, 0.17, true, false},
                         Case{0.2, 0.2, false, false},
                         Case{1.5, -0.34, false, false},     // output 0 out of range
                         Case{-0.34, -1.5, false, false}}) {  // output 1 out of range
    for (const FDICA_CONSTANTS* k : {&kBatch, &kLive}) {
      const bool swaps = k == &kBatch ? cs.batch_swaps : cs.live_swaps;
      SCOPED_TRACE(::testing::Message() << cs.x0 << " " << cs.x1 << (k == &kBatch ? " batchsep" : " livesep"));
      const int N = 8;
      C3D W = make_3d(N, 2, 2);
      // Bin 1 holds the case; bins 2 .. N/2 are zero, whose directions are NaN (never exchanged);
      // bin 0 and the upper half hold the case too, to show they are left alone.
      for (int f = 0; f < N; ++f) W[f] = unmixing_for(cs.x0, cs.x1, 1, N);
      for (int f = 2; f <= N / 2; ++f) W[f] = {{c_zero(), c_zero()}, {c_zero(), c_zero()}};
      const C3D W0 = W;
      SolvePerm_by_DOA(W, kMics, kFs, *k);
      for (int f = 0; f < N; ++f) {
        const bool expect_swap = f == 1 && swaps;
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(same_bits(W[f][r][c], W0[f][expect_swap ? 1 - r : r][c])) << "bin " << f;
      }
    }
  }
}

TEST(SolvePermByDoa, TinyFftSizes) {
  // N = 2: bin 1 only; N = 1: nothing at all.
  C3D W = make_3d(2, 2, 2);
  W[0] = W[1] = unmixing_for(-0.34, 0.17, 1, 2);
  const C3D W0 = W;
  SolvePerm_by_DOA(W, kMics, kFs, kBatch);
  EXPECT_TRUE(same_bits(W[1][0][0], W0[1][1][0]) && same_bits(W[1][1][1], W0[1][0][1]));
  EXPECT_TRUE(same_bits(W[0][0][0], W0[0][0][0]));

  C3D one = make_3d(1, 2, 2);
  one[0] = W0[0];
  SolvePerm_by_DOA(one, kMics, kFs, kLive);
  EXPECT_TRUE(same_bits(one[0][0][0], W0[0][0][0]));
}

// One order for the whole spectrum: the bins below spatial aliasing vote, the majority decides
// for every bin 1 .. N/2, a tie keeps the order.
TEST(SolvePermByDoaWhole, MajorityOfTheBinsBelowAliasingOrdersAllOfThem) {
  const int N = 16;
  const RVector wide = {0.0, 0.1, 0, 0, 0, 0, 0, 0, 0};   // aliasing above 1700 Hz: bin 1 only
  const RVector same = {0.01, 0.01, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    int first_out, last_out;  // bins holding the smaller angle on output 0 (out of batchsep's order)
    const RVector* mics;
    const FDICA_CONSTANTS* k;
    int exchanged;
  };
  const Case cases[] = {
      {"five of eight bins out of order", 1, 5, &kMics, &kBatch, 1},
      {"the same bins for livesep's order", 1, 5, &kMics, &kLive, 0},
      {"three of eight", 6, 8, &kMics, &kBatch, 0},
      {"a tie", 1, 4, &kMics, &kBatch, 0},
      {"seven out of order above aliasing, one in order below", 2, 8, &wide, &kBatch, 0},
      {"coinciding microphones", 1, 8, &same, &kBatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sines about 1 and -2 degrees: no phase wraps on the wide array either.
    const double larger = 0.017, smaller = -0.034;
    const RVector& geometry = c.mics == &same ? kMics : *c.mics;
    C3D W = make_3d(N, 2, 2);
    for (int f = 1; f <= N / 2; ++f) {
      const bool out = f >= c.first_out && f <= c.last_out;
      W[f] = out ? unmixing_for(smaller, larger, f, N, geometry) : unmixing_for(larger, smaller, f, N, geometry);
    }
    W[0] = W[N - 1] = W[1];  // never reordered
    const C3D W0 = W;
    EXPECT_EQ(SolvePerm_by_DOA_whole(W, *c.mics, kFs, *c.k), c.exchanged);
    for (int f = 0; f < N; ++f) {
      const bool swapped = c.exchanged && f >= 1 && f <= N / 2;
      for (int r = 0; r < 2; ++r)
        for (int col = 0; col < 2; ++col)
          EXPECT_TRUE(same_bits(W[f][r][col], W0[f][swapped ? 1 - r : r][col])) << "bin " << f;
    }
  }
}

// A 5 cm pair aliases from 3.4 kHz: bands above it whose outputs were left exchanged are put back
// by the directions the bins below give, bands in order stay, and so do bands where the two
// directions predict nearly the same phase (from -40 and +30 degrees: about 5.95 kHz).
TEST(SolvePermByDoaBands, ExchangedBandsAboveAliasingArePutBack) {
  const int N = 512;  // bins 31.25 Hz apart
  const RVector mics = {0.0, 0.05};
  const double edge = 0.9 * DOA_alias_free_hz(mics);  // bands of 500 Hz from here
  const double x0 = std::sin(-40.0 * kPi / 180.0), x1 = std::sin(30.0 * kPi / 180.0);
  C3D ordered = make_3d(N, 2, 2);
  for (int f = 1; f <= N / 2; ++f) ordered[f] = unmixing_for(x0, x1, f, N, mics);
  auto hz = [&](int f) { return static_cast<double>(f) * kFs / N; };
  auto near_coincidence = [&](double freq) { return freq >= edge + 2500.0 && freq < edge + 3500.0; };
  struct Case {
    const char* name;
    double lo, hi;  // bins from lo to hi Hz are exchanged (but those near the coincidence where skip)
    bool skip_coincidence, restored;
  };
  const Case cases[] = {{"one band", edge + 500.0, edge + 1000.0, false, true},
                        {"every band but those near the coincidence", edge, 8001.0, true, true},
                        {"a band near the coincidence", edge + 2500.0, edge + 3000.0, false, false},
                        {"none", 0.0, 0.0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    C3D W = ordered;
    int exchanged = 0;
    for (int f = 1; f <= N / 2; ++f)
      if (hz(f) >= c.lo && hz(f) < c.hi && !(c.skip_coincidence && near_coincidence(hz(f)))) {
        std::swap(W[f][0], W[f][1]);
        ++exchanged;
      }
    const C3D given = W;
    EXPECT_EQ(SolvePerm_by_DOA_bands(W, mics, kFs, 500.0, 0.1), c.restored ? exchanged : 0);
    const C3D& want = c.restored ? ordered : given;
    for (int f = 1; f <= N / 2; ++f)
      for (int r = 0; r < 2; ++r)
        for (int col = 0; col < 2; ++col) {
          EXPECT_EQ(W[f][r][col].real, want[f][r][col].real) << "bin " << f;
          EXPECT_EQ(W[f][r][col].img, want[f][r][col].img) << "bin " << f;
        }
  }
  C3D W = ordered;
  for (int f = 1; f <= N / 2; ++f) std::swap(W[f][0], W[f][1]);
  EXPECT_EQ(SolvePerm_by_DOA_bands(W, {0.03, 0.03}, kFs, 500.0, 0.1), 0) << "no spacing";
  EXPECT_EQ(SolvePerm_by_DOA_bands(W, mics, kFs, 0.0, 0.1), 0) << "no bands";
  C3D tiny = make_3d(2, 2, 2);
  EXPECT_EQ(SolvePerm_by_DOA_bands(tiny, mics, kFs, 500.0, 0.1), 0) << "FFT size 2";
}

// Bins above `last` (a band left out of the learning) are neither read nor exchanged.
TEST(SolvePermByDoaBands, BinsAboveTheLastAreLeftOut) {
  const int N = 512;
  const RVector mics = {0.0, 0.05};
  const double edge = 0.9 * DOA_alias_free_hz(mics);
  const double x0 = std::sin(-40.0 * kPi / 180.0), x1 = std::sin(30.0 * kPi / 180.0);
  std::vector<double> phase[2] = {std::vector<double>(N / 2 + 1, 0.0), std::vector<double>(N / 2 + 1, 0.0)};
  const int lo = static_cast<int>(std::ceil((edge + 500.0) * N / kFs)), hi = static_cast<int>((edge + 1000.0) * N / kFs);
  CMatrix A;
  for (int f = 1; f <= N / 2; ++f) {
    CMatrix W = unmixing_for(x0, x1, f, N, mics);
    if (f >= lo && f < hi) std::swap(W[0], W[1]);
    pinv(W, A, 1e-12);
    for (int l = 0; l < 2; ++l) phase[l][f] = c_angle(c_div(A[0][l], A[1][l]));
  }
  std::vector<double> scratch(N / 2 + 1);
  std::vector<signed char> exchange(N / 2 + 1, 7);
  EXPECT_GT(DOA_bands_out_of_order(phase[0].data(), phase[1].data(), N, kFs, -0.05, 500.0, 0.1, scratch.data(),
                                   exchange.data(), N / 2),
            0);
  EXPECT_EQ(exchange[lo + 1], 1);
  // the band exchanged lies above the last bin: nothing to do, and every flag cleared
  EXPECT_EQ(DOA_bands_out_of_order(phase[0].data(), phase[1].data(), N, kFs, -0.05, 500.0, 0.1, scratch.data(),
                                   exchange.data(), lo - 1),
            0);
  for (int f = 1; f <= N / 2; ++f) EXPECT_EQ(exchange[f], 0) << f;
}

// The online method's form of the same decision, on its own state: a band left exchanged above
// aliasing gets its rows back and its covariances with them; a band at the directions'
// coincidence and the bands in order keep theirs.
TEST(OnlineAuxivaOrderBands, ExchangedBandsAboveAliasingArePutBackWithTheirCovariances) {
  const int N = 512;
  const RVector mics = {0.0, 0.05};
  const double edge = 0.9 * DOA_alias_free_hz(mics);
  const double x0 = std::sin(-40.0 * kPi / 180.0), x1 = std::sin(30.0 * kPi / 180.0);
  auto hz = [&](int f) { return static_cast<double>(f) * kFs / N; };
  C3D W = make_3d(N, 2, 2);
  for (int f = 1; f <= N / 2; ++f) W[f] = unmixing_for(x0, x1, f, N, mics);
  auto in_band = [&](int f, double lo) { return hz(f) >= lo && hz(f) < lo + 500.0; };
  const double moved = edge + 1000.0, stays = edge + 2500.0;  // the second at the coincidence
  ONLINE_AUXIVA s;
  online_auxiva_init(s, W, 0.99);
  int exchanged = 0;
  for (int f = 1; f <= N / 2; ++f) {
    ONLINE_BIN& b = s.bin[f - 1];
    b.V[0] = HERM2{1.0 + f, c_zero(), 1.0};  // output 0's covariance told apart by its corner
    b.V[1] = HERM2{-1.0 - f, c_zero(), 1.0};
    if (in_band(f, moved) || in_band(f, stays)) {
      std::swap(b.w[0][0], b.w[1][0]);
      std::swap(b.w[0][1], b.w[1][1]);
      std::swap(b.V[0], b.V[1]);
      exchanged += in_band(f, moved);
    }
  }
  EXPECT_EQ(online_auxiva_order_bands(s, mics, kFs, 500.0, 0.1), exchanged);
  for (int f = 1; f <= N / 2; ++f) {
    const bool out = in_band(f, stays);
    const ONLINE_BIN& b = s.bin[f - 1];
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(b.w[r][c].real, W[f][out ? 1 - r : r][c].real) << "bin " << f;
        EXPECT_EQ(b.w[r][c].img, W[f][out ? 1 - r : r][c].img) << "bin " << f;
      }
    EXPECT_EQ(b.V[0].a, out ? -1.0 - f : 1.0 + f) << "bin " << f;
  }
  EXPECT_EQ(online_auxiva_order_bands(s, mics, kFs, 500.0, 0.1), 0) << "in order already";
  EXPECT_EQ(online_auxiva_order_bands(s, {0.03, 0.03}, kFs, 500.0, 0.1), 0) << "no spacing";
}
