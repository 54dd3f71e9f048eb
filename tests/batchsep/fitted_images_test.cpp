// Images fitted to the recorded microphones (-back ls), called in-process: on spectra a method
// changed by a known gain, the fitted images must add up to the recording itself.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fdica_batch.h"
#include "fitted_images.h"
#include "sigpro.h"
#include "synthesis.h"

namespace {

constexpr int kN = 256, kShift = 128, kLength = 8000;

struct Fixture {
  RECORDED recorded;  // two channels of noise, silent for a frame at either end
  RVector w;
  C3D X;  // the recording's spectra at half its level: what a method might hand the synthesis
  C3D W;  // a complex, well-conditioned demixing matrix in every bin
  int T = (kLength - kN) / kShift + 1;
  size_t length = static_cast<size_t>(T) * kShift + 2 * kN;

  explicit Fixture(double level) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    recorded.assign(2, std::vector<float>(kLength));
    // Silent ends, where fewer frames overlap than the synthesis window assumes: so the images
    // through the pseudo-inverse add up to exactly half the recording everywhere.
    // The noise differenced, so that its frames carry little in bin 0, which the projection back
    // leaves out and the window spreads into bin 1.
    for (auto& channel : recorded) {
      double last = 0.0;
      for (int i = kN; i < kLength - kN; ++i) {
        const double v = normal(rng);
        channel[i] = static_cast<float>(level * (v - last));
        last = v;
      }
    }
    hanning(w, kN);
    X.resize(2);
    for (int c = 0; c < 2; ++c) {
      RVector half(kLength);
      for (int i = 0; i < kLength; ++i) half[i] = 0.5 * recorded[c][i];
      analyse_channel(half.data(), w, kN, kShift, T, kN, X[c]);
    }
    init_3d(W, kN, 2, 2);
    for (int f = 0; f < kN; ++f) {
      const double a = 0.05 * f;
      W[f][0][0] = COMPLEX{1.0, 0.0};
      W[f][0][1] = COMPLEX{0.4 * std::cos(a), 0.4 * std::sin(a)};
      W[f][1][0] = COMPLEX{-0.3 * std::sin(a), 0.3 * std::cos(a)};
      W[f][1][1] = COMPLEX{0.9, 0.2};
    }
  }

  std::vector<RMatrix> fit(int threads) {
    std::vector<RMatrix> images;
    fit_images(W, X, recorded, kResynthesisForms[find_resynthesis("stft")], w, kN, kShift, length, 1, threads,
               kBatchsepConstants, images);
    return images;
  }
};

TEST(FittedImages, AddUpToTheRecordedMicrophones) {
  Fixture fx(0.1);
  const std::vector<RMatrix> images = fx.fit(1);
  ASSERT_EQ(images.size(), 2u);
  // Through the pseudo-inverse the images add up to the spectra given, half the recording, less
  // bin 0, which no projection back passes; the fit scales them by 2 in every other bin. Exact
  // but for the ridge and what the window spreads of each frame's bin 0 into bin 1 (together
  // about 1.5e-6 of the power here; scales of 1, or a conjugate in the fit, leave a quarter or
  // more).
  C3D identity;
  init_3d(identity, kN, 2, 2);
  for (int f = 1; f < kN; ++f) identity[f][0][0] = identity[f][1][1] = COMPLEX{1.0, 0.0};
  RMatrix half(2, RVector(fx.length));
  kResynthesisForms[find_resynthesis("stft")].run(identity, fx.X, fx.w, kN, kShift, half);
  for (int m = 0; m < 2; ++m) {
    double err = 0.0, power = 0.0;
    for (size_t i = 0; i < fx.length; ++i) {
      const double sum = images[0][m][i] + images[1][m][i];
      err += (sum - 2.0 * half[m][i]) * (sum - 2.0 * half[m][i]);
      power += 4.0 * half[m][i] * half[m][i];
    }
    EXPECT_LT(err, 1e-5 * power) << "microphone " << m + 1;
  }
}

TEST(FittedImages, SameBitsForEveryThreadCount) {
  Fixture fx(0.1);
  EXPECT_EQ(fx.fit(1), fx.fit(2));
}

TEST(FittedImages, SilenceStaysSilent) {
  Fixture fx(0.0);
  for (const RMatrix& source : fx.fit(2))
    for (const RVector& image : source)
      for (double v : image) ASSERT_EQ(v, 0.0);
}

}  // namespace
