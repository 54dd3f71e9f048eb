// Input conditioning and the vetting of learned matrices for batchsep's pipeline.
#include "conditioning.h"

#include <algorithm>
#include <cmath>

#include "mathtool.h"
#include "signal_band.h"

// Cheap sound cards record with a constant offset. Its energy sits in bin 0 and, through the
// window's main lobe, in the lowest bins, where it outweighs the speech: infomax learns those bins
// on the offset, and the IVA methods, whose source model sums the power of every bin, learn every
// bin on it. An offset of at least one 16-bit step is removed before the analysis; below that a
// recording's mean is its signal's own, and it is left as it is, so that such a recording
// separates exactly as before.
const double kOffsetStep = 1.0 / 32768;

bool remove_offset(RVector& x) {
  if (x.empty()) return false;
  double sum = 0.0;
  for (const double v : x) sum += v;
  const double mean = sum / static_cast<double>(x.size());
  if (!(std::fabs(mean) >= kOffsetStep)) return false;
  for (double& v : x) v -= mean;
  return true;
}

// A microphone this far below the other (60 dB, about one 16-bit step against speech at -30 dB)
// is dead or unplugged: it holds no image of either source to learn from. The learning would still
// find two "sources" and project them back to it as equal and opposite images, each as loud as the
// live microphone, that cancel only in their sum.
const double kDeadChannelRatio = 1e-3;

namespace {

double rms_of(const RVector& x) {
  double sum = 0.0;
  for (const double v : x) sum += v * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace

int dead_microphone(const std::vector<RVector>& x, double level[2]) {
  level[0] = rms_of(x[0]);
  level[1] = rms_of(x[1]);
  const int weak = level[1] < level[0] ? 1 : 0;
  return level[weak] > 0.0 && level[weak] >= kDeadChannelRatio * level[1 - weak] ? -1 : weak;
}

// Below this the two microphones of a compact array hear the same signal (at 40 Hz those of a 2.1 cm
// array differ by 0.9 degrees of phase at most), so a filter that separates there has a gain in the hundreds,
// and its taps spread that gain over the whole band in the resynthesis; and the IVA methods,
// learning every bin with one source model, have nothing there to learn from once an offset is
// gone. Those bins keep the identity: each microphone's sub-audio content stays in its own
// source's outputs.
const double kLowBandHz = 40.0;

int first_bin_above_low_band(int N, int sample_freq) {
  if (sample_freq < 1) return 1;  // raw input at -fs 0: no bin has a known frequency
  int f = 1;
  while (f <= N / 2 && static_cast<double>(f) * sample_freq / N < kLowBandHz) ++f;
  return f;
}

void keep_identity(C3D& W, int first, int last) {
  for (int f = std::max(first, 0); f <= last && f < static_cast<int>(W.size()); ++f)
    for (size_t r = 0; r < W[f].size(); ++r)
      for (size_t c = 0; c < W[f][r].size(); ++c) W[f][r][c] = r == c ? c_one() : c_zero();
}

void keep_low_band(C3D& W, int sample_freq) {
  keep_identity(W, 1, first_bin_above_low_band(static_cast<int>(W.size()), sample_freq) - 1);
}

int last_bin_with_signal(const C3D& X, int N) {
  const int half = N / 2;
  if (half < 1 || X.empty()) return half;
  RVector power(static_cast<size_t>(half) + 1, 0.0);
  for (const CMatrix& channel : X)
    for (const CVector& frame : channel) {
      const int top = std::min(half, static_cast<int>(frame.size()) - 1);
      for (int f = 1; f <= top; ++f) power[f] += c_power(frame[f]);
    }
  return signal_band_top(power.data(), half);
}

// A separating filter on a compact array lifts a bin by a few hundred at most (about 280 for the
// IVA methods on 2.1 cm, at the lowest bins); one that would lift a single 16-bit step of input to
// full scale comes from a learning that ran away.
const double kDivergedGain = 32768.0;
