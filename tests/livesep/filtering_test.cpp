// Frame filtering against direct forms: the DFT for the stored spectra, the time-domain linear
// convolution for the ICA output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fdica_blkwise.h"
#include "live_fixture.h"
#include "projection_back.h"

namespace {

const double kPi = 3.14159265358979323846;

CVector direct_dft(const std::vector<double>& x) {
  const int N = static_cast<int>(x.size());
  CVector X(N);
  for (int k = 0; k < N; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < N; ++t) {
      re += x[t] * std::cos(2 * kPi * k * t / N);
      im -= x[t] * std::sin(2 * kPi * k * t / N);
    }
    X[k] = COMPLEX{re, im};
  }
  return X;
}

struct Frame {
  std::vector<short> samples;           // interleaved
  std::vector<double> window;
  std::vector<std::vector<double>> xw;  // [channel][t], windowed, full scale
};

Frame random_frame(int N, std::mt19937& rng) {
  std::uniform_int_distribution<int> s(-32768, 32767);
  std::uniform_real_distribution<double> w(0.0, 1.0);
  Frame f;
  f.samples.resize(2 * N);
  f.window.resize(N);
  f.xw.assign(2, std::vector<double>(N));
  for (int t = 0; t < N; ++t) f.window[t] = w(rng);
  for (int t = 0; t < N; ++t)
    for (int c = 0; c < 2; ++c) {
      f.samples[2 * t + c] = static_cast<short>(s(rng));
      f.xw[c][t] = f.samples[2 * t + c] / 32767.0 * f.window[t];
    }
  return f;
}

class Filtering : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    N = GetParam();
    velora_test::make_option(opt, N, 2);
    velora_test::reset_shared(opt);
    out.assign(4 * N, 7.0);  // every element must be overwritten
  }
  int N = 0;
  OPTION opt;
  std::vector<double> out;
};

// Filters with real impulse responses h[j][k]: W[f][j][k] is the DFT of h[j][k].
C3D filters_of(const std::vector<std::vector<std::vector<double>>>& h, int N) {
  C3D W;
  init_3d(W, N, 2, 2);
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) {
      const CVector H = direct_dft(h[j][k]);
      for (int f = 0; f < N; ++f) W[f][j][k] = H[f];
    }
  return W;
}

// Output j: the sum over inputs of the windowed frame convolved with h[j][k] delayed circularly by N/2.
std::vector<double> direct_output(const Frame& fr, const std::vector<std::vector<std::vector<double>>>& h, int j, int N) {
  std::vector<double> y(2 * N, 0.0);
  for (int k = 0; k < 2; ++k)
    for (int t = 0; t < 2 * N; ++t)
      for (int s = 0; s < N; ++s) {
        const int d = t - s;
        if (d >= 0 && d < N) y[t] += fr.xw[k][s] * h[j][k][(d + N / 2) % N];
      }
  return y;
}

TEST_P(Filtering, IcaModeIsTheLinearConvolutionWithThePublishedFilters) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  auto random_h = [&]() {
    std::vector<std::vector<std::vector<double>>> h(2, std::vector<std::vector<double>>(2, std::vector<double>(N)));
    for (auto& a : h)
      for (auto& b : a)
        for (double& v : b) v = g(rng);
    return h;
  };
  const auto h1 = random_h(), h2 = random_h();
  g_Mode = 3;
  publish_filters(filters_of(h1, N));
  struct Step {
    int source;
    const std::vector<std::vector<std::vector<double>>>* h;
    bool publish;
  };
  // A new selection without a publication and a publication while running must both show at once.
  const std::vector<Step> steps = {{0, &h1, false}, {1, &h1, false}, {1, &h2, true}, {0, &h2, false}, {0, &h2, false}};
  for (const Step& st : steps) {
    if (st.publish) publish_filters(filters_of(*st.h, N));
    g_ICA_out = st.source;
    const Frame fr = random_frame(N, rng);
    ASSERT_EQ(filtering(fr.samples, out, fr.window, &opt), 0);
    const std::vector<double> y = direct_output(fr, *st.h, st.source, N);
    for (int t = 0; t < 2 * N; ++t) {
      ASSERT_NEAR(out[2 * t], y[t], 1e-10 * N) << "source " << st.source << " t " << t;
      ASSERT_EQ(out[2 * t + 1], out[2 * t]) << t;
    }
  }
}

// The projection back of the identity: a unit impulse at N/2 minus 1/N everywhere (no DC).
TEST_P(Filtering, IdentityFiltersDelayTheSelectedMicrophone) {
  std::mt19937 rng(9);
  C3D I, P;
  init_3d(I, N, 2, 2);
  for (auto& m : I) m[0][0] = m[1][1] = COMPLEX{1, 0};
  g_Mode = 3;
  for (int source : {0, 1}) {
    init_3d(P, N, 2, 2);
    ProjectionBack_eachSource(I, P, source, kLivesepConstants);
    publish_filters(P);
    g_ICA_out = source;
    const Frame fr = random_frame(N, rng);
    filtering(fr.samples, out, fr.window, &opt);
    for (int t = 0; t < 2 * N; ++t) {
      double expect = (t - N / 2 >= 0 && t - N / 2 < N) ? fr.xw[source][t - N / 2] : 0.0;
      for (int s = 0; s < N; ++s)
        if (t - s >= 0 && t - s < N) expect -= fr.xw[source][s] / N;
      ASSERT_NEAR(out[2 * t], expect, 1e-12 * N) << "source " << source << " t " << t;
      ASSERT_EQ(out[2 * t + 1], out[2 * t]);
    }
  }
}

TEST_P(Filtering, ThroughModeCarriesTheOtherMicrophoneAndStoresSpectra) {
  std::mt19937 rng(3);
  opt.frames_per_ring = 3;
  init_3d(g_ring_Xst, 2, 3, N);
  const int expected_slot_after[] = {1, 2, 0, 1};
  for (int call = 0; call < 4; ++call) {
    g_ICA_out = call % 2;
    const int slot = g_Xst_sp;
    const Frame fr = random_frame(N, rng);
    filtering(fr.samples, out, fr.window, &opt);
    EXPECT_EQ(g_Xst_sp, expected_slot_after[call]);
    const int mic = (call % 2 + 1) % 2;
    for (int t = 0; t < 2 * N; ++t) {
      const double expect = t < N ? fr.xw[mic][t] : 0.0;
      ASSERT_EQ(out[2 * t], expect) << t;
      ASSERT_EQ(out[2 * t + 1], expect) << t;
    }
    for (int c = 0; c < 2; ++c) {
      const CVector X = direct_dft(fr.xw[c]);
      for (int b = 0; b < N; ++b) {
        ASSERT_NEAR(g_ring_Xst[c][slot][b].real, X[b].real, 1e-10 * N) << c << " " << b;
        ASSERT_NEAR(g_ring_Xst[c][slot][b].img, X[b].img, 1e-10 * N) << c << " " << b;
      }
    }
  }
}

TEST_P(Filtering, SilenceGivesZerosInBothModes) {
  C3D I, P;
  init_3d(I, N, 2, 2);
  init_3d(P, N, 2, 2);
  for (auto& m : I) m[0][0] = m[1][1] = COMPLEX{1, 0};
  ProjectionBack_eachSource(I, P, 0, kLivesepConstants);
  publish_filters(P);
  const std::vector<short> silence(2 * N, 0);
  std::vector<double> window(N, 1.0);
  for (int mode : {0, 3}) {
    g_Mode = mode;
    out.assign(4 * N, 7.0);
    for (auto& row : g_ring_Xst[0]) row.assign(N, COMPLEX{5, 5});
    for (auto& row : g_ring_Xst[1]) row.assign(N, COMPLEX{5, 5});
    const int slot = g_Xst_sp;
    filtering(silence, out, window, &opt);
    for (double v : out) ASSERT_EQ(v, 0.0) << "mode " << mode;
    for (int c = 0; c < 2; ++c)
      for (const COMPLEX& x : g_ring_Xst[c][slot]) ASSERT_TRUE(x.real == 0.0 && x.img == 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(FftSizes, Filtering, ::testing::Values(4, 64, 512));

// With -wpe the ring takes each frame's spectra with the late reverberation predicted away, for
// either method's learning and for ICA mode's synthesis, while Through mode plays the microphone
// as it is. Noise with a strong echo two hops late, on both microphones: once the taps are
// learned the stored spectra hold far less energy than the frames' own.
TEST(FilteringPrediction, TheRingHoldsThePredictionFreeSpectraAndThroughPlaysTheMicrophone) {
  const int N = 64, hop = N / 4;
  OPTION opt;
  velora_test::make_option(opt, N, 2);
  velora_test::reset_shared(opt);
  opt.wpe_taps = 2;
  opt.wpe_delay = 2;
  opt.block_pow_thres = 0.0;  // every frame learned
  live_prediction_start(&opt);
  g_fs.wpe.warmup = 40;  // frames, in place of a second's
  g_fs.wpe.ramp = 0;
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 3000.0);
  std::vector<double> x[2];
  for (auto& c : x) c.assign(400 * hop + N, 0.0);
  for (size_t t = 0; t < x[0].size(); ++t)
    for (int c = 0; c < 2; ++c) x[c][t] = g(rng) + (t >= 2u * hop ? 0.7 * x[c][t - 2 * hop] : 0.0);
  std::vector<double> window(N, 0.0), out(4 * N);
  for (int t = 0; t < N / 2; ++t) window[t] = 0.5 - 0.5 * std::cos(2 * kPi * t / (N / 2));
  std::vector<short> frame(2 * N);
  double stored = 0, own = 0;
  for (int i = 0; i < 400; ++i) {
    for (int t = 0; t < N; ++t)
      for (int c = 0; c < 2; ++c) frame[2 * t + c] = static_cast<short>(std::lround(x[c][i * hop + t]));
    const int slot = g_Xst_sp;
    filtering(frame, out, window, &opt);
    for (int t = 0; t < N; ++t) ASSERT_EQ(out[2 * t], frame[2 * t + 1] / 32767.0 * window[t]) << i;
    if (i < 300) continue;
    for (int c = 0; c < 2; ++c) {
      std::vector<double> xw(N);
      for (int t = 0; t < N; ++t) xw[t] = frame[2 * t + c] / 32767.0 * window[t];
      const CVector X = direct_dft(xw);
      for (int b = 1; b < N / 2; ++b) {
        own += c_power(X[b]);
        stored += c_power(g_ring_Xst[c][slot][b]);
      }
    }
  }
  EXPECT_LT(stored, 0.7 * own);
  EXPECT_GT(g_fs.wpe.frames, 300);
  init_globals(N);  // no taps for the tests after this one
}

// Full scale is 32767: the most negative sample lies slightly beyond -1.
TEST(FilteringScale, ExtremeSamplesAtTheWindowPeak) {
  OPTION opt;
  velora_test::make_option(opt, 8, 1);
  velora_test::reset_shared(opt);
  std::vector<short> frame(16, 0);
  frame[2 * 2 + 1] = 32767;   // microphone 1, t = 2
  frame[2 * 3 + 1] = -32768;  // microphone 1, t = 3
  std::vector<double> out(32), window(8, 0.5);
  window[2] = window[3] = 1.0;
  filtering(frame, out, window, &opt);  // source 0 in Through mode: microphone 1 on both
  EXPECT_EQ(out[4], 1.0);
  EXPECT_EQ(out[6], -32768.0 / 32767.0);
  EXPECT_LT(out[6], -1.0);
}

TEST(ToSample16, TruncatesAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    short s;
  } cases[] = {{0.0, 0},         {0.99, 0},           {-0.99, 0},       {-1.5, -1},     {1234.9, 1234},
               {32766.999, 32766}, {32767.0, 32767},  {32767.5, 32767}, {40000.0, 32767}, {1e300, 32767},
               {inf, 32767},     {-32767.9, -32767},  {-32768.0, -32768}, {-32768.7, -32768}, {-1e9, -32768},
               {-inf, -32768},   {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_sample16(c.v), c.s) << c.v;
}

}  // namespace
