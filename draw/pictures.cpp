// Directivity-pattern and spectrogram pictures.
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plot.h"

namespace {

// Margins around the plot areas, in units of the label size.
struct MARGINS {
  double top, bottom, left, right, gap;
};

MARGINS margins(double font, bool colour_bar) {
  MARGINS m;
  m.top = 1.8 * font;
  m.bottom = 2.9 * font + 8;
  m.left = 3.4 * font + 8;
  m.right = colour_bar ? 7.4 * font : 0.8 * font;
  m.gap = m.left;
  return m;
}

void white_ground(cairo_t* cr, double width, double height) {
  cairo_save(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

void title(cairo_t* cr, const PLOT_RECT& r, const std::string& text) {
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  // Shortened from the left when it does not fit: the end of a file name is the telling part.
  // Whole characters go: a title cut inside one is no UTF-8, and cairo then stops drawing
  // anything more on the picture.
  std::string t = text;
  for (size_t cut = 0; cut < text.size() && plot_text_width(cr, t.c_str()) > r.w;) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    t = "..." + text.substr(cut);
  }
  plot_text(cr, r.x, r.y - 3, t.c_str(), 0.0, 1.0);
  cairo_restore(cr);
}

void dashed(cairo_t* cr, double x0, double y0, double x1, double y1, double width) {
  const double dash[2] = {5.0, 4.0};
  cairo_save(cr);
  cairo_set_line_width(cr, width);
  cairo_set_dash(cr, dash, 2, 0);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace

double picture_font(double width) { return std::min(22.0, std::max(9.0, width / 70.0)); }

void draw_pattern_picture(cairo_t* cr, double width, double height, const std::vector<PATTERN_PANEL>& panels,
                          const PATTERN_STYLE& s) {
  white_ground(cr, width, height);
  const int n = static_cast<int>(panels.size());
  if (n == 0) return;
  plot_font(cr, s.font);
  const MARGINS m = margins(s.font, s.colour_bar);
  const double pw = (width - m.left - m.right - (n - 1) * m.gap) / n;
  const double ph = height - m.top - m.bottom;
  if (pw < 8 || ph < 8) return;
  const double nyquist_khz = s.sample_rate / 2000.0;
  const double vmin = s.top_db - s.range_db, vmax = s.top_db;

  for (int p = 0; p < n; ++p) {
    const PATTERN_PANEL& panel = panels[p];
    const PLOT_RECT r{m.left + p * (pw + m.gap), m.top, pw, ph};
    if (!panel.gain_db || panel.gain_db->empty()) continue;
    const RMatrix& g = *panel.gain_db;
    const int last_bin = static_cast<int>(g.size()) - 1;  // N/2
    // Filtered: along the frequency several bins share a pixel at the larger FFT sizes, along
    // the direction one cell spans several pixels and would show the steps of the grid.
    plot_heatmap(cr, r, g, false, vmin, vmax, true);

    auto x_of = [&](double deg) { return r.x + (deg - s.angle_lo) / (s.angle_hi - s.angle_lo) * r.w; };
    auto y_of = [&](double bin) { return r.y + r.h - bin / std::max(1, last_bin) * r.h; };

    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    // Under the marks of the bins, which hide it where they agree with it.
    if (!std::isnan(panel.deepest_null)) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      dashed(cr, x_of(panel.deepest_null), r.y, x_of(panel.deepest_null), r.y + r.h, 1.5);
    }
    // The null of every bin, thinned to about one mark per three units of height.
    if (!panel.nulls.empty()) {
      const int stride = std::max(1, static_cast<int>(std::ceil(last_bin / (r.h / 3.0))));
      const double dot = std::max(1.2, s.font / 7.0);
      cairo_set_source_rgb(cr, 0.35, 0.95, 1.0);
      for (int k = 1; k <= last_bin && k < static_cast<int>(panel.nulls.size()); k += stride) {
        if (std::isnan(panel.nulls[k])) continue;
        cairo_arc(cr, x_of(panel.nulls[k]), y_of(k), dot, 0, 2 * 3.14159265358979323846);
        cairo_fill(cr);
      }
    }
    if (s.alias_bin >= 0 && s.alias_bin < last_bin) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      dashed(cr, r.x, y_of(s.alias_bin + 0.5), r.x + r.w, y_of(s.alias_bin + 0.5), 1.0);
      plot_text(cr, r.x + r.w - 3, y_of(s.alias_bin + 0.5) - 2, "spatial aliasing above", 1.0, 1.0);
    }
    cairo_restore(cr);

    // Directions every 30 degrees, or 45 or 90 where those would crowd (a label such as -90 takes
    // about three font sizes).
    const double labels_fit = r.w / (3.2 * s.font);
    double angle_step = 90.0;
    for (double step : {30.0, 45.0})
      if ((s.angle_hi - s.angle_lo) / step + 1 <= labels_fit) {
        angle_step = step;
        break;
      }
    plot_axes(cr, r, s.angle_lo, s.angle_hi, "direction (degrees)", true, 0.0, nyquist_khz,
              p == 0 ? "frequency (kHz)" : "", true, angle_step);
    std::string t = panel.title;
    if (!std::isnan(panel.deepest_null)) {
      char num[32];
      plot_format_tick(num, sizeof num, std::round(panel.deepest_null), 1.0);
      t += std::string(t.empty() ? "" : ": ") + "null at " + num + "\xc2\xb0";
    }
    title(cr, r, t);
  }
  if (s.colour_bar) {
    const PLOT_RECT bar{width - m.right + 1.5 * s.font, m.top, 1.1 * s.font, ph};
    plot_colour_bar(cr, bar, vmin, vmax, s.bar_label.c_str());
  }
}

void draw_spectrogram_picture(cairo_t* cr, double width, double height, const std::vector<SPECTROGRAM_PANEL>& panels,
                              double duration, double top_db, double range_db, double font) {
  white_ground(cr, width, height);
  const int n = static_cast<int>(panels.size());
  if (n == 0) return;
  plot_font(cr, font);
  const MARGINS m = margins(font, true);
  const double row_gap = m.top + 0.6 * font;  // room for the next panel's title
  const double pw = width - m.left - m.right;
  const double ph = (height - m.top - m.bottom - (n - 1) * row_gap) / n;
  if (pw < 8 || ph < 8) return;
  if (!(duration > 0)) duration = 1.0;
  const double vmin = top_db - range_db, vmax = top_db;

  for (int p = 0; p < n; ++p) {
    const SPECTROGRAM_PANEL& panel = panels[p];
    const PLOT_RECT r{m.left, m.top + p * (ph + row_gap), pw, ph};
    cairo_save(cr);
    double rgb[3];
    plot_colour(0.0, rgb);
    cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
    if (panel.level_db && !panel.level_db->empty()) {
      // Each frame is a cell centred on its frame's centre; cells beyond the axis are clipped.
      const double frames = static_cast<double>(panel.level_db->size());
      const double t0 = panel.first_frame - panel.frame_step / 2;
      const double px_per_s = r.w / duration;
      const PLOT_RECT cells{r.x + t0 * px_per_s, r.y, frames * panel.frame_step * px_per_s, r.h};
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      plot_heatmap(cr, cells, *panel.level_db, true, vmin, vmax, true);
    }
    cairo_restore(cr);
    plot_axes(cr, r, 0.0, duration, "time (s)", p == n - 1, 0.0, panel.sample_rate / 2000.0, "frequency (kHz)", true);
    title(cr, r, panel.title);
  }
  const PLOT_RECT bar{width - m.right + 1.5 * font, m.top, 1.1 * font, height - m.top - m.bottom};
  plot_colour_bar(cr, bar, vmin, vmax, "level (dBFS)");
}
