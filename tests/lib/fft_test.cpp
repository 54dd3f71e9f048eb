/*
 * Checks a power-of-two FFT, and its wrappers for matrices and cubes, against a directly summed
 * DFT. Seeded random vectors go through the transform under test and through direct_dft, and
 * max_err reduces the two results to one worst distance, held below a rounding bound. The sign of
 * the length selects the direction: positive is forward with a negative exponent, negative is the
 * inverse including the division by the length. Other tests compare exact values, prefill outputs
 * with markers to detect stray writes, and capture stderr to pin the error message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fft.h"
#include "mathtool.h"

namespace {

const double kPi = 3.14159265358979323846;

// The same N and seed reproduce the same values, so a test can regenerate its input instead of
// storing it. Braced initialisation evaluates left to right, which fixes the real part as the
// first draw.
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
      // The angle repeats after N steps, so only the remainder matters: N = 8, t = 3, k = 5 gives
      // 15 and so index 7.
      const long long idx = (static_cast<long long>(t) * k) % N;
      const double a = sigma * 2.0 * kPi * static_cast<double>(idx) / N;
      re += in[t].real * std::cos(a) - in[t].img * std::sin(a);
      im += in[t].real * std::sin(a) + in[t].img * std::cos(a);
    }
    // Only the inverse is scaled, so a forward transform followed by an inverse returns the input
    // with no further factor.
    if (n < 0) {
      re /= N;
      im /= N;
    }
    out[k] = COMPLEX{static_cast<double>(re), static_cast<double>(im)};
  }
  return out;
}

// Only the first N elements are compared, so either vector may be longer.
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
      // The bound grows with the number of halvings of N. The added 1 keeps it above zero at N =
      // 1, where log2 is 0 and even an exact result would fail the strict comparison.
      EXPECT_LT(max_err(out, direct_dft(in, dir * N), N), 1e-12 * (1 + std::log2(N)))
          << "N=" << N << " dir=" << dir;
    }
  }
}

TEST(Fft, SignConventionOfShiftedImpulse) {
  const int N = 8;
  CVector in(N, c_zero()), out(N);
  // An impulse at index 1 turns bin k into exp(-2 pi i k / N), so k = 2 of 8 must give -i. An
  // impulse at index 0 would give the same output for either sign of the exponent.
  in[1] = c_one();
  ASSERT_EQ(fft(N, in, out), FFT_OK);
  for (int k = 0; k < N; ++k) {
    EXPECT_NEAR(out[k].real, std::cos(2 * kPi * k / N), 1e-15);
    EXPECT_NEAR(out[k].img, -std::sin(2 * kPi * k / N), 1e-15);
  }
}

TEST(Fft, SizeErrorPrintsOnceAndLeavesOutput) {
  // INT_MIN has the magnitude 2^31, itself a power of two, but int cannot hold its negation; it
  // has to be refused like the others.
  for (int n : {6, -12, 3, 0, INT_MIN}) {
    CVector in(16, c_one()), out(16, c_val(7, 8));
    // GoogleTest allows one stderr capture at a time, so each capture is read back before the next
    // begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fft(n, in, out), FFT_ERR_NO_POWEROF2) << n;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n") << n;
    for (const auto& x : out) EXPECT_TRUE(x.real == 7 && x.img == 8);
  }
}

TEST(Fft, SmallLengthsAndImpulses) {
  // One is 2^0 and therefore a valid length: the value passes through unchanged in both directions
  // and nothing is printed.
  const CVector one{c_val(2, -3)};
  CVector out1(1);
  for (int n : {1, -1}) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(fft(n, one, out1), FFT_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(out1[0].real == 2 && out1[0].img == -3);
  }
  // The sum is 4 + 7i and the difference -2 - 3i; the inverse halves both. All these values are
  // exact in binary, hence the comparisons without tolerance.
  const CVector two{c_val(1, 2), c_val(3, 5)};
  CVector out2(2);
  ASSERT_EQ(fft(2, two, out2), FFT_OK);
  EXPECT_TRUE(out2[0].real == 4 && out2[0].img == 7 && out2[1].real == -2 && out2[1].img == -3);
  ASSERT_EQ(fft(-2, two, out2), FFT_OK);
  EXPECT_TRUE(out2[0].real == 2 && out2[0].img == 3.5 && out2[1].real == -1 && out2[1].img == -1.5);

  const int N = 32;
  // The output has three surplus elements holding -4 + 4i, which show at the end that no call
  // wrote past N.
  CVector impulse(N, c_zero()), constant(N, c_one()), out(N + 3, c_val(-4, 4));
  impulse[0] = c_one();
  ASSERT_EQ(fft(N, impulse, out), FFT_OK);
  for (int k = 0; k < N; ++k) EXPECT_TRUE(out[k].real == 1 && out[k].img == 0);
  ASSERT_EQ(fft(-N, impulse, out), FFT_OK);
  for (int k = 0; k < N; ++k) EXPECT_TRUE(out[k].real == 1.0 / N && out[k].img == 0);
  ASSERT_EQ(fft(N, constant, out), FFT_OK);
  EXPECT_EQ(out[0].real, N);
  for (int k = 1; k < N; ++k) EXPECT_LT(c_abs(out[k]), 1e-13);
  for (int k = N; k < N + 3; ++k) EXPECT_TRUE(out[k].real == -4 && out[k].img == 4);
}

// Every power of two up to 2^16, for complex data and for the separators' real frames: the
// round trip returns the input, and the
// forward transform agrees with the definition (every bin where that is affordable, a spread
// of bins above).
TEST(Fft, RoundTripAndDefinitionUpTo65536) {
  for (bool real : {false, true}) {
    for (int L = 0; L <= 16; ++L) {
      const int N = 1 << L;
      CVector in = random_vector(N, 100 + L);
      if (real) {
        for (auto& x : in) x.img = 0.0;
      }
      CVector fwd(N), back(N);
      ASSERT_EQ(fft(N, in, fwd), FFT_OK);
      ASSERT_EQ(fft(-N, fwd, back), FFT_OK);
      EXPECT_LT(max_err(back, in, N), 1e-15 * (L + 1) * 4) << N << " real " << real;
      if (real) {
        for (int k = 0; k < N; ++k) EXPECT_LT(std::fabs(back[k].img), 1e-15 * (L + 1) * 4);
      }
      // Above 512 the step limits the quadratic reference sum to at most 61 bins: N = 65536 gives
      // a step of 1075.
      const int step = N <= 512 ? 1 : N / 61 + 1;
      double worst = 0, norm = std::sqrt(static_cast<double>(N));
      for (int k = 0; k < N; k += step) {
        long double re = 0, im = 0;
        for (int t = 0; t < N; ++t) {
          // The product needs 64 bits: t and k near 65535 give about 4.3e9, more than a 32-bit int
          // holds.
          const double a =
              -2.0 * kPi * static_cast<double>((static_cast<long long>(t) * k) % N) / N;
          re += in[t].real * std::cos(a) - in[t].img * std::sin(a);
          im += in[t].real * std::sin(a) + in[t].img * std::cos(a);
        }
        worst = std::fmax(worst, c_abs(c_sub(fwd[k], c_val(static_cast<double>(re),
                                                             static_cast<double>(im)))));
      }
      // Bins of random input grow like the square root of N, so the absolute bound grows with
      // them. At N = 65536 the norm is 256 and the bound about 1.7e-11.
      EXPECT_LT(worst, 1e-15 * norm * (L + 1) * 4) << N << " real " << real;
    }
  }
}

TEST(Fft, SplitArraysGiveTheSameValues) {
  for (int n : {1, 8, -8, 1024, -2048}) {
    const int N = std::abs(n);
    const CVector in = random_vector(N, 7);
    CVector out(N);
    ASSERT_EQ(fft(n, in, out), FFT_OK);
    // The extra last element of each output is a guard that must still be 5 after the call.
    RVector ir(N), ii(N), orr(N + 1, 5), oi(N + 1, 5);
    for (int k = 0; k < N; ++k) {
      ir[k] = in[k].real;
      ii[k] = in[k].img;
    }
    ASSERT_EQ(fft(n, ir.data(), ii.data(), orr.data(), oi.data()), FFT_OK);
    // Equality is exact: the split form may not differ from the COMPLEX form even by rounding.
    for (int k = 0; k < N; ++k) EXPECT_TRUE(orr[k] == out[k].real && oi[k] == out[k].img);
    EXPECT_TRUE(orr[N] == 5 && oi[N] == 5);
  }
  RVector a(12, 1), b(12, 2);
  testing::internal::CaptureStderr();
  // The array b stands for both output parts, so its unchanged first element shows that the
  // refused call wrote to neither there.
  EXPECT_EQ(fft(12, a.data(), a.data(), b.data(), b.data()), FFT_ERR_NO_POWEROF2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n");
  EXPECT_EQ(b[0], 2);
}

// The plans are kept per thread and length; whatever was transformed before, on whichever
// thread, and with other threads transforming at the same time, a transform gives the same
// bits. (Run under the thread sanitizer too.)
TEST(FftTsan, SameBitsOnEveryThreadAndAfterOtherLengths) {
  const CVector in = random_vector(2048, 21);
  CVector first(2048);
  fft(2048, in, first);
  CVector scratch(4096);
  fft(4096, random_vector(4096, 1), scratch);
  fft(-512, random_vector(512, 2), scratch);
  // All result vectors exist before the threads start, and each thread writes only its own, while
  // the input is only read. No lock is needed for the test's own data.
  std::vector<CVector> outs(4, CVector(2048));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CVector other(1024);
      for (int r = 0; r < 20; ++r) {
        // Switching lengths before each 2048 transform makes the thread return to that length
        // after other work, 20 times over.
        fft(-1024, random_vector(1024, t), other);
        fft(2048, in, outs[t]);
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& out : outs)
    for (int k = 0; k < 2048; ++k)
      ASSERT_TRUE(first[k].real == out[k].real && first[k].img == out[k].img) << k;
}

TEST(Fft, AlongEveryAxisOfMatrixAndCube) {
  const int P = 4, Q = 8, R = 2;
  C3D in;
  init_3d(in, P, Q, R);
  // Seeds stay distinct because j is below 31, so no two lines of the cube hold the same data.
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < Q; ++j) in[i][j] = random_vector(R, i * 31 + j);
  struct Case {
    int axis, len;
  };
  // Axis 7 expects the same result as axis 2: a value other than 0 or 1 means the last axis.
  for (const Case c : {Case{0, P}, Case{1, Q}, Case{2, R}, Case{7, R}}) {
    for (int dir : {1, -1}) {
      C3D out;
      init_3d(out, P, Q, R);
      EXPECT_EQ(fft3(dir * c.len, in, out, c.axis), 0);
      for (int i = 0; i < P; ++i)
        for (int j = 0; j < Q; ++j)
          for (int k = 0; k < R; ++k) {
            // Gather the line through (i, j, k) along the axis and transform it directly.
            CVector line(c.len), ref(c.len);
            int pos = 0;
            for (int t = 0; t < c.len; ++t) {
              const int a = c.axis == 0 ? t : i, b = c.axis == 1 ? t : j;
              const int e = (c.axis != 0 && c.axis != 1) ? t : k;
              line[t] = in[a][b][e];
            }
            // The output point is the bin at its own index along the axis. For axis 1 and (1, 5,
            // 0), the line is in[1][0..7][0] and the bin is 5.
            pos = c.axis == 0 ? i : c.axis == 1 ? j : k;
            ref = direct_dft(line, dir * c.len);
            EXPECT_LT(c_abs(c_sub(out[i][j][k], ref[pos])), 1e-13) << c.axis;
          }
    }
  }
  // The slice has 8 rows and 2 columns, so axis 0 takes length Q down a column and axis 1 takes
  // length R along a row.
  CMatrix m = in[0], mo(Q, CVector(R));
  EXPECT_EQ(fft2(Q, m, mo, 0), 0);
  CVector col(Q);
  for (int j = 0; j < Q; ++j) col[j] = m[j][1];
  const CVector ref = direct_dft(col, Q);
  for (int j = 0; j < Q; ++j) EXPECT_LT(c_abs(c_sub(mo[j][1], ref[j])), 1e-13);
  EXPECT_EQ(fft2(-R, m, mo, 1), 0);
  const CVector rref = direct_dft(m[3], -R);
  for (int k = 0; k < R; ++k) EXPECT_LT(c_abs(c_sub(mo[3][k], rref[k])), 1e-13);

  // A length that fails fails on every slice, each time with its message, output untouched.
  C3D bad;
  init_3d(bad, 3, 2, 2);
  C3D bad_out = bad;
  bad_out[0][0][0] = c_val(1, 1);
  testing::internal::CaptureStderr();
  // Axis 0 of a 3 x 2 x 2 cube has 2 * 2 lines, hence four messages, and the return value is still
  // 0.
  EXPECT_EQ(fft3(3, bad, bad_out, 0), 0);
  const std::string msg = "ERROR:[fft] FFT_ERR_NO_POWEROF2: Size is not power of 2\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg + msg + msg + msg);
  EXPECT_EQ(bad_out[0][0][0].real, 1);
  // The most negative length fails like any other, without sizing a scratch by its magnitude.
  testing::internal::CaptureStderr();
  EXPECT_EQ(fft3(INT_MIN, bad, bad_out, 0), 0);
  // The cube contributes four messages and the 2 x 2 matrix two more, which makes the six expected
  // below.
  EXPECT_EQ(fft2(INT_MIN, bad[0], bad_out[0], 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg + msg + msg + msg + msg + msg);
  EXPECT_EQ(bad_out[0][0][0].real, 1);
}

}  // namespace
