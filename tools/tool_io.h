// What the development tools share: reading and writing sound files and headerless 16-bit
// little-endian sample files, and a small table-driven command line ("-name value" pairs and -h).
// Header-only, so that every tool stays a single source file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "output_file.h"
#include "sound_file.h"

namespace tool_io {

// A recording as the tools handle it: one row per channel, samples at full scale 32768 (the 16-bit
// values themselves for 16-bit files).
struct Signal {
  std::vector<std::vector<double>> ch;  // [channel][sample]
  int rate = 0;                         // Hz; 0 for raw PCM, whose rate the command line gives
  bool sound_file = false;              // false: raw 16-bit PCM
};

// Reads a sound file (recognised by its header) or raw 16-bit little-endian PCM of `raw_channels`
// interleaved channels; `channels` is how many the file must hold (0: any). Prints one line
// "<prog>: cannot ... <path>: <reason>" and returns false when it cannot.
inline bool read_signal(const char* prog, const std::string& path, int raw_channels, int channels,
                        Signal* s) {
  SOUND_READ how;
  how.raw_channels = raw_channels;
  how.keep_channels = 64;
  // The tools keep a few copies of every sample in memory.
  how.max_frames = memory_limit_bytes() / (32 * sizeof(double) * static_cast<size_t>(raw_channels));
  SOUND_INFO info;
  const int status = sound_read(path.c_str(), how, &s->ch, &info);
  if (status == kSoundTooLong) {
    std::fprintf(stderr, "%s: %s is longer than %zu samples, more than fit in memory\n", prog, path.c_str(),
                 how.max_frames);
    return false;
  }
  if (status == kSoundCannotOpen) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, path.c_str(), info.reason.c_str());
    return false;
  }
  if (status != kSoundOk) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", prog, path.c_str(), info.reason.c_str());
    return false;
  }
  if (channels > 0 && info.channels != channels) {
    std::fprintf(stderr, "%s: %s has %d channel%s, not %d\n", prog, path.c_str(), info.channels,
                 info.channels == 1 ? "" : "s", channels);
    return false;
  }
  for (auto& row : s->ch)
    for (double& v : row) v *= 32768.0;
  s->rate = info.sample_rate;
  s->sound_file = info.sound_file != 0;
  return true;
}

// One channel of a file: the mono reading of read_signal.
inline bool read_pcm16(const char* prog, const std::string& path, std::vector<double>& x) {
  Signal s;
  if (!read_signal(prog, path, 1, 1, &s)) return false;
  x.swap(s.ch[0]);
  return true;
}

// Writes interleaved 16-bit samples of `channels` channels, as a WAV file at `rate` when `wav`,
// else headerless. Every failure, the close included, is reported and returns false; an earlier
// file of the name is kept unless the new one is complete.
inline bool write_samples(const char* prog, const std::string& path, const std::vector<int16_t>& x,
                          int channels, bool wav, int rate) {
  bool ok;
  std::string reason;
  if (wav) {
    SOUND_OUT out;
    ok = sound_create_wav(&out, path.c_str(), rate, channels, false, x.size() / channels) == 0 &&
         sound_write(&out, x.data(), x.size() / channels) == 0;
    ok = sound_close(&out, ok) == 0;
    reason = out.reason;
  } else {
    // The reason is the first failure's: closing an output that failed reports only that it did.
    OUTPUT_FILE out;
    FILE* f = output_open(&out, path.c_str());
    int err = f ? 0 : errno;
    ok = f && write_raw16(f, x.data(), x.size());
    if (f && !ok) err = errno;
    if (output_close(&out, ok) != 0 && err == 0) err = errno;
    ok = err == 0;
    reason = std::strerror(err);
  }
  if (!ok) std::fprintf(stderr, "%s: cannot write %s: %s\n", prog, path.c_str(), reason.c_str());
  return ok;
}

// One "-name value" option: exactly one of `text` and `number` is set. `given`, if set, records
// that the option appeared; an option with neither `text` nor `number` is a flag without a value.
struct Option {
  const char* name;
  std::string* text;
  double* number;
  bool* given;
};

enum class Parsed { ok, help, error };

// Every word is an option name followed by its value, except flags and -h/--help. A number is read in the
// standard floating-point notation and must use the whole word; a later option overrides an
// earlier one.
inline Parsed parse_options(const char* prog, int argc, char** argv, const std::vector<Option>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") return Parsed::help;
    const Option* opt = nullptr;
    for (const Option& o : options)
      if (word == o.name) opt = &o;
    if (!opt) {
      std::fprintf(stderr, "%s: unknown option %s (try -h)\n", prog, word.c_str());
      return Parsed::error;
    }
    if (!opt->text && !opt->number) {
      *opt->given = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: option %s needs a value (try -h)\n", prog, word.c_str());
      return Parsed::error;
    }
    const char* value = argv[++i];
    if (opt->text) {
      *opt->text = value;
    } else {
      char* end = nullptr;
      const double v = std::strtod(value, &end);
      if (end == value || *end != '\0') {
        std::fprintf(stderr, "%s: %s %s: not a number\n", prog, word.c_str(), value);
        return Parsed::error;
      }
      *opt->number = v;
    }
    if (opt->given) *opt->given = true;
  }
  return Parsed::ok;
}

}  // namespace tool_io
