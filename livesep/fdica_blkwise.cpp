// livesep's separation: the shared state, frame filtering, power-based permutation solving, the ICA
// worker, and the streaming loop with the operator's control window and keys.
#include "fdica_blkwise.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "audio_device.h"
#include "doa.h"
#include "fft.h"
#include "filter_file.h"
#include "infomax.h"
#include "inkey.h"
#include "live_view.h"
#include "livesep.h"
#include "mathtool.h"
#include "oss.h"
#include "projection_back.h"
#include "sigpro.h"
#include "types.h"

const FDICA_CONSTANTS kLivesepConstants = {
    0.999999999999,  // asin limit
    0,               // DOA sort: the smaller angle goes to output 0
    1e-12,           // pseudo-inverse tolerance of projection back
    "Error in initial matrix: it may be FFT size is different from the initial matrix(too short)\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix(too long)\n",
    "livesep",
};

C3D W_INIT;
C3D W_ICA;
C3D W_TMP;
C3D g_ring_Xst;
int g_Xst_sp = 0;
int g_Xst_rp = 0;
int g_Mode = 0;
std::atomic<int> g_ICA_out(0);
CVector g_cv_fftin;
pthread_mutex_t g_state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_filter_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long g_W_ICA_generation = 0;
std::atomic<long> g_ica_passes(0);

namespace {

// The frame filtering's working storage and its cache of filter spectra. Main thread only.
// G[j][k] is the length-2N spectrum of the causal (shifted) impulse response from input k to
// output j; it depends only on W_TMP, so it is rebuilt only after a new publication.
struct FILTER_STATE {
  int n = 0, N = 0;
  bool have_snapshot = false;        // W_TMP holds publication number `generation`
  unsigned long generation = 0;
  std::vector<bool> g_valid;         // [output]: G[output] matches W_TMP
  std::vector<CMatrix> G;            // [output][input][2N]
  CMatrix G_online;                  // [input][2N]: the online method's, rebuilt every frame
  CVector gN, hN, mN, H2, M2, C, Y;  // transform buffers of N or 2N entries
  CMatrix U;                         // [input][2N] spectra of the zero-padded frames
};
FILTER_STATE g_fs;

void size_filter_state(FILTER_STATE& s, int n, int N, int outputs) {
  if (s.n == n && s.N == N && static_cast<int>(s.G.size()) == outputs) return;
  s.n = n;
  s.N = N;
  s.have_snapshot = false;
  s.g_valid.assign(outputs, false);
  s.G.assign(outputs, CMatrix(n, CVector(2 * N)));
  s.G_online.assign(n, CVector(2 * N));
  s.gN.assign(N, c_zero());
  s.hN.assign(N, c_zero());
  s.mN.assign(N, c_zero());
  s.H2.assign(2 * N, c_zero());
  s.M2.assign(2 * N, c_zero());
  s.C.assign(2 * N, c_zero());
  s.Y.assign(2 * N, c_zero());
  s.U.assign(n, CVector(2 * N));
}

// G[k] = the length-2N spectrum of the filter F[.][j][k] (F [bin][output][input]): impulse
// response, circular shift by N/2 so that it is causal with a delay of N/2, then the spectrum of
// that response followed by N zeros.
void build_filter_spectra(FILTER_STATE& s, const C3D& F, int j, CMatrix& G) {
  const int N = s.N;
  for (int k = 0; k < s.n; ++k) {
    for (int l = 0; l < N; ++l) s.gN[l] = F[l][j][k];
    fft(-N, s.gN, s.hN);
    for (int l = 0; l < N / 2; ++l) std::swap(s.hN[l], s.hN[l + N / 2]);
    for (int l = 0; l < N; ++l) s.H2[l] = s.hN[l];
    for (int l = N; l < 2 * N; ++l) s.H2[l] = c_zero();
    fft(2 * N, s.H2, G[k]);
  }
}

// Windows the frame into out (first N sample times, zeros after) and stores its spectra in the
// ring slot g_Xst_sp, which it returns after advancing g_Xst_sp.
int analyse_frame(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                  OPTION* opt) {
  const int n = opt->in_channels;
  const int N = opt->fft_size;
  for (int c = 0; c < n; ++c) {
    for (int t = 0; t < N; ++t) out[n * t + c] = frame[n * t + c] / 32767.0 * window[t];
    for (int t = N; t < 2 * N; ++t) out[n * t + c] = 0.0;
  }
  const int slot = g_Xst_sp;
  for (int c = 0; c < n; ++c) {
    for (int t = 0; t < N; ++t) g_cv_fftin[t] = c_val(out[n * t + c], 0.0);
    fft(N, g_cv_fftin, g_ring_Xst[c][slot]);
  }
  // The ring holds frames_per_ring frames for the worker's blocks, a single one for the online
  // method, which never looks back.
  g_Xst_sp = (g_Xst_sp + 1) % static_cast<int>(g_ring_Xst[0].size());
  return slot;
}

// Both output channels = the sum over inputs k of the frame of input k (spectra in ring slot
// `slot`) convolved with the filter whose spectrum is G[k]: 2N sample times.
void synthesize_frame(FILTER_STATE& s, const std::vector<CVector>& G, int slot, std::vector<double>& out) {
  const int n = s.n, N = s.N;
  for (int k = 0; k < n; ++k) {
    fft(-N, g_ring_Xst[k][slot], s.mN);
    for (int l = 0; l < N; ++l) s.M2[l] = s.mN[l];
    for (int l = N; l < 2 * N; ++l) s.M2[l] = c_zero();
    fft(2 * N, s.M2, s.U[k]);
  }
  for (int l = 0; l < 2 * N; ++l) s.C[l] = c_zero();
  for (int k = 0; k < n; ++k) {
    const CVector& Gk = G[k];
    const CVector& U = s.U[k];
    for (int l = 0; l <= N; ++l) s.C[l] = c_add(s.C[l], c_mul(Gk[l], U[l]));
  }
  for (int l = N + 1; l < 2 * N; ++l) s.C[l] = c_conj(s.C[2 * N - l]);
  fft(-2 * N, s.C, s.Y);
  for (int t = 0; t < 2 * N; ++t) {
    out[n * t] = s.Y[t].real;
    out[n * t + 1] = s.Y[t].real;
  }
}

// Through mode: channel sel takes the windowed frame of microphone (sel + 1) mod n.
void through_frame(std::vector<double>& out, int sel, int n, int N) {
  const int src = (sel + 1) % n;
  for (int t = 0; t < 2 * N; ++t) out[n * t + sel] = out[n * t + src];
}

}  // namespace

int init_globals(int n) {
  g_cv_fftin.resize(n, c_zero());
  g_Xst_sp = 0;
  g_Xst_rp = 0;
  g_fs.have_snapshot = false;
  return 0;
}

void publish_filters(const C3D& P) {
  pthread_mutex_lock(&g_filter_mutex);
  W_ICA = P;
  ++g_W_ICA_generation;
  pthread_mutex_unlock(&g_filter_mutex);
}

short to_sample16(double v) {
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  if (std::isnan(v)) return 0;
  return static_cast<short>(v);  // truncation toward zero
}

int filtering(const std::vector<short>& frame, std::vector<double>& out, std::vector<double> window,
              OPTION* opt) {
  FILTER_STATE& s = g_fs;
  size_filter_state(s, opt->in_channels, opt->fft_size, opt->out_channels);
  // The frame's spectra go straight into their ring slot; ICA mode reads them back from there.
  const int slot = analyse_frame(frame, out, window, opt);

  const int mode = g_Mode;
  const int sel = g_ICA_out.load();
  if (mode == 3) {
    // W_TMP is copied only when the worker has published since the last copy: the copy would
    // reproduce what W_TMP already holds.
    pthread_mutex_lock(&g_filter_mutex);
    if (!s.have_snapshot || s.generation != g_W_ICA_generation) {
      W_TMP = W_ICA;
      s.generation = g_W_ICA_generation;
      s.have_snapshot = true;
      s.g_valid.assign(s.g_valid.size(), false);
    }
    pthread_mutex_unlock(&g_filter_mutex);

    // Only output sel reaches the device, so the other outputs are not synthesised.
    if (!s.g_valid[sel]) {
      build_filter_spectra(s, W_TMP, sel, s.G[sel]);
      s.g_valid[sel] = true;
    }
    synthesize_frame(s, s.G[sel], slot, out);
  } else {
    through_frame(out, sel, opt->in_channels, opt->fft_size);
  }
  return 0;
}

namespace {

// Frames between two decisions of the sources' order: often enough that the first decision comes
// within the first second, rarely enough that its cost does not matter.
constexpr int kOrderFrames = 16;
// Bins whose two directions are this far apart and in the other order than the whole spectrum's
// are brought into line (online_auxiva_solve_doa).
constexpr double kAlignDegrees = 20.0;

// P [bin][microphone][input] = the projection back of the source `source` (0 or 1) for the current
// matrices, as ProjectionBack_eachSource lays it out; bin 0 is left as it is (zero).
void online_projection(const LIVE_ONLINE& L, int source, C3D& P) {
  const int N = L.iva.N;
  const int k = (source == 0 ? 0 : 1) ^ L.order;
  for (int f = 1; f <= N / 2; ++f) {
    COMPLEX p[2][2];
    ProjectionBack_bin(L.iva.bin[f - 1].w, k, kLivesepConstants.pinv_tol, p);
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) P[f][m][i] = p[m][i];
  }
  for (int f = N / 2 + 1; f < N; ++f)
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) P[f][m][i] = c_conj(P[N - f][m][i]);
}

// W_ICA = the selected source's filters for the current matrices.
void online_publish(LIVE_ONLINE& L) {
  L.published_source = g_ICA_out.load();
  online_projection(L, L.published_source, L.P);
  publish_filters(L.P);
  L.since_publish = 0;
}

}  // namespace

void online_start(LIVE_ONLINE& L, OPTION* opt) {
  const int N = opt->fft_size;
  // A frame is learned when it is louder than the block threshold's share of one frame.
  online_auxiva_init(L.iva, W_INIT, opt->forgetting, kOnlineIP2, opt->block_pow_thres / opt->frames_per_block);
  L.order = 0;
  L.since_order = 0;
  L.learned = 0;
  L.published_source = g_ICA_out.load();  // W_ICA holds W_INIT's filters for it
  // The filters change every frame; W_ICA (the window's view) takes them at every block report,
  // and at least as often as at the default block length.
  const int default_block = frames_in_block(opt, kDefaultBlockLen);
  L.publish_frames = std::max(1, std::min(opt->frames_per_block, default_block));
  L.since_publish = 0;
  L.power[0] = L.power[1] = 0.0;
  L.P.clear();
  init_3d(L.P, N, opt->out_channels, opt->in_channels);
}

int filtering_online(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                     OPTION* opt, LIVE_ONLINE& L) {
  const int n = opt->in_channels;
  const int N = opt->fft_size;
  FILTER_STATE& s = g_fs;
  size_filter_state(s, n, N, opt->out_channels);
  const int slot = analyse_frame(frame, out, window, opt);
  const CVector& x0 = g_ring_Xst[0][slot];
  const CVector& x1 = g_ring_Xst[1][slot];

  L.learned += online_auxiva_update(L.iva, x0, x1);
  if (opt->solve_perm == 2)
    online_auxiva_image_power(L.iva, L.order, x0, x1, kLivesepConstants.pinv_tol, L.power);
  if (++L.since_order >= kOrderFrames) {
    L.since_order = 0;
    if (opt->solve_perm == 1) {
      L.order = online_auxiva_solve_doa(L.iva, opt->mic_pos, opt->sample_freq, kLivesepConstants, kAlignDegrees);
    } else if (opt->solve_perm == 2) {
      // source 0's image clearly louder at microphone 1: the other output is source 0
      if (L.power[1] > 2.0 * L.power[0]) L.order ^= 1;
      L.power[0] = L.power[1] = 0.0;
    }
  }

  const int sel = g_ICA_out.load();
  if (g_Mode == 3) {
    online_projection(L, sel, L.P);
    build_filter_spectra(s, L.P, sel, s.G_online);
    synthesize_frame(s, s.G_online, slot, out);
    // W_ICA shows the filters that play; a new source plays at once, so it is published at once.
    if (sel != L.published_source) {
      publish_filters(L.P);
      L.published_source = sel;
      L.since_publish = 0;
    }
  } else {
    through_frame(out, sel, n, N);
  }
  return 0;
}

void online_block_report(LIVE_ONLINE& L, OPTION* opt) {
  online_publish(L);
  if (!opt->quiet) fprintf(stderr, "AuxIVA update [%3d frames]\n", L.learned);
  L.learned = 0;
}

void online_refresh(LIVE_ONLINE& L) {
  if (++L.since_publish >= L.publish_frames) online_publish(L);
}

void online_user_reset(LIVE_ONLINE& L, OPTION* opt) {
  if (!opt->quiet) fprintf(stderr, "Reset unmixing matrix by user\n");
  online_auxiva_reset(L.iva, W_INIT);
  L.order = 0;
  L.since_order = 0;
  L.power[0] = L.power[1] = 0.0;
  L.published_source = g_ICA_out.load();
  ProjectionBack_eachSource(W_INIT, L.P, L.published_source, kLivesepConstants);
  publish_filters(L.P);
  L.since_publish = 0;
}

void SolvePerm_by_Power(C3D& W, C3D& Y, OPTION* opt, int block_start) {
  fprintf(stderr, "Power based method\n");
  const int N = static_cast<int>(W.size());
  const int T = opt->frames_per_block;
  C3D P0;  // own scratch: never the frame filtering's W_TMP
  init_3d(P0, N, static_cast<int>(W[0].size()), static_cast<int>(W[0][0].size()));
  ProjectionBack_eachSource(W, P0, 0, kLivesepConstants);
  RVector power(W[0].size());
  for (int f = 1; f <= N / 2; ++f) {
    for (double& p : power) p = 0.0;
    for (int t = 0; t < T; ++t) {
      for (int l = 0; l < opt->out_channels; ++l) {
        COMPLEX y = c_zero();
        for (int m = 0; m < opt->in_channels; ++m) y = c_add(y, c_mul(P0[f][l][m], g_ring_Xst[m][block_start + t][f]));
        Y[l][t][f] = y;
        power[l] += c_power(y);
      }
    }
    if (power[1] > 2.0 * power[0]) std::swap(W[f][0], W[f][1]);
  }
}

namespace {

void set_state(OPTION* opt, int state) {
  pthread_mutex_lock(&g_state_mutex);
  opt->ica_state = state;
  pthread_mutex_unlock(&g_state_mutex);
}

// The worker's own state changes, made only while the word still holds the request the worker is
// answering (`seen`). A request the loop posted meanwhile - a report, the key r, the stop - stays
// for the worker's next look instead of being overwritten: a lost report would leave the worker a
// block behind the ring for the rest of the run, a lost reset would ignore the key.
void answer_state(OPTION* opt, int seen, int state) {
  pthread_mutex_lock(&g_state_mutex);
  if (opt->ica_state == seen) opt->ica_state = state;
  pthread_mutex_unlock(&g_state_mutex);
}

// The worker's private state, allocated once when the thread starts. The learning pass reads the
// block from xre/xim, where each bin's frames of both channels lie contiguously, instead of from
// the ring, whose layout puts every frame of a bin in a different row.
struct WORKER {
  OPTION* opt;
  int N, T, half, n_in, n_out;
  C3D W;                          // [bin][output][input], carried from block to block
  C3D Y;                          // [output][frame][bin], scratch of the power-based solver
  C3D P;                          // [bin][microphone][input], every publication goes through it
  std::vector<double> xre, xim;   // [(bin - 1) * n_in * T + channel * T + frame], bins 1 .. N/2
  RVector power;                  // [channel], block power
  int block_start = 0;
  int passes = 0;                 // on the current block
  int blocks = 0;                 // +1 per report, +3 per rejected block, 0 after a reset

  explicit WORKER(OPTION* o) : opt(o) {
    N = o->fft_size;
    T = o->frames_per_block;
    half = N / 2;
    n_in = o->in_channels;
    n_out = o->out_channels;
    W = W_INIT;
    init_3d(Y, n_in, T, N);
    init_3d(P, N, n_out, n_in);
    xre.assign(static_cast<size_t>(half) * n_in * T, 0.0);
    xim.assign(xre.size(), 0.0);
    power.assign(n_in, 0.0);
  }

  double* bin_re(int f) { return &xre[static_cast<size_t>(f - 1) * n_in * T]; }
  double* bin_im(int f) { return &xim[static_cast<size_t>(f - 1) * n_in * T]; }
  BIN_FRAMES frames(int f) { return BIN_FRAMES{bin_re(f), bin_im(f), T}; }
  void load_bin(int f, COMPLEX w[2][2]) const {
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) w[a][b] = W[f][a][b];
  }
  void store_bin(int f, const COMPLEX w[2][2]) {
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) W[f][a][b] = w[a][b];
  }

  void publish_projection(const C3D& from) {
    ProjectionBack_eachSource(from, P, g_ICA_out.load(), kLivesepConstants);
    publish_filters(P);
  }

  void take_block() {
    block_start = g_Xst_rp;
    g_Xst_rp = (g_Xst_rp + T) % opt->frames_per_ring;
    if (opt->solve_perm == 1) SolvePerm_by_DOA(W, opt->mic_pos, opt->sample_freq, kLivesepConstants);
    else if (opt->solve_perm == 2) SolvePerm_by_Power(W, Y, opt, block_start);
    publish_projection(W);
    if (!opt->quiet) fprintf(stderr, "Update matrix [%3d iterations]\n", passes);
    blocks += 1;
    answer_state(opt, STATE_NEXT_BLOCK, STATE_LEARN);
    passes = 0;
  }

  // Gathers the block, measures its power and, if it is loud enough, normalises the rows of W by
  // their peak output level. Returns false for a rejected block. The power is summed bin by bin,
  // frame by frame, in the order of the block's definition.
  bool admit_block() {
    for (int f = 1; f <= half; ++f) infomax_gather(g_ring_Xst, f, block_start, T, bin_re(f), bin_im(f), n_in);
    for (int c = 0; c < n_in; ++c) {
      double p = 0.0;
      for (int f = 1; f <= half; ++f) {
        const double* re = bin_re(f) + c * T;
        const double* im = bin_im(f) + c * T;
        for (int t = 0; t < T; ++t) p += c_power(c_val(re[t], im[t]));
      }
      power[c] = p;
    }
    if (!opt->quiet) fprintf(stderr, "Block power = %g\n", power[0]);
    if (power[0] < opt->block_pow_thres && power[1] < opt->block_pow_thres) {
      blocks += 3;
      answer_state(opt, STATE_LEARN, STATE_IDLE);
      if (!opt->quiet) fprintf(stderr, "Low power block\n");
      return false;
    }
    if (blocks >= opt->reset_blocks) {
      if (!opt->quiet) fprintf(stderr, "Reset unmixing matrix\n");
      W = W_INIT;
      blocks = 0;
    }
    for (int f = 1; f <= half; ++f) {
      COMPLEX w[2][2];
      load_bin(f, w);
      infomax_normalize_peak(w, frames(f));
      store_bin(f, w);
    }
    return true;
  }

  // One infomax iteration of every learned bin; a NaN or infinity anywhere returns all bins to
  // W_INIT and publishes its filters, and learning goes on with the same block.
  void learning_pass() {
    int fault_bin = -1;
    for (int f = 1; f <= half; ++f) {
      COMPLEX w[2][2];
      load_bin(f, w);
      if (infomax_update(w, frames(f), opt->stepsize)) fault_bin = f;
      store_bin(f, w);
    }
    passes += 1;
    g_ica_passes.fetch_add(1);
    if (fault_bin >= 0) {
      fprintf(stderr, "\r%4d - NaN or Inf is occurred in infomax. Reset matrix. \n", fault_bin);
      W = W_INIT;
      publish_projection(W_INIT);
    }
  }

  void user_reset() {
    if (!opt->quiet) fprintf(stderr, "Reset unmixing matrix by user\n");
    W = W_INIT;
    publish_projection(W_INIT);
    answer_state(opt, STATE_RESET, STATE_IDLE);
    blocks = 0;
  }

  // Runs until the stop request; the caller acknowledges it once this state is gone.
  void run() {
    for (;;) {
      switch (opt->ica_state.load()) {
        case STATE_NEXT_BLOCK:
          take_block();
          break;
        case STATE_STOP:
          return;
        case STATE_RESET:
          user_reset();
          break;
        case STATE_LEARN:
          if (passes == 0 && !admit_block()) break;
          learning_pass();
          break;
        default:
          usleep(10);
          break;
      }
    }
  }
};

}  // namespace

void* ICA_Thread(void* arg) {
  OPTION* opt = static_cast<OPTION*>(arg);
  {
    WORKER worker(opt);
    fprintf(stderr, "Start ICA Thread\n");
    worker.run();
  }
  // Acknowledged only after the private state is released, so nothing of the worker is left
  // once the streaming loop sees STATE_STOPPED.
  set_state(opt, STATE_STOPPED);
  pthread_exit(NULL);
}

// ---------------------------------------------------------------------------------------------
// The streaming loop: one device read and one device write per hop, the overlap-add of the
// filtered frames, block reports to the worker, and the operator's control window and keys.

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
  LIVE_VIEW* view;        // beside the right-hand column; owned by its frame
};

void pack(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 5); }

// Built before the pre-roll, shown only after it (show_control_window).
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
  live_view_show(*w.view);
  gtk_widget_show(w.window);
}

// ---------------------------------------------------------------------------------------------
// Stop signals.

// Set by SIGINT, SIGTERM and SIGHUP while the loop runs; the loop then stops as for q.
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int) { g_stop_signal = 1; }

// The stop signals' handler for the life of the loop, the earlier dispositions put back after it.
// A signal the program was started to ignore (SIGHUP under nohup, SIGINT in a background job)
// stays ignored. No SA_RESTART: a read waiting for the device returns, so the stop is not held up
// by a device that has stopped delivering.
class STOP_SIGNALS {
 public:
  STOP_SIGNALS() {
    g_stop_signal = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kCount; ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
    }
  }
  ~STOP_SIGNALS() {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  STOP_SIGNALS(const STOP_SIGNALS&) = delete;
  STOP_SIGNALS& operator=(const STOP_SIGNALS&) = delete;

  // Threads started with these signals blocked leave them to the main thread, whose blocking read
  // they must interrupt.
  static void block(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
  }

 private:
  static constexpr int kCount = 3;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[kCount];
};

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

// ---------------------------------------------------------------------------------------------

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
  init_3d(W_ICA, opt->fft_size, opt->out_channels, opt->in_channels);
  init_3d(W_TMP, opt->fft_size, opt->out_channels, opt->in_channels);
  // The filters in force until the worker's first result; the worker does not exist yet.
  ProjectionBack_eachSource(W_INIT, W_ICA, g_ICA_out, kLivesepConstants);
  // The online method learns in this loop, frame by frame; only infomax has a worker, and only
  // the worker reads blocks from the spectrum ring: the online method keeps the current frame.
  const bool online = opt->algorithm == ALG_AUXIVA;
  init_3d(g_ring_Xst, opt->in_channels, online ? 1 : opt->frames_per_ring, opt->fft_size);
  LIVE_ONLINE live;
  if (online) online_start(live, opt);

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
    if (kbhit()) handle_key(inkey(), opt, &running, gui.mode_label, online ? &live : nullptr);

    wp = (wp + opt->read_size) & ring_mask;
    pp = (pp + opt->read_size) & ring_mask;
  }

  if (!online) stop_worker(worker, opt);
  if (keyboard) close_keyboard();
  pthread_mutex_destroy(&g_state_mutex);
  pthread_mutex_destroy(&g_filter_mutex);
  return result;
}
