// The control window's widgets and callbacks.
#include "control_window.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "live_state.h"
#include "live_view.h"

// All of it runs on the main thread, inside the loop's event dispatch.

// The label names the mode and counts sources from 1 (the console line counts from 0).
void gui_update_mode(GtkWidget* label) {
  char text[64];
  snprintf(text, sizeof text, "Mode = %-10s\nSource = %d", g_Mode == 3 ? "ICA" : "Through", g_ICA_out.load() + 1);
  gtk_label_set_text(GTK_LABEL(label), text);
}

static void gui_switch_to_ICA(GtkWidget*, gpointer label) {
  g_Mode = 3;
  gui_update_mode(GTK_WIDGET(label));
}

static void gui_switch_to_Through(GtkWidget*, gpointer label) {
  g_Mode = 0;
  gui_update_mode(GTK_WIDGET(label));
}

static void gui_switch_to_Source1(GtkWidget*, gpointer label) {
  g_ICA_out = 0;
  gui_update_mode(GTK_WIDGET(label));
}

static void gui_switch_to_Source2(GtkWidget*, gpointer label) {
  g_ICA_out = 1;
  gui_update_mode(GTK_WIDGET(label));
}

// The loop looks at the flag at the top of its next cycle, so the current hop is finished first.
static void gui_exit(GtkWidget*, gpointer running) { *static_cast<int*>(running) = 0; }

namespace {

void pack(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 5); }

}  // namespace

void build_control_window(ControlWindow& w, const OPTION* opt, int* running) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Velora: Real-Time");
  // Closing the window does not stop the loop (q does), and the loop keeps using the mode label
  // and the live view on every key and every hop: the toolkit's default would destroy them.
  g_signal_connect(G_OBJECT(w.window), "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  w.status_frame = gtk_frame_new("livesep status");
  gtk_frame_set_shadow_type(GTK_FRAME(w.status_frame), GTK_SHADOW_ETCHED_IN);
  w.mode_frame = gtk_frame_new("livesep work mode");
  gtk_frame_set_shadow_type(GTK_FRAME(w.mode_frame), GTK_SHADOW_ETCHED_IN);

  char text[256];
  snprintf(text, sizeof text, "Velora \nversion %d.%d.%d + GUI", 0, 0, 2);
  w.version_label = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(w.version_label), GTK_JUSTIFY_LEFT);
  // The step size is infomax's; the online method is set by its forgetting factor instead.
  if (opt->algorithm == ALG_AUXIVA)
    snprintf(text, sizeof text, "Fs = %d Hz\nFFT = %d\nForgetting = %g\nBlock Length = %4.2f", opt->sample_freq,
             opt->fft_size, opt->forgetting, opt->block_len);
  else
    snprintf(text, sizeof text, "Fs = %d Hz\nFFT = %d\nStepsize = %4.2f\nBlock Length = %4.2f", opt->sample_freq,
             opt->fft_size, opt->stepsize, opt->block_len);
  // The late reverberation's prediction, when given, is part of how the frames are treated.
  if (opt->wpe_taps > 0) {
    const size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "\nPrediction = %d frames", opt->wpe_taps);
  }
  w.param_label = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(w.param_label), GTK_JUSTIFY_LEFT);
  gtk_container_add(GTK_CONTAINER(w.status_frame), w.param_label);

  w.mode_label = gtk_label_new("mode");
  gtk_label_set_justify(GTK_LABEL(w.mode_label), GTK_JUSTIFY_LEFT);
  gui_update_mode(w.mode_label);
  gtk_container_add(GTK_CONTAINER(w.mode_frame), w.mode_label);

  static const char* const names[5] = {"Swith to ICA Mode", "Swith to Through Mode", "Source 1", "Source 2", "Exit"};
  for (int i = 0; i < 5; i++) w.buttons[i] = gtk_button_new_with_label(names[i]);
  g_signal_connect(G_OBJECT(w.buttons[0]), "clicked", G_CALLBACK(gui_switch_to_ICA), w.mode_label);
  g_signal_connect(G_OBJECT(w.buttons[1]), "clicked", G_CALLBACK(gui_switch_to_Through), w.mode_label);
  g_signal_connect(G_OBJECT(w.buttons[2]), "clicked", G_CALLBACK(gui_switch_to_Source1), w.mode_label);
  g_signal_connect(G_OBJECT(w.buttons[3]), "clicked", G_CALLBACK(gui_switch_to_Source2), w.mode_label);
  g_signal_connect(G_OBJECT(w.buttons[4]), "clicked", G_CALLBACK(gui_exit), running);

  w.left = gtk_vbox_new(TRUE, 5);
  for (int i = 0; i < 5; i++) pack(w.left, w.buttons[i]);
  pack(w.left, w.version_label);
  w.right = gtk_vbox_new(TRUE, 5);
  pack(w.right, w.status_frame);
  pack(w.right, w.mode_frame);
  w.hbox = gtk_hbox_new(TRUE, 5);
  pack(w.hbox, w.left);
  pack(w.hbox, w.right);
  w.view = live_view_new(opt);
  pack(w.hbox, w.view->frame);
  gtk_container_add(GTK_CONTAINER(w.window), w.hbox);
}

void show_control_window(ControlWindow& w) {
  gtk_widget_show(w.param_label);
  gtk_widget_show(w.mode_label);
  gtk_widget_show(w.version_label);
  for (int i = 0; i < 5; i++) gtk_widget_show(w.buttons[i]);
  gtk_widget_show(w.left);
  gtk_widget_show(w.right);
  gtk_widget_show(w.hbox);
  gtk_widget_show(w.status_frame);
  gtk_widget_show(w.mode_frame);
  live_view_show(*w.view);
  gtk_widget_show(w.window);
}
