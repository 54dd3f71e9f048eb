// Directivity patterns: what the control window's live view does on the hop after new filters are
// published (the pattern of one output at livesep's defaults, then its picture at the view's size),
// and what sepview does for a filter file at batchsep's defaults.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <random>
#include <vector>

#include "directivity.h"
#include "pictures.h"
#include "types.h"

namespace {

// Random taps: the cost does not depend on the values.
CMatrix random_taps(int bins, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  CMatrix w(bins, CVector(2));
  for (auto& b : w)
    for (auto& v : b) v = COMPLEX{g(rng), g(rng)};
  return w;
}

const RVector kMics = {0.0, 0.021};

// livesep's view: N = 512, one output, 91 directions.
void BM_PatternLiveView(benchmark::State& state) {
  const CMatrix w = random_taps(257, 1);
  const RVector angles = pattern_angles(91);
  RMatrix gain;
  RVector nulls;
  for (auto _ : state) {
    directivity_pattern(w, 512, kMics, 16000, angles, gain);
    pattern_normalize_bins(gain);
    pattern_nulls(gain, angles, nulls);
    benchmark::DoNotOptimize(pattern_deepest_null(nulls, 256));
  }
}
BENCHMARK(BM_PatternLiveView)->Unit(benchmark::kMicrosecond);

void draw(benchmark::State& state, int bins, int angle_count, int width, int height, bool bar, int outputs) {
  const RVector angles = pattern_angles(angle_count);
  std::vector<RMatrix> gain(outputs);
  std::vector<PATTERN_PANEL> panels(outputs);
  for (int n = 0; n < outputs; ++n) {
    directivity_pattern(random_taps(bins, 2 + n), 2 * (bins - 1), kMics, 16000, angles, gain[n]);
    pattern_normalize_bins(gain[n]);
    panels[n].gain_db = &gain[n];
    pattern_nulls(gain[n], angles, panels[n].nulls);
    panels[n].deepest_null = pattern_deepest_null(panels[n].nulls, bins - 1);
  }
  PATTERN_STYLE style;
  style.colour_bar = bar;
  style.font = picture_font(width);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    draw_pattern_picture(cr, width, height, panels, style);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  cairo_surface_destroy(surface);
}

// The view's picture at its requested size.
void BM_PatternLiveViewDraw(benchmark::State& state) { draw(state, 257, 91, 200, 180, false, 1); }
BENCHMARK(BM_PatternLiveViewDraw)->Unit(benchmark::kMicrosecond);

// sepview -filter at batchsep's FFT size: both outputs' patterns, then the 1000 x 480 picture.
void BM_PatternFile(benchmark::State& state) {
  C3D W(1024, CMatrix(2, CVector(2)));
  const CMatrix a = random_taps(1024, 5), b = random_taps(1024, 6);
  for (int k = 0; k < 1024; ++k) W[k][0] = a[k], W[k][1] = b[k];
  const RVector angles = pattern_angles(361);
  R3D gain;
  for (auto _ : state) {
    directivity_pattern(W, kMics, 16000, angles, gain);
    benchmark::DoNotOptimize(gain.data());
  }
}
BENCHMARK(BM_PatternFile)->Unit(benchmark::kMillisecond);

void BM_PatternFileDraw(benchmark::State& state) { draw(state, 513, 361, 1000, 480, true, 2); }
BENCHMARK(BM_PatternFileDraw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
