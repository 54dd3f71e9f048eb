// batchsep's settings record, its constants for the shared FDICA steps, and the offline pipeline.
#pragma once

#include <cstddef>

#include "fdica_constants.h"
#include "types.h"

enum {
  kTextField = 4096,     // bytes of a text setting, terminator included
  kMaxChannels = 9,      // input names and microphone positions the record can hold
  kMaxFftSize = 1 << 20, // the same bound as nullgen's: larger frames are no filter of a room
};

struct OPTION {
  int in_channels;    // microphones = input files
  int out_channels;   // separated sources; always in_channels
  int sample_freq;    // Hz
  int fft_size;       // samples
  int window_size;    // samples
  int window_shift;   // samples between frames
  RVector mic_pos;    // metres, kMaxChannels entries
  double stepsize;    // infomax step size
  int iterations;     // infomax iterations per bin
  int quiet;          // 1 = silent mode
  char in_file[kMaxChannels][kTextField];  // entry c: channel c + 1
  char init_matrix[kTextField];            // filter file name or "IDENTITY"
  char out_prefix[kTextField];             // separated files are <prefix><mic><source>.raw
  char mat_file[kTextField];               // learned matrices; empty = not written
  int solve_perm;     // 0 = none, 1 = by direction of arrival
};

extern const FDICA_CONSTANTS kBatchsepConstants;

// The whole separation. Returns 0 when every output was written; 1 when a setting or an input
// cannot be used (nothing written then) or when a separated file could not be written (the
// others are still written). A filter-file error ends the program with status 1.
int FDICA(OPTION* option);

// Process-wide allocator set-up that makes a short run's first touches of memory cheap; call
// once before FDICA. Changes no result.
void prepare_heap();

// Settings the pipeline cannot run with (prints one line naming the setting); 0 when usable.
// Needs nothing but the record, so it runs before any file is touched.
int check_settings(const OPTION* option);

// 1 after one line naming the settings when the spectra and outputs of `samples` samples of
// channel 1 would need more memory than the process can have; else 0.
int check_memory(const OPTION* option, long samples);

// x becomes the file's samples, full scale = 1.0; a final odd byte is one more sample (its low
// byte). Returns 1 when the file cannot be opened or read, else 0.
template <typename T>
int rawread(RVector& x, const char* path);
template <>
int rawread<short>(RVector& x, const char* path);

// 16-bit value of a sample, full scale = 1.0: truncated toward zero, saturated to the 16-bit
// range (NaN gives 0).
short pcm16_of(double v);

// Writes v[0 .. n-1] as 16-bit little-endian samples; 0 when created, written and closed, else 1.
int write_pcm16(const char* path, const double* v, size_t n);
