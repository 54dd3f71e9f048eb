// The -d word: which backend, and the names it passes on.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "audio_device.h"

namespace {

bool starts_with(const char* word, const char* prefix) { return strncmp(word, prefix, strlen(prefix)) == 0; }

// An ALSA PCM name is a base name with optional arguments after a colon ("hw:1,0",
// "hw:CARD=PCH,DEV=0", "plughw:1"). A colon therefore starts the playback PCM only where a base
// name follows it: a letter first, then letters, digits, '_', '-' or '.', up to the next colon or
// the end; arguments start with a digit or a quote, or hold '=' or ','. An empty name is "default".
bool starts_base_name(const std::string& s, size_t from) {
  const size_t end = std::min(s.find(':', from), s.size());
  if (from == end) return true;  // "alsa:pulse:" - an empty playback name
  if (!isalpha(static_cast<unsigned char>(s[from]))) return false;
  for (size_t i = from; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string or_default(const std::string& pcm) { return pcm.empty() ? "default" : pcm; }

}  // namespace

DEVICE_NAME parse_device_name(const char* word) {
  DEVICE_NAME name;
  if (strcmp(word, "pulse") == 0 || starts_with(word, "pulse:")) {
    name.kind = DEVICE_PULSE;
    const std::string rest = word[5] == ':' ? word + 6 : "";
    const size_t colon = rest.find(':');
    name.capture = rest.substr(0, colon);
    if (colon != std::string::npos) name.playback = rest.substr(colon + 1);
  } else if (strcmp(word, "alsa") == 0 || starts_with(word, "alsa:")) {
    name.kind = DEVICE_ALSA;
    const std::string rest = word[4] == ':' ? word + 5 : "";
    size_t split = std::string::npos;
    for (size_t i = rest.find(':'); i != std::string::npos && split == std::string::npos; i = rest.find(':', i + 1))
      if (starts_base_name(rest, i + 1)) split = i;
    if (split == std::string::npos) {
      name.capture = name.playback = or_default(rest);
    } else {
      name.capture = or_default(rest.substr(0, split));
      name.playback = or_default(rest.substr(split + 1));
    }
  } else {
    name.capture = name.playback = word;
  }
  return name;
}
