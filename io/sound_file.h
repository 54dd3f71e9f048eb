// Sound files through libsndfile, and the headerless 16-bit little-endian PCM that a file without
// a header libsndfile recognises is taken to be. Samples are doubles at full scale 1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"
#include "progress.h"
#include "wav_stream.h"

typedef struct sf_private_tag SNDFILE;  // libsndfile's handle, as sndfile.h declares it

enum SOUND_STATUS {
  kSoundOk = 0,
  kSoundCannotOpen,  // the file cannot be opened
  kSoundReadError,   // opened but not read to its end (an I/O error, a folder)
  kSoundUnreadable,  // libsndfile recognises the file but cannot read it (corrupt, unsupported)
  kSoundTooLong,     // more frames than the caller allows
};

struct SOUND_INFO {
  int sound_file = 0;    // 1: a header libsndfile recognises; 0: raw PCM
  int sample_rate = 0;   // Hz; 0 for raw PCM, whose rate only the caller knows
  int channels = 0;      // channels the file holds
  int format = 0;        // libsndfile's format code of a sound file
  std::string reason;    // why the read failed, in libsndfile's or the system's words
};

struct SOUND_READ {
  int keep_channels = 1;          // rows returned: the file's first channels, at most this many
  int raw_channels = 1;           // interleaved channels of raw PCM
  size_t max_frames = SIZE_MAX;   // frames per channel; a longer file is refused, not read whole
  PROGRESS* progress = nullptr;   // told how much of the file is read, when given
};

// Reads the whole file. x gets min(keep_channels, channels) rows of equal length. Raw PCM of one
// channel counts a final odd byte as one more sample (its low byte); of more channels, a partial
// last frame is dropped. Regular files are read where they are; a stream (a pipe, a device) is
// first read into memory, since libsndfile seeks while it reads a header: up to the bytes of
// max_frames raw frames when it begins as raw PCM, else up to a double per kept sample.
// Returns a SOUND_STATUS; on failure x is left empty.
int sound_read(const char* path, const SOUND_READ& how, std::vector<std::vector<double>>* x,
               SOUND_INFO* info);

// The same reading as raw PCM, whatever the file begins with.
int raw16_read(const char* path, const SOUND_READ& how, std::vector<std::vector<double>>* x,
               SOUND_INFO* info);

// Only the header of a regular file: true when it is a sound file libsndfile can open, with its
// rate and channels in info. Reads nothing from a stream, which could not be read again.
bool sound_probe(const char* path, SOUND_INFO* info);

// A WAV file being written, complete or not at all (OUTPUT_FILE).
struct SOUND_OUT {
  OUTPUT_FILE file;
  SNDFILE* sf = nullptr;
  int channels = 0;
  bool stream = false;  // written front to back without libsndfile (a FIFO, a pipe)
  bool floats = false;
  std::string reason;  // why the file could not be written

  SOUND_OUT() = default;
  SOUND_OUT(const SOUND_OUT&) = delete;
  SOUND_OUT& operator=(const SOUND_OUT&) = delete;
  ~SOUND_OUT();  // a file still open is abandoned
};

// Starts a WAV file of 16-bit PCM, or of 32-bit float samples when float_samples is set.
// 0 when created, else -1 with the reason. `frames` announces how many will be written: a target
// that cannot seek (a FIFO) gets its header's sizes from it before the samples.
int sound_create_wav(SOUND_OUT* out, const char* path, int sample_rate, int channels,
                     bool float_samples, size_t frames = kWavUnknownFrames);

// Appends interleaved frames: 16-bit values as they are, doubles at full scale 1.0 (unclipped in
// a float file). 0 when written, else -1 with the reason.
int sound_write(SOUND_OUT* out, const short* frames, size_t count);
int sound_write(SOUND_OUT* out, const double* frames, size_t count);

// Finishes the file; when `ok` and every step succeeded it replaces the target. 0 when the
// complete file is in place, else -1 with the reason (the target keeps its earlier contents).
int sound_close(SOUND_OUT* out, bool ok);
