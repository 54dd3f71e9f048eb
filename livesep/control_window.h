// The operator's control window: built before the pre-roll, shown after it, serviced between
// hops by the streaming loop. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "live_view.h"
#include "livesep.h"

struct ControlWindow {
  GtkWidget* window;
  GtkWidget* hbox;
  GtkWidget* left;   // buttons, then the version label
  GtkWidget* right;  // status frame, work-mode frame
  GtkWidget* status_frame;
  GtkWidget* mode_frame;
  GtkWidget* param_label;
  GtkWidget* mode_label;
  GtkWidget* version_label;
  GtkWidget* buttons[5];  // ICA, Through, Source 1, Source 2, Exit
  LIVE_VIEW* view;        // beside the right-hand column; owned by its frame
};

// Built before the pre-roll, shown only after it (show_control_window); the Exit button clears
// *running.
void build_control_window(ControlWindow& w, const OPTION* opt, int* running);
// Children first and the window last, so that it maps once, complete.
void show_control_window(ControlWindow& w);
// Sets the mode label's text from g_Mode and g_ICA_out.
void gui_update_mode(GtkWidget* label);
