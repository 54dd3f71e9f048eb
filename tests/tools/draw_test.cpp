// The drawing layer under what sepview and livesep's view hand it: ranges finer than their values
// can tell apart, and titles too long for their panel.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pictures.h"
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

// A title shortened from the left stays whole characters: a cut inside one leaves the cairo
// context in an error state, and everything after it, the other panels and the colour bar
// included, is never drawn.
TEST(Pictures, ShortenedTitlesKeepTheContextDrawing) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 400);
  cairo_t* cr = cairo_create(surface);
  const RMatrix level(20, RVector(65, -40.0));
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "\xc3\xa9";  // U+00E9, two bytes each
  std::vector<SPECTROGRAM_PANEL> panels(2);
  for (SPECTROGRAM_PANEL& p : panels) {
    p.level_db = &level;
    p.frame_step = 0.05;
    p.first_frame = 0.025;
  }
  for (const char* tail : {"/a.wav", "/\xc3\xbc.raw"}) {
    panels[0].title = long_name + tail;
    panels[1].title = "x" + long_name + tail;  // the other parity of bytes to cut
    draw_spectrogram_picture(cr, 400, 400, panels, 1.0, 0.0, 80.0, picture_font(400));
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS) << cairo_status_to_string(cairo_status(cr));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace
