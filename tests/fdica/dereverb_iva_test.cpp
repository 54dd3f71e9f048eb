// The dereverberating IVA methods: their objectives written out from the definitions, the spectra
// they hand back, what the prediction removes, and that threads and instruction sets do not change
// a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "allocations.h"
#include "auxiva.h"
#include "dereverb_iva.h"
#include "fixtures.h"
#include "infomax.h"

using namespace fdica_test;

namespace {

typedef std::complex<double> cd;

cd as_cd(COMPLEX c) { return cd(c.real, c.img); }

// Two sources whose activity is shared by all bins, each heard through a direct matrix and a
// decaying tail of earlier frames (frames 2 .. 2 + echoes - 1 back), different in every bin: late
// reverberation as the short-time spectra see it. dry [source][frame][bin].
struct ROOM {
  C3D X, A, dry;
};

ROOM reverberant_spectra(int N, int T, int echoes, unsigned seed) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> level(1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  ROOM r;
  r.X = make_3d(2, T, N);
  r.A = make_3d(N, 2, 2);
  r.dry = make_3d(2, T, N);
  for (int f = 0; f < N; ++f) {
    r.A[f][0][0] = c_one();
    r.A[f][1][1] = c_mul_c(c_exp(0.2 * f), 0.9);
    r.A[f][0][1] = c_mul_c(c_exp(0.3 * f + 1.0), 0.6);
    r.A[f][1][0] = c_mul_c(c_exp(-0.7 * f - 0.5), 0.5);
  }
  for (int t = 0; t < T; ++t) {
    const double a[2] = {level(rng), level(rng)};
    for (int s = 0; s < 2; ++s)
      for (int f = 0; f < N; ++f) r.dry[s][t][f] = c_mul_c(laplace(rng), a[s]);
  }
  // echo[f][e][m][s]
  std::vector<cd> echo(static_cast<size_t>(N) * echoes * 4);
  for (cd& e : echo) e = cd(g(rng), g(rng)) * 0.35;
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < N; ++f)
      for (int m = 0; m < 2; ++m) {
        cd v = 0.0;
        for (int s = 0; s < 2; ++s) {
          v += as_cd(r.A[f][m][s]) * as_cd(r.dry[s][t][f]);
          for (int e = 0; e < echoes; ++e) {
            const int u = t - 2 - e;
            if (u < 0) continue;
            v += echo[((static_cast<size_t>(f) * echoes + e) * 2 + m) * 2 + s] * std::pow(0.8, e) *
                             as_cd(r.dry[s][u][f]);
          }
        }
        r.X[m][t][f] = c_val(v.real(), v.imag());
      }
  return r;
}

C3D identity(int N) {
  C3D W = make_3d(N, 2, 2);
  for (CMatrix& m : W) m = {{c_one(), c_zero()}, {c_zero(), c_one()}};
  return W;
}

// y_k(t, f) of the whole filter, from the original spectra.
cd output(const C3D& W, const DEREVERB_STATE& st, const DEREVERB_SETTINGS& s, const C3D& X, int f, int k, int t) {
  cd y = as_cd(W[f][k][0]) * as_cd(X[0][t][f]) + as_cd(W[f][k][1]) * as_cd(X[1][t][f]);
  const COMPLEX* h = st.tail.data() + (static_cast<size_t>(f - 1) * 2 + k) * 2 * s.taps;
  for (int l = 0; l < s.taps; ++l) {
    const int u = t - s.delay - l;
    if (u < 0) continue;
    for (int c = 0; c < 2; ++c) y += as_cd(h[2 * l + c]) * as_cd(X[c][u][f]);
  }
  return y;
}

double objective(const C3D& W, const DEREVERB_STATE& st, const DEREVERB_SETTINGS& s, const C3D& X, int N) {
  const int T = static_cast<int>(X[0].size()), F = N / 2;
  double J = 0.0;
  for (int k = 0; k < 2; ++k)
    for (int t = 0; t < T; ++t) {
      double r2 = 0.0;
      for (int f = 1; f <= F; ++f) {
        const double y2 = std::norm(output(W, st, s, X, f, k, t));
        if (s.model == kDereverbLaplace) {
          r2 += y2;
          continue;
        }
        double r = 0.0;
        for (int b = 0; b < st.model.K; ++b)
          r += st.model.basis[k][b * F + f - 1] * st.model.act[k][t * st.model.K + b];
        J += y2 / r + std::log(r);
      }
      if (s.model == kDereverbLaplace) J += std::sqrt(r2 + kAuxivaEps);
    }
  J /= T;
  for (int f = 1; f <= F; ++f)
    J -= std::log(std::norm(as_cd(W[f][0][0]) * as_cd(W[f][1][1]) - as_cd(W[f][0][1]) * as_cd(W[f][1][0])));
  return J;
}

struct Case {
  const char* name;
  int model, delay, taps;
};
const Case kCases[] = {{"AuxivaT", kDereverbLaplace, 2, 3},
                       {"IlrmaT", kDereverbLowRank, 2, 3},
                       {"IlrmaTDelay1", kDereverbLowRank, 1, 2},
                       {"IlrmaTNoTaps", kDereverbLowRank, 2, 0}};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Dereverb : public ::testing::TestWithParam<Case> {
 protected:
  DEREVERB_SETTINGS settings(int iterations) const {
    DEREVERB_SETTINGS s;
    s.model = GetParam().model;
    s.delay = GetParam().delay;
    s.taps = GetParam().taps;
    s.bases = 2;
    s.iterations = iterations;
    return s;
  }

  // The outputs of one thread against those of several, on both instruction sets.
  void check_same_bits(int N) const {
    const int T = 90;
    const ROOM room = reverberant_spectra(N, T, 3, 21);
    const DEREVERB_SETTINGS s = settings(4);
    C3D one = identity(N), Xone = room.X;
    dereverb_iva(one, Xone, N, s, 1, 1);
    const int before = infomax_wide_vectors(-1);
    for (int wide : {0, 1})
      for (int threads : {0, 2, 5}) {
        infomax_wide_vectors(wide);
        C3D many = identity(N), X = room.X;
        dereverb_iva(many, X, N, s, 1, threads);
        for (int f = 0; f < N; ++f) {
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
              ASSERT_TRUE(same_bits(one[f][a][b], many[f][a][b]))
                  << threads << " threads, avx2 " << wide << ", bin " << f;
          for (int t = 0; t < T; ++t) ASSERT_TRUE(same_bits(Xone[1][t][f], X[1][t][f])) << "frame " << t;
        }
      }
    infomax_wide_vectors(before);
  }
};

// One call per iteration, the state handed on: the objective never rises, and the spectra handed
// back are those that W alone separates into the outputs of the whole filter.
TEST_P(Dereverb, ObjectiveNeverIncreasesAndSpectraCarryTheTaps) {
  const int N = 16, T = 150;
  const ROOM room = reverberant_spectra(N, T, 4, 5);
  const DEREVERB_SETTINGS s = settings(1);
  C3D W = identity(N);
  DEREVERB_STATE st;
  double before = 0.0;
  for (int it = 0; it < 20; ++it) {
    C3D X = room.X;
    dereverb_iva(W, X, N, s, 1, 1, &st);
    const double J = objective(W, st, s, room.X, N);
    ASSERT_TRUE(std::isfinite(J)) << "iteration " << it + 1;
    if (it > 0) {
      ASSERT_LE(J, before + 1e-9 * std::fabs(before)) << "iteration " << it + 1;
    }
    before = J;
    if (it % 6 != 5) continue;
    for (int t = 0; t < T; ++t)
      for (int f = 1; f < N; ++f) {
        const int g = f <= N / 2 ? f : N - f;
        for (int k = 0; k < 2; ++k) {
          cd want = output(W, st, s, room.X, g, k, t);
          cd got = as_cd(W[g][k][0]) * as_cd(X[0][t][g]) + as_cd(W[g][k][1]) * as_cd(X[1][t][g]);
          ASSERT_NEAR(std::abs(got - want), 0.0, 1e-9 * (1.0 + std::abs(want))) << "frame " << t << " bin " << f;
        }
        if (f > N / 2 && s.taps > 0) {
          for (int c = 0; c < 2; ++c) ASSERT_TRUE(same_bits(X[c][t][f], c_conj(X[c][t][N - f]))) << "bin " << f;
        }
      }
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < T; ++t) ASSERT_TRUE(same_bits(X[c][t][0], room.X[c][t][0]));
  }
}

// 8 groups of four bins, 6 claims of frames, runs of covariance frames that do not divide T; at
// N = 4, one group half filled.
TEST_P(Dereverb, TsanSameBitsForEveryThreadCountAndInstructionSet) {
  for (const int N : {64, 4}) {
    SCOPED_TRACE("FFT size " + std::to_string(N));
    check_same_bits(N);
  }
}

TEST_P(Dereverb, NothingAllocatedPerIteration) {
  const int N = 32;
  const ROOM room = reverberant_spectra(N, 80, 2, 4);
  for (int threads : {1, 3}) {
    long counts[2];
    for (int i = 0; i < 2; ++i) {
      C3D W = identity(N), X = room.X;
      const long before = allocations_so_far();
      dereverb_iva(W, X, N, settings(i == 0 ? 1 : 10), 1, threads);
      counts[i] = allocations_so_far() - before;
    }
    EXPECT_EQ(counts[1], counts[0]) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Dereverb, Dereverb, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The share of output k's power that is not the current frame of its best-matching dry source,
// over all learned bins: what is left of the other source and of the echoes.
double residual_share(const C3D& W, const C3D& X, const ROOM& room, int N, int k) {
  const int T = static_cast<int>(X[0].size());
  double worst_total = 0.0, total = 0.0;
  double best[2] = {0.0, 0.0};
  for (int s = 0; s < 2; ++s)
    for (int f = 1; f <= N / 2; ++f) {
      cd yd = 0.0;
      double dd = 0.0, yy = 0.0;
      for (int t = 0; t < T; ++t) {
        const cd y = as_cd(W[f][k][0]) * as_cd(X[0][t][f]) + as_cd(W[f][k][1]) * as_cd(X[1][t][f]);
        const cd d = as_cd(room.dry[s][t][f]);
        yd += y * std::conj(d);
        dd += std::norm(d);
        yy += std::norm(y);
      }
      best[s] += yy - std::norm(yd) / dd;
      if (s == 0) total += yy;
    }
  worst_total = std::min(best[0], best[1]);
  return worst_total / total;
}

// On the reverberant fixture the taps take away about half of what the instantaneous matrices
// leave of the other source and the echoes (0.55 of it remains with these settings).
TEST(Dereverb, PredictionRemovesTheEchoes) {
  const int N = 32, T = 400;
  const ROOM room = reverberant_spectra(N, T, 4, 9);
  for (int model : {kDereverbLaplace, kDereverbLowRank}) {
    SCOPED_TRACE(model == kDereverbLaplace ? "auxiva-t" : "ilrma-t");
    double share[2];
    for (int taps : {0, 4}) {
      DEREVERB_SETTINGS s;
      s.model = model;
      s.iterations = 40;
      s.delay = 2;
      s.taps = taps;
      s.bases = 2;
      C3D W = identity(N), X = room.X;
      dereverb_iva(W, X, N, s, 1);
      share[taps ? 1 : 0] = residual_share(W, X, room, N, 0) + residual_share(W, X, room, N, 1);
    }
    EXPECT_LT(share[1], 0.65 * share[0]) << "without taps " << share[0] << ", with " << share[1];
  }
}

std::string learn_quietly(C3D& W, C3D& X, int N, const DEREVERB_SETTINGS& s, int quiet) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dereverb_iva(W, X, N, s, quiet), 0);
  return ::testing::internal::GetCapturedStderr();
}

// Progress and quiet; bin 0 and the upper half of W untouched; nothing learned or changed when
// there is nothing to learn.
// Told to learn the lower bins alone, the methods leave the others' matrices and spectra as they
// were given; all of the bins is the same as not saying.
TEST_P(Dereverb, LearnsTheLowerBinsAloneWhenTold) {
  const int N = 16, T = 50;
  const ROOM room = reverberant_spectra(N, T, 3, 9);
  DEREVERB_SETTINGS s = settings(3);
  C3D all = identity(N), Xall = room.X;
  dereverb_iva(all, Xall, N, s, 1, 1);
  s.bins = N / 2;
  C3D told = identity(N), Xtold = room.X;
  dereverb_iva(told, Xtold, N, s, 1, 1);
  s.bins = 5;
  C3D lower = identity(N), Xlower = room.X;
  dereverb_iva(lower, Xlower, N, s, 1, 1);
  for (int f = 0; f < N; ++f) {
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        ASSERT_TRUE(same_bits(told[f][a][b], all[f][a][b])) << f;
        if (f > 5 && f < N - 5) {
          ASSERT_TRUE(same_bits(lower[f][a][b], a == b ? c_one() : c_zero())) << f;
        }
      }
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < T; ++t) {
        ASSERT_TRUE(same_bits(Xtold[c][t][f], Xall[c][t][f])) << f;
        if (f > 5 && f < N - 5) {
          ASSERT_TRUE(same_bits(Xlower[c][t][f], room.X[c][t][f])) << f;
        }
      }
  }
  EXPECT_FALSE(same_bits(lower[3][0][0], c_one()));
}

TEST(Dereverb, MessagesAndUntouchedInputs) {
  const int N = 8;
  const ROOM room = reverberant_spectra(N, 40, 2, 2);
  for (int model : {kDereverbLaplace, kDereverbLowRank}) {
    const std::string tag = model == kDereverbLaplace ? "AuxIVA-T" : "ILRMA-T";
    SCOPED_TRACE(tag);
    const std::string finished = "\r" + tag + " is finished ...                      \n";
    DEREVERB_SETTINGS s;
    s.model = model;
    s.iterations = 2;
    s.taps = 1;
    C3D W = identity(N), X = room.X;
    W[0][0][1] = c_val(0.25, 0.5);
    W[6][1][0] = c_val(-2.0, 1.0);
    const C3D start = W;
    EXPECT_EQ(learn_quietly(W, X, N, s, 0),
              "\r[" + tag + "] iteration =    1/   2\r[" + tag + "] iteration =    2/   2" + finished);
    for (int f = 0; f < N; ++f)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          if (f == 0 || f > N / 2) {
            EXPECT_TRUE(same_bits(W[f][a][b], start[f][a][b])) << f;
          }
    EXPECT_FALSE(same_bits(W[1][0][0], start[1][0][0]));
    X = room.X;
    EXPECT_EQ(learn_quietly(W, X, N, s, 1), "");
    s.iterations = 0;
    C3D V = start;
    X = room.X;
    EXPECT_EQ(learn_quietly(V, X, N, s, 0), finished);
    EXPECT_TRUE(same_bits(V[1][0][0], start[1][0][0]));
    EXPECT_TRUE(same_bits(X[0][3][1], room.X[0][3][1]));
    s.iterations = 1;
    C3D three = make_3d(3, 10, N);
    EXPECT_EQ(learn_quietly(V, three, N, s, 1),
              std::string(model == kDereverbLaplace ? "auxiva-t" : "ilrma-t") +
                  ": 3 input channels, only 2 can be separated\n");
  }
}

}  // namespace
