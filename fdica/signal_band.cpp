#include "signal_band.h"

#include <cmath>

namespace {

// A band with nothing in it but noise: a recording resampled from a lower rate and dithered (8 or
// 16 kHz to 48 kHz, say), or made at 48 kHz of sound that stops at 8 or 10 kHz, leaves half of the
// bins or more holding only each microphone's own noise (or the arithmetic's). The IVA methods scale
// every bin's outputs to the same power and model a source's activity from all of them alike, so
// there the steady noises outweigh the bins that hold the voices, and the separation of those
// fails. Such a band is a million times below the mean power of the bins, so all of it lets through
// less than that share of the recording unseparated. A band of fewer than a quarter of the bins
// (the few above a resampler's edge or a converter's anti-alias filter) is left as it is: it does
// not outweigh the rest, and recordings with no more than that separate as they always did.
constexpr double kNoSignalRatio = 1e-6;
constexpr int kNoSignalShare = 4;  // the band counts from half / kNoSignalShare bins

}  // namespace

int signal_band_top(const double* power, int half) {
  if (half < kNoSignalShare) return half;
  double mean = 0.0;
  for (int f = 1; f <= half; ++f) mean += power[f];
  mean /= half;
  if (!(mean > 0.0) || !std::isfinite(mean)) return half;
  int last = half;
  while (last > 1 && power[last] < kNoSignalRatio * mean) --last;
  return half - last >= half / kNoSignalShare ? last : half;
}
