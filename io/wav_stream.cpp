// Front-to-back WAV for targets that cannot seek; every field little-endian whatever the host.
#include "wav_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Bits above the low 16 are dropped, so a negative sample passed as uint16_t keeps its two's
// complement: -2 is stored as FE FF.
void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void put32(unsigned char* p, uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

const size_t kChunk = 4096;  // samples per write

}  // namespace

// Seeking by 0 from the current position moves nothing; testing for ESPIPE keeps other failures,
// such as a bad descriptor, from counting as a pipe.
bool wav_stream_needed(FILE* fp) { return lseek(fileno(fp), 0, SEEK_CUR) < 0 && errno == ESPIPE; }

bool wav_stream_header(FILE* fp, int sample_rate, int channels, bool floats, size_t frames) {
  const uint32_t bytes_per_sample = floats ? 4 : 2;
  const uint32_t block = bytes_per_sample * static_cast<uint32_t>(channels);
  // The RIFF size counts what follows its own field: 36 header bytes and the samples.
  const uint64_t kMax = 0xffffffffu - 36;
  // Multiplied in 64 bits, so that a long recording reaches the clamp below instead of wrapping:
  // 2^30 stereo 16-bit frames are 2^32 bytes, which 32 bits would hold as 0.
  const uint64_t data = frames == kWavUnknownFrames ? kMax : static_cast<uint64_t>(frames) * block;
  // Capped at 4294967259, so that adding 36 for the RIFF size gives at most 0xffffffff.
  const uint32_t data32 = static_cast<uint32_t>(data < kMax ? data : kMax);
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data32);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, floats ? 3 : 1);  // IEEE float, or integer PCM
  put16(h + 22, static_cast<uint32_t>(channels));
  put32(h + 24, static_cast<uint32_t>(sample_rate));
  put32(h + 28, static_cast<uint32_t>(sample_rate) * block);
  put16(h + 32, block);
  put16(h + 34, 8 * bytes_per_sample);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data32);
  return std::fwrite(h, 1, sizeof h, fp) == sizeof h;
}

// True means that stdio took the samples; an error on buffered data can still surface at a later
// flush or close.
bool wav_stream_write(FILE* fp, const short* v, size_t n) {
  unsigned char buf[2 * kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t m = n - i < kChunk ? n - i : kChunk;
    for (size_t j = 0; j < m; ++j) put16(buf + 2 * j, static_cast<uint16_t>(v[i + j]));
    if (std::fwrite(buf, 2, m, fp) != m) return false;
  }
  return true;
}

bool wav_stream_write(FILE* fp, const double* v, size_t n, bool floats) {
  if (!floats) {
    short buf[kChunk];
    for (size_t i = 0; i < n; i += kChunk) {
      const size_t m = n - i < kChunk ? n - i : kChunk;
      for (size_t j = 0; j < m; ++j) {
        // Under the default rounding mode halves go to even: 0.5 gives 16383.5, then 16384.
        const double s = std::nearbyint(v[i + j] * 32767.0);
        // Saturated before the cast, since converting an out-of-range double to short is
        // undefined. NaN fails both comparisons and becomes 0.
        buf[j] = static_cast<short>(s >= 32767.0 ? 32767 : s <= -32768.0 ? -32768 : std::isnan(s) ? 0 : s);
      }
      if (!wav_stream_write(fp, buf, m)) return false;
    }
    return true;
  }
  unsigned char buf[4 * kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t m = n - i < kChunk ? n - i : kChunk;
    for (size_t j = 0; j < m; ++j) {
      const float f = static_cast<float>(v[i + j]);
      uint32_t u;
      // Copies the float's bits, not its value: 1.0 is 0x3f800000, written as 00 00 80 3F.
      std::memcpy(&u, &f, 4);
      put32(buf + 4 * j, u);
    }
    if (std::fwrite(buf, 4, m, fp) != m) return false;
  }
  return true;
}
