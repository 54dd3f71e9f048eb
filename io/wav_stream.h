// WAV written front to back onto a target that cannot seek (a FIFO, a pipe, a terminal), where
// libsndfile, which goes back to fill in the header's sizes, refuses to write WAV at all. The sizes
// are written first, from the frame count the caller announces.
#pragma once

#include <cstddef>
#include <cstdio>

// An announced count of this value stands for "not known": the sizes are then the largest a
// header holds, which readers of a stream take as "until the end".
const size_t kWavUnknownFrames = static_cast<size_t>(-1);

// Whether `fp` is such a target.
bool wav_stream_needed(FILE* fp);

// The 44-byte header of 16-bit PCM, or of 32-bit float samples when `floats`. False when the write
// fails.
bool wav_stream_header(FILE* fp, int sample_rate, int channels, bool floats, size_t frames);

// Interleaved samples: 16-bit values as they are, or doubles at full scale 1.0 (as float samples
// when `floats`, else rounded to 16 bits and saturated). False when the write fails.
bool wav_stream_write(FILE* fp, const short* v, size_t n);
bool wav_stream_write(FILE* fp, const double* v, size_t n, bool floats);
