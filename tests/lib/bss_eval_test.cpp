// BSS Eval decomposition against its definition written out densely: the basis of delayed
// references as an explicit matrix, its normal equations solved by elimination, the parts formed
// sample by sample.
#include "bss_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using bss_eval::Span;

namespace {

typedef std::vector<double> Sig;

Span span(const Sig& x) { return Span{x.data(), x.size()}; }

double at(const Sig& x, long t) { return t >= 0 && t < static_cast<long>(x.size()) ? x[t] : 0.0; }

Sig noise(size_t n, unsigned seed, double level = 1.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, level);
  Sig x(n);
  for (double& v : x) v = g(gen);
  return x;
}

// y = h * x (causal FIR), as long as x.
Sig filtered(const Sig& x, const std::vector<double>& h) {
  Sig y(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t k = 0; k < h.size() && k <= t; ++k) y[t] += h[k] * x[t - k];
  return y;
}

Sig add(const Sig& a, const Sig& b, double gb) {
  Sig y(std::max(a.size(), b.size()), 0.0);
  for (size_t t = 0; t < y.size(); ++t) y[t] = at(a, t) + gb * at(b, t);
  return y;
}

// Projection of y onto the span of x_b(t - k), k < taps, over t < len, by dense normal equations.
Sig project(const std::vector<const Sig*>& basis, const Sig& y, int taps, size_t len) {
  const size_t n = basis.size() * taps;
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  auto col = [&](size_t c, long t) { return at(*basis[c / taps], t - static_cast<long>(c % taps)); };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j)
      for (size_t t = 0; t < len; ++t) a[i][j] += col(i, t) * col(j, t);
    for (size_t t = 0; t < len; ++t) a[i][n] += col(i, t) * at(y, t);
  }
  for (size_t p = 0; p < n; ++p) {  // Gauss-Jordan with partial pivoting
    size_t best = p;
    for (size_t r = p + 1; r < n; ++r)
      if (std::fabs(a[r][p]) > std::fabs(a[best][p])) best = r;
    std::swap(a[p], a[best]);
    for (size_t r = 0; r < n; ++r) {
      if (r == p) continue;
      const double f = a[r][p] / a[p][p];
      for (size_t c = p; c <= n; ++c) a[r][c] -= f * a[p][c];
    }
  }
  Sig out(len, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t t = 0; t < len; ++t) out[t] += a[i][n] / a[i][i] * col(i, t);
  return out;
}

double energy_db(double num, double den) { return 10 * std::log10(num / den); }

// The criteria from their definitions: refs[i][c], est[c].
bss_eval::Ratios dense(const std::vector<std::vector<Sig>>& refs, const std::vector<Sig>& est, int target, int taps,
                       bool images) {
  size_t len = 0;
  for (const auto& r : refs)
    for (const Sig& c : r) len = std::max(len, c.size());
  for (const Sig& c : est) len = std::max(len, c.size());
  len += taps - 1;
  std::vector<const Sig*> all, own;
  for (size_t i = 0; i < refs.size(); ++i)
    for (const Sig& c : refs[i]) {
      all.push_back(&c);
      if (static_cast<int>(i) == target) own.push_back(&c);
    }
  double t2 = 0, dist = 0, interf = 0, all2 = 0, artif = 0, img = 0, img_err = 0, spat = 0;
  for (size_t c = 0; c < est.size(); ++c) {
    const Sig pt = project(own, est[c], taps, len), pa = project(all, est[c], taps, len);
    for (size_t t = 0; t < len; ++t) {
      const double y = at(est[c], t), s = at(refs[target][c], t);
      t2 += pt[t] * pt[t];
      dist += (y - pt[t]) * (y - pt[t]);
      interf += (pa[t] - pt[t]) * (pa[t] - pt[t]);
      all2 += pa[t] * pa[t];
      artif += (y - pa[t]) * (y - pa[t]);
      img += s * s;
      img_err += (y - s) * (y - s);
      spat += (pt[t] - s) * (pt[t] - s);
    }
  }
  bss_eval::Ratios r;
  r.sir = energy_db(t2, interf);
  r.sar = energy_db(all2, artif);
  r.sdr = images ? energy_db(img, img_err) : energy_db(t2, dist);
  r.isr = images ? energy_db(img, spat) : 0.0;
  return r;
}

std::vector<std::vector<Span>> spans(const std::vector<std::vector<Sig>>& x) {
  std::vector<std::vector<Span>> s;
  for (const auto& r : x) {
    s.emplace_back();
    for (const Sig& c : r) s.back().push_back(span(c));
  }
  return s;
}

}  // namespace

// Long enough for many transform blocks at these filter lengths, so that block edges are crossed.
TEST(BssEval, DecompositionMatchesItsDenseDefinition) {
  const int taps = 6;
  const size_t n = 1500;
  const Sig s1 = noise(n, 1), s2 = filtered(noise(n, 2), {1, -0.7, 0.2});
  // images at two microphones: the second a filtered copy of the first and a little more (an
  // exact short filter of it would make the basis singular, where the dense elimination fails)
  const std::vector<std::vector<Sig>> imgs = {{s1, add(filtered(s1, {0.3, 0.5, -0.2}), noise(n, 3), 0.1)},
                                              {s2, add(filtered(s2, {0, 0.8, 0.1}), noise(n, 4), 0.1)}};
  // estimates: a filtered target with leakage and noise, one the other way round and shorter
  // than the references (zero beyond its end), and the mixture
  auto estimate = [&](int target, double leak, unsigned seed, size_t len) {
    std::vector<Sig> e;
    for (int c = 0; c < 2; ++c) {
      Sig y = add(filtered(imgs[target][c], {0.9, 0.2, 0, -0.1}), imgs[1 - target][c], leak);
      y = add(y, noise(n, seed + c, 0.05), 1.0);
      y.resize(len);
      e.push_back(y);
    }
    return e;
  };
  const std::vector<std::vector<Sig>> ests = {estimate(0, 0.2, 10, n), estimate(1, 0.05, 20, n - 37),
                                              {add(imgs[0][0], imgs[1][0], 1), add(imgs[0][1], imgs[1][1], 1)}};
  for (bool images : {false, true}) {
    SCOPED_TRACE(images ? "images" : "sources");
    std::vector<std::vector<Sig>> refs = imgs, est = ests;
    if (!images) {
      for (auto& r : refs) r.resize(1);
      for (auto& e : est) e.resize(1);
    }
    const auto got = bss_eval::decompose(spans(refs), spans(est), taps, images);
    ASSERT_EQ(got.size(), est.size());
    for (size_t j = 0; j < est.size(); ++j)
      for (int i = 0; i < 2; ++i) {
        const bss_eval::Ratios want = dense(refs, est[j], i, taps, images);
        EXPECT_NEAR(got[j][i].sdr, want.sdr, 1e-7) << j << " " << i;
        EXPECT_NEAR(got[j][i].sir, want.sir, 1e-7) << j << " " << i;
        // the mixture lies in the span of the references: its SAR is rounding alone
        if (j < 2) {
          EXPECT_NEAR(got[j][i].sar, want.sar, 1e-7) << j << " " << i;
        } else {
          EXPECT_GT(got[j][i].sar, 150);
        }
        EXPECT_NEAR(got[j][i].isr, want.isr, 1e-7) << j << " " << i;
      }
  }
}

TEST(BssEval, CrossCorrelationsMatchDirectSums) {
  const Sig a = noise(700, 3), b = noise(650, 4);
  for (int lag : {0, 5, 200}) {
    const auto xc = bss_eval::cross_correlations({span(a), span(b)}, {span(b), span(b)}, lag);
    for (int m = -lag; m <= lag; ++m) {
      double ab = 0, bb = 0;
      for (long u = 0; u < 700; ++u) {
        ab += at(a, u) * at(b, u + m);
        bb += at(b, u) * at(b, u + m);
      }
      ASSERT_NEAR(xc[0][m + lag], ab, 1e-9) << lag << " " << m;
      ASSERT_NEAR(xc[1][m + lag], bb, 1e-9) << lag << " " << m;
    }
  }
}

// A reference that a filtered copy of the other one makes the normal equations singular; the
// ratios stay finite, and an exact filtered copy of the target still scores far above any real
// separation.
TEST(BssEval, SingularBasisGivesFiniteRatios) {
  Sig s1 = noise(2000, 5);
  s1.resize(2100, 0.0);  // so that the filtered copies end within the signals
  const Sig s2 = filtered(s1, {0, 0, 1});  // s2 is s1 two samples later
  const Sig y = filtered(s1, {0.5, 0.25});
  const auto r = bss_eval::decompose({{span(s1)}, {span(s2)}}, {{span(y)}}, 16, false);
  for (const bss_eval::Ratios& x : r[0]) {
    EXPECT_FALSE(std::isnan(x.sdr));
    EXPECT_FALSE(std::isnan(x.sir));
    EXPECT_FALSE(std::isnan(x.sar));
  }
  EXPECT_GT(r[0][0].sdr, 100);
  EXPECT_GT(r[0][0].sar, 100);
}

TEST(BssEval, ScaleInvariantSdrOfAKnownDecomposition) {
  const Sig s = noise(1000, 6);
  Sig e = noise(1000, 7);
  double se = 0, ss = 0, ee = 0;
  for (size_t t = 0; t < s.size(); ++t) {
    se += s[t] * e[t];
    ss += s[t] * s[t];
  }
  for (size_t t = 0; t < s.size(); ++t) e[t] -= se / ss * s[t];  // e orthogonal to s
  for (double v : e) ee += v * v;
  const Sig y = add(filtered(s, {-3.0}), e, 0.5);
  EXPECT_NEAR(bss_eval::si_sdr(span(s), span(y)), 10 * std::log10(9 * ss / (0.25 * ee)), 1e-9);
  // any gain of the estimate, the sign included, leaves it unchanged
  EXPECT_NEAR(bss_eval::si_sdr(span(s), span(filtered(y, {-0.01}))), bss_eval::si_sdr(span(s), span(y)), 1e-9);
}

TEST(BssEval, BestAssignment) {
  const struct {
    const char* name;
    std::vector<std::vector<double>> score;
    std::vector<int> want;
  } cases[] = {
      {"identity", {{10, 1}, {2, 9}}, {0, 1}},
      {"swapped", {{1, 10}, {9, 2}}, {1, 0}},
      {"mean, not each best", {{10, 9}, {10, 0}}, {1, 0}},
      {"one estimate", {{-3, -1}}, {1}},
      {"three", {{0, 5, 1}, {4, 0, 0}, {0, 1, 3}}, {1, 0, 2}},
      {"tie goes to the first", {{1, 1}, {1, 1}}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(bss_eval::best_assignment(c.score), c.want) << c.name;
}

TEST(BssEval, FindsTheDelayEitherWay) {
  const Sig s1 = noise(4000, 8), s2 = noise(4000, 9);
  for (int delay : {0, 300, -40}) {
    SCOPED_TRACE(delay);
    Sig o1(4000 + 400, 0.0), o2(4000 + 400, 0.0);
    for (long t = 0; t < 4000; ++t) {
      const long u = t + delay;
      if (u < 0) continue;
      o1[u] = s2[t] + 0.3 * s1[t];  // the outputs in the other order, with leakage
      o2[u] = s1[t] + 0.2 * s2[t];
    }
    EXPECT_EQ(bss_eval::find_delay({span(s1), span(s2)}, {span(o1), span(o2)}, 500, 4000), delay);
    // a silent output does not change the verdict
    const Sig quiet(4400, 0.0);
    EXPECT_EQ(bss_eval::find_delay({span(s1), span(s2)}, {span(o1), span(quiet)}, 500, 4000), delay);
  }
}
