// 16-bit sample files, raw and WAV, for the tool tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run.h"
#include "sound_file.h"

namespace tools_test {

using velora_test::read16;
using velora_test::write16;

inline std::string q(const std::string& s) { return velora_test::shell_quote(s); }

// 16-bit WAV files written and read through the programs' own sound-file helpers.
inline bool write_wav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& frames) {
  SOUND_OUT out;
  return sound_create_wav(&out, path.c_str(), rate, channels, false) == 0 &&
         sound_write(&out, frames.data(), frames.size() / channels) == 0 && sound_close(&out, true) == 0;
}

// Interleaved 16-bit values of a sound file, with its rate and channels; empty when unreadable.
inline std::vector<int16_t> read_wav16(const std::string& path, int* rate = nullptr, int* channels = nullptr) {
  std::vector<std::vector<double>> x;
  SOUND_INFO info;
  SOUND_READ how;
  how.keep_channels = 8;
  if (sound_read(path.c_str(), how, &x, &info) != kSoundOk || !info.sound_file) return {};
  if (rate) *rate = info.sample_rate;
  if (channels) *channels = info.channels;
  std::vector<int16_t> v;
  for (size_t t = 0; t < x[0].size(); ++t)
    for (const auto& row : x) v.push_back(static_cast<int16_t>(row[t] * 32768.0));
  return v;
}

}  // namespace tools_test
