// Null beamformer design.
#include "nbf.h"

#include <cmath>
#include <cstdio>

#include "mathtool.h"
#include "svdcmp.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kInvTol = 1e-12;  // absolute pseudo-inverse tolerance, the same as c_inv's singular limit

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The bins of group g's band, lo .. hi. The command line gives the upper limit as the integer half
// of the rate; for an odd rate that falls half a hertz short of fs / 2 and would leave the Nyquist
// bin undesigned (and, as the mirror does not reach it, zero), so that limit reaches it.
void band_bins(const NBFINFO* info, int g, int* lo, int* hi) {
  const int N = info->fft_size, fs = info->sample_freq;
  const double upper = info->band[2 * g + 1];
  *lo = static_cast<int>(N * info->band[2 * g] / fs);
  *hi = static_cast<int>(N * upper / fs);
  if (fs % 2 == 1 && upper == static_cast<double>(fs / 2) && *hi >= 1) *hi = N / 2;
}

}  // namespace

std::string NBF_settings_error(const NBFINFO* info) {
  const int fs = info->sample_freq, N = info->fft_size, M = info->channels;
  if (fs < 1) return format("sampling frequency %d is not positive", fs);
  if (!is_power_of_two(N)) return format("FFT size %d is not a power of two", N);
  if (N > NBF_MAX_FFT_SIZE) return format("FFT size %d is larger than %d", N, NBF_MAX_FFT_SIZE);
  // The direct inverse is 2 x 2 only.
  if (M != 2) return format("channel count %d is not 2", M);
  const int dirs = static_cast<int>(info->null_dir.size());
  const int positions = static_cast<int>(info->mic_pos.size());
  const int limits = static_cast<int>(info->band.size());
  if (dirs < M) return format("%d null directions given for %d channels", dirs, M);
  const int groups = info->mic_count / M;
  if (groups < 1 || info->mic_count > positions)
    return format("microphone count %d does not fit %d positions and %d channels", info->mic_count,
                  positions, M);
  if (limits < 2 * groups) return format("%d band limits given for %d design groups", limits, groups);
  if (!(std::isfinite(info->sound_speed) && info->sound_speed > 0.0))
    return format("speed of sound %g is not positive", info->sound_speed);
  // A NaN or infinite angle or position would silently fill the whole file with NaN.
  for (int l = 0; l < M; ++l)
    if (!std::isfinite(info->null_dir[l]))
      return format("null direction %d %g is not a finite number", l + 1, info->null_dir[l]);
  for (int m = 0; m < groups * M; ++m)
    if (!std::isfinite(info->mic_pos[m]))
      return format("microphone position %d %g is not a finite number", m + 1, info->mic_pos[m]);
  // Above fs / 2 the bin index would leave the lower half of the spectrum.
  const double nyquist = fs / 2.0;
  for (int g = 0; g < groups; ++g) {
    const double lo = info->band[2 * g], hi = info->band[2 * g + 1];
    if (!(lo >= 0.0 && hi <= nyquist))
      return format("band %g to %g Hz is outside 0 to %g Hz", lo, hi, nyquist);
  }
  // Bin 0 is cleared after the design, so a band that reaches no higher bin gives a file of zeros.
  bool covers = false;
  for (int g = 0; g < groups; ++g) {
    int lo, hi;
    band_bins(info, g, &lo, &hi);
    if (hi >= 1 && hi >= lo && N / 2 >= 1) covers = true;
  }
  if (!covers)
    return format("sampling frequency %d Hz and FFT size %d leave no frequency bin above DC in the band %g to %g Hz",
                  fs, N, info->band[0], info->band[1]);
  return std::string();
}

std::string NBF_design_error(const C3D& W, const NBFINFO* info) {
  for (size_t k = 0; k < W.size(); ++k)
    for (const CVector& row : W[k])
      for (const COMPLEX& x : row)
        if (!std::isfinite(x.real) || !std::isfinite(x.img))
          return format("directions %g and %g degrees with microphones at %g and %g m give no finite design "
                        "(bin %zu is not finite)",
                        info->null_dir[0], info->null_dir[1], info->mic_pos[0], info->mic_pos[1], k);
  return std::string();
}

int makeNBF(C3D& W, const NBFINFO* info) {
  if (!NBF_settings_error(info).empty()) return 1;
  const int N = info->fft_size, fs = info->sample_freq, M = info->channels;
  const double c = info->sound_speed;
  // Half a frame of delay makes the filters causal: a circular shift by N / 2 samples.
  const double tau0 = N / (2.0 * fs);
  init_3d(W, N, M, M);

  RVector sin_dir(M);  // [direction]
  for (int l = 0; l < M; ++l) sin_dir[l] = std::sin(info->null_dir[l] * kPi / 180.0);
  RVector d(M);              // [microphone] positions of the current group, metres
  CMatrix A(M, CVector(M));  // [microphone][direction] steering matrix of one bin
  const int groups = info->mic_count / M;
  for (int g = 0; g < groups; ++g) {
    int f_lo, f_hi;
    band_bins(info, g, &f_lo, &f_hi);
    for (int m = 0; m < M; ++m) d[m] = info->mic_pos[g * M + m];
    for (int k = f_lo; k <= f_hi; ++k) {
      const double omega = 2.0 * kPi * (static_cast<double>(k) * fs / N);  // rad/s
      for (int m = 0; m < M; ++m)
        for (int l = 0; l < M; ++l) A[m][l] = c_exp(omega * (d[m] * sin_dir[l] / c + tau0));
      // A singular bin (DC, equal directions, aliasing) gets the identity or the pseudo-inverse.
      if (info->use_pinv) pinv(A, W[k], kInvTol);
      else c_inv(A, W[k]);
    }
  }

  // Real filters: the upper half is the conjugate mirror of the lower.
  for (int k = N / 2 + 1; k < N; ++k)
    for (int r = 0; r < M; ++r)
      for (int s = 0; s < M; ++s) W[k][r][s] = c_conj(W[N - k][r][s]);
  // Bin 0 stays zero: the steering matrix at DC is singular and the outputs carry no DC.
  for (int r = 0; r < M; ++r)
    for (int s = 0; s < M; ++s) W[0][r][s] = c_zero();
  return 0;
}
