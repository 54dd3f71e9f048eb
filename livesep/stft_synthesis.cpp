// Per-bin synthesis: the frame's spectra weighted by the filters bin by bin, one inverse
// transform of the FFT length, and the dual window before the overlap-add. Against the FIR form
// it spends one transform instead of seven, and it plays exactly the per-bin filters the method
// learned instead of their impulse responses truncated to one frame.
#include <vector>

#include "fft.h"
#include "live_state.h"
#include "live_synthesis.h"
#include "mathtool.h"
#include "sigpro.h"

void stft_dual_window(FILTER_STATE& s, const std::vector<double>& window, int window_size, int hop) {
  dual_window(window, window_size, hop, s.dual);
}

void stft_synthesis(FILTER_STATE& s, const C3D& P, int sel, int slot, std::vector<double>& out) {
  const int n = s.n, N = s.N;
  const CVector& x0 = g_ring_Xst[0][slot];
  const CVector& x1 = g_ring_Xst[1][slot];
  for (int f = 0; f <= N / 2; ++f) s.gN[f] = c_add(c_mul(P[f][sel][0], x0[f]), c_mul(P[f][sel][1], x1[f]));
  for (int f = N / 2 + 1; f < N; ++f) s.gN[f] = c_conj(s.gN[N - f]);
  fft(-N, s.gN, s.hN);
  // The windowed frame occupies the first window_size samples; what the filters spread beyond
  // them wraps around the frame and is cut by the dual window, as the per-bin model has it.
  const int L = static_cast<int>(s.dual.size());
  for (int t = 0; t < 2 * N; ++t) out[n * t] = out[n * t + 1] = 0.0;
  for (int t = 0; t < L; ++t) {
    const double v = s.hN[t].real * s.dual[t];
    out[n * (t + N / 2)] = v;
    out[n * (t + N / 2) + 1] = v;
  }
}

const SYNTHESIS_FORM kSynthesisForms[2] = {{"stft", stft_synthesis}, {"fir", fir_synthesis}};
