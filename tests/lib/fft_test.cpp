#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fft.h"
#include "mathtool.h"

namespace {

const double kPi = 3.14159265358979323846;

CVector random_vector(int N, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  CVector v(static_cast<size_t>(N));
  for (auto& x : v) x = COMPLEX{u(gen), u(gen)};
  return v;
}

// The definition itself, with the angle reduced exactly so that it stays accurate for large N.
CVector direct_dft(const CVector& in, int n) {
  const int N = std::abs(n);
  const double sigma = n > 0 ? -1.0 : 1.0;
  CVector out(static_cast<size_t>(N));
  for (int k = 0; k < N; ++k) {
    long double re = 0, im = 0;
    for (int t = 0; t < N; ++t) {
      const long long idx = (static_cast<long long>(t) * k) % N;
      const double a = sigma * 2.0 * kPi * static_cast<double>(idx) / N;
      re += in[t].real * std::cos(a) - in[t].img * std::sin(a);
      im += in[t].real * std::sin(a) + in[t].img * std::cos(a);
    }
    if (n < 0) {
      re /= N;
      im /= N;
    }
    out[k] = COMPLEX{static_cast<double>(re), static_cast<double>(im)};
  }
  return out;
}

double max_err(const CVector& a, const CVector& b, int N) {
  double e = 0;
  for (int k = 0; k < N; ++k) e = std::fmax(e, c_abs(c_sub(a[k], b[k])));
  return e;
}

TEST(Fft, MatchesDirectDftBothDirections) {
  for (int N = 1; N <= 1024; N *= 2) {
    for (int dir : {1, -1}) {
      const CVector in = random_vector(N, static_cast<unsigned>(N));
      CVector out(static_cast<size_t>(N));
      ASSERT_EQ(fft(dir * N, in, out), FFT_OK);
      EXPECT_LT(max_err(out, direct_dft(in, dir * N), N), 1e-12 * (1 + std::log2(N)))
          << "N=" << N << " dir=" << dir;
    }
  }
}

TEST(Fft, SignConventionOfShiftedImpulse) {
  const int N = 8;
  CVector in(N, c_zero()), out(N);
  in[1] = c_one();
  ASSERT_EQ(fft(N, in, out), FFT_OK);
  for (int k = 0; k < N; ++k) {
    EXPECT_NEAR(out[k].real, std::cos(2 * kPi * k / N), 1e-15);
    EXPECT_NEAR(out[k].img, -std::sin(2 * kPi * k / N), 1e-15);
  }
}

TEST(Fft, SizeErrorPrintsOnceAndLeavesOutput) {
  for (int n : {6, -12, 3, 0}) {
    CVector in(16, c_one()), out(16, c_val(7, 8));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fft(n, in, out), FFT_ERR_NO_POWEROF2) << n;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n") << n;
    for (const auto& x : out) EXPECT_TRUE(x.real == 7 && x.img == 8);
  }
}

}  // namespace
