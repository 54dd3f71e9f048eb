// The infomax worker thread and the power-based permutation solver it runs.
#include "ica_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "doa.h"
#include "infomax.h"
#include "live_state.h"
#include "mathtool.h"
#include "projection_back.h"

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
