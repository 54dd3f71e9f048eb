// The offline separation of batchsep: spectra of the whole recording, the chosen learning method,
// optional DOA permutation solving, then per source projection back, resynthesis and one file per
// microphone.
#include "fdica_batch.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "auxiva.h"
#include "conditioning.h"
#include "dereverb_iva.h"
#include "doa.h"
#include "fft.h"
#include "filter_file.h"
#include "fitted_images.h"
#include "host.h"
#include "ilrma.h"
#include "iva_batch.h"
#include "infomax.h"
#include "pipeline_files.h"
#include "progress.h"
#include "projection_back.h"
#include "sigpro.h"
#include "synthesis.h"
#include "wpe.h"

const FDICA_CONSTANTS kBatchsepConstants = {
    1.0,   // asin limit
    1,     // DOA sort: the larger angle goes to output 0
    1e-6,  // pseudo-inverse tolerance of projection back
    "Error in initial matrix: it may be FFT size is different from the initial matrix\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix\n",
    "batchsep",
};

namespace {

// Above this a second source lane (its outputs and the resynthesis' copy of the inputs) is not
// worth its memory: about two minutes of two-channel 16 kHz input.
const size_t kConcurrentLaneBytes = size_t(64) << 20;

const size_t kHeapBlockMax = size_t(32) << 20;  // glibc's largest block kept on the heap
// Spectra, outputs and the resynthesis' copies of about 10 s of two-channel input.
const size_t kPreparedHeapBytes = kHeapBlockMax - (size_t(2) << 20);

void release(RVector& v) { RVector().swap(v); }

}  // namespace

// Xc is sized here, by the thread that fills it: first touching the pages costs about as much as
// the transforms, and threads touch their own pages concurrently.
void analyse_channel(const double* x, const RVector& w, int window_size, int shift, int T, int n,
                     CMatrix& Xc) {
  Xc.assign(static_cast<size_t>(T), CVector(static_cast<size_t>(n), COMPLEX{0.0, 0.0}));
  CVector frame(n, COMPLEX{0.0, 0.0});
  for (size_t t = 0; t < Xc.size(); ++t) {
    const double* src = x + t * static_cast<size_t>(shift);
    for (int k = 0; k < window_size; ++k) frame[k] = COMPLEX{src[k] * w[k], 0.0};
    // Entries window_size .. n-1 stay zero from the construction: zero padding.
    fft(n, frame, Xc[t]);
  }
}

// Every 4 KB page the pipeline touches for the first time costs a fault, and for a short
// recording those faults take as long as the transforms. So the heap that will hold the spectra
// and the outputs is grown once, in huge pages where the kernel grants them, and kept: blocks up
// to the heap's limit stay on it, freed blocks are reused instead of returned, and every thread
// allocates from it. No computed value depends on any of this.
void prepare_heap() {
  const size_t bytes = kPreparedHeapBytes;
  const size_t kHuge = size_t(2) << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);
  char* p = static_cast<char*>(std::malloc(bytes));
  if (!p) return;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
  std::free(p);
}

int FDICA(OPTION* option) {
  resolve_method_settings(option);
  if (check_settings(option) != 0) return 1;
  const LEARNING_METHOD* method = &kLearningMethods[option->algorithm];
  const int M = option->in_channels;
  const int S = option->out_channels;
  // Every piece of work goes to a place of its own and is combined in a fixed order, so the count
  // changes only the time: the outputs are the same bits for every count.
  const int cores = option->threads > 0 ? option->threads : usable_cores();
  const int learners = option->threads > 0 ? option->threads : std::min(cores, int(kInfomaxMaxThreads));

  // Frames given as a duration take their size from the input's rate, so their start matrices
  // are loaded once the inputs are read; otherwise before, as a filter file error ends the run
  // before any input is touched.
  const bool frames_by_rate = method->frame_ms > 0.0 && !option->fft_given && !option->window_given;
  C3D W;  // [bin][output][input]
  auto load_start = [&] {
    init_3d(W, option->fft_size, S, M);
    if (std::strcmp(option->init_matrix, "IDENTITY") == 0) load_init_matrix_identity(W);
    else load_init_matrix(option->init_matrix, W, kBatchsepConstants);
  };
  if (!frames_by_rate) load_start();

  std::vector<RVector> x;  // [channel][sample], full scale = 1.0
  if (!option->quiet) std::fprintf(stderr, "Loading input signals ... \n");
  bool wav = false;  // sound-file inputs give WAV outputs aligned with them
  if (read_inputs(option, x, &wav) != 0) return 1;
  if (frames_by_rate) {
    resolve_method_settings(option);
    if (check_settings(option) != 0) return 1;
    load_start();
  }
  if (check_outputs(option, wav) != 0) return 1;
  if (check_outputs_creatable(option, wav) != 0) return 1;
  int N = 0, wsize = 0, shift = 0, T = 0;
  const long N1 = static_cast<long>(x[0].size());
  // The frames of the settings, and whether the inputs hold them.
  auto frames = [&] {
    N = option->fft_size;
    wsize = option->window_size;
    shift = option->window_shift;
    if (N1 < wsize) {
      std::fprintf(stderr, "batchsep: channel 1 (%s) has %ld samples, fewer than the window size %d\n",
                   input_name(option, 0), N1, wsize);
      return false;
    }
    T = static_cast<int>((N1 - wsize) / shift + 1);
    const long needed = static_cast<long>(T - 1) * shift + wsize;  // samples the T frames read
    for (int c = 1; c < M; ++c) {
      if (static_cast<long>(x[c].size()) < needed) {
        std::fprintf(stderr,
                     "batchsep: channel %d (%s) has %ld samples, fewer than the %ld that channel 1's %d "
                     "frames need\n",
                     c + 1, input_name(option, c), static_cast<long>(x[c].size()), needed, T);
        return false;
      }
    }
    return true;
  };
  if (!frames()) return 1;

  bool offset = false;
  for (RVector& channel : x) offset = remove_offset(channel) || offset;
  // With one live microphone there is nothing to separate: every bin keeps the identity, which
  // passes each microphone to its own source's outputs, and nothing is learned or reordered.
  bool dead = false;
  if (M == 2) {
    double level[2];
    const int weak = dead_microphone(x, level);
    if (weak >= 0) {
      dead = true;
      if (level[1 - weak] == 0.0 && option->in_all[0] != '\0')
        std::fprintf(stderr, "batchsep: both microphones are silent (%s): nothing to separate\n", option->in_all);
      else if (level[1 - weak] == 0.0)
        std::fprintf(stderr, "batchsep: both microphones are silent (%s, %s): nothing to separate\n",
                     input_name(option, 0), input_name(option, 1));
      else
        std::fprintf(stderr,
                     "batchsep: microphone %d (%s) is silent: rms %.3g against %.3g at microphone %d, more than 60 dB "
                     "below; nothing to separate, each microphone goes to its own source's outputs\n",
                     weak + 1, input_name(option, weak), level[weak], level[1 - weak], 2 - weak);
      load_init_matrix_identity(W);
    }
  }

  // Images fitted to the recording need it as it came in, beside the spectra the method leaves
  // for the synthesis.
  RECORDED recorded;
  if (!dead && option->back == kBackLeastSquares) {
    recorded.resize(M);
    for (int c = 0; c < M; ++c) recorded[c].assign(x[c].begin(), x[c].end());
  }

  auto remove_reverberation = [&](double min_share) {
    if (!option->quiet) std::fprintf(stderr, "Removing late reverberation (short-frame prediction) ...\n");
    WPE_SETTINGS pre;
    pre.taps = option->wpe_taps;
    pre.delay = option->wpe_delay;
    pre.min_share = min_share;
    return wpe_dereverberate(x, option->sample_freq, pre, cores);
  };
  if (!dead && option->wpe_taps > 0) {
    // A dereverberating method first asks its front end how much of the recording is late
    // reverberation; where it is too little to remove, the inputs stay as they are and the method
    // without the prediction separates them, at its own settings.
    // Where the fallback method takes the same front end (-wpe given), the prediction is kept
    // either way, so one pass serves both.
    OPTION dry;
    const bool may_fall_back = dry_fallback(*option, &dry);
    const bool same_front = may_fall_back && dry.wpe_taps == option->wpe_taps && dry.wpe_delay == option->wpe_delay;
    const double share = remove_reverberation(may_fall_back && !same_front ? option->dry_share / 100.0 : 0.0);
    if (may_fall_back && share < option->dry_share / 100.0) {
      *option = dry;
      method = &kLearningMethods[option->algorithm];
      if (!option->quiet)
        std::fprintf(stderr,
                     "Dry recording: the prediction would remove %.2f %% of the energy, less than %g %% (-dry): "
                     "separating as -alg %s (FFT size %d, window %d, shift %d, %d iterations)\n",
                     100.0 * share, option->dry_share, method->name, option->fft_size, option->window_size,
                     option->window_shift, option->iterations);
      if (!frames()) return 1;
      load_start();
      if (option->wpe_taps > 0 && !same_front) remove_reverberation(0.0);
      if (option->back != kBackLeastSquares) RECORDED().swap(recorded);
    }
  }

  RVector w;
  hanning(w, wsize);

  C3D X;  // [channel][frame][bin], M x T x N
  init_3d(X, M, 0, N);
  // The channels are independent; each signal is dropped as soon as its spectra exist.
  {
    std::vector<std::thread> pool;
    for (int c = 0; c < M; ++c) {
      auto job = [&, c] {
        analyse_channel(x[c].data(), w, wsize, shift, T, N, X[c]);
        release(x[c]);
      };
      if (c + 1 < M && c + 1 < cores) {
        try {
          pool.emplace_back(job);
          continue;
        } catch (const std::system_error&) {
          // no thread to be had (a process limit): this one analyses the channel
        }
      }
      job();
    }
    for (auto& th : pool) th.join();
  }

  // The IVA methods cannot start from the identity on a compact array (see iva_beam_start).
  if (!dead && method->whole_spectrum && std::strcmp(option->init_matrix, "IDENTITY") == 0)
    iva_beam_start(W, N, option->sample_freq, option->mic_pos, kIvaBeamAngle);
  // The IVA methods leave a top band without signal out: learned, its noise would outweigh the
  // voices in their source models. Its bins keep the identity, as the lowest do.
  const int learned_bins = method->whole_spectrum && !dead ? last_bin_with_signal(X, N) : N / 2;
  if (learned_bins < N / 2 && !option->quiet) {
    if (option->sample_freq > 0)
      std::fprintf(stderr, "No signal above %.0f Hz (%d of the %d bins): kept at the identity\n",
                   static_cast<double>(learned_bins) * option->sample_freq / N, N / 2 - learned_bins, N / 2);
    else
      std::fprintf(stderr, "No signal above bin %d (%d of the %d bins): kept at the identity\n", learned_bins,
                   N / 2 - learned_bins, N / 2);
  }
  g_learning_resets = 0;
  if (!dead) method->learn(W, X, *option, learners, learned_bins);
  keep_identity(W, learned_bins + 1, N / 2);
  const int diverged = g_learning_resets + reset_nonfinite_bins(W, kBatchsepConstants) +
                       reset_diverged_bins(W, kDivergedGain, kBatchsepConstants);
  // With most bins unlearned the outputs would be little more than the microphones.
  if (2 * diverged > N / 2) {
    char step[64] = "";
    if (!method->whole_spectrum) std::snprintf(step, sizeof step, ", step size %g", option->stepsize);
    std::fprintf(stderr, "batchsep: the learning diverged in %d of the %d bins (-alg %s%s, %d iterations); nothing was written\n",
                 diverged, N / 2, method->name, step, option->iterations);
    return 1;
  }

  if (option->solve_perm == 1 && !dead) {
    std::fprintf(stderr, "DOA-based permutation solving\n");
    if (method->whole_spectrum) {
      // after the one order for the whole spectrum, the bands above spatial aliasing
      SolvePerm_by_DOA_whole(W, option->mic_pos, option->sample_freq, kBatchsepConstants);
      const int bins =
          SolvePerm_by_DOA_bands(W, option->mic_pos, option->sample_freq, kDoaBandHz, kDoaBandMargin);
      if (bins > 0 && !option->quiet)
        std::fprintf(stderr, "Bands above spatial aliasing put in order: %d bins exchanged\n", bins);
    } else {
      SolvePerm_by_DOA(W, option->mic_pos, option->sample_freq, kBatchsepConstants);
    }
  }

  // Infomax learns every bin on its own, and on a recording without an offset it stays as it
  // always was; where an offset was removed, what it left in the lowest bins is too little to
  // learn a filter from (tuned infomax on espeak-ng speech, whose offset the room multiplies: 32.1
  // dB of SIR gain against 41.3 with the low band kept).
  const bool low_band_kept = !dead && (method->whole_spectrum || offset);
  if (low_band_kept) keep_low_band(W, option->sample_freq);
  keep_identity(W, learned_bins + 1, N / 2);  // the bands put in order above aliasing may include it

  if (!option->quiet) std::fprintf(stderr, "Output separated signals ...\n");
  const RESYNTHESIS& synthesis = kResynthesisForms[option->synthesis];
  const size_t ylen = static_cast<size_t>(T) * shift + 2 * static_cast<size_t>(N);

  std::vector<RMatrix> fitted;  // [source][microphone][sample]: the images, fitted to the recording
  if (!recorded.empty()) {
    // The bins kept at the identity were not learned, and what the recording holds there is
    // little more than what the analysis spreads into them: their images stay as they are.
    const int first_bin = low_band_kept ? first_bin_above_low_band(N, option->sample_freq) : 1;
    fit_images(W, X, recorded, synthesis, w, wsize, shift, ylen, first_bin, cores, kBatchsepConstants, fitted);
    RECORDED().swap(recorded);
  }
  int failed = 0;
  // The sources are independent, so with a second core source k + 1 is projected back and
  // resynthesised while source k is and then written; the files still appear in source order.
  // Each lane costs its own output rows plus the resynthesis' working copy of the inputs; a long
  // recording runs short of memory before time, so it takes the sources one at a time.
  const size_t lane_bytes = 2 * static_cast<size_t>(M) * ylen * sizeof(double);
  // Fitted images are made already: a lane would only hand them over.
  const int lanes = fitted.empty() && cores > 1 && S > 1 && lane_bytes <= kConcurrentLaneBytes ? 2 : 1;
  std::vector<C3D> P(lanes);      // [bin][microphone][input]
  std::vector<RMatrix> y(lanes);  // [microphone][sample], full scale = 1.0
  // Sized inside the lane, so that the lanes touch their pages concurrently.
  auto separate = [&](int k, int l) {
    if (!fitted.empty()) {
      y[l].swap(fitted[k]);
      return;
    }
    if (P[l].empty()) {
      init_3d(P[l], N, M, M);
      y[l].resize(M);  // row by row: a prototype row would be one more transient copy
      for (RVector& row : y[l]) row.assign(ylen, 0.0);
    }
    ProjectionBack_eachSource(W, P[l], k, kBatchsepConstants);
    synthesis.run(P[l], X, w, wsize, shift, y[l]);
  };

  // Resynthesis and writing of a long recording take seconds: the line counts the files done.
  PROGRESS progress;
  const std::string writing =
      "writing " + output_name(option, 0, 0, wav) + " ... " + output_name(option, M - 1, S - 1, wav);
  progress_begin(&progress, writing, option->quiet != 0);
  int written = 0;
  auto write_source = [&](int k, int l) {
    for (int m = 0; m < M; ++m) {
      const std::string name = output_name(option, m, k, wav);
      std::string reason;
      int bad;
      if (wav) {
        bad = write_aligned_wav(name.c_str(), y[l][m], N / 2, static_cast<size_t>(N1), option->sample_freq,
                                option->float_output != 0, &reason);
      } else {
        bad = write_pcm16(name.c_str(), y[l][m].data(), y[l][m].size());
        reason = std::strerror(errno);
      }
      if (bad != 0) {
        progress_end(&progress);
        std::fprintf(stderr, "Cannot write separated signal %s\n", name.c_str());
        std::fprintf(stderr, "batchsep: %s: %s\n", name.c_str(), reason.c_str());
        progress_begin(&progress, writing, option->quiet != 0);
        failed = 1;
      }
      progress_update(&progress, ++written, S * M);
    }
  };
  for (int k = 0; k < S; k += lanes) {
    if (lanes == 2 && k + 1 < S) {
      std::thread second;
      try {
        second = std::thread(separate, k + 1, 1);
      } catch (const std::system_error&) {
        // no thread to be had: the second source follows on this one
      }
      separate(k, 0);
      write_source(k, 0);
      if (second.joinable()) second.join();
      else separate(k + 1, 1);
      write_source(k + 1, 1);
    } else {
      separate(k, 0);
      write_source(k, 0);
    }
  }
  progress_end(&progress);
  y.clear();
  P.clear();
  C3D().swap(X);

  if (option->mat_file[0] != '\0') output_filter(option->mat_file, W);
  return failed;
}
