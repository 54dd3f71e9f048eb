// The control window the streaming loop builds: its widgets, texts and packing, and what its
// buttons do while the loop runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loop_device.h"

namespace loop_test {
namespace {

std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> v;
  if (!GTK_IS_CONTAINER(w)) return v;
  GList* list = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = list; l; l = l->next) v.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return v;
}

std::set<GtkWidget*> control_windows() {
  std::set<GtkWidget*> found;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "Velora: Real-Time") found.insert(GTK_WIDGET(l->data));
  }
  g_list_free(list);
  return found;
}

// The loop never destroys its window, so the one a run made is the one that was not there before.
GtkWidget* window_made_since(const std::set<GtkWidget*>& before) {
  for (GtkWidget* w : control_windows())
    if (!before.count(w)) return w;
  return nullptr;
}

std::string label_text(GtkWidget* w) { return GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "(not a label)"; }

void expect_packing(GtkWidget* box, GtkWidget* child, const std::string& name) {
  gboolean expand = FALSE, fill = FALSE;
  guint padding = 0;
  GtkPackType type = GTK_PACK_END;
  gtk_box_query_child_packing(GTK_BOX(box), child, &expand, &fill, &padding, &type);
  EXPECT_TRUE(expand) << name;
  EXPECT_TRUE(fill) << name;
  EXPECT_EQ(padding, 5u) << name;
  EXPECT_EQ(type, GTK_PACK_START) << name;
}

void expect_box(GtkWidget* w, bool vertical, const std::string& name) {
  ASSERT_TRUE(vertical ? GTK_IS_VBOX(w) : GTK_IS_HBOX(w)) << name;
  EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(w))) << name;
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(w)), 5) << name;
  for (GtkWidget* c : children(w)) expect_packing(w, c, name);
}

GtkWidget* framed_label(GtkWidget* frame, const char* title) {
  EXPECT_TRUE(GTK_IS_FRAME(frame));
  if (!GTK_IS_FRAME(frame)) return nullptr;
  EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(frame)), title);
  EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(frame)), GTK_SHADOW_ETCHED_IN) << title;
  return gtk_bin_get_child(GTK_BIN(frame));
}

void expect_left_label(GtkWidget* label, const std::string& text) {
  ASSERT_TRUE(label && GTK_IS_LABEL(label)) << text;
  EXPECT_EQ(label_text(label), text);
  EXPECT_EQ(gtk_label_get_justify(GTK_LABEL(label)), GTK_JUSTIFY_LEFT) << text;
}

TEST_F(LoopTest, WindowHoldsEveryWidgetShownOnlyAfterThePreRoll) {
  opt.stepsize = 0.005;  // shown as 0.01 by %4.2f
  opt.block_len = 1.5;
  struct Run {
    int hops;
    bool shown;
    int algorithm;
    const char* params;  // the status frame's text
    int wpe = 0;
  };
  const char* infomax = "Fs = 16000 Hz\nFFT = 512\nStepsize = 0.01\nBlock Length = 1.50";
  // the step size does not apply to the online method: its forgetting factor is shown instead
  const char* auxiva = "Fs = 16000 Hz\nFFT = 512\nForgetting = 0.98\nBlock Length = 1.50";
  // with -wpe its taps follow
  const char* predicted = "Fs = 16000 Hz\nFFT = 512\nForgetting = 0.98\nBlock Length = 1.50\nPrediction = 16 frames";
  opt.forgetting = 0.98;
  for (Run run : {Run{2, false, ALG_INFOMAX, infomax}, Run{5, true, ALG_INFOMAX, infomax},
                  Run{5, true, ALG_AUXIVA, auxiva}, Run{5, true, ALG_AUXIVA, predicted, 16}}) {
    SCOPED_TRACE(run.params);
    opt.algorithm = run.algorithm;
    opt.wpe_taps = run.wpe;
    const std::set<GtkWidget*> before = control_windows();
    Feed s;
    s.hops = run.hops;
    run_loop(opt, noise(run.hops, opt, 1, 1000), s);
    GtkWidget* win = window_made_since(before);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(bool(gtk_widget_get_visible(win)), run.shown) << run.hops << " hops";
    if (!run.shown) continue;

    std::vector<GtkWidget*> top = children(win);
    ASSERT_EQ(top.size(), 1u);
    expect_box(top[0], false, "window box");
    // The two control columns, then the live view of the filters' directivity pattern.
    std::vector<GtkWidget*> cols = children(top[0]);
    ASSERT_EQ(cols.size(), 3u);
    expect_box(cols[0], true, "left column");
    expect_box(cols[1], true, "right column");
    GtkWidget* view = framed_label(cols[2], "directivity pattern");
    ASSERT_TRUE(view && GTK_IS_DRAWING_AREA(view));

    std::vector<GtkWidget*> left = children(cols[0]);
    const char* names[] = {"Swith to ICA Mode", "Swith to Through Mode", "Source 1", "Source 2", "Exit"};
    ASSERT_EQ(left.size(), 6u);
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(GTK_IS_BUTTON(left[i])) << i;
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(left[i])), names[i]);
    }
    expect_left_label(left[5], "Velora \nversion 0.0.2 + GUI");

    std::vector<GtkWidget*> right = children(cols[1]);
    ASSERT_EQ(right.size(), 2u);
    expect_left_label(framed_label(right[0], "livesep status"), run.params);
    expect_left_label(framed_label(right[1], "livesep work mode"), "Mode = Through   \nSource = 1");

    // Every widget is shown, not only the window.
    std::vector<GtkWidget*> all = {top[0], cols[0], cols[1], cols[2], view, right[0], right[1]};
    all.insert(all.end(), left.begin(), left.end());
    all.push_back(gtk_bin_get_child(GTK_BIN(right[0])));
    all.push_back(gtk_bin_get_child(GTK_BIN(right[1])));
    for (GtkWidget* w : all) EXPECT_TRUE(gtk_widget_get_visible(w)) << G_OBJECT_TYPE_NAME(w);
  }
}

// What a click left behind, recorded on the main thread inside the loop's event dispatch.
struct Step {
  const char* button;  // nullptr: only look
  std::string label;
  int mode, source;
};

// The drainer thread queues the clicks; the loop's event dispatch takes them in order. The queue
// is handed over under the mutex (the toolkit's own hand-off is invisible to ThreadSanitizer).
struct Script {
  std::set<GtkWidget*> before;
  std::mutex m;
  std::deque<const char*> pending;
  std::vector<Step> seen;
  std::vector<const char*> buttons;
};

GtkWidget* find_button(GtkWidget* w, const char* text) {
  if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && std::string(gtk_button_get_label(GTK_BUTTON(w))) == text)
    return w;
  for (GtkWidget* c : children(w))
    if (GtkWidget* b = find_button(c, text)) return b;
  return nullptr;
}

GtkWidget* find_mode_label(GtkWidget* w) {
  if (GTK_IS_FRAME(w) && std::string(gtk_frame_get_label(GTK_FRAME(w))) == "livesep work mode") return gtk_bin_get_child(GTK_BIN(w));
  for (GtkWidget* c : children(w))
    if (GtkWidget* l = find_mode_label(c)) return l;
  return nullptr;
}

gboolean act(gpointer data) {
  Script* script = static_cast<Script*>(data);
  const char* button;
  {
    std::lock_guard<std::mutex> lock(script->m);
    button = script->pending.front();
    script->pending.pop_front();
  }
  GtkWidget* win = window_made_since(script->before);
  if (win) {
    if (button) {
      if (GtkWidget* b = find_button(win, button)) gtk_button_clicked(GTK_BUTTON(b));
    }
    std::lock_guard<std::mutex> lock(script->m);
    script->seen.push_back(Step{button, label_text(find_mode_label(win)), g_Mode, g_ICA_out.load()});
  }
  return FALSE;
}

// The buttons change the mode and the source at once and refresh the label, as the key before them
// did; Exit ends the loop after the hop under way, before another read.
TEST_F(LoopTest, ButtonsDriveModeSourceAndExit) {
  fill_options(opt, 64);
  Script script;
  script.before = control_windows();
  script.buttons = {nullptr, "Swith to Through Mode", "Swith to ICA Mode", "Source 2", "Source 1", "Exit"};
  Feed s;
  s.hops = 200;
  s.lockstep = true;
  s.keys = "1";
  // From the third written hop on, one action per hop; the first cycle has taken the key by then.
  s.on_output = [&](int hop) {
    const int k = hop - 3;
    if (k < 0 || k >= static_cast<int>(script.buttons.size())) return;
    {
      std::lock_guard<std::mutex> lock(script.m);
      script.pending.push_back(script.buttons[k]);
    }
    g_idle_add(act, &script);
  };
  Result r = run_loop(opt, noise(s.hops, opt, 17, 3000), s);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.read_hops(opt), r.out_hops(opt) + 3);
  EXPECT_LT(r.out_hops(opt), 100) << "Exit was not taken";
  std::vector<Step> want = {
      {nullptr, "Mode = ICA       \nSource = 1", 3, 0},
      {"Swith to Through Mode", "Mode = Through   \nSource = 1", 0, 0},
      {"Swith to ICA Mode", "Mode = ICA       \nSource = 1", 3, 0},
      {"Source 2", "Mode = ICA       \nSource = 2", 3, 1},
      {"Source 1", "Mode = ICA       \nSource = 1", 3, 0},
      {"Exit", "Mode = ICA       \nSource = 1", 3, 0},
  };
  ASSERT_EQ(script.seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(script.seen[i].label, want[i].label) << i;
    EXPECT_EQ(script.seen[i].mode, want[i].mode) << i;
    EXPECT_EQ(script.seen[i].source, want[i].source) << i;
  }
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
}

std::string mode_text(int mode, int source) {
  return std::string("Mode = ") + (mode == 3 ? "ICA       " : "Through   ") + "\nSource = " + std::to_string(source + 1);
}

// Keys on the terminal, one per hop, with both methods: whenever the window is looked at, its label
// shows the mode and source in force, and the keys' last change is shown at the end.
TEST_F(LoopTest, TerminalKeysRefreshTheModeLabel) {
  for (int algorithm : {ALG_INFOMAX, ALG_AUXIVA}) {
    SCOPED_TRACE(algorithm == ALG_AUXIVA ? "auxiva" : "infomax");
    fill_options(opt, 64);
    opt.algorithm = algorithm;
    opt.quiet = 1;
    g_Mode = 0;
    g_ICA_out = 0;
    Script script;
    script.before = control_windows();
    Feed s;
    s.hops = 40;
    s.lockstep = true;
    s.keys = "1s0s1";
    // A look after every written hop from the second on: before, between and after the keys.
    s.on_output = [&](int hop) {
      if (hop < 2 || hop > 30) return;
      {
        std::lock_guard<std::mutex> lock(script.m);
        script.pending.push_back(nullptr);
      }
      g_idle_add(act, &script);
    };
    run_loop(opt, noise(s.hops, opt, 5, 3000), s);
    ASSERT_GE(script.seen.size(), 10u);
    bool saw_source2 = false;
    for (const Step& step : script.seen) {
      EXPECT_EQ(step.label, mode_text(step.mode, step.source));
      saw_source2 = saw_source2 || step.source == 1;
    }
    EXPECT_TRUE(saw_source2);
    EXPECT_EQ(script.seen.back().label, "Mode = ICA       \nSource = 1");
  }
}

}  // namespace
}  // namespace loop_test

namespace loop_test {
namespace {

// What a window manager's close button does: the toolkit's delete event for the window.
gboolean close_window(gpointer data) {
  Script* script = static_cast<Script*>(data);
  if (GtkWidget* win = window_made_since(script->before)) {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  return FALSE;
}

// Closing the window does not stop the loop: keys still change the mode (and the label that is no
// longer on screen), new filters still reach the view, and q still stops the run.
TEST_F(LoopTest, ClosingTheWindowLeavesTheLoopRunning) {
  fill_options(opt, 64, 0.02);
  opt.quiet = 1;
  Script script;
  script.before = control_windows();
  Feed s;
  s.hops = 200;
  s.lockstep = true;
  int key_fd[2];
  ASSERT_EQ(pipe(key_fd), 0);
  s.stdin_fd = key_fd[0];
  s.on_output = [&](int hop) {
    if (hop == 3) g_idle_add(close_window, &script);
    if (hop == 10 && write(key_fd[1], "1s", 2) != 2) ADD_FAILURE() << "keys not sent";
    if (hop == 60 && write(key_fd[1], "q", 1) != 1) ADD_FAILURE() << "q not sent";
  };
  Result r = run_loop(opt, noise(s.hops, opt, 9, 3000), s);
  close(key_fd[0]);
  close(key_fd[1]);

  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.out_hops(opt), 60) << "closing the window stopped the loop";
  EXPECT_LT(r.out_hops(opt), 100) << "q was not taken";
  EXPECT_EQ(g_Mode, 3);
  EXPECT_EQ(g_ICA_out.load(), 1);
  EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
  GtkWidget* win = window_made_since(script.before);
  ASSERT_NE(win, nullptr) << "the window was destroyed";
  EXPECT_FALSE(gtk_widget_get_visible(win));
}

}  // namespace
}  // namespace loop_test
