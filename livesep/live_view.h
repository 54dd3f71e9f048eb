// The control window's live view: the directivity pattern of the filters the frame filtering
// plays (row g_ICA_out of W_ICA), redrawn when the worker publishes new filters or the source
// changes. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "livesep.h"
#include "types.h"

// The window is never destroyed and a later run in the same process dispatches its events too,
// so the view belongs to its frame (freed with it) and keeps copies of the settings it needs.
struct LIVE_VIEW {
  GtkWidget* frame = nullptr;  // labelled frame around the drawing area; packed by the caller
  GtkWidget* area = nullptr;
  int fft_size = 0, sample_freq = 0, out_channels = 0;
  RVector mic_pos;               // metres, the microphones of the steering vectors
  bool have = false;             // the pattern below is that of publication `generation`, row `source`
  unsigned long generation = 0;
  int source = 0;
  CMatrix taps;                  // [bin][input], bins 0 .. fft_size / 2 of the row shown
  RVector angles;                // degrees, one per column of gain_db
  RMatrix gain_db;               // [bin][angle], each bin relative to its loudest direction
  RVector nulls;                 // [bin] direction of the deepest null, degrees
  double deepest_null = 0;       // degrees, median over the bins below spatial aliasing
  int alias_free_bins = 0;
  cairo_surface_t* picture = nullptr;  // the pattern drawn at the area's size, painted on expose
  bool picture_stale = true;
};

// Creates the view, its frame and drawing area (not shown), owned by the frame.
LIVE_VIEW* live_view_new(const OPTION* opt);

// Once per hop: takes the filters when they have changed since the last look and queues a redraw.
// Holds g_filter_mutex for the copy of one row only. Returns true when the pattern was recomputed.
bool live_view_update(LIVE_VIEW& view);

void live_view_show(LIVE_VIEW& view);
