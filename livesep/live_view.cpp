// The control window's live view of the directivity pattern of the filters in use.
#include "live_view.h"

#include <pthread.h>

#include <cmath>

#include "directivity.h"
#include "fdica_blkwise.h"
#include "pictures.h"

namespace {

// Two degrees a column: the width of the view holds fewer pixels than that.
const int kViewAngles = 91;
const int kViewWidth = 200, kViewHeight = 180;  // requested size of the drawing area, pixels

// Replaces the cached picture with one of exactly this size and clears picture_stale. The old
// surface is released first, since v.picture holds the only reference to it.
void render(LIVE_VIEW& v, int width, int height) {
  if (v.picture) cairo_surface_destroy(v.picture);
  v.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(v.picture);
  PATTERN_PANEL panel;
  panel.gain_db = &v.gain_db;
  panel.nulls = v.nulls;
  panel.deepest_null = v.deepest_null;
  if (std::isnan(v.deepest_null)) panel.title = "no null";
  PATTERN_STYLE style;
  style.sample_rate = v.sample_freq;
  // With FFT size 512, an alias-free count of 200 is passed on as bin 200, while 256 or more gives
  // -1.
  style.alias_bin = v.alias_free_bins < v.fft_size / 2 ? v.alias_free_bins : -1;
  style.colour_bar = false;
  style.font = picture_font(width);
  draw_pattern_picture(cr, width, height, {panel}, style);
  cairo_destroy(cr);
  v.picture_stale = false;
}

// Paints from the cached picture and calls render only when the pattern or the area's size has
// changed, so uncovering the window costs one paint. Until the first live_view_update has set
// have, nothing is drawn.
gboolean on_expose(GtkWidget* area, GdkEventExpose*, gpointer data) {
  LIVE_VIEW& v = *static_cast<LIVE_VIEW*>(data);
  if (!v.have) return FALSE;
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  if (a.width < 1 || a.height < 1) return FALSE;
  if (v.picture_stale || !v.picture || cairo_image_surface_get_width(v.picture) != a.width ||
      cairo_image_surface_get_height(v.picture) != a.height)
    render(v, a.width, a.height);
  cairo_t* cr = gdk_cairo_create(gtk_widget_get_window(area));
  cairo_set_source_surface(cr, v.picture, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return TRUE;
}

void free_view(gpointer data) {
  LIVE_VIEW* v = static_cast<LIVE_VIEW*>(data);
  if (v->picture) cairo_surface_destroy(v->picture);
  delete v;
}

}  // namespace

LIVE_VIEW* live_view_new(const OPTION* opt) {
  LIVE_VIEW* v = new LIVE_VIEW();
  v->fft_size = opt->fft_size;
  v->sample_freq = opt->sample_freq;
  v->out_channels = opt->out_channels;
  v->mic_pos.assign(opt->mic_pos.begin(), opt->mic_pos.begin() + opt->in_channels);
  // Sized once here, 257 bins of in_channels taps at FFT size 512, so that live_view_update only
  // assigns rows while it holds the lock.
  v->taps.assign(opt->fft_size / 2 + 1, CVector(opt->in_channels));
  v->angles = pattern_angles(kViewAngles);
  v->alias_free_bins = pattern_alias_free_bins(opt->fft_size, opt->sample_freq, v->mic_pos, opt->in_channels);

  v->frame = gtk_frame_new("directivity pattern");
  gtk_frame_set_shadow_type(GTK_FRAME(v->frame), GTK_SHADOW_ETCHED_IN);
  v->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(v->area, kViewWidth, kViewHeight);
  gtk_container_add(GTK_CONTAINER(v->frame), v->area);
  g_signal_connect(G_OBJECT(v->area), "expose-event", G_CALLBACK(on_expose), v);
  // The frame now owns v: free_view deletes it when the frame is finalised, so callers must not
  // delete it themselves.
  g_object_set_data_full(G_OBJECT(v->frame), "live-view", v, free_view);
  return v;
}

bool live_view_update(LIVE_VIEW& v) {
  const int sel = g_ICA_out.load();
  if (sel < 0 || sel >= v.out_channels) return false;
  bool changed = false;
  pthread_mutex_lock(&g_filter_mutex);
  // The generation is compared and recorded under the same lock as the copy, so the number kept
  // belongs to the taps taken.
  if (!v.have || v.generation != g_W_ICA_generation || v.source != sel) {
    // Only the row that reaches the device, and only the bins the pattern uses.
    if (static_cast<int>(W_ICA.size()) == v.fft_size)
      for (int k = 0; k <= v.fft_size / 2; ++k) v.taps[k] = W_ICA[k][sel];
    v.generation = g_W_ICA_generation;
    changed = true;
  }
  // The pattern is computed after unlocking, because publish_filters waits on this mutex.
  pthread_mutex_unlock(&g_filter_mutex);
  if (!changed) return false;

  v.source = sel;
  v.have = true;
  directivity_pattern(v.taps, v.fft_size, v.mic_pos, v.sample_freq, v.angles, v.gain_db);
  pattern_normalize_bins(v.gain_db);
  pattern_nulls(v.gain_db, v.angles, v.nulls);
  v.deepest_null = pattern_deepest_null(v.nulls, v.alias_free_bins);
  // Without this flag on_expose would paint the old picture again, as its size still matches.
  v.picture_stale = true;
  gtk_widget_queue_draw(v.area);
  return true;
}

// gtk_widget_show does not reach children, so the area needs its own call.
void live_view_show(LIVE_VIEW& v) {
  gtk_widget_show(v.area);
  gtk_widget_show(v.frame);
}
