// Directivity patterns of separating filters.
#include "directivity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mathtool.h"

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSoundSpeed = 340.0;  // m/s
constexpr double kDbPerNeper = 4.342944819032518;  // 10 / ln 10: dB of a power from its natural log
}  // namespace

RVector pattern_angles(int count) {
  RVector a(count < 2 ? 2 : count);
  const int last = static_cast<int>(a.size()) - 1;
  for (int i = 0; i <= last; ++i) a[i] = -90.0 + 180.0 * i / last;
  return a;
}

void directivity_pattern(const CMatrix& w, int fft_size, const RVector& mic_pos, int sample_rate,
                         const RVector& angles, RMatrix& gain_db) {
  const int half = fft_size / 2;
  const int A = static_cast<int>(angles.size());
  const int M = w.empty() ? 0 : static_cast<int>(w[0].size());
  gain_db.assign(half + 1, RVector(A, PATTERN_FLOOR_DB));
  // The steering phasor of bin k is the k-th power of that of bin 1, so it is carried from bin to
  // bin by one complex product instead of a sine and a cosine per bin, angle and microphone; the
  // rounding this accumulates over 2^20 bins stays far below anything a picture or a null shows.
  CMatrix step(A, CVector(M)), rot(A, CVector(M, c_one()));  // [angle][microphone]
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  for (int a = 0; a < A; ++a) {
    const double s = std::sin(angles[a] * kPi / 180.0);
    for (int m = 0; m < M; ++m) step[a][m] = c_exp(2.0 * kPi * bin_hz * mic_pos[m] * s / kSoundSpeed);
  }
  for (int k = 0; k <= half; ++k) {
    RVector& row = gain_db[k];
    for (int a = 0; a < A; ++a) {
      COMPLEX g = c_zero();
      for (int m = 0; m < M; ++m) {
        g = c_add(g, c_mul(w[k][m], rot[a][m]));
        rot[a][m] = c_mul(rot[a][m], step[a][m]);
      }
      const double p = c_power(g);
      // log rather than log10: the same dB to a few units in the last place, in half the time.
      if (p > 0.0) row[a] = std::max(PATTERN_FLOOR_DB, kDbPerNeper * std::log(p));
    }
  }
}

void directivity_pattern(const C3D& W, const RVector& mic_pos, int sample_rate, const RVector& angles,
                         R3D& gain_db) {
  const int N = static_cast<int>(W.size());
  const int outputs = N ? static_cast<int>(W[0].size()) : 0;
  gain_db.assign(outputs, RMatrix());
  CMatrix w(N / 2 + 1);  // [bin][input] of one output
  for (int n = 0; n < outputs; ++n) {
    for (int k = 0; k <= N / 2; ++k) w[k] = W[k][n];
    directivity_pattern(w, N, mic_pos, sample_rate, angles, gain_db[n]);
  }
}

void pattern_normalize_bins(RMatrix& gain_db) {
  for (RVector& row : gain_db) {
    if (row.empty()) continue;
    const double top = *std::max_element(row.begin(), row.end());
    for (double& g : row) g -= top;
  }
}

void pattern_nulls(const RMatrix& gain_db, const RVector& angles, RVector& null_deg) {
  null_deg.assign(gain_db.size(), std::numeric_limits<double>::quiet_NaN());
  for (size_t k = 0; k < gain_db.size(); ++k) {
    const RVector& row = gain_db[k];
    if (row.empty()) continue;
    const auto lo = std::min_element(row.begin(), row.end());
    if (*std::max_element(row.begin(), row.end()) - *lo < PATTERN_MIN_NULL_DEPTH_DB) continue;
    null_deg[k] = angles[lo - row.begin()];
  }
}

int pattern_alias_free_bins(int fft_size, int sample_rate, const RVector& mic_pos, int inputs) {
  const int half = fft_size / 2;
  double spacing = 0.0;
  for (int a = 0; a < inputs; ++a)
    for (int b = a + 1; b < inputs; ++b) spacing = std::max(spacing, std::fabs(mic_pos[a] - mic_pos[b]));
  if (spacing == 0.0 || sample_rate <= 0) return half;
  // A wave from one end reaches the far microphone half a period late at c / (2 spacing); above it
  // a second direction gives the same phase difference.
  const double onset = kSoundSpeed / (2.0 * spacing) * fft_size / sample_rate;  // in bins
  int last = static_cast<int>(std::ceil(onset)) - 1;
  return std::max(0, std::min(half, last));
}

double pattern_deepest_null(const RVector& null_deg, int last_bin) {
  RVector v;
  for (int k = 1; k <= last_bin && k < static_cast<int>(null_deg.size()); ++k)
    if (!std::isnan(null_deg[k])) v.push_back(null_deg[k]);
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}
