// batchsep's files: reading the microphones' inputs, naming the separated files and checking them
// before the learning, and writing them.
#pragma once

#include <string>
#include <vector>

#include "fdica_batch.h"
#include "types.h"

// y[delay .. delay + n - 1] as a mono WAV file: output sample i is input sample i. 0 when written,
// else 1 with the reason.
int write_aligned_wav(const char* path, const RVector& y, size_t delay, size_t n, int rate, bool floats,
                      std::string* reason);

// x gets one row per microphone, full scale = 1.0; *sound tells whether the inputs are sound files,
// whose rate then becomes sample_freq. Prints one line and returns 1 for an input that cannot be
// used.
int read_inputs(OPTION* o, std::vector<RVector>& x, bool* sound);

// The file of source k (from 0) at microphone m: <prefix><m + 1><k + 1>.wav or .raw.
std::string output_name(const OPTION* o, int m, int k, bool wav);

// An output that is one of the inputs or an earlier output would destroy it: one line, 1.
// Devices and FIFOs (/dev/null) may be named more than once.
int check_outputs(const OPTION* o, bool wav);

// Every output that could not be created is said before the learning, which may take minutes: the
// "Cannot write ..." line, then the reason (a missing or read-only folder). 1 when any was.
int check_outputs_creatable(const OPTION* o, bool wav);
