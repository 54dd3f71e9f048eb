// The drawing layer under what sepview and livesep's view hand it.
#include <gtest/gtest.h>

#include "plot.h"

namespace {

// Ticks are the multiples of 1, 2 or 5 times a power of ten inside the range; a range that lies
// below the resolution of its values (sepview -absolute -range 1e-15 puts one at 40 dB) gives a
// short list instead of adding a step that never moves the value.
TEST(PlotTicks, MultiplesInsideTheRangeAndAnEndForRangesBelowTheResolution) {
  EXPECT_EQ(plot_ticks(0.0, 8.0, 4), (RVector{0.0, 2.0, 4.0, 6.0, 8.0}));
  EXPECT_EQ(plot_ticks(-40.0, 0.0, 4), (RVector{-40.0, -30.0, -20.0, -10.0, 0.0}));
  EXPECT_EQ(plot_ticks(-1.0, -1.0, 4), RVector());
  struct Case {
    double lo, hi;
  };
  for (const Case& c : {Case{40.0 - 1e-15, 40.0}, Case{1e16, 1e16 + 64.0}, Case{-1e300, 1e300}}) {
    const RVector t = plot_ticks(c.lo, c.hi, 60);
    EXPECT_LE(t.size(), 1000u) << c.lo;
    for (double v : t) EXPECT_TRUE(v >= c.lo - (c.hi - c.lo) && v <= c.hi + (c.hi - c.lo)) << c.lo;
  }
}

}  // namespace
