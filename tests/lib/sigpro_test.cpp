#include "sigpro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fft.h"
#include "mathtool.h"

namespace {

TEST(Window, LengthAndShape) {
  struct Case {
    bool hann;
    int n;
    RVector expect;
  };
  const Case cases[] = {
      {true, 4, {0, 0.5, 1, 0.5, 0}},
      {true, 5, {0, 0.5, 1, 0.5, 0}},
      {false, 4, {0.08, 0.54, 1, 0.54, 0.08}},
      {true, 2, {0, 1, 0}},
      {true, 3, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    RVector w(c.n == 4 ? 9 : 1, 5.0);  // shrinks a longer vector, grows a shorter one
    if (c.hann)
      hanning(w, c.n);
    else
      hamming(w, c.n);
    ASSERT_EQ(w.size(), c.expect.size()) << c.n;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expect[i], 1e-15) << c.n;
  }
}

TEST(Window, PeriodicHannSumsToOneAtHalfHop) {
  RVector w;
  hanning(w, 16);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(w[i] + w[i + 8], 1.0, 1e-15);
}

TEST(SwapFilter, ExchangesHalves) {
  const struct {
    std::vector<double> in, out;
  } cases[] = {{{1, 2, 3, 4}, {3, 4, 1, 2}}, {{1, 2, 3}, {2, 1, 3}}, {{1}, {1}}, {{}, {}}};
  for (const auto& c : cases) {
    CVector v;
    for (double x : c.in) v.push_back(c_val(x, -x));
    swap_filter(v);
    ASSERT_EQ(v.size(), c.out.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].real, c.out[i]);
      EXPECT_EQ(v[i].img, -c.out[i]);
    }
  }
}

TEST(MakeHP, AllPassIsPureDelayAndFullStopIsZero) {
  const int N = 64;
  CVector H(N + 2, c_val(9, 9));
  makeHP(H, N, 16000, -1);
  for (int k = 0; k < N; ++k) {
    EXPECT_NEAR(H[k].real, (k % 2) ? -1 : 1, 1e-12) << k;
    EXPECT_NEAR(H[k].img, 0, 1e-12) << k;
  }
  EXPECT_EQ(H[N].real, 9);  // elements from N on are untouched
  makeHP(H, N, 16000, 8000);
  for (int k = 0; k < N; ++k) EXPECT_NEAR(c_abs(H[k]), 0, 1e-15) << k;
}

TEST(MakeHP, StopsBelowCutOffPassesAbove) {
  const int N = 512;
  CVector H(N);
  makeHP(H, N, 16000, 100);
  // The windowed design: deep below the cut-off, magnitude one and the N/2 delay well above.
  EXPECT_LT(c_abs(H[0]), 1e-3);
  for (int k = 20; k <= N / 2; ++k) {
    EXPECT_NEAR(H[k].real, (k % 2) ? -1 : 1, 1e-3) << k;
    EXPECT_NEAR(H[k].img, 0, 1e-9) << k;
    EXPECT_NEAR(H[N - k].real, H[k].real, 1e-12);  // conjugate symmetric: real taps
  }
  EXPECT_LT(c_abs(H[1]), c_abs(H[3]));
  EXPECT_LT(c_abs(H[3]), c_abs(H[5]));
}

TEST(MakeHP, BadLengthLeavesIdealResponse) {
  CVector H(6, c_val(9, 9));
  testing::internal::CaptureStderr();
  makeHP(H, 6, 6000, 1500);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n";
  EXPECT_EQ(err, msg + msg);
  const double expect[] = {0, 0, 1, 1, 1, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(H[k].real, expect[k]) << k;
}

// Filters with real taps: conjugate-symmetric random spectra.
C3D random_filters(int n, int C, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  C3D W;
  init_3d(W, n, C, C);
  for (int f = 0; f <= n / 2; ++f)
    for (int k = 0; k < C; ++k)
      for (int l = 0; l < C; ++l) {
        W[f][k][l] = c_val(u(gen), (f == 0 || f == n / 2) ? 0 : u(gen));
        if (f > 0 && f < n / 2) W[n - f][k][l] = c_conj(W[f][k][l]);
      }
  return W;
}

struct Frames {
  RMatrix frames_time;  // [channel * F + frame][sample], the time frame behind each spectrum
  C3D X;                // [channel][frame][bin]
};

Frames random_frames(int C, int F, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Frames fr;
  init_3d(fr.X, C, F, n);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) {
      CVector t(n);
      RVector tr(n);
      for (int s = 0; s < n; ++s) t[s] = c_val(tr[s] = u(gen), 0);
      fft(n, t, fr.X[c][i]);
      fr.frames_time.push_back(tr);
    }
  return fr;
}

// Cases span several blocks of the block convolution (the last one shorter than the filter),
// odd channel counts and a zero hop.
TEST(LinearSeparate, EqualsDirectConvolutionWithCausalTaps) {
  struct Case {
    int n, C, F, shift;
  };
  for (const Case cs : {Case{16, 2, 20, 6}, Case{16, 3, 9, 16}, Case{8, 1, 4, 0}, Case{32, 2, 1, 5},
                        Case{4, 2, 50, 3}, Case{16, 2, 35, 1}}) {
    const int n = cs.n, C = cs.C, F = cs.F, shift = cs.shift;
    const C3D W = random_filters(n, C, 11 + n);
    const Frames fr = random_frames(C, F, n, 12 + C);
    const size_t total = (F - 1) * shift + 2 * n;
    RMatrix y(C, RVector(total + 3, 123.0));
    linear_separate(W, fr.X, shift, y);

    // Reference: taps by direct inverse DFT, rotated by n/2, convolved frame by frame in time.
    std::vector<RVector> taps(C * C, RVector(n));
    for (int k = 0; k < C; ++k)
      for (int l = 0; l < C; ++l)
        for (int t = 0; t < n; ++t) {
          double s = 0;
          for (int f = 0; f < n; ++f) {
            const double a = 2 * M_PI * f * t / n;
            s += W[f][k][l].real * std::cos(a) - W[f][k][l].img * std::sin(a);
          }
          taps[k * C + l][(t + n / 2) % n] = s / n;
        }
    for (int k = 0; k < C; ++k) {
      RVector ref(total + 3, 0.0);
      for (int i = 0; i < F; ++i)
        for (int l = 0; l < C; ++l) {
          const RVector& x = fr.frames_time[l * F + i];
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) ref[i * shift + a + b] += taps[k * C + l][a] * x[b];
        }
      for (size_t s = 0; s < total + 3; ++s)
        ASSERT_NEAR(y[k][s], ref[s], 1e-12)
            << "n " << n << " C " << C << " out " << k << " at " << s;
    }
  }
}

// Frames of a signal under the periodic Hann window at half-hop overlap sum back to the
// signal, so identity filters reproduce it n/2 late, and (-1)^m filters with no delay.
TEST(LinearSeparate, IdentityDelaysByHalfLengthAndAlternatingSignCancelsIt) {
  const int n = 32, L = 16, hop = L / 2, C = 2, F = 12;
  RVector win;
  hanning(win, L);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  RMatrix sig(C, RVector((F - 1) * hop + L));
  for (auto& row : sig)
    for (auto& s : row) s = u(gen);
  C3D X;
  init_3d(X, C, F, n);
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < F; ++i) {
      CVector t(n, c_zero());
      for (int s = 0; s < L; ++s) t[s] = c_val(sig[c][i * hop + s] * win[s], 0);
      fft(n, t, X[c][i]);
    }
  for (int delayed : {1, 0}) {
    C3D W;
    init_3d(W, n, C, C);
    for (int f = 0; f < n; ++f)
      for (int c = 0; c < C; ++c) W[f][c][c] = c_val(delayed || f % 2 == 0 ? 1 : -1, 0);
    RMatrix y(C, RVector((F - 1) * hop + 2 * n, 0.0));
    linear_separate(W, X, hop, y);
    const int d = delayed ? n / 2 : 0;
    for (int c = 0; c < C; ++c)
      for (int s = hop; s < (F - 1) * hop + hop; ++s)
        EXPECT_NEAR(y[c][s + d], sig[c][s], 1e-12) << "delayed " << delayed << " s " << s;
  }
}

TEST(LinearSeparate, ClearsOutputFirst) {
  const int n = 8, C = 2;
  RMatrix y(C, RVector(40, 5.0));
  C3D none;
  init_3d(none, C, 0, n);
  linear_separate(random_filters(n, C, 1), none, 4, y);  // no frames: only the clearing
  for (const auto& row : y)
    for (double s : row) EXPECT_EQ(s, 0.0);

  const Frames fr = random_frames(C, 3, n, 2);
  linear_separate(random_filters(n, C, 3), fr.X, 4, y);
  C3D zero;
  init_3d(zero, n, C, C);
  linear_separate(zero, fr.X, 4, y);  // the second call leaves no trace of the first
  for (const auto& row : y)
    for (double s : row) EXPECT_EQ(s, 0.0);

  // A length that is no power of two: every transform of the frame-by-frame form (4 C + 1 per
  // frame and output) prints its message, and the output stays cleared.
  C3D bad;
  init_3d(bad, C, 3, 6);
  for (auto& row : y) row.assign(row.size(), 5.0);
  testing::internal::CaptureStderr();
  linear_separate(random_filters(6, C, 4), bad, 4, y);
  const std::string err = testing::internal::GetCapturedStderr();
  std::string expect;
  for (int i = 0; i < 3 * C * (4 * C + 1); ++i)
    expect += "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n";
  EXPECT_EQ(err, expect);
  for (const auto& row : y)
    for (double s : row) EXPECT_EQ(s, 0.0);
}

TEST(SwapFilter3d, MultipliesByAlternatingSignAndTwiceRestores) {
  const int B = 16;
  const C3D W0 = random_filters(B, 2, 9);
  C3D W = W0;
  swap_filter(W);
  for (int m = 0; m < B; ++m)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const COMPLEX e = c_mul_c(W0[m][r][c], m % 2 ? -1 : 1);
        EXPECT_LT(c_abs(c_sub(W[m][r][c], e)), 1e-14);
      }
  swap_filter(W);
  for (int m = 0; m < B; ++m)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_LT(c_abs(c_sub(W[m][r][c], W0[m][r][c])), 1e-14);
}

}  // namespace
