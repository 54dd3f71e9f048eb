#include "bss_eval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "fft.h"
#include "types.h"

namespace bss_eval {
namespace {

size_t pow2_at_least(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

double at(const Span& s, long t) { return t >= 0 && static_cast<size_t>(t) < s.n ? s.x[t] : 0.0; }

// Copies s(first .. first + len) into buf[0 .. len) and zeros buf[len .. N).
void gather(const Span& s, long first, size_t len, std::vector<double>& buf) {
  std::fill(buf.begin(), buf.end(), 0.0);
  const long lo = std::max(first, 0L);
  const long hi = std::min(first + static_cast<long>(len), static_cast<long>(s.n));
  if (hi > lo) std::memcpy(buf.data() + (lo - first), s.x + lo, (hi - lo) * sizeof(double));
}

// Transforms of real sequences of length n, two to one complex transform: the spectra of the
// real and of the imaginary part separate by the conjugate symmetry of each.
struct RealFft {
  int n;
  CVector z, Z;
  explicit RealFft(int len) : n(len), z(len), Z(len) {}

  // A and B become the spectra of a and b (n samples each); b may be null.
  void forward(const double* a, const double* b, CVector& A, CVector* B) {
    for (int t = 0; t < n; ++t) z[t] = COMPLEX{a[t], b ? b[t] : 0.0};
    if (!b) {
      fft(n, z, A);
      return;
    }
    fft(n, z, Z);
    for (int k = 0; k < n; ++k) {
      const COMPLEX p = Z[k], q = Z[(n - k) & (n - 1)];
      A[k] = COMPLEX{0.5 * (p.real + q.real), 0.5 * (p.img - q.img)};
      (*B)[k] = COMPLEX{0.5 * (p.img + q.img), -0.5 * (p.real - q.real)};
    }
  }

  // a and b (n samples each; b may be null) become the real sequences whose spectra are the
  // conjugate-symmetric A and B.
  void inverse(const CVector& A, const CVector* B, double* a, double* b) {
    for (int k = 0; k < n; ++k)
      z[k] = B ? COMPLEX{A[k].real - (*B)[k].img, A[k].img + (*B)[k].real} : A[k];
    fft(-n, z, Z);
    for (int t = 0; t < n; ++t) {
      a[t] = Z[t].real;
      if (b) b[t] = Z[t].img;
    }
  }
};

// Transforms every buffer in `bufs` into the spectrum of the same index, two at a time.
void forward_all(RealFft& f, const std::vector<std::vector<double>>& bufs, std::vector<CVector>& spectra) {
  for (size_t i = 0; i < bufs.size(); i += 2) {
    const bool two = i + 1 < bufs.size();
    f.forward(bufs[i].data(), two ? bufs[i + 1].data() : nullptr, spectra[i], two ? &spectra[i + 1] : nullptr);
  }
}

// The index of every distinct signal (same samples, same length) of `s` in a list of them.
std::vector<int> distinct(const std::vector<Span>& s, std::vector<Span>& unique) {
  std::map<std::pair<const double*, size_t>, int> seen;
  std::vector<int> index;
  for (const Span& x : s) {
    auto it = seen.emplace(std::make_pair(x.x, x.n), static_cast<int>(unique.size())).first;
    if (it->second == static_cast<int>(unique.size())) unique.push_back(x);
    index.push_back(it->second);
  }
  return index;
}

typedef double v4d __attribute__((vector_size(32)));

// Four-lane partial sums in four independent chains: the compiler may not reorder a scalar
// floating-point sum, and the factorisation spends its time here. The lanes and chains add up
// in the same order whatever the instruction set, so results do not depend on the machine.
__attribute__((always_inline)) inline double dot(const double* a, const double* b, int n) {
  v4d s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    v4d a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + k, 32);
    std::memcpy(&a1, a + k + 4, 32);
    std::memcpy(&a2, a + k + 8, 32);
    std::memcpy(&a3, a + k + 12, 32);
    std::memcpy(&b0, b + k, 32);
    std::memcpy(&b1, b + k + 4, 32);
    std::memcpy(&b2, b + k + 8, 32);
    std::memcpy(&b3, b + k + 12, 32);
    s0 += a0 * b0;
    s1 += a1 * b1;
    s2 += a2 * b2;
    s3 += a3 * b3;
  }
  const v4d s = (s0 + s1) + (s2 + s3);
  double r = (s[0] + s[1]) + (s[2] + s[3]);
  for (; k < n; ++k) r += a[k] * b[k];
  return r;
}

// In place, the lower-triangular L with L L' = a (n x n, row-major; the lower half is read).
// A basis vector that lies in the span of the ones before it to within rounding (a reference
// without energy in some band; at two microphones of a free field, one image a short filter of
// the other) gets a zero column: it adds nothing to the span, and the projection onto the span is
// the same whichever of the dependent vectors is left out.
// Rows are factored a band at a time, each earlier row read once per band and not once per row:
// for the 2048 x 2048 systems of two sources' images the factor (32 MB) is far larger than a
// cache, and row by row the factorisation waited on memory four times as long as it computed.
__attribute__((always_inline)) inline void cholesky_body(double* a, int n) {
  // 200 times the rounding error of a pivot of the largest sizes used here
  const double drop = 1e-10;
  const int band = 32;  // rows of up to 2048 doubles: half a megabyte, within a core's cache
  for (int i0 = 0; i0 < n; i0 += band) {
    const int i1 = std::min(n, i0 + band);
    for (int j = 0; j < i1; ++j) {
      double* lj = a + static_cast<size_t>(j) * n;
      if (j >= i0) {  // a row of the band: everything left of its diagonal is done
        const double d = lj[j] - dot(lj, lj, j);
        lj[j] = d > drop * lj[j] ? std::sqrt(d) : 0.0;
      }
      for (int i = std::max(i0, j + 1); i < i1; ++i) {
        double* li = a + static_cast<size_t>(i) * n;
        li[j] = lj[j] > 0 ? (li[j] - dot(li, lj, j)) / lj[j] : 0.0;
      }
    }
  }
}

void cholesky_sse2(double* a, int n) { cholesky_body(a, n); }
__attribute__((target("avx2"))) void cholesky_avx2(double* a, int n) { cholesky_body(a, n); }

void cholesky(std::vector<double>& a, int n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    cholesky_avx2(a.data(), n);
  else
    cholesky_sse2(a.data(), n);
}

// Solves L L' x = b in place, with x zero at the left-out basis vectors. Both triangles are
// walked along the rows of L, where its entries lie next to each other.
void solve(const std::vector<double>& l, int n, std::vector<double>& b) {
  for (int i = 0; i < n; ++i) {
    const double* li = l.data() + static_cast<size_t>(i) * n;
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= li[k] * b[k];
    b[i] = li[i] > 0 ? v / li[i] : 0.0;
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* li = l.data() + static_cast<size_t>(i) * n;
    b[i] = li[i] > 0 ? b[i] / li[i] : 0.0;
    for (int k = 0; k < i; ++k) b[k] -= li[k] * b[i];
  }
}

double db(double num, double den) {
  if (den <= 0) return num > 0 ? std::numeric_limits<double>::infinity() : std::nan("");
  return 10.0 * std::log10(num / den);
}

}  // namespace

std::vector<std::vector<double>> cross_correlations(const std::vector<Span>& left,
                                                    const std::vector<Span>& right, int max_lag) {
  const size_t pairs = left.size();
  const int L = max_lag;
  std::vector<std::vector<double>> xc(pairs, std::vector<double>(2 * L + 1, 0.0));
  std::vector<Span> lu, ru;
  const std::vector<int> li = distinct(left, lu), ri = distinct(right, ru);
  size_t tl = 0;
  for (const Span& s : lu) tl = std::max(tl, s.n);
  if (tl == 0) return xc;
  // Blocks of B samples of the left signals against B + 2L samples of the right ones; a longer
  // transform than eight times the lag range gains little, a shorter one wastes the overlap.
  const size_t n = std::max<size_t>(std::min(pow2_at_least(8 * (2 * L + 1)), pow2_at_least(tl + 2 * L)), 16);
  const size_t block = n - 2 * L;
  RealFft f(static_cast<int>(n));
  std::vector<std::vector<double>> lbuf(lu.size(), std::vector<double>(n)), rbuf(ru.size(), std::vector<double>(n));
  std::vector<CVector> lspec(lu.size(), CVector(n)), rspec(ru.size(), CVector(n));
  CVector p1(n), p2(n);
  std::vector<double> r1(n), r2(n);
  for (size_t u0 = 0; u0 < tl; u0 += block) {
    for (size_t k = 0; k < lu.size(); ++k) gather(lu[k], static_cast<long>(u0), block, lbuf[k]);
    for (size_t k = 0; k < ru.size(); ++k) gather(ru[k], static_cast<long>(u0) - L, block + 2 * L, rbuf[k]);
    forward_all(f, lbuf, lspec);
    forward_all(f, rbuf, rspec);
    // conj(A) S is the spectrum of sum_u a(u) s(u + m): lag m at index m + L of the segment.
    for (size_t p = 0; p < pairs; p += 2) {
      const bool two = p + 1 < pairs;
      for (int q = 0; q < (two ? 2 : 1); ++q) {
        const CVector& a = lspec[li[p + q]];
        const CVector& s = rspec[ri[p + q]];
        CVector& out = q == 0 ? p1 : p2;
        for (size_t k = 0; k < n; ++k)
          out[k] = COMPLEX{a[k].real * s[k].real + a[k].img * s[k].img, a[k].real * s[k].img - a[k].img * s[k].real};
      }
      f.inverse(p1, two ? &p2 : nullptr, r1.data(), two ? r2.data() : nullptr);
      for (int m = 0; m <= 2 * L; ++m) xc[p][m] += r1[m];
      if (two)
        for (int m = 0; m <= 2 * L; ++m) xc[p + 1][m] += r2[m];
    }
  }
  return xc;
}

namespace {

// One orthogonal projection: the filters (one per basis signal, empty where it takes no part)
// whose outputs add up to the projected signal.
typedef std::vector<std::vector<double>> Filters;  // [basis signal][tap]

// Filters the basis signals block by block: output q at time t is
// sum_b sum_k filters[q][b][k] basis[b](t - k), for t in [0, total). sink(t0, len, out) receives
// out[q][0 .. len) for times t0 .. t0 + len.
template <class Sink>
void filter_blocks(const std::vector<Span>& basis, const std::vector<Filters>& filters, int taps, size_t total,
                   Sink sink) {
  const size_t n = std::max<size_t>(std::min(pow2_at_least(8 * taps), pow2_at_least(total + taps)), 16);
  const size_t block = n - taps + 1;
  RealFft f(static_cast<int>(n));
  // Spectra of the filters, once: [q][b], empty for a filter that takes no part.
  std::vector<std::vector<CVector>> h(filters.size(), std::vector<CVector>(basis.size()));
  {
    std::vector<double> buf(n);
    for (size_t q = 0; q < filters.size(); ++q)
      for (size_t b = 0; b < basis.size(); ++b) {
        if (filters[q][b].empty()) continue;
        std::fill(buf.begin(), buf.end(), 0.0);
        std::copy(filters[q][b].begin(), filters[q][b].end(), buf.begin());
        h[q][b].assign(n, COMPLEX{0, 0});
        f.forward(buf.data(), nullptr, h[q][b], nullptr);
      }
  }
  std::vector<std::vector<double>> seg(basis.size(), std::vector<double>(n));
  std::vector<CVector> spectra(basis.size(), CVector(n));
  std::vector<std::vector<double>> out(filters.size(), std::vector<double>(n));
  std::vector<const double*> view(filters.size());
  CVector y1(n), y2(n);
  for (size_t t0 = 0; t0 < total; t0 += block) {
    const size_t len = std::min(block, total - t0);
    // Overlap-save: the first taps - 1 outputs of each transform wrap around and are dropped.
    for (size_t b = 0; b < basis.size(); ++b) gather(basis[b], static_cast<long>(t0) - (taps - 1), block + taps - 1, seg[b]);
    forward_all(f, seg, spectra);
    for (size_t q = 0; q < filters.size(); q += 2) {
      const bool two = q + 1 < filters.size();
      for (int r = 0; r < (two ? 2 : 1); ++r) {
        CVector& y = r == 0 ? y1 : y2;
        std::fill(y.begin(), y.end(), COMPLEX{0, 0});
        for (size_t b = 0; b < basis.size(); ++b) {
          const CVector& hb = h[q + r][b];
          if (hb.empty()) continue;
          const CVector& s = spectra[b];
          for (size_t k = 0; k < n; ++k) {
            y[k].real += hb[k].real * s[k].real - hb[k].img * s[k].img;
            y[k].img += hb[k].real * s[k].img + hb[k].img * s[k].real;
          }
        }
      }
      f.inverse(y1, two ? &y2 : nullptr, out[q].data(), two ? out[q + 1].data() : nullptr);
    }
    for (size_t q = 0; q < filters.size(); ++q) view[q] = out[q].data() + (taps - 1);
    sink(t0, len, view);
  }
}

}  // namespace

std::vector<std::vector<Ratios>> decompose(const std::vector<std::vector<Span>>& refs,
                                           const std::vector<std::vector<Span>>& ests, int taps, bool images) {
  const int R = static_cast<int>(refs.size()), E = static_cast<int>(ests.size());
  const int C = R > 0 ? static_cast<int>(refs[0].size()) : 0;
  std::vector<std::vector<Ratios>> result(E, std::vector<Ratios>(R));
  if (R == 0 || E == 0 || C == 0) return result;
  const int nb = R * C;  // basis signal b = i * C + c: reference i at channel c
  std::vector<Span> basis;
  for (const auto& r : refs)
    for (const Span& s : r) basis.push_back(s);
  size_t total = 0;
  for (const Span& s : basis) total = std::max(total, s.n);
  for (const auto& e : ests)
    for (const Span& s : e) total = std::max(total, s.n);

  // Correlations: of every pair of basis signals (a <= b) for the Gram matrices, and of every
  // basis signal with every estimate channel for the right-hand sides.
  std::vector<Span> left, right;
  std::vector<int> pair_index(nb * nb, -1);
  for (int a = 0; a < nb; ++a)
    for (int b = a; b < nb; ++b) {
      pair_index[a * nb + b] = static_cast<int>(left.size());
      left.push_back(basis[a]);
      right.push_back(basis[b]);
    }
  const int first_rhs = static_cast<int>(left.size());
  for (int j = 0; j < E; ++j)
    for (int c = 0; c < C; ++c)
      for (int b = 0; b < nb; ++b) {
        left.push_back(basis[b]);
        right.push_back(ests[j][c]);
      }
  const int L = taps - 1;
  const std::vector<std::vector<double>> xc = cross_correlations(left, right, L);
  // Entry (a, k; b, l) of a Gram matrix: sum_t basis_a(t - k) basis_b(t - l) = xc_ab(k - l).
  auto gram = [&](const std::vector<int>& set) {
    const int n = static_cast<int>(set.size()) * taps;
    std::vector<double> g(static_cast<size_t>(n) * n);
    for (size_t p = 0; p < set.size(); ++p)
      for (size_t r = 0; r < set.size(); ++r) {
        const int a = set[p], b = set[r];
        const std::vector<double>& x = xc[pair_index[std::min(a, b) * nb + std::max(a, b)]];
        for (int k = 0; k < taps; ++k)
          for (int l = 0; l < taps; ++l)
            g[static_cast<size_t>(p * taps + k) * n + r * taps + l] = a <= b ? x[k - l + L] : x[l - k + L];
      }
    cholesky(g, n);
    return g;
  };
  // The projection sets: all basis signals, then those of each reference alone.
  std::vector<std::vector<int>> sets(1);
  for (int b = 0; b < nb; ++b) sets[0].push_back(b);
  for (int i = 0; i < R; ++i) {
    sets.emplace_back();
    for (int c = 0; c < C; ++c) sets.back().push_back(i * C + c);
  }
  std::vector<std::vector<double>> factors;
  for (size_t s = 0; s < sets.size(); ++s)
    factors.push_back(s > 0 && R == 1 ? factors[0] : gram(sets[s]));

  // Filters of projection q = ((j * C + c) * (R + 1) + s): estimate j, channel c onto set s.
  std::vector<Filters> filters;
  for (int j = 0; j < E; ++j)
    for (int c = 0; c < C; ++c)
      for (size_t s = 0; s < sets.size(); ++s) {
        const int n = static_cast<int>(sets[s].size()) * taps;
        std::vector<double> rhs(n);
        for (size_t p = 0; p < sets[s].size(); ++p) {
          const std::vector<double>& x = xc[first_rhs + (j * C + c) * nb + sets[s][p]];
          for (int k = 0; k < taps; ++k) rhs[p * taps + k] = x[k + L];
        }
        solve(factors[s], n, rhs);
        Filters fl(nb);
        for (size_t p = 0; p < sets[s].size(); ++p) fl[sets[s][p]].assign(rhs.begin() + p * taps, rhs.begin() + (p + 1) * taps);
        filters.push_back(fl);
      }

  // Energies of the parts, summed over the channels.
  struct Sums {
    double target = 0, dist = 0, interf = 0, image = 0, image_err = 0, spat = 0;
  };
  std::vector<std::vector<Sums>> sums(E, std::vector<Sums>(R));
  std::vector<double> all2(E, 0.0), artif(E, 0.0);
  const size_t length = total + taps - 1;  // the padded references' length
  filter_blocks(basis, filters, taps, length, [&](size_t t0, size_t len, const std::vector<const double*>& out) {
    for (int j = 0; j < E; ++j)
      for (int c = 0; c < C; ++c) {
        const size_t q0 = static_cast<size_t>(j * C + c) * (R + 1);
        const double* pall = out[q0];
        const Span& y = ests[j][c];
        double a2 = 0, ar = 0;
        for (size_t t = 0; t < len; ++t) {
          const double yt = at(y, static_cast<long>(t0 + t)), pt = pall[t];
          a2 += pt * pt;
          ar += (yt - pt) * (yt - pt);
        }
        all2[j] += a2;
        artif[j] += ar;
        for (int i = 0; i < R; ++i) {
          const double* pi = out[q0 + 1 + i];
          const Span& s = refs[i][c];
          Sums& u = sums[j][i];
          double tg = 0, ds = 0, it = 0, im = 0, ie = 0, sp = 0;
          for (size_t t = 0; t < len; ++t) {
            const long tt = static_cast<long>(t0 + t);
            const double yt = at(y, tt), st = at(s, tt), p = pi[t];
            tg += p * p;
            ds += (yt - p) * (yt - p);
            it += (pall[t] - p) * (pall[t] - p);
            im += st * st;
            ie += (yt - st) * (yt - st);
            sp += (p - st) * (p - st);
          }
          u.target += tg;
          u.dist += ds;
          u.interf += it;
          u.image += im;
          u.image_err += ie;
          u.spat += sp;
        }
      }
  });

  for (int j = 0; j < E; ++j)
    for (int i = 0; i < R; ++i) {
      const Sums& u = sums[j][i];
      Ratios& r = result[j][i];
      r.sir = db(u.target, u.interf);
      r.sar = db(all2[j], artif[j]);
      if (images) {
        r.sdr = db(u.image, u.image_err);
        r.isr = db(u.image, u.spat);
      } else {
        r.sdr = db(u.target, u.dist);
      }
    }
  return result;
}

double si_sdr(Span ref, Span est) {
  const size_t n = std::max(ref.n, est.n);
  double rr = 0, re = 0;
  for (size_t t = 0; t < n; ++t) {
    const double r = at(ref, static_cast<long>(t));
    rr += r * r;
    re += r * at(est, static_cast<long>(t));
  }
  const double alpha = rr > 0 ? re / rr : 0.0;
  double noise = 0;
  for (size_t t = 0; t < n; ++t) {
    const double e = at(est, static_cast<long>(t)) - alpha * at(ref, static_cast<long>(t));
    noise += e * e;
  }
  return db(alpha * alpha * rr, noise);
}

std::vector<int> best_assignment(const std::vector<std::vector<double>>& score) {
  const size_t E = score.size(), R = E ? score[0].size() : 0;
  std::vector<int> order(R), best;
  std::iota(order.begin(), order.end(), 0);
  double best_sum = -std::numeric_limits<double>::infinity();
  do {
    double sum = 0;
    for (size_t j = 0; j < E; ++j) sum += score[j][order[j]];
    if (best.empty() || sum > best_sum) {
      best_sum = sum;
      best.assign(order.begin(), order.begin() + E);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

long find_delay(const std::vector<Span>& refs, const std::vector<Span>& outs, int max_lag, size_t window) {
  std::vector<Span> left, right;
  std::vector<double> norm;
  for (const Span& o : outs) {
    Span oc = o;
    oc.n = std::min(o.n, window + max_lag);
    double eo = 0;
    for (size_t t = 0; t < oc.n; ++t) eo += oc.x[t] * oc.x[t];
    for (const Span& r : refs) {
      Span rc = r;
      rc.n = std::min(r.n, window);
      double er = 0;
      for (size_t t = 0; t < rc.n; ++t) er += rc.x[t] * rc.x[t];
      left.push_back(rc);
      right.push_back(oc);
      norm.push_back(er > 0 && eo > 0 ? 1.0 / std::sqrt(er * eo) : 0.0);
    }
  }
  const std::vector<std::vector<double>> xc = cross_correlations(left, right, max_lag);
  long best = 0;
  double best_score = -1;
  // Lags in the order 0, 1, -1, 2, -2, ...: of equal matches the smaller delay wins.
  for (int a = 0; a <= 2 * max_lag; ++a) {
    const int m = a % 2 ? (a + 1) / 2 : -a / 2;
    double sc = 0;
    for (size_t o = 0; o < outs.size(); ++o) {
      double top = 0;
      for (size_t r = 0; r < refs.size(); ++r) {
        const size_t p = o * refs.size() + r;
        top = std::max(top, std::fabs(xc[p][m + max_lag]) * norm[p]);
      }
      sc += top;
    }
    if (sc > best_score) {
      best_score = sc;
      best = m;
    }
  }
  return best;
}

}  // namespace bss_eval
