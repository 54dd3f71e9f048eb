// Direction of arrival per bin from the pseudo-inverse of the unmixing matrix, and permutation
// solving by sorting the two outputs by that direction.
#include "doa.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "mathtool.h"
#include "svdcmp.h"

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSoundSpeed = 340.0;  // m/s
}  // namespace

// The caller sizes both tables to [source][N/2 + 1] beforehand; entries of bin 0 are left as they
// were.
void DOA_estimation(const C3D& W, RMatrix& directions, IMatrix& validity, int sample_rate,
                    const RVector& mic_positions, const FDICA_CONSTANTS& k) {
  const int N = static_cast<int>(W.size());
  const int half = N / 2;
  // Must come before W[0] is read, since an empty W has no bin to take the shape from.
  if (half < 1) return;
  const int rows = static_cast<int>(W[0].size());
  const int cols = rows ? static_cast<int>(W[0][0].size()) : 0;

  // A_f = pinv(W[f]); its column l is the array response to source l.
  C3D A;
  init_3d(A, half + 1, cols, rows);
  for (int f = 1; f <= half; ++f) pinv(W[f], A[f], 1e-12);

  const double spacing = mic_positions[0] - mic_positions[1];  // m
  for (int f = 1; f <= half; ++f) {
    const double freq = static_cast<double>(f) * sample_rate / N;  // Hz, centre of bin f
    // Taking the ratio of the two responses cancels the output's arbitrary scale: a gain on row l
    // of an invertible W[f] divides column l of its inverse, both microphones alike.
    for (int l = 0; l < cols; ++l)
      validity[l][f] = DOA_of_ratio(c_div(A[f][0][l], A[f][1][l]), freq, spacing, k, &directions[l][f]);
  }
}

int DOA_of_ratio(COMPLEX ratio, double freq, double spacing, const FDICA_CONSTANTS& k, double* degrees) {
  const double phi = c_angle(ratio);
  // Inverts phase = 2 pi freq spacing sin(angle) / c. With spacing 0.04 m at 1000 Hz, a phase of
  // 0.3696 gives 0.5, hence 30 degrees. The sign of spacing decides which side counts as positive.
  const double x = phi * kSoundSpeed / (2.0 * kPi * freq * spacing);  // sine of the angle
  // NaN fails the > comparison, so it needs its own test. Dividing by |x| keeps just the sign: 1.2
  // gives 90, -1.2 gives -90.
  if (std::fabs(x) > k.asin_limit || std::isnan(x)) {
    *degrees = 90.0 * x / std::fabs(x);
    return 0;
  }
  *degrees = std::asin(x) * 180.0 / kPi;
  return 1;
}

double DOA_alias_free_hz(const RVector& mic_positions) {
  // Microphones 0.04 m apart give 4250 Hz; coincident ones give infinity, which puts no upper
  // bound on the bins.
  return kSoundSpeed / (2.0 * std::fabs(mic_positions[0] - mic_positions[1]));
}

int DOA_order_vote(double d0, double d1, const FDICA_CONSTANTS& k) {
  if (d0 == d1) return 0;
  // With doa_larger_first set, -30 and 20 degrees give 1 (exchange). A NaN angle would fall
  // through to -1, so callers check validity first.
  return (k.doa_larger_first ? d0 < d1 : d0 > d1) ? 1 : -1;
}

namespace {

// The bins' DOA tables; false when there is no bin to examine.
bool doa_tables(const C3D& W, const RVector& mic_positions, int sample_rate, const FDICA_CONSTANTS& k,
                RMatrix& directions, IMatrix& validity) {
  const int half = static_cast<int>(W.size()) / 2;
  if (half < 1) return false;
  const size_t outputs = W[0].size();
  directions.assign(outputs, RVector(half + 1, 0.0));
  validity.assign(outputs, std::vector<int>(half + 1, 0));
  DOA_estimation(W, directions, validity, sample_rate, mic_positions, k);
  return true;
}

}  // namespace

void SolvePerm_by_DOA(C3D& W, const RVector& mic_positions, int sample_rate, const FDICA_CONSTANTS& k) {
  RMatrix directions;
  IMatrix validity;
  if (!doa_tables(W, mic_positions, sample_rate, k, directions, validity)) return;
  const int half = static_cast<int>(W.size()) / 2;
  for (int f = 1; f <= half; ++f) {
    // One unreliable angle is enough to leave the bin in its present order, as there is then
    // nothing to sort by.
    if (validity[0][f] != 1 || validity[1][f] != 1) continue;
    if (DOA_order_vote(directions[0][f], directions[1][f], k) > 0) std::swap(W[f][0], W[f][1]);
  }
}

int SolvePerm_by_DOA_whole(C3D& W, const RVector& mic_positions, int sample_rate,
                           const FDICA_CONSTANTS& k) {
  RMatrix directions;
  IMatrix validity;
  if (!doa_tables(W, mic_positions, sample_rate, k, directions, validity)) return 0;
  const int N = static_cast<int>(W.size());
  const int half = N / 2;
  // Above this frequency the phase difference between the microphones wraps.
  const double alias_hz = DOA_alias_free_hz(mic_positions);
  int exchange = 0, keep = 0;
  for (int f = 1; f <= half; ++f) {
    const double freq = static_cast<double>(f) * sample_rate / N;  // Hz
    if (!(freq < alias_hz) || validity[0][f] != 1 || validity[1][f] != 1) continue;
    const int vote = DOA_order_vote(directions[0][f], directions[1][f], k);
    if (vote > 0) ++exchange;
    else if (vote < 0) ++keep;
  }
  // A tie keeps the order, and so does a count of 0 to 0 when no bin could vote.
  if (exchange <= keep) return 0;
  // The bins that had no vote are exchanged too, those above aliasing included; otherwise an
  // output would change source partway up the spectrum.
  for (int f = 1; f <= half; ++f) std::swap(W[f][0], W[f][1]);
  return 1;
}

int DOA_bands_out_of_order(const double* phase0, const double* phase1, int N, int sample_rate, double spacing,
                           double band_hz, double margin, double* scratch, signed char* exchange, int last) {
  const int all = N / 2;
  if (all < 2) return 0;
  // Cleared ahead of the checks below, so that their early returns of 0 leave no stale marks for
  // the caller to act on.
  for (int f = 1; f <= all; ++f) exchange[f] = 0;
  const int half = last > 0 && last < all ? last : all;
  // The negated comparisons also turn away NaN, and a positive band_hz is what makes the band loop
  // advance.
  if (half < 2 || sample_rate < 1 || !(band_hz > 0.0) || !(std::fabs(spacing) > 0.0)) return 0;
  const double edge = 0.9 * kSoundSpeed / (2.0 * std::fabs(spacing));  // Hz
  const double bin_hz = static_cast<double>(sample_rate) / N;
  const double* phase[2] = {phase0, phase1};
  // The sources' sines of arrival from the bins below aliasing.
  double sine[2];
  for (int l = 0; l < 2; ++l) {
    int n = 0;
    for (int f = 1; f <= half; ++f) {
      const double freq = f * bin_hz;
      if (freq < 150.0 || !(freq < edge)) continue;
      const double x = phase[l][f] * kSoundSpeed / (2.0 * kPi * freq * spacing);
      // Unlike DOA_of_ratio, a sine beyond 1 is clamped and still counts towards the median; only
      // non-finite values are dropped.
      if (std::isfinite(x)) scratch[n++] = std::clamp(x, -1.0, 1.0);
    }
    if (n == 0) return 0;
    // Partial sorting is enough for a median. For an even count this takes the upper middle value,
    // the third smallest of four. scratch is then refilled for the other output.
    std::nth_element(scratch, scratch + n / 2, scratch + n);
    sine[l] = scratch[n / 2];
  }
  int exchanged = 0;
  for (double lo = edge; lo < 0.5 * sample_rate; lo += band_hz) {
    const int f0 = std::max(1, static_cast<int>(std::ceil(lo / bin_hz)));
    // Bands are half open, so neighbours share no bin and skip none. At 16000 Hz, N = 1024 and an
    // edge of 3825 Hz, a 500 Hz band covers bins 245 to 276 and the next starts at 277.
    const int f1 = std::min(half, static_cast<int>(std::ceil((lo + band_hz) / bin_hz)) - 1);
    double keep = 0.0, swap = 0.0, weight = 0.0;
    for (int f = f0; f <= f1; ++f) {
      const double k = 2.0 * kPi * f * bin_hz * spacing / kSoundSpeed;
      // The predicted phases are not wrapped to -pi .. pi; the cosines below have period 2 pi, so
      // whole turns drop out and the comparison holds above aliasing.
      const double psi0 = k * sine[0], psi1 = k * sine[1];
      const double w = std::fabs(std::sin(0.5 * (psi0 - psi1)));
      keep += w * (std::cos(phase[0][f] - psi0) + std::cos(phase[1][f] - psi1));
      swap += w * (std::cos(phase[0][f] - psi1) + std::cos(phase[1][f] - psi0));
      weight += w;
    }
    // Each order's fit lies within plus or minus 2 * weight, which makes margin independent of the
    // band's size: at 0.18 and a weight of 10, swap must lead by more than 3.6. An empty band
    // compares 0 with 0 and is kept when margin is not negative, as is one with a NaN phase.
    if (!(swap - keep > margin * 2.0 * weight)) continue;
    for (int f = f0; f <= f1; ++f) exchange[f] = 1;
    exchanged += f1 - f0 + 1;
  }
  return exchanged;
}

int SolvePerm_by_DOA_bands(C3D& W, const RVector& mic_positions, int sample_rate, double band_hz, double margin) {
  const int N = static_cast<int>(W.size());
  const int half = N / 2;
  if (half < 2 || W[0].size() < 2 || W[0][0].size() < 2 || mic_positions.size() < 2) return 0;
  // Each output's response ratio per bin: columns 0 and 1 of pinv(W[f]).
  std::vector<double> phase[2], scratch(half + 1);
  // Indexed by bin number like the phases, so element 0 is unused.
  std::vector<signed char> exchange(half + 1);
  phase[0].assign(half + 1, 0.0);
  phase[1].assign(half + 1, 0.0);
  CMatrix A;
  for (int f = 1; f <= half; ++f) {
    pinv(W[f], A, 1e-12);
    for (int l = 0; l < 2; ++l) phase[l][f] = c_angle(c_div(A[0][l], A[1][l]));
  }
  const int exchanged = DOA_bands_out_of_order(phase[0].data(), phase[1].data(), N, sample_rate,
                                               mic_positions[0] - mic_positions[1], band_hz, margin, scratch.data(),
                                               exchange.data());
  for (int f = 1; f <= half && exchanged; ++f)
    if (exchange[f]) std::swap(W[f][0], W[f][1]);
  return exchanged;
}
