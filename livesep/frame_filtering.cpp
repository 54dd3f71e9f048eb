// Frame filtering: analysis into the spectrum ring, and the FIR fast convolution of ICA mode.
#include "frame_filter.h"

#include <pthread.h>

#include <cmath>
#include <utility>
#include <vector>

#include "fft.h"
#include "live_state.h"
#include "live_synthesis.h"
#include "mathtool.h"
#include "types.h"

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
  if (g_fs.wpe.N == N) online_wpe_frame(g_fs.wpe, g_ring_Xst[0][slot], g_ring_Xst[1][slot]);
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


void live_prediction_start(const OPTION* opt) {
  ONLINE_WPE& w = g_fs.wpe;
  const double frames_per_second = static_cast<double>(opt->sample_freq) / opt->window_shift;
  online_wpe_init(w, opt->fft_size, opt->wpe_taps, opt->wpe_delay, kLiveWpeForget,
                  opt->block_pow_thres / opt->frames_per_block);
  w.warmup = std::lround(kLiveWpeWarmupSeconds * frames_per_second);
  w.ramp = std::lround(kLiveWpeRampSeconds * frames_per_second);
  w.dry_share = opt->dry_share / 100.0;
}

int init_globals(int n) {
  g_cv_fftin.resize(n, c_zero());
  g_Xst_sp = 0;
  g_Xst_rp = 0;
  g_fs.have_snapshot = false;
  g_fs.dual.clear();
  g_fs.wpe = ONLINE_WPE();
  return 0;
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

void fir_synthesis(FILTER_STATE& s, const C3D& P, int sel, int slot, std::vector<double>& out) {
  build_filter_spectra(s, P, sel, s.G_online);
  synthesize_frame(s, s.G_online, slot, out);
}
