// The batch IVA methods: what their objectives guarantee, what they converge to on mixtures with
// known mixing matrices, and that threads and instruction sets do not change a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "allocations.h"
#include "auxiva.h"
#include "fixtures.h"
#include "ilrma.h"
#include "infomax.h"
#include "projection_back.h"

using namespace fdica_test;

namespace {

typedef std::complex<double> cd;

cd as_cd(COMPLEX c) { return cd(c.real, c.img); }

// Spectra [channel][frame][bin] of two sources whose activity a_k(t) is shared by all bins (as a
// talker's is), mixed by a different matrix in every bin; mix[f] is [microphone][source].
C3D shared_activity_spectra(int N, int T, unsigned seed, C3D* mix = nullptr) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> level(1.0);
  C3D X = make_3d(2, T, N);
  C3D A = make_3d(N, 2, 2);
  for (int f = 0; f < N; ++f) {
    A[f][0][0] = c_one();
    A[f][1][1] = c_mul_c(c_exp(0.2 * f), 0.9);
    A[f][0][1] = c_mul_c(c_exp(0.3 * f + 1.0), 0.6);
    A[f][1][0] = c_mul_c(c_exp(-0.7 * f - 0.5), 0.5);
  }
  for (int t = 0; t < T; ++t) {
    const double a0 = level(rng), a1 = level(rng);
    for (int f = 0; f < N; ++f) {
      const COMPLEX s0 = c_mul_c(laplace(rng), a0), s1 = c_mul_c(laplace(rng), a1);
      for (int m = 0; m < 2; ++m) X[m][t][f] = c_add(c_mul(A[f][m][0], s0), c_mul(A[f][m][1], s1));
    }
  }
  if (mix) *mix = A;
  return X;
}

C3D identity(int N) {
  C3D W = make_3d(N, 2, 2);
  for (CMatrix& m : W) m = {{c_one(), c_zero()}, {c_zero(), c_one()}};
  return W;
}

cd y_of(const C3D& W, const C3D& X, int f, int k, int t) {
  return as_cd(W[f][k][0]) * as_cd(X[0][t][f]) + as_cd(W[f][k][1]) * as_cd(X[1][t][f]);
}

double log_det_sum(const C3D& W, int N) {
  double s = 0.0;
  for (int f = 1; f <= N / 2; ++f)
    s += std::log(std::norm(as_cd(W[f][0][0]) * as_cd(W[f][1][1]) - as_cd(W[f][0][1]) * as_cd(W[f][1][0])));
  return s;
}

// The objectives, written out from their definitions.
double auxiva_objective(const C3D& W, const C3D& X, int N) {
  const int T = static_cast<int>(X[0].size());
  double J = 0.0;
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < 2; ++k) {
      double r2 = 0.0;
      for (int f = 1; f <= N / 2; ++f) r2 += std::norm(y_of(W, X, f, k, t));
      J += std::sqrt(r2 + kAuxivaEps);
    }
  return J / T - log_det_sum(W, N);
}

double ilrma_objective(const C3D& W, const C3D& X, int N, const ILRMA_MODEL& m) {
  const int T = static_cast<int>(X[0].size()), F = N / 2;
  double J = 0.0;
  for (int k = 0; k < 2; ++k)
    for (int t = 0; t < T; ++t)
      for (int f = 1; f <= F; ++f) {
        double r = 0.0;
        for (int b = 0; b < m.K; ++b) r += m.basis[k][b * F + f - 1] * m.act[k][t * m.K + b];
        J += std::norm(y_of(W, X, f, k, t)) / r + std::log(r);
      }
  return J / T - log_det_sum(W, N);
}

struct Method {
  const char* name;
  bool ilrma;
  int rule;
};
const Method kMethods[] = {{"AuxivaIP2", false, kIvaRuleIP2},
                     {"AuxivaIP", false, kIvaRuleIP},
                     {"IlrmaIP2", true, kIvaRuleIP2},
                     {"IlrmaIP", true, kIvaRuleIP}};

void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

class IvaMethod : public ::testing::TestWithParam<Method> {
 protected:
  void learn(C3D& W, const C3D& X, int N, int iterations, int threads = 1, ILRMA_MODEL* model = nullptr,
             int bins = 0) {
    const Method& r = GetParam();
    if (r.ilrma) ilrma(W, X, N, iterations, 3, 1, threads, r.rule, model, bins);
    else auxiva(W, X, N, iterations, 1, threads, r.rule, bins);
  }
};

// The guarantee of an auxiliary-function method: one iteration after another, the objective
// never rises. One call per iteration; ilrma hands its models from call to call.
TEST_P(IvaMethod, ObjectiveNeverIncreases) {
  const int N = 32, T = 200;
  const C3D X = shared_activity_spectra(N, T, 5);
  C3D W = identity(N);
  ILRMA_MODEL model;
  double before = 0.0;
  for (int it = 0; it < 25; ++it) {
    learn(W, X, N, 1, 1, &model);
    const double J = GetParam().ilrma ? ilrma_objective(W, X, N, model) : auxiva_objective(W, X, N);
    ASSERT_TRUE(std::isfinite(J)) << "iteration " << it + 1;
    if (it > 0) {
      ASSERT_LE(J, before + 1e-9 * std::fabs(before)) << "iteration " << it + 1;
    }
    before = J;
  }
}

// Inputs that leave some covariances singular or empty: the objective still never rises and
// nothing turns non-finite. A rank-one covariance (identical channels, one frame of signal) has no
// minimum along its null direction; an update there used to divide by rounding noise and gave rows
// of 1e7 and more that raised the objective.
struct Degenerate {
  const char* name;
  void (*make)(C3D& X);
};
const Degenerate kDegenerate[] = {
    {"IdenticalChannels", [](C3D& X) { X[1] = X[0]; }},
    {"OneFrameOfSignal",
     [](C3D& X) {
       for (size_t t = 0; t < X[0].size(); ++t)
         if (t != 5)
           for (CVector* ch : {&X[0][t], &X[1][t]}) ch->assign(ch->size(), c_zero());
     }},
    {"SilentChannel", [](C3D& X) { for (CVector& frame : X[1]) frame.assign(frame.size(), c_zero()); }},
    {"SilentBins",
     [](C3D& X) {
       for (int m = 0; m < 2; ++m)
         for (CVector& frame : X[m]) frame[3] = frame[frame.size() - 3] = c_zero();
     }},
};

TEST_P(IvaMethod, DegenerateInputsNeverRaiseTheObjective) {
  const int N = 32, T = 120;
  const RVector mics = {0.0, 0.021};
  for (const Degenerate& d : kDegenerate) {
    SCOPED_TRACE(d.name);
    C3D X = shared_activity_spectra(N, T, 8);
    d.make(X);
    C3D W = identity(N);
    iva_beam_start(W, N, 16000, mics, 45.0);
    ILRMA_MODEL model;
    double before = 0.0;
    for (int it = 0; it < 12; ++it) {
      learn(W, X, N, 1, 1, &model);
      for (int f = 1; f <= N / 2; ++f)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            ASSERT_TRUE(std::isfinite(W[f][a][b].real) && std::isfinite(W[f][a][b].img)) << "bin " << f;
      const double J = GetParam().ilrma ? ilrma_objective(W, X, N, model) : auxiva_objective(W, X, N);
      ASSERT_TRUE(std::isfinite(J)) << "iteration " << it + 1;
      if (it > 0) {
        ASSERT_LE(J, before + 1e-9 * std::fabs(before)) << "iteration " << it + 1;
      }
      before = J;
    }
  }
}

// On mixtures with known matrices W A becomes one scaled permutation, the same in every bin:
// each output holds one source across the spectrum.
TEST_P(IvaMethod, SeparatesEveryBinIntoTheSameOrder) {
  const int N = 32, T = 400;
  C3D A;
  const C3D X = shared_activity_spectra(N, T, 9, &A);
  C3D W = identity(N);
  learn(W, X, N, 40);
  int order = -1;
  for (int f = 1; f <= N / 2; ++f) {
    double p[2][2];
    for (int n = 0; n < 2; ++n)
      for (int s = 0; s < 2; ++s)
        p[n][s] = std::norm(as_cd(W[f][n][0]) * as_cd(A[f][0][s]) + as_cd(W[f][n][1]) * as_cd(A[f][1][s]));
    const int here = p[0][0] > p[0][1] ? 0 : 1;  // the source on output 0
    if (order < 0) order = here;
    EXPECT_EQ(here, order) << "bin " << f;
    EXPECT_LT(p[0][1 - here] / p[0][here], 1e-3) << "bin " << f;
    EXPECT_LT(p[1][here] / p[1][1 - here], 1e-3) << "bin " << f;
  }
}

// Named for the thread-sanitizer run as well: the frames are cut into blocks by their count, not
// by the threads, and the blocks' sums are added in their order.
TEST_P(IvaMethod, TsanSameBitsForEveryThreadCountAndInstructionSet) {
  const int N = 64, T = 150;  // 10 blocks of frames
  const C3D X = shared_activity_spectra(N, T, 21);
  C3D one = identity(N);
  learn(one, X, N, 6, 1);
  const int before = infomax_wide_vectors(-1);
  for (int wide : {0, 1})
    for (int threads : {0, 2, 5}) {
      infomax_wide_vectors(wide);
      C3D many = identity(N);
      learn(many, X, N, 6, threads);
      for (int f = 0; f < N; ++f)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            ASSERT_TRUE(same_bits(one[f][a][b], many[f][a][b]))
                << threads << " threads, avx2 " << wide << ", bin " << f;
    }
  infomax_wide_vectors(before);
}

// Whatever a call allocates, it allocates before its iterations: ten iterations allocate as much
// as one, on one thread and on several.
TEST_P(IvaMethod, NothingAllocatedPerIteration) {
  const int N = 64;
  const C3D X = shared_activity_spectra(N, 100, 4);
  for (int threads : {1, 3}) {
    long counts[2];
    for (int i = 0; i < 2; ++i) {
      C3D W = identity(N);
      const long before = allocations_so_far();
      learn(W, X, N, i == 0 ? 1 : 10, threads);
      counts[i] = allocations_so_far() - before;
    }
    EXPECT_EQ(counts[1], counts[0]) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Iva, IvaMethod, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

std::string learn_quietly(bool use_ilrma, C3D& W, const C3D& X, int N, int iterations, int quiet) {
  ::testing::internal::CaptureStderr();
  if (use_ilrma) EXPECT_EQ(ilrma(W, X, N, iterations, 2, quiet), 0);
  else EXPECT_EQ(auxiva(W, X, N, iterations, quiet), 0);
  return ::testing::internal::GetCapturedStderr();
}

// Progress, quiet, and what is left alone: bin 0 and the upper half always, everything when
// nothing can be learned; a silent recording keeps the start.
// Told to learn the lower bins alone, a method leaves the others as they were given, and all of
// the bins is the same as not saying.
TEST_P(IvaMethod, LearnsTheLowerBinsAloneWhenTold) {
  const int N = 16;
  const C3D X = shared_activity_spectra(N, 60, 5);
  C3D all = identity(N), told = identity(N), lower = identity(N);
  learn(all, X, N, 3);
  learn(told, X, N, 3, 1, nullptr, N / 2);
  learn(lower, X, N, 3, 1, nullptr, 5);
  for (int f = 0; f < N; ++f)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        EXPECT_TRUE(same_bits(told[f][a][b], all[f][a][b])) << f;
        if (f > 5) {
          EXPECT_TRUE(same_bits(lower[f][a][b], a == b ? c_one() : c_zero())) << f;
        }
      }
  for (int f = 1; f <= 5; ++f) EXPECT_FALSE(same_bits(lower[f][0][0], c_one())) << f;
}

// The models' start of the bins a method learns does not depend on how many of them it learns.
TEST(Ilrma, SeedOfTheLowerBinsIsTheirsWithAllOfThem) {
  ILRMA_MODEL all, lower;
  ilrma_seed_model(all, 3, 8, 10);
  ilrma_seed_model(lower, 3, 5, 10, 8);
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(lower.basis[k].size(), 15u);
    for (int b = 0; b < 3; ++b)
      for (int j = 0; j < 5; ++j) EXPECT_EQ(lower.basis[k][b * 5 + j], all.basis[k][b * 8 + j]) << b << " " << j;
    EXPECT_EQ(lower.act[k], all.act[k]);
  }
}

TEST(IvaMethods, MessagesAndUntouchedMatrices) {
  for (bool use_ilrma : {false, true}) {
    SCOPED_TRACE(use_ilrma ? "ilrma" : "auxiva");
    const std::string tag = use_ilrma ? "ILRMA" : "AuxIVA";
    const std::string finished = "\r" + tag + " is finished ...                      \n";
    const int N = 8;
    const C3D X = shared_activity_spectra(N, 40, 2);
    C3D W = identity(N);
    W[0][0][1] = c_val(0.25, 0.5);
    W[6][1][0] = c_val(-2.0, 1.0);
    const C3D start = W;
    EXPECT_EQ(learn_quietly(use_ilrma, W, X, N, 2, 0),
              "\r[" + tag + "] iteration =    1/   2\r[" + tag + "] iteration =    2/   2" + finished);
    EXPECT_TRUE(same_bits(W[0][0][1], start[0][0][1]));
    for (int f = N / 2 + 1; f < N; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(W[f][a][b], start[f][a][b])) << f;
    EXPECT_FALSE(same_bits(W[1][0][0], start[1][0][0]));

    EXPECT_EQ(learn_quietly(use_ilrma, W, X, N, 2, 1), "");
    // Nothing to learn: no bins, no frames, no iterations, or a silent recording.
    const C3D none[] = {make_3d(2, 0, N), make_3d(2, 30, N)};
    for (const C3D& Xn : none)
      for (int n : {N, 1}) {
        C3D V = start;
        EXPECT_EQ(learn_quietly(use_ilrma, V, Xn, n, 3, 1), "");
        for (int f = 0; f < N; ++f)
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(V[f][a][b], start[f][a][b])) << f;
      }
    C3D V = start;
    EXPECT_EQ(learn_quietly(use_ilrma, V, X, N, 0, 0), finished);
    EXPECT_TRUE(same_bits(V[1][0][0], start[1][0][0]));
    const C3D three = make_3d(3, 10, N);
    EXPECT_EQ(learn_quietly(use_ilrma, V, three, N, 1, 1),
              std::string(use_ilrma ? "ilrma" : "auxiva") + ": 3 input channels, only 2 can be separated\n");
  }
}

// ilrma starts from the models it is handed when they fit, and from its seed otherwise; a run of
// one call equals the same iterations split over calls.
TEST(Ilrma, ModelsCarryOverBetweenCalls) {
  const int N = 16;
  const C3D X = shared_activity_spectra(N, 60, 3);
  C3D whole = identity(N), split = identity(N);
  ILRMA_MODEL a, b;
  ilrma(whole, X, N, 4, 2, 1, 1, kIvaRuleIP2, &a);
  ilrma(split, X, N, 1, 2, 1, 1, kIvaRuleIP2, &b);
  ilrma(split, X, N, 3, 2, 1, 1, kIvaRuleIP2, &b);
  for (int f = 1; f <= N / 2; ++f) EXPECT_TRUE(same_bits(whole[f][1][0], split[f][1][0])) << f;
  for (size_t i = 0; i < a.act[1].size(); ++i) ASSERT_EQ(a.act[1][i], b.act[1][i]) << i;

  // Models of another shape (here three bases) are replaced by the seed's.
  ILRMA_MODEL three;
  C3D scratch = identity(N);
  ilrma(scratch, X, N, 1, 3, 1, 1, kIvaRuleIP2, &three);
  C3D fresh = identity(N), reseeded = identity(N);
  ilrma(fresh, X, N, 2, 2, 1, 1, kIvaRuleIP2, nullptr);
  ilrma(reseeded, X, N, 2, 2, 1, 1, kIvaRuleIP2, &three);
  EXPECT_EQ(three.K, 2);
  for (int f = 1; f <= N / 2; ++f) EXPECT_TRUE(same_bits(fresh[f][0][1], reseeded[f][0][1])) << f;
}

// ILRMA keeps its outputs at unit mean power while it learns; the matrices it hands back are at
// the mixture's level, so that projection back (with its absolute tolerance) gives the same filters
// for a loud or a quiet recording. At 1e8 the normalised matrices fell under the tolerance and
// every filter was zero.
TEST(Ilrma, ProjectionBackFiltersDoNotDependOnTheLevel) {
  const int N = 16;
  const C3D X = shared_activity_spectra(N, 80, 6);
  C3D P_ref;
  for (double level : {1.0, 1e8, 1e-8}) {
    SCOPED_TRACE(level);
    C3D Xs = X;
    for (auto& ch : Xs)
      for (auto& frame : ch)
        for (COMPLEX& x : frame) x = c_mul_c(x, level);
    C3D W = identity(N);
    ilrma(W, Xs, N, 5, 2, 1, 1);
    C3D P = make_3d(N, 2, 2);
    ProjectionBack_eachSource(W, P, 0, kBatch);
    if (level == 1.0) {
      P_ref = P;
      continue;
    }
    for (int f = 1; f <= N / 2; ++f)
      for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 2; ++i) {
          const cd want = as_cd(P_ref[f][m][i]), got = as_cd(P[f][m][i]);
          ASSERT_NEAR(std::abs(got - want), 0.0, 1e-9 * (1.0 + std::abs(want))) << "bin " << f;
        }
  }
}

// The start from two null beams: output 0 passes +45 degrees and cancels -45, output 1 the other
// way round, in every learned bin; coinciding microphones leave the identity.
TEST(IvaBeamStart, EachOutputCancelsTheOtherDirection) {
  const int N = 16, fs = 16000;
  const RVector mics = {0.01, 0.031, 0, 0, 0, 0, 0, 0, 0};
  C3D W = make_3d(N, 2, 2);
  W[0][0][0] = W[N - 1][1][1] = c_val(7.0, 0.0);
  iva_beam_start(W, N, fs, mics, 45.0);
  EXPECT_EQ(W[0][0][0].real, 7.0);
  EXPECT_EQ(W[N - 1][1][1].real, 7.0);
  for (int f = 1; f <= N / 2; ++f) {
    const double omega = 2.0 * 3.14159265358979323846 * f * fs / N;
    for (int side = 0; side < 2; ++side) {
      const double s = (side == 0 ? 1.0 : -1.0) * std::sqrt(0.5);  // sin(+-45 degrees)
      const cd a0 = std::polar(1.0, omega * mics[0] * s / 340.0), a1 = std::polar(1.0, omega * mics[1] * s / 340.0);
      for (int k = 0; k < 2; ++k) {
        const cd response = as_cd(W[f][k][0]) * a0 + as_cd(W[f][k][1]) * a1;
        EXPECT_NEAR(std::abs(response), k == side ? 1.0 : 0.0, 1e-9) << "bin " << f << " output " << k;
      }
    }
  }
  const RVector same = {0.02, 0.02, 0, 0, 0, 0, 0, 0, 0};
  iva_beam_start(W, N, fs, same, 45.0);
  for (int f = 1; f <= N / 2; ++f)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) EXPECT_TRUE(same_bits(W[f][a][b], a == b ? c_one() : c_zero())) << f;
}

// Narrowed, the beams of a 5 cm pair are the same up to the frequency where +-45 degrees part by
// half a period (2.4 kHz); above it each output still passes its direction and cancels the other,
// now the directions that stay half a period apart, so that no bin starts near singular (the
// +-45 degree pair coincides at 4.8 kHz).
TEST(IvaBeamStart, NarrowedBeamsStayHalfAPeriodApart) {
  const int N = 64, fs = 16000;
  const RVector mics = {0.0, 0.05, 0, 0, 0, 0, 0, 0, 0};
  C3D wide = make_3d(N, 2, 2), narrow = make_3d(N, 2, 2);
  iva_beam_start(wide, N, fs, mics, 45.0);
  iva_beam_start(narrow, N, fs, mics, 45.0, true);
  const double kPi = 3.14159265358979323846, split = 340.0 / (4.0 * 0.05 * std::sqrt(0.5));  // Hz
  // above the split, the largest gain (squared Frobenius norm) of a bin's matrix
  double worst_wide = 0.0, worst_narrow = 0.0;
  for (int f = 1; f <= N / 2; ++f) {
    const double freq = static_cast<double>(f) * fs / N, omega = 2.0 * kPi * freq;
    double gain[2] = {0.0, 0.0};
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        gain[0] += c_power(wide[f][a][b]);
        gain[1] += c_power(narrow[f][a][b]);
        if (freq <= split) {
          EXPECT_TRUE(same_bits(narrow[f][a][b], wide[f][a][b])) << "bin " << f;
        }
      }
    if (freq > split) {
      worst_wide = std::max(worst_wide, gain[0]);
      worst_narrow = std::max(worst_narrow, gain[1]);
    }
    const double s = std::min(std::sqrt(0.5), 340.0 / (4.0 * freq * 0.05));
    for (int side = 0; side < 2; ++side) {
      const cd a1 = std::polar(1.0, omega * mics[1] * (side == 0 ? s : -s) / 340.0);
      for (int k = 0; k < 2; ++k) {
        const cd response = as_cd(narrow[f][k][0]) + as_cd(narrow[f][k][1]) * a1;
        EXPECT_NEAR(std::abs(response), k == side ? 1.0 : 0.0, 1e-9) << "bin " << f << " output " << k;
      }
    }
  }
  EXPECT_LE(worst_narrow, 1.0 + 1e-9) << "half a period apart: |det| = 2, every entry 1/2";
  EXPECT_GT(worst_wide, 100.0) << "the +-45 degree pair near its coincidence";
}

}  // namespace
