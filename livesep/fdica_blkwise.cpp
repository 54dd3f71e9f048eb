// The streaming loop: one device read and one device write per hop, the overlap-add of the
// filtered frames, block reports to the worker (or the online method's frame path), and the
// operator's window and keys between hops.
#include "fdica_blkwise.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "audio_device.h"
#include "control_window.h"
#include "filter_file.h"
#include "inkey.h"
#include "iva_batch.h"
#include "live_view.h"
#include "livesep.h"
#include "oss.h"
#include "projection_back.h"
#include "sigpro.h"
#include "stop_signals.h"
#include "types.h"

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

namespace {

// The request is written again in every pass (one dot each). It is decided under the lock and
// never written over STATE_STOPPED: the worker may acknowledge between the look at the word and
// the next request, and would not be there to answer again.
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

// Acts on one key from the terminal; the console line follows every key, also one without effect,
// and the window's mode label every change of mode or source. `online` is the online method's
// state, nullptr while the worker learns.
void handle_key(int key, OPTION* opt, int* running, GtkWidget* mode_label, LIVE_ONLINE* online) {
  switch (key) {
    case '0':
      g_Mode = 0;
      gui_update_mode(mode_label);
      break;
    case '1':
      g_Mode = 3;
      gui_update_mode(mode_label);
      break;
    case 'q':
    case 'Q':
    case 3:  // Ctrl-C: the raw terminal delivers it as a byte instead of a signal
      *running = 0;
      break;
    case 'r':
    case 'R':
      if (online) online_user_reset(*online, opt);
      else set_state(opt, STATE_RESET);
      online_wpe_reset(g_fs.wpe);
      break;
    case 's':
    case 'S':
      g_ICA_out = (g_ICA_out + 1) % opt->in_channels;
      gui_update_mode(mode_label);
      break;
    default:
      break;
  }
  if (!opt->quiet) fprintf(stderr, "Mode = %s, Source = %d\n", g_Mode ? "ICA" : "THORUGH", g_ICA_out.load());
}

}  // namespace


int fdica_blkbatch(COSS* dev, OPTION* opt) {
  std::unique_ptr<AUDIO_DEVICE> d(oss_device(dev));
  return fdica_blkbatch(d.get(), opt);
}

int fdica_blkbatch(AUDIO_DEVICE* dev, OPTION* opt) {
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
  const bool online = opt->algorithm == ALG_AUXIVA;
  if (online && strcmp(opt->init_matrix, "IDENTITY") == 0)
    iva_beam_start(W_INIT, opt->fft_size, opt->sample_freq, opt->mic_pos, kOnlineBeamAngle, true);
  init_3d(W_ICA, opt->fft_size, opt->out_channels, opt->in_channels);
  init_3d(W_TMP, opt->fft_size, opt->out_channels, opt->in_channels);
  // The filters in force until the worker's first result; the worker does not exist yet.
  ProjectionBack_eachSource(W_INIT, W_ICA, g_ICA_out, kLivesepConstants);
  // The online method learns in this loop, frame by frame; only infomax has a worker, and only
  // the worker reads blocks from the spectrum ring: the online method keeps the current frame.
  init_3d(g_ring_Xst, opt->in_channels, online ? 1 : opt->frames_per_ring, opt->fft_size);
  LIVE_ONLINE live;
  if (online) online_start(live, opt);
  live_prediction_start(opt);

  opt->ica_state = STATE_IDLE;
  pthread_mutex_init(&g_state_mutex, nullptr);
  pthread_mutex_init(&g_filter_mutex, nullptr);

  STOP_SIGNALS stop_signals;
  dev->stop = &g_stop_signal;
  pthread_t worker{};
  int created = 0;
  if (!online) {
    sigset_t mask;
    STOP_SIGNALS::block(&mask);
    created = pthread_create(&worker, nullptr, ICA_Thread, opt);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  if (created != 0) {
    fprintf(stderr, "Cannot create ICA thread\n");
    pthread_mutex_destroy(&g_state_mutex);
    pthread_mutex_destroy(&g_filter_mutex);
    return 10;
  }

  int result = 0;
  bool keyboard = false;
  int wp = 0;  // write position: where the next device read lands, samples
  int pp = 0;  // processing position: start of the next frame and of the next output hop, samples

  // A hop that is not read whole ends the loop: at the end of the input (a read of 0 bytes, a
  // normal end, still reported as the device's short read always was), on a read error (result 1)
  // or on a stop signal (a normal end, without a message).
  auto read_failed = [&](int got) {
    if (got < 0 && g_stop_signal) return;
    fprintf(stderr, "read(): %s\n", dev->error());
    if (got != 0) result = 1;
  };

  // Three hops ahead, so that one more read completes a frame of fft_size = 4 window_shift.
  for (int i = 0; i < 3 && result == 0 && running && !g_stop_signal; i++) {
    const int got = dev->read_hop(&in_ring[wp], opt->read_bytes);
    if (got != opt->read_bytes) {
      read_failed(got);
      running = 0;
    }
    wp = (wp + opt->read_size) & ring_mask;
  }

  if (running) {
    init_keyboard();
    keyboard = true;
    show_control_window(gui);
  }

  int frames = 0;  // frames of the current block
  bool keys_open = true;  // standard input has not ended
  while (result == 0 && running && !g_stop_signal) {
    // The positions are multiples of read_size, so one hop never wraps.
    const int got = dev->read_hop(&in_ring[wp], opt->read_bytes);
    if (got != opt->read_bytes) {
      read_failed(got);
      break;
    }
    read_ringbuffer(in_ring, frame, opt->frame_samples, pp, opt->ring_size);
    if (online) filtering_online(frame, frame_out, window, opt, live);
    else filtering(frame, frame_out, window, opt);
    overlap_ringbuffer(out_ring, frame_out, 2 * opt->frame_samples, pp, opt->ring_size);
    // Rounded, not truncated: the overlapped windows sum to one only within rounding error, and
    // truncating 31748.9999... would take one step off a sample that Through mode passes unchanged.
    for (int j = 0; j < opt->read_size; j++) out_block[j] = to_sample16(std::round(out_ring[pp + j]));
    if (dev->write_hop(out_block.data(), opt->read_bytes) < 0) {
      // A stop signal ends a wait for room as it ends a wait for input: a normal end.
      if (g_stop_signal) break;
      fprintf(stderr, "write(): %s\n", dev->error());
      result = 2;
      break;
    }
    // The ring comes back to these slots sixteen hops on and accumulates into them again.
    for (int j = 0; j < opt->read_size; j++) out_ring[pp + j] = 0.0;

    if (++frames == opt->frames_per_block) {
      if (online) online_block_report(live, opt);
      else set_state(opt, STATE_NEXT_BLOCK);
      frames = 0;
    } else if (online) {
      online_refresh(live);
    }

    // New filters are drawn in this hop's event dispatch.
    live_view_update(*gui.view);
    while (gtk_events_pending()) gtk_main_iteration();
    if (keys_open && kbhit()) {
      const int key = inkey();
      // The end of standard input (a pipe, /dev/null, a service) is no key, and select would
      // report it ready on every hop from now on.
      if (input_ended()) keys_open = false;
      else handle_key(key, opt, &running, gui.mode_label, online ? &live : nullptr);
    }

    wp = (wp + opt->read_size) & ring_mask;
    pp = (pp + opt->read_size) & ring_mask;
  }

  if (!online) stop_worker(worker, opt);
  if (keyboard) close_keyboard();
  pthread_mutex_destroy(&g_state_mutex);
  pthread_mutex_destroy(&g_filter_mutex);
  return result;
}

