// Both synthesis forms against the signal itself: filters without memory (a real 2 x 2 matrix in
// every bin) must give that matrix applied to the input, delayed by n/2, wherever two frames
// overlap; the forms differ only for filters with long responses.
#include "synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fft.h"
#include "sigpro.h"

namespace {

struct Frames {
  int n, L, shift;  // FFT size, window length, hop
};

TEST(Synthesis, MemorylessFiltersGiveTheMixedInputInEveryForm) {
  const Frames cases[] = {{64, 64, 32}, {64, 40, 20}, {32, 21, 10}, {64, 64, 16}, {64, 64, 24}};
  const double mix[2][2] = {{0.8, -0.3}, {1.5, 0.25}};
  for (const Frames& c : cases) {
    for (int form = 0; form < kResynthesisFormCount; ++form) {
      // The FIR form rebuilds the input from frames half a window apart; batchsep refuses others.
      if (form == find_resynthesis("fir") && c.shift != c.L / 2) continue;
      SCOPED_TRACE(std::string(kResynthesisForms[form].name) + " n " + std::to_string(c.n) + " L " +
                   std::to_string(c.L) + " hop " + std::to_string(c.shift));
      const int shift = c.shift, T = 40, len = (T - 1) * shift + c.L;
      std::mt19937 rng(7);
      std::normal_distribution<double> g;
      RMatrix x(2, RVector(len));
      for (RVector& row : x)
        for (double& v : row) v = g(rng);
      RVector w;
      hanning(w, c.L);
      C3D X(2, CMatrix(T, CVector(c.n)));
      CVector frame(c.n);
      for (int ch = 0; ch < 2; ++ch)
        for (int t = 0; t < T; ++t) {
          for (int k = 0; k < c.n; ++k) frame[k] = {k < c.L ? x[ch][t * shift + k] * w[k] : 0.0, 0.0};
          fft(c.n, frame, X[ch][t]);
        }
      C3D P(c.n, CMatrix(2, CVector(2)));
      for (CMatrix& bin : P)
        for (int m = 0; m < 2; ++m)
          for (int i = 0; i < 2; ++i) bin[m][i] = {mix[m][i], 0.0};
      RMatrix y(2, RVector((T - 1) * shift + 2 * c.n, 99.0));  // stale values must not survive
      kResynthesisForms[form].run(P, X, w, c.L, shift, y);
      double worst = 0.0;
      for (int m = 0; m < 2; ++m)
        for (int s = c.L; s < len - c.L; ++s) {
          const double want = mix[m][0] * x[0][s] + mix[m][1] * x[1][s];
          worst = std::fmax(worst, std::fabs(y[m][s + c.n / 2] - want));
        }
      // The FIR form's overlap-added Hann frames sum to one only for an even window length.
      EXPECT_LT(worst, c.L % 2 == 0 || form == find_resynthesis("stft") ? 1e-9 : 0.2);
      EXPECT_EQ(y[0].back(), 0.0);
    }
  }
}

}  // namespace
