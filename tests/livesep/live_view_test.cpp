// The control window's live view of the directivity pattern: it takes the filters that are played
// (row g_ICA_out of the published W_ICA) exactly when they change, and the window under the X
// server shows it drawn.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fdica_blkwise.h"
#include "filter_file.h"
#include "live_view.h"
#include "loop_device.h"
#include "nbf.h"
#include "projection_back.h"
#include "run.h"

namespace loop_test {
namespace {

// nullgen's beamformer at livesep's size: output 0 passes -40 and cancels +30, output 1 the
// other way round.
C3D beamformer(const OPTION& opt) {
  NBFINFO info;
  info.null_dir = {-40.0, 30.0};
  info.sample_freq = opt.sample_freq;
  info.mic_pos = {opt.mic_pos[0], opt.mic_pos[1]};
  info.mic_count = 2;
  info.channels = 2;
  info.fft_size = opt.fft_size;
  info.sound_speed = 340.0;
  info.band = {0.0, opt.sample_freq / 2.0};
  info.use_pinv = 0;
  C3D W;
  makeNBF(W, &info);
  return W;
}

void publish_projection(const C3D& W, int source) {
  C3D P;
  init_3d(P, static_cast<int>(W.size()), 2, 2);
  ProjectionBack_eachSource(W, P, source, kLivesepConstants);
  publish_filters(P);
}

// A row of the projection back for source s is row s of W scaled, so it cancels what W's row s
// cancels, whichever microphone it is played at.
TEST_F(LoopTest, ViewRedrawsWhenFiltersOrTheSourceChangeAndOnlyThen) {
  velora_test::reset_shared(opt);
  const C3D nbf = beamformer(opt);
  C3D identity = W_INIT;
  publish_projection(nbf, 0);
  LIVE_VIEW* view = live_view_new(&opt);
  const double none = NAN;
  struct Step {
    const char* what;
    int select;   // g_ICA_out before the look
    int publish;  // -1: nothing; 0/1: the beamformer projected for that source; 2: the identity's
    bool redrawn;
    double null;  // degrees, NaN: no null
  };
  const Step steps[] = {
      {"first look", 0, -1, true, 30.0},
      {"nothing new", 0, -1, false, 30.0},
      {"source 2 selected: the old projection's row 2", 1, -1, true, 30.0},
      {"new filters for source 2", 1, 1, true, -40.0},
      {"still nothing new", 1, -1, false, -40.0},
      {"reset to the identity: no null", 1, 2, true, none},
  };
  for (const Step& s : steps) {
    g_ICA_out = s.select;
    if (s.publish == 2) publish_projection(identity, s.select);
    else if (s.publish >= 0) publish_projection(nbf, s.publish);
    EXPECT_EQ(live_view_update(*view), s.redrawn) << s.what;
    if (std::isnan(s.null)) EXPECT_TRUE(std::isnan(view->deepest_null)) << s.what << ": " << view->deepest_null;
    else EXPECT_NEAR(view->deepest_null, s.null, 2.0) << s.what;
    ASSERT_EQ(view->gain_db.size(), static_cast<size_t>(opt.fft_size / 2 + 1));
  }
  g_object_ref_sink(view->frame);
  GtkWidget* frame = view->frame;
  gtk_widget_destroy(frame);  // frees the view
  g_object_unref(frame);
}

GtkWidget* find_view_area(GtkWidget* w) {
  if (GTK_IS_FRAME(w) && gtk_frame_get_label(GTK_FRAME(w)) &&
      std::string(gtk_frame_get_label(GTK_FRAME(w))) == "directivity pattern")
    return gtk_bin_get_child(GTK_BIN(w));
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* list = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = list; l && !found; l = l->next) found = find_view_area(GTK_WIDGET(l->data));
  g_list_free(list);
  return found;
}

std::set<GtkWidget*> toplevels() {
  std::set<GtkWidget*> s;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) s.insert(GTK_WIDGET(l->data));
  g_list_free(list);
  return s;
}

// What the X server holds of the view's area, taken inside the loop's event dispatch once the
// view has drawn its picture.
struct Shot {
  std::set<GtkWidget*> before;
  std::mutex m;
  bool taken = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

gboolean take_shot(gpointer data) {
  Shot* shot = static_cast<Shot*>(data);
  std::lock_guard<std::mutex> lock(shot->m);
  if (shot->taken) return FALSE;
  for (GtkWidget* w : toplevels()) {
    if (shot->before.count(w)) continue;
    GtkWidget* area = find_view_area(w);
    if (!area || !gtk_widget_get_realized(area)) continue;
    LIVE_VIEW* view = static_cast<LIVE_VIEW*>(g_object_get_data(G_OBJECT(gtk_widget_get_parent(area)), "live-view"));
    if (!view || !view->picture) continue;  // not exposed yet
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    GdkPixbuf* pb = gdk_pixbuf_get_from_drawable(nullptr, gtk_widget_get_window(area), nullptr, 0, 0, 0, 0, a.width,
                                                 a.height);
    if (!pb) continue;
    shot->width = gdk_pixbuf_get_width(pb);
    shot->height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    const unsigned char* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < shot->height; ++y)
      for (int x = 0; x < shot->width; ++x)
        for (int c = 0; c < 3; ++c) shot->rgb.push_back(px[y * stride + x * channels + c]);
    g_object_unref(pb);
    shot->taken = true;
  }
  return FALSE;
}

// Started from the beamformer, the view shows its pattern from the first hops: a heat map with
// axes (hundreds of colours), and the marks of the null (the cyan dots) right of the middle,
// where +30 degrees lies.
TEST_F(LoopTest, WindowScreenshotShowsThePatternDrawn) {
  const std::string dir = velora_test::make_temp_dir("live-view");
  const std::string file = dir + "/nbf.dat";
  output_filter(file.c_str(), beamformer(opt));
  std::snprintf(opt.init_matrix, sizeof opt.init_matrix, "%s", file.c_str());

  Shot shot;
  shot.before = toplevels();
  Feed s;
  s.hops = 120;
  s.lockstep = true;
  s.on_output = [&](int hop) {
    bool taken;
    {
      std::lock_guard<std::mutex> lock(shot.m);
      taken = shot.taken;
    }
    if (hop >= 4 && !taken) g_idle_add(take_shot, &shot);
  };
  run_loop(opt, noise(s.hops, opt, 5, 2000), s);
  std::lock_guard<std::mutex> lock(shot.m);
  ASSERT_TRUE(shot.taken) << "the view was never drawn";
  EXPECT_GE(shot.width, 150);
  EXPECT_GE(shot.height, 150);

  std::set<int> colours;
  long cyan = 0;
  double cyan_x = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const unsigned char* p = &shot.rgb[3 * (static_cast<size_t>(y) * shot.width + x)];
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      if (p[0] < 140 && p[1] > 200 && p[2] > 220) ++cyan, cyan_x += x;
    }
  EXPECT_GT(colours.size(), 100u) << "a blank or flat view";
  ASSERT_GT(cyan, 20) << "no null marked";
  EXPECT_GT(cyan_x / cyan, 0.55 * shot.width) << "the null of source 1 lies at +30 degrees";
}

}  // namespace
}  // namespace loop_test
