#include "infomax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace fdica_test;

namespace {

// One iteration of the rule written out plainly, on frames X[channel][t][f] (sequential sums).
void reference_update(CMatrix& w, const C3D& X, int f, double mu) {
  const int M = static_cast<int>(X.size());
  const int T = static_cast<int>(X[0].size());
  std::vector<CVector> Y(M, CVector(T));
  for (int n = 0; n < M; ++n)
    for (int t = 0; t < T; ++t) {
      COMPLEX s = c_zero();
      for (int i = 0; i < M; ++i) s = c_add(s, c_mul(w[n][i], X[i][t][f]));
      Y[n][t] = s;
    }
  CMatrix R(M, CVector(M, c_zero())), D(M, CVector(M, c_zero()));
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) {
      COMPLEX s = c_zero();
      for (int t = 0; t < T; ++t) s = c_add(s, c_mul(c_sign(Y[m][t]), c_conj(Y[n][t])));
      s = c_mul_c(s, 1.0 / T);
      R[m][n] = m == n ? c_sub(c_one(), s) : c_neg(s);
    }
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) {
      COMPLEX s = c_zero();
      for (int i = 0; i < M; ++i) s = c_add(s, c_mul(R[a][i], w[i][b]));
      D[a][b] = c_mul_c(s, mu);
    }
  for (int a = 0; a < M; ++a)
    for (int b = 0; b < M; ++b) w[a][b] = c_add(w[a][b], D[a][b]);
}

// A bin's whole learning written out plainly: RMS row normalisation, then the iterations.
void reference_bin(CMatrix& w, const C3D& X, int f, double mu, int iterations) {
  const int M = static_cast<int>(X.size());
  const int T = static_cast<int>(X[0].size());
  for (int n = 0; n < M; ++n) {
    double p = 0.0;
    for (int t = 0; t < T; ++t) {
      COMPLEX y = c_zero();
      for (int i = 0; i < M; ++i) y = c_add(y, c_mul(w[n][i], X[i][t][f]));
      p += c_power(y);
    }
    const double s = std::sqrt(p / T);
    if (s > 0)
      for (int i = 0; i < M; ++i) w[n][i] = c_mul_c(w[n][i], 1.0 / s);
  }
  for (int it = 0; it < iterations; ++it) reference_update(w, X, f, mu);
}

// Initial matrices with a marker in every element, so untouched bins are recognised.
C3D marked(int N, int M) {
  C3D W = make_3d(N, M, M);
  for (int f = 0; f < N; ++f)
    for (int a = 0; a < M; ++a)
      for (int b = 0; b < M; ++b) W[f][a][b] = a == b ? c_val(1.0 + 0.01 * f, 0.0) : c_val(0.1, -0.05 * f);
  return W;
}

std::string run_infomax(C3D& W, const C3D& X, int N, double mu, int iterations, int quiet, int threads) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(infomax(W, X, N, mu, iterations, quiet, threads), 0);
  return ::testing::internal::GetCapturedStderr();
}

const char kFinished[] = "\rInfomax is finished ...                      \n";

}  // namespace

// Bins 1 .. N/2 follow the rule to rounding; bin 0 and the upper half are not touched. T is
// chosen so that the last four-frame block is partly empty.
TEST(Infomax, FollowsTheRuleWrittenOut) {
  for (int M : {1, 2})
    for (int T : {37, 40}) {
      const int N = 16;
      C3D X = mixed_spectra(N, T, 11);
      X.resize(M);
      C3D W = marked(N, M);
      const C3D W0 = W;
      run_infomax(W, X, N, 0.1, 12, 1, 1);
      for (int f = 0; f < N; ++f) {
        CMatrix expected = W0[f];
        if (f >= 1 && f <= N / 2) reference_bin(expected, X, f, 0.1, 12);
        for (int a = 0; a < M; ++a)
          for (int b = 0; b < M; ++b) {
            SCOPED_TRACE(::testing::Message() << "M " << M << " T " << T << " bin " << f << " [" << a << "][" << b << "]");
            if (f >= 1 && f <= N / 2) {
              EXPECT_NEAR(W[f][a][b].real, expected[a][b].real, 1e-10);
              EXPECT_NEAR(W[f][a][b].img, expected[a][b].img, 1e-10);
            } else {
              EXPECT_TRUE(same_bits(W[f][a][b], expected[a][b]));
            }
          }
      }
    }
}

TEST(Infomax, ZeroIterationsLeaveOutputsOfUnitPower) {
  const int N = 8, T = 50;
  const C3D X = mixed_spectra(N, T, 5);
  C3D W = marked(N, 2);
  run_infomax(W, X, N, 0.1, 0, 1, 1);
  for (int f = 1; f <= N / 2; ++f)
    for (int n = 0; n < 2; ++n) {
      double p = 0.0;
      for (int t = 0; t < T; ++t) p += c_power(c_add(c_mul(W[f][n][0], X[0][t][f]), c_mul(W[f][n][1], X[1][t][f])));
      EXPECT_NEAR(p / T, 1.0, 1e-12) << "bin " << f << " output " << n;
    }
}

// Silence gives sign 0 everywhere, so the direction is I and every iteration is w += mu w.
TEST(Infomax, SilentBinGrowsByOnePlusMuPerIteration) {
  const int N = 8, T = 21;
  C3D X = mixed_spectra(N, T, 6);
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < T; ++t) X[c][t][3] = c_zero();
  C3D W = marked(N, 2);
  CMatrix expected = W[3];
  const double mu = 0.25;
  run_infomax(W, X, N, mu, 7, 1, 1);
  for (int it = 0; it < 7; ++it)
    for (CVector& row : expected)
      for (COMPLEX& v : row) v = c_add(v, c_mul_c(v, mu));
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(W[3][a][b], expected[a][b])) << a << b;
}

// NaN and infinity must propagate to the test (no fast-math shortcuts), the bin must come back
// as the identity, its number must be reported even when quiet, and the other bins learn on.
TEST(Infomax, DivergingBinIsResetAndReported) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double spectrum;  // put into one frame of bin 3 unless 0
    double w_inf;     // put into W[3][0][1] unless 0
  };
  for (const Case& cs : {Case{"NaN in the spectra", nan, 0}, Case{"infinite spectrum", inf, 0},
                         Case{"infinite initial matrix", 0, inf}}) {
    SCOPED_TRACE(cs.what);
    const int N = 32;
    C3D X = mixed_spectra(N, 30, 7);
    if (cs.spectrum != 0) X[1][17][3] = c_val(cs.spectrum, 0.0);
    C3D W = marked(N, 2);
    if (cs.w_inf != 0) W[3][0][1] = c_val(cs.w_inf, 0.0);
    for (int threads : {1, 3}) {
      C3D Wt = W;
      EXPECT_EQ(run_infomax(Wt, X, N, 0.1, 5, 1, threads), "\r   3 - NaN or Inf is occurred in infomax \n");
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          EXPECT_TRUE(same_bits(Wt[3][a][b], a == b ? c_one() : c_zero()));
          EXPECT_TRUE(std::isfinite(Wt[2][a][b].real) && std::isfinite(Wt[4][a][b].real));
        }
    }
  }
}

// An overflowing step size, and spectra without frames (1/T is infinite, so R is NaN).
TEST(Infomax, OverflowingStepSizeResetsEveryBinInTurn) {
  const int N = 8;
  for (const int T : {30, 0}) {
    SCOPED_TRACE(std::to_string(T) + " frames");
    const double mu = T ? 1e200 : 0.1;
    const C3D X = mixed_spectra(N, T, 8);
    C3D W = marked(N, 2);
    const std::string err = run_infomax(W, X, N, mu, 5, 0, 1);
    std::string expected;
    for (int f = 1; f <= 4; ++f) {
      expected += "\r   " + std::to_string(f) + " - NaN or Inf is occurred in infomax \n";
      expected += "\r[Infomax] bin =     " + std::to_string(f) + "/    8";
    }
    EXPECT_EQ(err, expected + kFinished);
    for (int f = 1; f <= 4; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(W[f][a][b], a == b ? c_one() : c_zero())) << f;
  }
}

TEST(Infomax, ProgressCountsFinishedBinsWhateverTheThreads) {
  const int N = 40;  // enough bins for every thread to claim some
  const C3D X = mixed_spectra(N, 30, 9);
  std::string expected;
  char line[64];
  for (int f = 1; f <= N / 2; ++f) {
    std::snprintf(line, sizeof line, "\r[Infomax] bin = %5d/%5d", f, N);
    expected += line;
  }
  expected += kFinished;
  for (int threads : {1, 4}) {
    C3D W = marked(N, 2);
    EXPECT_EQ(run_infomax(W, X, N, 0.1, 3, 0, threads), expected) << threads << " threads";
  }
}

TEST(Infomax, NoBinToLearn) {
  for (int N : {0, 1}) {
    const C3D X = mixed_spectra(2, 10, 1);
    C3D W = marked(2, 2);
    const C3D W0 = W;
    EXPECT_EQ(run_infomax(W, X, N, 0.1, 5, 0, 0), kFinished);
    EXPECT_EQ(run_infomax(W, X, N, 0.1, 5, 1, 0), "");
    for (int f = 0; f < 2; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(W[f][a][b], W0[f][a][b]));
  }
}

// Named for the thread-sanitizer run as well.
TEST(InfomaxTsan, ThreadedMatricesAreBitIdenticalToOneThread) {
  const int N = 64, T = 150;
  const C3D X = mixed_spectra(N, T, 21);
  C3D one = marked(N, 2);
  run_infomax(one, X, N, 0.1, 30, 1, 1);
  for (int threads : {0, 2, 5}) {
    C3D many = marked(N, 2);
    run_infomax(many, X, N, 0.1, 30, 1, threads);
    for (int f = 0; f < N; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          ASSERT_TRUE(same_bits(one[f][a][b], many[f][a][b])) << threads << " threads, bin " << f;
  }
}

// The nonlinearity's dead zone |v| < 1e-12 at its edges, in real and imaginary parts: with w = I
// each frame's sign enters R directly, so one wrong sign moves an element of w by mu / T.
TEST(Infomax, KernelSignAtTheDeadZoneEdges) {
  const double parts[] = {1e-12, -1e-12, 9.9e-13, -9.9e-13, 0.0, -0.0, 1.01e-12, -1.01e-12, 3.0};
  const int T = 9;
  C3D X = make_3d(2, T, 1);
  for (int t = 0; t < T; ++t) {
    X[0][t][0] = c_val(parts[t], parts[(t + 4) % T]);
    X[1][t][0] = c_val(parts[(t + 2) % T], 1.0);
  }
  std::vector<double> re(2 * T), im(2 * T);
  infomax_gather(X, 0, 0, T, re.data(), im.data());
  for (int wide : {0, 1}) {
    const int before = infomax_wide_vectors(wide);
    COMPLEX w[2][2] = {{c_one(), c_zero()}, {c_zero(), c_one()}};
    EXPECT_EQ(infomax_update(w, BIN_FRAMES{re.data(), im.data(), T}, 1.0), 0);
    infomax_wide_vectors(before);
    CMatrix expected = {{c_one(), c_zero()}, {c_zero(), c_one()}};
    reference_update(expected, X, 0, 1.0);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(w[a][b].real, expected[a][b].real, 1e-15) << wide << a << b;
        EXPECT_NEAR(w[a][b].img, expected[a][b].img, 1e-15) << wide << a << b;
      }
  }
}

// The AVX2 and SSE2 kernels do the same operations lane by lane, so a machine without AVX2 learns
// the same matrices.
TEST(Infomax, InstructionSetDoesNotChangeTheResult) {
  const int N = 32, T = 103;
  const C3D X = mixed_spectra(N, T, 22);
  C3D Wv[2];
  const int before = infomax_wide_vectors(-1);
  for (int wide : {0, 1}) {
    infomax_wide_vectors(wide);
    Wv[wide] = marked(N, 2);
    run_infomax(Wv[wide], X, N, 0.1, 30, 1, 1);
  }
  infomax_wide_vectors(before);
  for (int f = 0; f < N; ++f)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) ASSERT_TRUE(same_bits(Wv[0][f][a][b], Wv[1][f][a][b])) << "bin " << f;
}

// What the learning is for: W A becomes a scaled permutation, the cross-talk far below the
// source (the mixtures start at about -5 dB).
TEST(Infomax, SeparatesIndependentSources) {
  const int N = 8, T = 600;
  C3D A;
  const C3D X = mixed_spectra(N, T, 33, &A);
  C3D W = make_3d(N, 2, 2);
  for (CMatrix& m : W) m = {{c_one(), c_zero()}, {c_zero(), c_one()}};
  run_infomax(W, X, N, 0.1, 200, 1, 0);
  for (int f = 1; f <= N / 2; ++f) {
    COMPLEX G[2][2];
    for (int n = 0; n < 2; ++n)
      for (int s = 0; s < 2; ++s) G[n][s] = c_add(c_mul(W[f][n][0], A[f][0][s]), c_mul(W[f][n][1], A[f][1][s]));
    for (int n = 0; n < 2; ++n) {
      const double p0 = c_power(G[n][0]), p1 = c_power(G[n][1]);
      EXPECT_LT(std::min(p0, p1) / std::max(p0, p1), 0.01) << "bin " << f << " output " << n;
    }
  }
}

// The worker's path: frames gathered from an offset into a ring, then peak normalisation.
TEST(Infomax, GatherFromOffsetAndPeakNormalisation) {
  const int N = 8, T = 13, t0 = 6;
  const C3D X = mixed_spectra(N, 40, 4);
  std::vector<double> re(2 * T), im(2 * T);
  infomax_gather(X, 5, t0, T, re.data(), im.data());
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < T; ++t) {
      EXPECT_EQ(re[c * T + t], X[c][t0 + t][5].real);
      EXPECT_EQ(im[c * T + t], X[c][t0 + t][5].img);
    }
  COMPLEX w[2][2] = {{c_val(2, 1), c_val(0.5, 0)}, {c_zero(), c_zero()}};  // output 1 is silent
  infomax_normalize_peak(w, BIN_FRAMES{re.data(), im.data(), T});
  double peak = 0.0;
  for (int t = 0; t < T; ++t)
    peak = std::max(peak, c_power(c_add(c_mul(w[0][0], X[0][t0 + t][5]), c_mul(w[0][1], X[1][t0 + t][5]))));
  EXPECT_NEAR(peak, 1.0, 1e-12);
  EXPECT_TRUE(same_bits(w[1][0], c_zero()) && same_bits(w[1][1], c_zero()));
}
