// The spectrogram's numbers: levels re full scale, frame count and timing, silence.
#include <gtest/gtest.h>

#include <cmath>

#include "sigpro.h"

namespace {

const double kPi = 3.14159265358979323846;

RVector sine(int len, double amplitude, double cycles_per_sample, int start = 0) {
  RVector x(len, 0.0);
  for (int t = start; t < len; ++t) x[t] = amplitude * std::sin(2 * kPi * cycles_per_sample * t);
  return x;
}

// A sine at the centre of bin 32 of 256: 0 dB at full scale, 6.02 dB less at half of it, and
// the Hann window keeps bins four away more than 60 dB down.
TEST(Spectrogram, SineAtABinCentreReadsItsLevelReFullScale) {
  for (double amplitude : {1.0, 0.5, 0.01}) {
    RMatrix level;
    spectrogram(sine(4096, amplitude, 32.0 / 256), 256, 64, level);
    ASSERT_EQ(level[0].size(), 129u);
    const double want = 20 * std::log10(amplitude);
    for (size_t f = 0; f + 4 < level.size(); ++f) {  // the last frames are zero-padded
      EXPECT_NEAR(level[f][32], want, 1e-9) << amplitude << " frame " << f;
      EXPECT_LT(level[f][36], want - 60) << amplitude << " frame " << f;
    }
  }
}

// Frames every shift samples from sample 0, the last one padded, at least one.
TEST(Spectrogram, FrameCountCoversEverySample) {
  struct Case {
    int len, frames;
  };
  for (Case c : {Case{0, 1}, Case{100, 1}, Case{256, 1}, Case{257, 2}, Case{320, 2}, Case{321, 3}, Case{4096, 61}}) {
    RMatrix level;
    spectrogram(RVector(c.len, 0.25), 256, 64, level);
    EXPECT_EQ(static_cast<int>(level.size()), c.frames) << c.len << " samples";
  }
}

// A tone that starts at sample 2048 is absent from the frames that end before it; silence reads
// the floor.
TEST(Spectrogram, FramesFollowTheSignalInTimeAndSilenceReadsTheFloor) {
  RMatrix level;
  spectrogram(sine(4096, 1.0, 16.0 / 256, 2048), 256, 64, level, -150.0);
  for (int f = 0; f < 28; ++f)  // frame 28 spans samples 1792 ... 2047
    for (double v : level[f]) EXPECT_EQ(v, -150.0) << "frame " << f;
  EXPECT_NEAR(level[40][16], 0.0, 1e-9);
}

}  // namespace
