// Plotting primitives on a cairo context.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Anchors of the colour map: position, red, green, blue. Lightness rises at every step.
const double kMap[][4] = {
    {0.00, 0.02, 0.02, 0.09}, {0.18, 0.17, 0.06, 0.40}, {0.38, 0.50, 0.10, 0.50},
    {0.58, 0.83, 0.25, 0.32}, {0.78, 0.98, 0.57, 0.13}, {1.00, 0.99, 0.97, 0.64},
};
const int kMapSize = sizeof kMap / sizeof kMap[0];

const double kTickLength = 4.0;  // user units
const double kHalfPi = 1.57079632679489661923;

}  // namespace

void plot_colour(double v, double rgb[3]) {
  if (!(v > 0.0)) v = 0.0;  // NaN too
  if (v > 1.0) v = 1.0;
  int i = 1;
  while (i < kMapSize - 1 && v > kMap[i][0]) ++i;
  const double t = (v - kMap[i - 1][0]) / (kMap[i][0] - kMap[i - 1][0]);
  for (int c = 0; c < 3; ++c) rgb[c] = kMap[i - 1][c + 1] + t * (kMap[i][c + 1] - kMap[i - 1][c + 1]);
}

namespace {

// The colour map as 0x00RRGGBB pixels, 1024 steps: a table look-up per pixel instead of the
// segment search.
const int kLevels = 1024;
const uint32_t* colour_table() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(kLevels);
    for (int i = 0; i < kLevels; ++i) {
      double rgb[3];
      plot_colour(static_cast<double>(i) / (kLevels - 1), rgb);
      t[i] = (static_cast<uint32_t>(std::lround(rgb[0] * 255)) << 16) |
             (static_cast<uint32_t>(std::lround(rgb[1] * 255)) << 8) | static_cast<uint32_t>(std::lround(rgb[2] * 255));
    }
    return t;
  }();
  return table.data();
}

// How n_src cells fall onto n_dst pixels: pixel i takes the cells from first[i] on, count[i] of
// them, with the weights w[offset[i] ...]. Smooth: where a pixel spans several cells each counts by
// the part of it the pixel covers (a box filter), where it spans less than one the two nearest
// cell centres are interpolated; otherwise the cell under the pixel's centre.
struct RESAMPLE {
  std::vector<int> first, count, offset;
  std::vector<double> w;
};

RESAMPLE resample(int n_src, int n_dst, bool smooth) {
  RESAMPLE r;
  r.first.resize(n_dst);
  r.count.resize(n_dst);
  r.offset.resize(n_dst);
  const double scale = static_cast<double>(n_src) / n_dst;  // cells per pixel
  for (int i = 0; i < n_dst; ++i) {
    r.offset[i] = static_cast<int>(r.w.size());
    if (!smooth) {
      r.first[i] = std::min(n_src - 1, static_cast<int>((i + 0.5) * scale));
      r.count[i] = 1;
      r.w.push_back(1.0);
    } else if (scale > 1.0) {
      const double a = i * scale, b = (i + 1) * scale;
      const int j0 = static_cast<int>(a), j1 = std::min(n_src - 1, static_cast<int>(std::ceil(b)) - 1);
      r.first[i] = j0;
      r.count[i] = j1 - j0 + 1;
      for (int j = j0; j <= j1; ++j) r.w.push_back((std::min(b, j + 1.0) - std::max(a, static_cast<double>(j))) / scale);
    } else {
      const double c = std::max(0.0, std::min(n_src - 1.0, (i + 0.5) * scale - 0.5));
      const int j0 = std::min(n_src - 2 < 0 ? 0 : n_src - 2, static_cast<int>(c));
      r.first[i] = j0;
      if (n_src == 1) {
        r.count[i] = 1;
        r.w.push_back(1.0);
      } else {
        r.count[i] = 2;
        r.w.push_back(1.0 - (c - j0));
        r.w.push_back(c - j0);
      }
    }
  }
  return r;
}

}  // namespace

void plot_heatmap(cairo_t* cr, const PLOT_RECT& r, const RMatrix& values, bool x_first, double vmin,
                  double vmax, bool smooth) {
  if (values.empty() || values[0].empty()) return;
  const int outer = static_cast<int>(values.size()), inner = static_cast<int>(values[0].size());
  const int nx = x_first ? outer : inner, ny = x_first ? inner : outer;
  // The cells are resampled here to whole pixels (user units are taken as pixels), which costs a
  // fraction of what the toolkit's own filtered scaling does on every new picture.
  const int x0 = static_cast<int>(std::lround(r.x)), y0 = static_cast<int>(std::lround(r.y));
  const int w = static_cast<int>(std::lround(r.x + r.w)) - x0, h = static_cast<int>(std::lround(r.y + r.h)) - y0;
  if (w < 1 || h < 1) return;
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(img);
    return;
  }
  const RESAMPLE rx = resample(nx, w, smooth), ry = resample(ny, h, smooth);
  // First along y: tmp [pixel row][cell column], pixel row 0 at the bottom.
  RMatrix tmp(h, RVector(nx, 0.0));
  for (int i = 0; i < h; ++i) {
    RVector& t = tmp[i];
    for (int c = 0; c < ry.count[i]; ++c) {
      const int j = ry.first[i] + c;
      const double wt = ry.w[ry.offset[i] + c];
      if (x_first)
        for (int x = 0; x < nx; ++x) t[x] += wt * values[x][j];
      else
        for (int x = 0; x < nx; ++x) t[x] += wt * values[j][x];
    }
  }
  cairo_surface_flush(img);
  unsigned char* data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  const double span = vmax > vmin ? vmax - vmin : 1.0;
  const uint32_t* table = colour_table();
  for (int i = 0; i < h; ++i) {
    uint32_t* line = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(h - 1 - i) * stride);
    const RVector& t = tmp[i];
    for (int x = 0; x < w; ++x) {
      double v = 0.0;
      for (int c = 0; c < rx.count[x]; ++c) v += rx.w[rx.offset[x] + c] * t[rx.first[x] + c];
      double u = (v - vmin) / span;
      if (!(u > 0.0)) u = 0.0;  // NaN too
      if (u > 1.0) u = 1.0;
      line[x] = table[static_cast<int>(u * (kLevels - 1) + 0.5)];
    }
  }
  cairo_surface_mark_dirty(img);

  cairo_save(cr);
  cairo_set_source_surface(cr, img, x0, y0);
  cairo_rectangle(cr, x0, y0, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(img);
}

void plot_font(cairo_t* cr, double size) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

double plot_text_width(cairo_t* cr, const char* text) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text, &e);
  return e.x_advance;
}

void plot_text(cairo_t* cr, double x, double y, const char* text, double halign, double valign, double angle) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double w = plot_text_width(cr, text);
  const double h = fe.ascent + fe.descent;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, angle);
  cairo_move_to(cr, -halign * w, -valign * h + fe.ascent);
  cairo_show_text(cr, text);
  cairo_restore(cr);
}

void plot_format_tick(char* buf, int size, double v, double step) {
  int decimals = 0;
  while (decimals < 6 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
    ++decimals;
  if (std::fabs(v) < step * 1e-6) v = 0.0;  // no "-0"
  char num[64];
  std::snprintf(num, sizeof num, "%.*f", decimals, std::fabs(v));
  std::snprintf(buf, size, "%s%s", v < 0 ? "\xe2\x88\x92" : "", num);  // U+2212 minus sign
}

namespace {

// The multiples of step from lo to hi. They are counted, not reached by adding step, which never
// gets past lo where step lies below the resolution of lo (a range of 1e-15 dB at 40 dB); no
// axis has room for more than kMostTicks, so a range that would give more gets none.
const double kMostTicks = 1000;
RVector multiples(double lo, double hi, double step) {
  RVector t;
  const double first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
  if (!(last >= first && last - first < kMostTicks)) return t;  // NaN too
  const int n = static_cast<int>(last - first) + 1;
  for (int i = 0; i < n; ++i) t.push_back((first + i) * step);
  return t;
}

}  // namespace

RVector plot_ticks(double lo, double hi, int count) {
  if (!(hi > lo) || count < 1) return RVector();
  const double raw = (hi - lo) / count;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * mag;
    if (step >= raw) break;
  }
  return multiples(lo, hi, step);
}

namespace {
double tick_step(const RVector& t) { return t.size() > 1 ? t[1] - t[0] : 1.0; }
}  // namespace

void plot_axes(cairo_t* cr, const PLOT_RECT& r, double xlo, double xhi, const char* xlabel, bool show_x,
               double ylo, double yhi, const char* ylabel, bool show_y, double xstep) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double line = fe.ascent + fe.descent;
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w - 1.0, r.h - 1.0);
  cairo_stroke(cr);
  char buf[64];

  const int xcount = std::max(2, static_cast<int>(r.w / (5.0 * line)));
  const RVector xt = xstep > 0 ? multiples(xlo, xhi, xstep) : plot_ticks(xlo, xhi, xcount);
  for (double v : xt) {
    const double px = r.x + (v - xlo) / (xhi - xlo) * r.w;
    cairo_move_to(cr, px, r.y + r.h);
    cairo_line_to(cr, px, r.y + r.h + kTickLength);
    cairo_stroke(cr);
    if (show_x) {
      plot_format_tick(buf, sizeof buf, v, tick_step(xt));
      plot_text(cr, px, r.y + r.h + kTickLength + 1, buf, 0.5, 0.0);
    }
  }
  if (show_x && xlabel && *xlabel) plot_text(cr, r.x + r.w / 2, r.y + r.h + kTickLength + 2 + line, xlabel, 0.5, 0.0);

  const int ycount = std::max(2, static_cast<int>(r.h / (2.5 * line)));
  const RVector yt = plot_ticks(ylo, yhi, ycount);
  double widest = 0.0;
  for (double v : yt) {
    const double py = r.y + r.h - (v - ylo) / (yhi - ylo) * r.h;
    cairo_move_to(cr, r.x - kTickLength, py);
    cairo_line_to(cr, r.x, py);
    cairo_stroke(cr);
    if (show_y) {
      plot_format_tick(buf, sizeof buf, v, tick_step(yt));
      widest = std::max(widest, plot_text_width(cr, buf));
      plot_text(cr, r.x - kTickLength - 2, py, buf, 1.0, 0.5);
    }
  }
  if (show_y && ylabel && *ylabel)
    plot_text(cr, r.x - kTickLength - 4 - widest, r.y + r.h / 2, ylabel, 0.5, 1.0, -kHalfPi);
  cairo_restore(cr);
}

void plot_colour_bar(cairo_t* cr, const PLOT_RECT& r, double vmin, double vmax, const char* label) {
  RMatrix ramp(1, RVector(256));
  for (int i = 0; i < 256; ++i) ramp[0][i] = vmin + (vmax - vmin) * i / 255.0;
  plot_heatmap(cr, r, ramp, true, vmin, vmax, true);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w - 1.0, r.h - 1.0);
  cairo_stroke(cr);
  const RVector t = plot_ticks(vmin, vmax, std::max(2, static_cast<int>(r.h / (2.5 * (fe.ascent + fe.descent)))));
  double widest = 0.0;
  char buf[64];
  for (double v : t) {
    const double py = r.y + r.h - (v - vmin) / (vmax - vmin) * r.h;
    cairo_move_to(cr, r.x + r.w, py);
    cairo_line_to(cr, r.x + r.w + kTickLength, py);
    cairo_stroke(cr);
    plot_format_tick(buf, sizeof buf, v, tick_step(t));
    widest = std::max(widest, plot_text_width(cr, buf));
    plot_text(cr, r.x + r.w + kTickLength + 2, py, buf, 0.0, 0.5);
  }
  if (label && *label) plot_text(cr, r.x + r.w + kTickLength + 4 + widest, r.y + r.h / 2, label, 0.5, 0.0, -kHalfPi);
  cairo_restore(cr);
}
