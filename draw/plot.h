// Plotting primitives on a cairo context: the colour map, heat maps, axes with ticks, colour bars
// and text. Coordinates are the context's user units (pixels for an image surface), y downwards.
#pragma once

#include <cairo.h>

#include "types.h"

struct PLOT_RECT {
  double x, y, w, h;  // top-left corner and size
};

// The colour of v in [0, 1] (clamped, NaN as 0): from near black through purple, red and orange
// to pale yellow, brighter all the way, so that a grey-scale print keeps the order.
void plot_colour(double v, double rgb[3]);

// values as a heat map filling r: values[x][y] when x_first, else values[y][x]; x runs left to
// right, y bottom to top; vmin maps to the bottom of the colour map and vmax to its top. smooth
// filters: cells larger than pixels are interpolated, smaller ones averaged; without it every
// pixel takes the nearest cell.
void plot_heatmap(cairo_t* cr, const PLOT_RECT& r, const RMatrix& values, bool x_first, double vmin,
                  double vmax, bool smooth);

// Font for the labels: a sans-serif face of `size` units.
void plot_font(cairo_t* cr, double size);

// Text anchored at (x, y): halign 0 left, 0.5 centre, 1 right; valign 0 top, 0.5 middle,
// 1 bottom of the line. Rotated by `angle` radians about the anchor (-pi/2 reads upwards).
void plot_text(cairo_t* cr, double x, double y, const char* text, double halign, double valign,
               double angle = 0.0);

// Width of text in the current font.
double plot_text_width(cairo_t* cr, const char* text);

// A number for a tick: no trailing zeros, a true minus sign.
void plot_format_tick(char* buf, int size, double v, double step);

// Tick values of a range: multiples of 1, 2 or 5 times a power of ten, about `count` of them.
RVector plot_ticks(double lo, double hi, int count);

// Frame around r, ticks with numbers under it (x from xlo to xhi) and left of it (y from ylo at
// the bottom to yhi at the top); axis labels below the numbers and upright at the left. An empty
// or null label, or show_x / show_y false, leaves that part out. xstep > 0 fixes the x ticks at
// its multiples.
void plot_axes(cairo_t* cr, const PLOT_RECT& r, double xlo, double xhi, const char* xlabel, bool show_x,
               double ylo, double yhi, const char* ylabel, bool show_y, double xstep = 0.0);

// A vertical colour bar in r from vmin (bottom) to vmax (top), its numbers at the right and the
// label upright beyond them.
void plot_colour_bar(cairo_t* cr, const PLOT_RECT& r, double vmin, double vmax, const char* label);
