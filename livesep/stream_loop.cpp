// livesep's streaming loop: one device read and one device write per hop, the overlap-add of the
// filtered frames, block reports to the worker, and the operator's control window and keys.
#include <errno.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fdica_blkwise.h"
#include "filter_file.h"
#include "inkey.h"
#include "livesep.h"
#include "oss.h"
#include "projection_back.h"
#include "sigpro.h"
#include "types.h"

// ---------------------------------------------------------------------------------------------
// Ring buffers. Ring sizes are powers of two, so an index wraps by masking.

int read_ringbuffer(const std::vector<short>& ring, std::vector<short>& out, int count, int start, int size) {
  const int mask = size - 1;
  for (int i = 0; i < count; i++) out[i] = ring[(start + i) & mask];
  return 0;
}

int read_ringbuffer(const std::vector<double>& ring, std::vector<double>& out, int count, int start, int size) {
  const int mask = size - 1;
  for (int i = 0; i < count; i++) out[i] = ring[(start + i) & mask];
  return 0;
}

int read_ringbuffer(const std::vector<double>& ring, CVector& out, int count, int start, int size) {
  const int mask = size - 1;
  for (int i = 0; i < count; i++) out[i] = COMPLEX{ring[(start + i) & mask], 0.0};
  return 0;
}

// in is in full-scale units, the ring in 16-bit sample units.
int overlap_ringbuffer(std::vector<double>& ring, const std::vector<double>& in, int count, int start, int size) {
  const int mask = size - 1;
  for (int i = 0; i < count; i++) ring[(start + i) & mask] += 32767.0 * in[i];
  return 0;
}

int overlap_ringbuffer(std::vector<double>& ring, const CVector& in, int count, int start, int size) {
  const int mask = size - 1;
  for (int i = 0; i < count; i++) ring[(start + i) & mask] += in[i].real;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Control window. All of it runs on the main thread, inside the loop's event dispatch.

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
};

void pack(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 5); }

// Built before the pre-roll, shown only after it (show_control_window).
void build_control_window(ControlWindow& w, const OPTION* opt, int* running) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Velora: Real-Time");
  w.status_frame = gtk_frame_new("livesep status");
  gtk_frame_set_shadow_type(GTK_FRAME(w.status_frame), GTK_SHADOW_ETCHED_IN);
  w.mode_frame = gtk_frame_new("livesep work mode");
  gtk_frame_set_shadow_type(GTK_FRAME(w.mode_frame), GTK_SHADOW_ETCHED_IN);

  char text[256];
  snprintf(text, sizeof text, "Velora \nversion %d.%d.%d + GUI", 0, 0, 2);
  w.version_label = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(w.version_label), GTK_JUSTIFY_LEFT);
  snprintf(text, sizeof text, "Fs = %d Hz\nFFT = %d\nStepsize = %4.2f\nBlock Length = %4.2f", opt->sample_freq,
           opt->fft_size, opt->stepsize, opt->block_len);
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
  gtk_container_add(GTK_CONTAINER(w.window), w.hbox);
}

// Children first and the window last, so that it maps once, complete.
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
  gtk_widget_show(w.window);
}

// ---------------------------------------------------------------------------------------------
// Device transfers of exactly one hop. The OSS emulation of sound servers hands out partial hops
// (340 and 168 of 512 bytes have been seen), so a short transfer is continued where it stopped.

// bytes on success, 0 at the end of the input (errno cleared), -1 on an error (errno set).
int read_hop(COSS* dev, short* buf, int bytes) {
  char* p = reinterpret_cast<char*>(buf);
  int done = 0;
  while (done < bytes) {
    const int r = dev->read(p + done, static_cast<unsigned int>(bytes - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = 0;
      return 0;
    }
    done += r;
  }
  return done;
}

// bytes on success, -1 on an error (errno set).
int write_hop(COSS* dev, short* buf, int bytes) {
  char* p = reinterpret_cast<char*>(buf);
  int done = 0;
  while (done < bytes) {
    const int r = dev->write(p + done, static_cast<unsigned int>(bytes - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {  // a blocking device that takes nothing would spin here for ever
      errno = EIO;
      return -1;
    }
    done += r;
  }
  return done;
}

void post_state(OPTION* opt, int state) {
  pthread_mutex_lock(&g_state_mutex);
  opt->ica_state = state;
  pthread_mutex_unlock(&g_state_mutex);
}

// The request is written again in every pass: the worker may overwrite the word with a state of
// its own (a learning pass that ends) before it looks for the request. It is decided under the
// lock and never written over STATE_STOPPED: the worker may acknowledge between the look at the
// word and the next request, and would not be there to answer again.
void request_stop(OPTION* opt) {
  pthread_mutex_lock(&g_state_mutex);
  if (opt->ica_state != STATE_STOPPED) opt->ica_state = STATE_STOP;
  pthread_mutex_unlock(&g_state_mutex);
}

void stop_worker(pthread_t worker, OPTION* opt) {
  fprintf(stderr, "Stop ICA thread ..");
  do {
    request_stop(opt);
    usleep(10000);
    fprintf(stderr, ".");
  } while (opt->ica_state != STATE_STOPPED);
  fprintf(stderr, " OK\n");
  if (pthread_join(worker, nullptr) != 0 && !opt->quiet) fprintf(stderr, "pthread join failed ... but may not be error.\n");
}

// Acts on one key from the terminal; the console line follows every key, also one without effect.
void handle_key(int key, OPTION* opt, int* running) {
  switch (key) {
    case '0':
      g_Mode = 0;
      break;
    case '1':
      g_Mode = 3;
      break;
    case 'q':
    case 'Q':
      *running = 0;
      break;
    case 'r':
    case 'R':
      post_state(opt, STATE_RESET);
      break;
    case 's':
    case 'S':
      g_ICA_out = (g_ICA_out + 1) % opt->in_channels;
      break;
    default:
      break;
  }
  if (!opt->quiet) fprintf(stderr, "Mode = %s, Source = %d\n", g_Mode ? "ICA" : "THORUGH", g_ICA_out.load());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int fdica_blkbatch(COSS* dev, OPTION* opt) {
  const int ring_mask = opt->ring_size - 1;
  std::vector<short> in_ring(opt->ring_size, 0);        // device input, interleaved
  std::vector<double> out_ring(opt->ring_size, 0.0);    // overlap-add accumulator, 16-bit sample units
  std::vector<short> frame(opt->frame_samples, 0);      // newest analysis frame, interleaved
  std::vector<double> frame_out(2 * opt->frame_samples, 0.0);  // full scale = 1.0, 2 fft_size sample times
  std::vector<short> out_block(opt->read_size, 0);      // one hop for the device
  init_globals(opt->fft_size);

  int running = 1;
  ControlWindow gui;
  build_control_window(gui, opt, &running);

  // Hann over the first window_size entries, zeros after: frames shifted by window_shift sum to 1.
  std::vector<double> window(opt->fft_size, 0.0);
  {
    RVector h;
    hanning(h, opt->window_size + 1);
    for (int t = 0; t < opt->window_size; t++) window[t] = h[t];
  }

  init_3d(W_INIT, opt->fft_size, opt->out_channels, opt->in_channels);
  if (strcmp(opt->init_matrix, "IDENTITY") == 0) load_init_matrix_identity(W_INIT);
  else load_init_matrix(opt->init_matrix, W_INIT, kLivesepConstants);
  init_3d(W_ICA, opt->fft_size, opt->out_channels, opt->in_channels);
  init_3d(W_TMP, opt->fft_size, opt->out_channels, opt->in_channels);
  // The filters in force until the worker's first result; the worker does not exist yet.
  ProjectionBack_eachSource(W_INIT, W_ICA, g_ICA_out, kLivesepConstants);
  init_3d(g_ring_Xst, opt->in_channels, opt->frames_per_ring, opt->fft_size);

  opt->ica_state = STATE_IDLE;
  pthread_mutex_init(&g_state_mutex, nullptr);
  pthread_mutex_init(&g_filter_mutex, nullptr);

  pthread_t worker;
  if (pthread_create(&worker, nullptr, ICA_Thread, opt) != 0) {
    fprintf(stderr, "Cannot create ICA thread\n");
    pthread_mutex_destroy(&g_state_mutex);
    pthread_mutex_destroy(&g_filter_mutex);
    return 10;
  }

  int result = 0;
  bool keyboard = false;
  int wp = 0;  // write position: where the next device read lands, samples
  int pp = 0;  // processing position: start of the next frame and of the next output hop, samples

  // Three hops ahead, so that one more read completes a frame of fft_size = 4 window_shift.
  for (int i = 0; i < 3 && result == 0; i++) {
    if (read_hop(dev, &in_ring[wp], opt->read_bytes) != opt->read_bytes) {
      perror("read()");
      result = 1;
    }
    wp = (wp + opt->read_size) & ring_mask;
  }

  if (result == 0) {
    init_keyboard();
    keyboard = true;
    show_control_window(gui);
  }

  int frames = 0;  // frames of the current block
  while (result == 0 && running) {
    // The positions are multiples of read_size, so one hop never wraps.
    if (read_hop(dev, &in_ring[wp], opt->read_bytes) != opt->read_bytes) {
      perror("read()");
      result = 1;
      break;
    }
    read_ringbuffer(in_ring, frame, opt->frame_samples, pp, opt->ring_size);
    filtering(frame, frame_out, window, opt);
    overlap_ringbuffer(out_ring, frame_out, 2 * opt->frame_samples, pp, opt->ring_size);
    // Rounded, not truncated: the overlapped windows sum to one only within rounding error, and
    // truncating 31748.9999... would take one step off a sample that Through mode passes unchanged.
    for (int j = 0; j < opt->read_size; j++) out_block[j] = to_sample16(std::round(out_ring[pp + j]));
    if (write_hop(dev, out_block.data(), opt->read_bytes) < 0) {
      perror("write()");
      result = 2;
      break;
    }
    // The ring comes back to these slots sixteen hops on and accumulates into them again.
    for (int j = 0; j < opt->read_size; j++) out_ring[pp + j] = 0.0;

    if (++frames == opt->frames_per_block) {
      post_state(opt, STATE_NEXT_BLOCK);
      frames = 0;
    }

    while (gtk_events_pending()) gtk_main_iteration();
    if (kbhit()) handle_key(inkey(), opt, &running);

    wp = (wp + opt->read_size) & ring_mask;
    pp = (pp + opt->read_size) & ring_mask;
  }

  stop_worker(worker, opt);
  if (keyboard) close_keyboard();
  pthread_mutex_destroy(&g_state_mutex);
  pthread_mutex_destroy(&g_filter_mutex);
  return result;
}
