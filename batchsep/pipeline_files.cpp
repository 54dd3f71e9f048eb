// batchsep's files: the inputs read as sound files or raw PCM, the outputs named, checked and
// written (pipeline_files.h).
#include "pipeline_files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "output_file.h"
#include "progress.h"
#include "sound_file.h"

// Maps full scale 1.0 to 32768 and clips to the 16-bit range: 0.5 gives 16384, -1.0 gives -32768,
// and 1.0, which would be 32768, gives 32767. Truncation takes 1.6 to 1 and -1.6 to -1.
short pcm16_of(double v) {
  const double s = v * 32768.0;
  // Written as a negated comparison so that NaN, which fails every comparison, enters this branch
  // too and becomes 0. Past both tests s lies strictly inside the range of a short, and the cast
  // below needs that: converting NaN or a larger value would be undefined behaviour.
  if (!(s > -32768.0)) return std::isnan(s) ? 0 : -32768;
  if (s >= 32767.0) return 32767;
  return static_cast<short>(s);  // truncation toward zero
}

namespace {

// 16-bit values of v[0 .. n-1], n at most kPcmBlock.
const size_t kPcmBlock = 8192;
void pcm16_block(const double* v, size_t n, short* out) {
  for (size_t j = 0; j < n; ++j) out[j] = pcm16_of(v[j]);
}

}  // namespace

// Converts and writes through one stack buffer, so memory use does not grow with n: 20000 samples
// go out as 8192, 8192 and 3616. With n = 0 the file is opened and closed with no samples written.
// On a failed write, errno holds that write's error when this returns 1.
int write_pcm16(const char* path, const double* v, size_t n) {
  OUTPUT_FILE out;
  FILE* fp = output_open(&out, path);
  if (!fp) return 1;
  short buf[kPcmBlock];
  bool ok = true;
  int err = 0;  // the first failure's, which a close after it would only call EIO
  for (size_t i = 0; i < n && ok; i += kPcmBlock) {
    const size_t m = n - i < kPcmBlock ? n - i : kPcmBlock;
    pcm16_block(v + i, m, buf);
    ok = write_raw16(fp, buf, m);
    if (!ok) err = errno;
  }
  // The close is reached after a failed write as well, and is told of it through ok. A close that
  // fails on its own also makes the result 1, even though every block was written.
  if (output_close(&out, ok) == 0) return 0;
  if (err != 0) errno = err;
  return 1;
}

template <>
int rawread<short>(RVector& x, const char* path) {
  // The samples arrive in a local list first, so x keeps its old contents when the read fails; on
  // success the swap hands the row over without copying it.
  std::vector<RVector> rows;
  SOUND_INFO info;
  if (raw16_read(path, SOUND_READ(), &rows, &info) != kSoundOk) return 1;
  x.swap(rows[0]);
  return 0;
}

// The caller must supply at least delay + n samples in y, since nothing here checks the range.
// With delay 512 and n 1000, samples 512 to 1511 are written.
int write_aligned_wav(const char* path, const RVector& y, size_t delay, size_t n, int rate, bool floats,
                      std::string* reason) {
  SOUND_OUT out;
  bool ok = sound_create_wav(&out, path, rate, 1, floats, n) == 0;
  const double* v = y.data() + delay;
  // Float output passes the doubles on in a single call without clipping them here; 16-bit output
  // goes block by block through pcm16_of, which clips.
  if (floats) {
    ok = ok && sound_write(&out, v, n) == 0;
  } else {
    short buf[kPcmBlock];
    for (size_t i = 0; i < n && ok; i += kPcmBlock) {
      const size_t m = n - i < kPcmBlock ? n - i : kPcmBlock;
      pcm16_block(v + i, m, buf);
      ok = sound_write(&out, buf, m) == 0;
    }
  }
  // Runs on every path, including after a failed create, and its own failure counts too; the
  // reason is therefore copied only afterwards.
  const int bad = sound_close(&out, ok) == 0 ? 0 : 1;
  *reason = out.reason;
  return bad;
}

namespace {

// One line for an input that could not be read; always 1.
int input_failed(const OPTION* o, const char* path, int status, const SOUND_INFO& info, size_t max_frames) {
  if (status == kSoundUnreadable)
    std::fprintf(stderr, "Cannot open input file %s: %s\n", path, info.reason.c_str());
  else if (status == kSoundTooLong)
    std::fprintf(stderr,
                 "batchsep: input file %s holds more than %zu samples per channel, more than the %s of "
                 "memory available to this process can separate with FFT size %d and window shift %d\n",
                 path, max_frames, format_bytes(static_cast<double>(memory_limit_bytes())).c_str(), o->fft_size,
                 o->window_shift);
  else
    std::fprintf(stderr, "Cannot open input file %s\n", path);
  // The constant result lets read_inputs report and leave in one return statement.
  return 1;
}

// A float sound file can hold NaN or infinite samples; one of them spreads through the statistics of
// every bin, so the learning does nothing and the frames around it come out silent. One line naming
// the first, and 1.
int refuse_nonfinite(const char* path, const std::vector<RVector>& rows, size_t channels) {
  for (size_t c = 0; c < channels && c < rows.size(); ++c)
    for (size_t i = 0; i < rows[c].size(); ++i)
      if (!std::isfinite(rows[c][i])) {
        std::fprintf(stderr,
                     "batchsep: input file %s holds a sample that is not a finite number (channel %zu, sample "
                     "index %zu)\n",
                     path, c + 1, i);
        return 1;
      }
  return 0;
}

}  // namespace

// fft_size and window_shift must have their final values before this call, because the frame limit
// is computed from them. On failure x may already hold some of the channels.
int read_inputs(OPTION* o, std::vector<RVector>& x, bool* sound) {
  const int M = o->in_channels;
  SOUND_READ how;
  // With 2 channels, a shift of half the FFT size and no fitted images, a frame is counted as 2 *
  // (8 + 32 + 16) = 112 bytes, so 1.12 GB of memory allows 10 million frames.
  how.max_frames = max_input_frames(o);
  PROGRESS progress;
  how.progress = &progress;
  SOUND_INFO info;
  int rate = 0;
  if (o->in_all[0] != '\0') {
    how.keep_channels = M;
    progress_begin(&progress, std::string("reading ") + o->in_all, o->quiet != 0);
    const int status = sound_read(o->in_all, how, &x, &info);
    progress_end(&progress);
    if (status != kSoundOk) return input_failed(o, o->in_all, status, info, how.max_frames);
    // Tested before the channel count, so that a raw file gets the advice to use -in1 and -in2
    // rather than a complaint about its channels.
    if (!info.sound_file) {
      std::fprintf(stderr,
                   "batchsep: input file %s is raw PCM, which holds one channel; -in takes a sound "
                   "file with a channel per microphone (give raw files as -in1 and -in2)\n",
                   o->in_all);
      return 1;
    }
    // Only too few channels are refused; a file with more than M is accepted.
    if (info.channels < M) {
      std::fprintf(stderr, "batchsep: input file %s has %d channel%s; -in takes one per microphone, %d\n",
                   o->in_all, info.channels, info.channels == 1 ? "" : "s", M);
      return 1;
    }
    if (refuse_nonfinite(o->in_all, x, static_cast<size_t>(M)) != 0) return 1;
    *sound = true;
    rate = info.sample_rate;
  } else {
    x.assign(M, RVector());
    for (int c = 0; c < M; ++c) {
      if (o->in_file[c][0] == '\0') {
        std::fprintf(stderr, "batchsep: no input file for channel %d (give it with -in%d)\n", c + 1, c + 1);
        return 1;
      }
      std::vector<RVector> rows;
      progress_begin(&progress, std::string("reading ") + o->in_file[c], o->quiet != 0);
      const int status = sound_read(o->in_file[c], how, &rows, &info);
      progress_end(&progress);
      if (status != kSoundOk) return input_failed(o, o->in_file[c], status, info, how.max_frames);
      if (info.sound_file && info.channels != 1) {
        std::fprintf(stderr,
                     "batchsep: input file %s has %d channels; -in%d takes a mono file (give a "
                     "multichannel file as -in FILE)\n",
                     o->in_file[c], info.channels, c + 1);
        return 1;
      }
      // The first file sets the kind that the later ones must match. The test has to come before
      // *sound is overwritten below, and c > 0 keeps it from reading *sound before this loop has
      // set it.
      if (c > 0 && (info.sound_file != 0) != *sound) {
        const char* wav = *sound ? o->in_file[0] : o->in_file[c];
        const char* raw = *sound ? o->in_file[c] : o->in_file[0];
        std::fprintf(stderr,
                     "batchsep: input file %s is a sound file but %s is raw PCM; give all inputs "
                     "as sound files or all as raw\n",
                     wav, raw);
        return 1;
      }
      // Rates are compared for sound files only; raw inputs skip this test.
      if (c > 0 && *sound && info.sample_rate != rate) {
        std::fprintf(stderr, "batchsep: input files %s (%d Hz) and %s (%d Hz) differ in sample rate\n",
                     o->in_file[0], rate, o->in_file[c], info.sample_rate);
        return 1;
      }
      if (refuse_nonfinite(o->in_file[c], rows, 1) != 0) return 1;
      *sound = info.sound_file != 0;
      rate = info.sample_rate;
      x[c].swap(rows[0]);
    }
  }
  if (*sound) {
    // An explicit -fs may only confirm the file's rate: -fs 8000 with a 16000 Hz file is refused.
    // Without -fs the file's rate replaces whatever sample_freq held. Raw inputs leave sample_freq
    // as it was.
    if (o->sample_freq_given && o->sample_freq != rate) {
      std::fprintf(stderr, "batchsep: -fs %d differs from the sample rate of %s, %d Hz\n", o->sample_freq,
                   input_name(o, 0), rate);
      return 1;
    }
    o->sample_freq = rate;
  } else if (o->float_output) {
    std::fprintf(stderr,
                 "batchsep: -float is for the WAV outputs of sound-file inputs; raw inputs give 16-bit "
                 "raw outputs\n");
    return 1;
  }
  return 0;
}

std::string output_name(const OPTION* o, int m, int k, bool wav) {
  // The 32 spare characters cover two ints of up to 11 characters each, the four of the extension
  // and the terminating null. Prefix "out" with m = 0 and k = 1 gives out12.wav.
  std::vector<char> name(std::strlen(o->out_prefix) + 32);
  std::snprintf(name.data(), name.size(), "%s%d%d.%s", o->out_prefix, m + 1, k + 1, wav ? "wav" : "raw");
  return name.data();
}

int check_outputs(const OPTION* o, bool wav) {
  std::vector<std::string> inputs, outputs;
  for (int c = 0; c < (o->in_all[0] != '\0' ? 1 : o->in_channels); ++c) inputs.push_back(input_name(o, c));
  // Any value other than IDENTITY is treated as the name of a file that is read, so it is
  // protected like the recordings.
  if (std::strcmp(o->init_matrix, "IDENTITY") != 0) inputs.push_back(o->init_matrix);
  for (int k = 0; k < o->out_channels; ++k)
    for (int m = 0; m < o->in_channels; ++m) outputs.push_back(output_name(o, m, k, wav));
  // The filter file joins the same list, so a name such as out11.wav that collides with a
  // separated signal is caught as well.
  if (o->mat_file[0] != '\0') outputs.push_back(o->mat_file);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const char* out = outputs[i].c_str();
    if (!regular_or_missing(out)) continue;
    for (const std::string& in : inputs)
      if (same_file(out, in.c_str())) {
        std::fprintf(stderr, "batchsep: output file %s is the input file %s; nothing was written\n", out,
                     in.c_str());
        return 1;
      }
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (size_t j = 0; j < i; ++j)
      if (same_file(out, outputs[j].c_str())) {
        // Equal strings are one name given twice; different strings that same_file matches are two
        // names for one file, so both are printed.
        if (outputs[j] == outputs[i])
          std::fprintf(stderr, "batchsep: output file %s would be written twice; nothing was written\n", out);
        else
          std::fprintf(stderr, "batchsep: output files %s and %s are one file; nothing was written\n",
                       outputs[j].c_str(), out);
        return 1;
      }
  }
  return 0;
}

// Goes on after a problem instead of returning, so one run reports every output that cannot be
// created.
int check_outputs_creatable(const OPTION* o, bool wav) {
  int failed = 0;
  for (int k = 0; k < o->out_channels; ++k)
    for (int m = 0; m < o->in_channels; ++m) {
      const std::string name = output_name(o, m, k, wav);
      const std::string problem = output_problem(name.c_str());
      if (problem.empty()) continue;
      std::fprintf(stderr, "Cannot write separated signal %s\n", name.c_str());
      std::fprintf(stderr, "batchsep: %s\n", problem.c_str());
      failed = 1;
    }
  if (o->mat_file[0] != '\0') {
    const std::string problem = output_problem(o->mat_file);
    if (!problem.empty()) {
      std::fprintf(stderr, "Cannot write filter to %s\n", o->mat_file);
      std::fprintf(stderr, "batchsep: %s\n", problem.c_str());
      failed = 1;
    }
  }
  return failed;
}

