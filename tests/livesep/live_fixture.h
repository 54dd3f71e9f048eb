// Settings and shared objects of livesep as the streaming loop's start-up leaves them, for tests
// that drive the frame filtering and the worker without a device.
#pragma once

#include <cstring>

#include "fdica_blkwise.h"
#include "livesep.h"
#include "types.h"

namespace velora_test {

// The defaults of the command line with FFT length N and T frames per block.
inline void make_option(OPTION& o, int N = 512, int T = 186) {
  o.in_channels = 2;
  o.out_channels = 2;
  o.sample_freq = 16000;
  o.fft_size = N;
  o.window_size = N / 2;
  o.window_shift = N / 4;
  o.mic_pos.assign(9, 0.0);
  o.mic_pos[1] = 0.021;
  o.stepsize = 0.01;
  o.quiet = 0;
  std::strcpy(o.init_matrix, "IDENTITY");
  o.solve_perm = 0;
  std::strcpy(o.device, "/dev/dsp");
  o.frame_samples = 2 * N;
  o.read_size = N / 2;
  o.read_bytes = N;
  o.ring_size = 8 * N;
  o.ring_bytes = 16 * N;
  o.block_len = 1.5;
  o.block_pow_thres = 50.0;
  o.frames_per_block = T;
  o.frames_per_ring = 16 * T;
  o.ica_state = STATE_IDLE;
  o.reset_blocks = 20;
  o.with_gui = false;
}

// Shapes every shared object, empties the ring, selects source 0 in Through mode and installs
// identity initial matrices (no filters published yet).
inline void reset_shared(const OPTION& o) {
  init_globals(o.fft_size);
  W_INIT.clear();
  init_3d(W_INIT, o.fft_size, o.out_channels, o.in_channels);
  for (auto& m : W_INIT) {
    m[0][0] = COMPLEX{1, 0};
    m[1][1] = COMPLEX{1, 0};
  }
  W_ICA.clear();
  W_TMP.clear();
  init_3d(W_ICA, o.fft_size, o.out_channels, o.in_channels);
  init_3d(W_TMP, o.fft_size, o.out_channels, o.in_channels);
  g_ring_Xst.clear();
  init_3d(g_ring_Xst, o.in_channels, o.frames_per_ring, o.fft_size);
  g_Mode = 0;
  g_ICA_out = 0;
}

}  // namespace velora_test
