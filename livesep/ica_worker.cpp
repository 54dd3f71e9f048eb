// The infomax worker thread and the power-based permutation solver it runs.
#include "ica_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

constexpr double kPi = 3.14159265358979323846;
constexpr double kSoundSpeed = 340.0;  // m/s
// A separating filter's gain (see projection_gain_limit) is that of two plane waves whose sines
// of arrival differ by at least this much, about 15 degrees apart at broadside; never less than
// kGainFloor, which covers the bins where the microphones are far apart in wavelengths.
constexpr double kMinSineGap = 0.25;
constexpr double kGainFloor = 10.0;

// The largest gain (Frobenius norm of the 2 x 2 projection-back filter) that the filters
// separating two plane waves kMinSineGap apart reach at freq Hz with the microphones `spacing` m
// apart. For steering vectors of unit entries the projection back of source k is a_k times row k
// of inv(A), whose norm is 1 / |sin(phase / 2)| for the phase difference between the two waves'
// inter-microphone delays: large only where that phase is small (low frequencies, close
// microphones).
double projection_gain_limit(double freq, double spacing) {
  const double half_phase = kPi * freq * spacing * kMinSineGap / kSoundSpeed;
  if (!(half_phase > 0.0) || half_phase >= kPi / 2) return kGainFloor;
  return std::max(kGainFloor, 1.0 / std::sin(half_phase));
}

// The larger of the two sources' projection-back gains of w (infinite when not finite).
double projection_gain(const COMPLEX w[2][2]) {
  // (ProjectionBack_bin gives a non-finite matrix the identity's filters)
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      if (!std::isfinite(w[r][c].real) || !std::isfinite(w[r][c].img)) return HUGE_VAL;
  double gain = 0.0;
  for (int k = 0; k < 2; ++k) {
    COMPLEX p[2][2];
    ProjectionBack_bin(w, k, kLivesepConstants.pinv_tol, p);
    double g = 0.0;
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) g += c_power(p[m][i]);
    if (!std::isfinite(g)) return HUGE_VAL;
    gain = std::max(gain, std::sqrt(g));
  }
  return gain;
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
  // [bin][output][input]: per bin the last matrices whose filters had a separating filter's gain;
  // a bin whose learned matrices go beyond it is published from these instead and learns on
  // from them.
  C3D W_good;
  RVector gain_limit;             // [bin], projection_gain_limit of each learned bin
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
    W_good = W_INIT;
    gain_limit.assign(half + 1, 0.0);
    const double spacing = std::fabs(o->mic_pos[1] - o->mic_pos[0]);
    for (int f = 1; f <= half; ++f) {
      gain_limit[f] = projection_gain_limit(static_cast<double>(f) * o->sample_freq / N, spacing);
      COMPLEX w[2][2];
      load_bin(f, w);
      if (!(projection_gain(w) <= gain_limit[f])) W_good[f] = {{c_one(), c_zero()}, {c_zero(), c_one()}};
    }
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

  // A bin that a block fills from one direction only (one talker in that band, or one talker and
  // silence) lets infomax settle on nearly parallel rows: its filters then keep that block's
  // outputs at their level, but their gain in every other direction is enormous, and the next
  // block, with the other talker, comes out at full scale. Such bins keep their last matrices
  // whose gain a separating filter can have.
  void keep_sane_bins() {
    for (int f = 1; f <= half; ++f) {
      COMPLEX w[2][2];
      load_bin(f, w);
      if (projection_gain(w) <= gain_limit[f]) W_good[f] = W[f];
      else W[f] = W_good[f];
    }
  }

  void take_block() {
    block_start = g_Xst_rp;
    g_Xst_rp = (g_Xst_rp + T) % opt->frames_per_ring;
    if (opt->solve_perm == 1) SolvePerm_by_DOA(W, opt->mic_pos, opt->sample_freq, kLivesepConstants);
    else if (opt->solve_perm == 2) SolvePerm_by_Power(W, Y, opt, block_start);
    keep_sane_bins();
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
