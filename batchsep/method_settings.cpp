// batchsep's learning methods (their table and the settings they resolve) and the checks of a
// settings record, which need nothing but the record.
#include "fdica_batch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auxiva.h"
#include "dereverb_iva.h"
#include "host.h"
#include "ilrma.h"
#include "infomax.h"
#include "sigpro.h"
#include "sound_file.h"
#include "synthesis.h"
#include "wpe.h"

int g_learning_resets = 0;

namespace {

void learn_infomax(C3D& W, C3D& X, const OPTION& o, int threads, int) {
  infomax(W, X, o.fft_size, o.stepsize, o.iterations, o.quiet, threads, &g_learning_resets);
}

void learn_auxiva(C3D& W, C3D& X, const OPTION& o, int threads, int bins) {
  auxiva(W, X, o.fft_size, o.iterations, o.quiet, threads, kIvaRuleIP2, bins);
}

void learn_ilrma(C3D& W, C3D& X, const OPTION& o, int threads, int bins) {
  ilrma(W, X, o.fft_size, o.iterations, o.bases, o.quiet, threads, kIvaRuleIP2, nullptr, bins);
}

// The dereverberating methods replace X by the dereverberated spectra, which the rest of the
// pipeline separates with W.
void learn_dereverb(C3D& W, C3D& X, const OPTION& o, int threads, int bins, int model) {
  DEREVERB_SETTINGS s;
  s.model = model;
  s.iterations = o.iterations;
  s.delay = o.delay;
  s.taps = o.taps;
  s.bases = o.bases;
  s.bins = bins;
  dereverb_iva(W, X, o.fft_size, s, o.quiet, threads);
}

void learn_auxiva_t(C3D& W, C3D& X, const OPTION& o, int threads, int bins) {
  learn_dereverb(W, X, o, threads, bins, kDereverbLaplace);
}

void learn_ilrma_t(C3D& W, C3D& X, const OPTION& o, int threads, int bins) {
  learn_dereverb(W, X, o, threads, bins, kDereverbLowRank);
}

}  // namespace

const LEARNING_METHOD kLearningMethods[kLearningMethodCount] = {
    {"infomax", kInfomaxDefaultIterations, learn_infomax, 0, "fir", 0, 0.0, 0.0, 0, nullptr, kBackPinv},
    // Windows shorter than their frames: long enough for the rooms' reverberation, short enough
    // that a bin's few frames still pin its filter down in free field (the filters of 128 ms
    // windows lost up to 2.5 dB of SDR there). At these windows both separate better through the
    // FIR taps than per bin.
    {"auxiva", kAuxivaDefaultIterations, learn_auxiva, 1, "fir", 0, kAuxivaWindowMs, kAuxivaWindowMs,
     kAuxivaDefaultWpeTaps, nullptr, kBackPinv},
    {"ilrma", kIlrmaDefaultIterations, learn_ilrma, 1, "fir", 0, kIlrmaWindowMs, kIlrmaWindowMs, 0, nullptr,
     kBackPinv},
    // Their outputs are the dereverberated frames, which the FIR path (filtering the recording
    // itself) cannot carry. Without a room to remove, their predictions take part of a dry, steady
    // voice and their long windows pin a bin's filter down less: a dry recording is separated by
    // the method without the prediction. Their images are fitted to the recorded microphones
    // rather than to the dereverberated ones (bench/README.md, "Images fitted to the recording").
    // Where 128 ms is not a power of two of samples (44.1, 48 kHz) auxiva-t's window is 128 ms in
    // the larger FFT and ilrma-t's the whole FFT: each the better of the two for that method
    // (bench/README.md, "A band without signal").
    {"auxiva-t", kAuxivaTDefaultIterations, learn_auxiva_t, 1, "stft", 1, kDereverbFrameMs, kDereverbFrameMs,
     kDereverbDefaultWpeTaps, "auxiva", kBackLeastSquares},
    {"ilrma-t", kIlrmaTDefaultIterations, learn_ilrma_t, 1, "stft", 1, kDereverbFrameMs, 0.0, kDereverbDefaultWpeTaps,
     "ilrma", kBackLeastSquares},
};

int parse_threads(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > kMaxThreads) return 0;
  return static_cast<int>(v);
}

const char* const kBackNames[2] = {"pinv", "ls"};

int find_back(const char* name) {
  for (int i = 0; i < 2; ++i)
    if (std::strcmp(name, kBackNames[i]) == 0) return i;
  return -1;
}

int find_learning_method(const char* name) {
  for (int i = 0; i < kLearningMethodCount; ++i)
    if (std::strcmp(name, kLearningMethods[i].name) == 0) return i;
  return -1;
}

int frame_length_of(double ms, int rate) { return frame_length_for(ms, rate, 2, kMaxFftSize); }

int window_length_of(double ms, int rate, int frame) {
  const long n = 2 * std::lround(ms * 1e-3 * rate / 2);
  return static_cast<int>(std::clamp(n, 2L, static_cast<long>(frame)));
}

void resolve_method_settings(OPTION* o) {
  const LEARNING_METHOD& method = kLearningMethods[o->algorithm];
  if (method.frame_ms > 0.0 && !o->fft_given && !o->window_given && o->sample_freq >= 1) {
    o->fft_size = frame_length_of(method.frame_ms, o->sample_freq);
    o->window_size =
        method.window_ms > 0.0 ? window_length_of(method.window_ms, o->sample_freq, o->fft_size) : o->fft_size;
    if (!o->shift_given) o->window_shift = o->window_size / 2;
  }
  if (o->synthesis < 0) o->synthesis = find_resynthesis(method.synthesis);
  if (!o->wpe_given) o->wpe_taps = method.wpe_taps;
  if (!o->back_given) o->back = method.back;
}

bool dry_fallback(const OPTION& o, OPTION* dry) {
  const char* name = kLearningMethods[o.algorithm].dry_method;
  if (name == nullptr || !(o.dry_share > 0.0) || std::strcmp(o.init_matrix, "IDENTITY") != 0) return false;
  *dry = o;
  dry->algorithm = find_learning_method(name);
  const LEARNING_METHOD& method = kLearningMethods[dry->algorithm];
  if (!o.iterations_given) dry->iterations = method.default_iterations;
  // A shift other than half the window needs the per-bin synthesis, which stays where it was asked for.
  if (!o.synthesis_given && !o.shift_given) dry->synthesis = -1;
  resolve_method_settings(dry);
  return true;
}

namespace {

bool is_power_of_two(int n) { return n >= 2 && (n & (n - 1)) == 0; }

}  // namespace

int check_settings(const OPTION* o) {
  if (o->in_all[0] != '\0') {
    for (int c = 0; c < kMaxChannels; ++c)
      if (o->in_file[c][0] != '\0') {
        std::fprintf(stderr, "batchsep: -in %s takes the place of -in1 ... -in9, but -in%d %s is given too\n",
                     o->in_all, c + 1, o->in_file[c]);
        return 1;
      }
  }
  if (o->in_channels != 2) {
    std::fprintf(stderr, "batchsep: input channels %d is not supported (the separation is written for 2)\n",
                 o->in_channels);
    return 1;
  }
  if (!is_power_of_two(o->fft_size)) {
    std::fprintf(stderr, "batchsep: FFT size %d is not a power of two of at least 2\n", o->fft_size);
    return 1;
  }
  if (o->fft_size > kMaxFftSize) {
    std::fprintf(stderr, "batchsep: FFT size %d is above the largest supported %d\n", o->fft_size, kMaxFftSize);
    return 1;
  }
  if (o->window_size > o->fft_size) {
    std::fprintf(stderr, "batchsep: window size %d is larger than the FFT size %d\n", o->window_size,
                 o->fft_size);
    return 1;
  }
  if (std::strcmp(kLearningMethods[o->algorithm].name, "ilrma") == 0 && o->bases < 1) {
    std::fprintf(stderr, "batchsep: bases per source %d is below 1\n", o->bases);
    return 1;
  }
  const char* name = kLearningMethods[o->algorithm].name;
  if (std::strcmp(name, "auxiva-t") == 0 || std::strcmp(name, "ilrma-t") == 0) {
    if (std::strcmp(name, "ilrma-t") == 0 && o->bases < 1) {
      std::fprintf(stderr, "batchsep: bases per source %d is below 1\n", o->bases);
      return 1;
    }
    if (o->delay < 1 || o->delay > kDereverbMaxDelay) {
      std::fprintf(stderr, "batchsep: prediction delay %d (-delay) is not between 1 and %d frames\n", o->delay,
                   kDereverbMaxDelay);
      return 1;
    }
    if (o->taps < 0 || o->taps > kDereverbMaxTaps) {
      std::fprintf(stderr, "batchsep: prediction taps %d (-taps) is not between 0 and %d\n", o->taps,
                   kDereverbMaxTaps);
      return 1;
    }
  }
  if (o->wpe_taps < 0 || o->wpe_taps > kWpeMaxTaps) {
    std::fprintf(stderr, "batchsep: short-frame prediction taps %d (-wpe) is not between 0 and %d\n", o->wpe_taps,
                 kWpeMaxTaps);
    return 1;
  }
  if (o->wpe_taps > 0 && (o->wpe_delay < 1 || o->wpe_delay > kWpeMaxDelay)) {
    std::fprintf(stderr, "batchsep: short-frame prediction delay %d (-wpe-delay) is not between 1 and %d frames\n",
                 o->wpe_delay, kWpeMaxDelay);
    return 1;
  }
  if (!(o->dry_share >= 0.0 && o->dry_share <= 100.0)) {
    std::fprintf(stderr, "batchsep: dry-room share %g (-dry) is not between 0 and 100 per cent\n", o->dry_share);
    return 1;
  }
  if (o->wpe_taps > 0 && o->sample_freq < 1) {
    std::fprintf(stderr,
                 "batchsep: short-frame prediction (-wpe %d) cannot take its frames at sampling frequency %d (-fs): it "
                 "must be positive\n",
                 o->wpe_taps, o->sample_freq);
    return 1;
  }
  const LEARNING_METHOD& method = kLearningMethods[o->algorithm];
  const char* synthesis = o->synthesis >= 0 ? kResynthesisForms[o->synthesis].name : method.synthesis;
  if (method.synthesis_fixed && std::strcmp(synthesis, method.synthesis) != 0) {
    std::fprintf(stderr, "batchsep: synthesis %s does not fit -alg %s, whose outputs need synthesis %s\n",
                 synthesis, method.name, method.synthesis);
    return 1;
  }
  if (o->window_shift < 1) {
    std::fprintf(stderr, "batchsep: window shift %d is below 1 (window size %d)\n", o->window_shift,
                 o->window_size);
    return 1;
  }
  // The FIR form filters the input rebuilt by overlap-adding the Hann frames, which gives it back
  // only at half a window's hop.
  if (o->window_shift != o->window_size / 2 && std::strcmp(synthesis, "fir") == 0) {
    std::fprintf(stderr, "batchsep: window shift %d needs synthesis stft (synthesis fir takes half the window, %d)\n",
                 o->window_shift, o->window_size / 2);
    return 1;
  }
  // A longer shift would leave the samples between frames out of every frame, so silent outputs.
  if (o->window_shift > o->window_size) {
    std::fprintf(stderr, "batchsep: window shift %d is above the window size %d\n", o->window_shift,
                 o->window_size);
    return 1;
  }
  if (!std::isfinite(o->stepsize)) {
    std::fprintf(stderr, "batchsep: step size %g is not a finite number\n", o->stepsize);
    return 1;
  }
  // The IVA methods start IDENTITY from two null beams of the array: equal or non-finite positions
  // give degenerate beams, from which nothing is separated.
  if (kLearningMethods[o->algorithm].whole_spectrum && std::strcmp(o->init_matrix, "IDENTITY") == 0) {
    const double d0 = o->mic_pos[0], d1 = o->mic_pos[1];
    if (!std::isfinite(d0 - d1) || d0 == d1) {
      std::fprintf(stderr,
                   "batchsep: -alg %s cannot start from null beams with microphone positions %g and %g (-m1, "
                   "-m2): they must be two different finite numbers (or give -init)\n",
                   kLearningMethods[o->algorithm].name, d0, d1);
      return 1;
    }
  }
  // Equal or non-finite positions make every direction NaN or infinite: the solver would do nothing.
  if (o->solve_perm == 1) {
    const double d0 = o->mic_pos[0], d1 = o->mic_pos[1];
    if (!std::isfinite(d0 - d1) || d0 == d1) {
      std::fprintf(stderr,
                   "batchsep: --solve-perm-doa cannot find directions with microphone positions %g and %g "
                   "(-m1, -m2): they must be two different finite numbers\n",
                   d0, d1);
      return 1;
    }
    // A bin's frequency is its index times this rate: at 0 no direction can be computed, and a
    // negative rate turns every direction round.
    if (o->sample_freq < 1) {
      std::fprintf(stderr,
                   "batchsep: --solve-perm-doa cannot find directions at sampling frequency %d (-fs): it must "
                   "be positive\n",
                   o->sample_freq);
      return 1;
    }
  }
  return 0;
}

const char* input_name(const OPTION* o, int c) { return o->in_all[0] != '\0' ? o->in_all : o->in_file[c]; }

void probe_sample_freq(OPTION* o) {
  SOUND_INFO info;
  if (!o->sample_freq_given && sound_probe(input_name(o, 0), &info)) o->sample_freq = info.sample_rate;
}

size_t max_input_frames(const OPTION* o) {
  // Per sample of every channel: the signal (8 bytes, until its spectra exist), its share of the
  // spectra (a 16-byte bin for each of fft_size / window_shift frames) and the outputs with the
  // resynthesis' working copy (16 bytes); images fitted to the recorded microphones add that
  // recording in single precision (4 bytes) and hold both sources' images at once (8 bytes more).
  // The frame count must also fit an int.
  const double fitted = o->back == kBackLeastSquares ? 4.0 + 8.0 : 0.0;
  const double per_sample = o->in_channels * (8.0 + 16.0 * o->fft_size / o->window_shift + 16.0 + fitted);
  const double frames = static_cast<double>(memory_limit_bytes()) / per_sample;
  return static_cast<size_t>(frames < INT_MAX ? frames : INT_MAX);
}
