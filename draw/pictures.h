// The two pictures of a separation, drawn from numbers computed elsewhere: directivity patterns
// (one heat map of gain over direction and frequency per output, side by side) and spectrograms
// (stacked, one shared time axis and colour scale). Both fill a width x height area of a cairo
// context from its origin, on a white ground.
#pragma once

#include <cairo.h>

#include <limits>
#include <string>
#include <vector>

#include "types.h"

struct PATTERN_PANEL {
  std::string title;
  const RMatrix* gain_db = nullptr;  // [bin][angle], bins 0 .. N/2 (0 Hz .. sample_rate / 2)
  RVector nulls;                     // [bin] direction marked in each bin, degrees; NaN: no mark
  double deepest_null = std::numeric_limits<double>::quiet_NaN();  // degrees, a line; NaN: none
};

struct PATTERN_STYLE {
  int sample_rate = 16000;               // Hz
  double angle_lo = -90, angle_hi = 90;  // degrees of the first and the last column
  int alias_bin = -1;                    // bins above it alias (a dashed line); < 0 or >= N/2: none
  double top_db = 0, range_db = 40;      // colours from top_db - range_db to top_db
  bool colour_bar = true;
  std::string bar_label = "gain (dB)";
  double font = 14;                      // label size, user units
};

void draw_pattern_picture(cairo_t* cr, double width, double height, const std::vector<PATTERN_PANEL>& panels,
                          const PATTERN_STYLE& style);

struct SPECTROGRAM_PANEL {
  std::string title;
  const RMatrix* level_db = nullptr;  // [frame][bin], bins 0 .. fft_size / 2
  int sample_rate = 16000;            // Hz
  double frame_step = 0;              // seconds from one frame to the next
  double first_frame = 0;             // seconds, centre of frame 0
};

// The time axis runs from 0 to duration seconds for every panel.
void draw_spectrogram_picture(cairo_t* cr, double width, double height, const std::vector<SPECTROGRAM_PANEL>& panels,
                              double duration, double top_db, double range_db, double font);

// The label size that suits a picture of this width: about 1/70 of it, within 9 ... 22.
double picture_font(double width);
