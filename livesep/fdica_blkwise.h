// livesep's streaming loop and its ring buffers; the headers below hold the pieces it drives.
#pragma once

#include <vector>

#include "audio_device.h"
#include "frame_filter.h"
#include "ica_worker.h"
#include "live_auxiva.h"
#include "live_state.h"
#include "livesep.h"
#include "oss.h"
#include "types.h"

// The streaming loop: 0 normal stop (q, Ctrl-C on the terminal, the Exit button, SIGINT, SIGTERM
// or SIGHUP, or the end of the input), 1 read failure, 2 write failure, 10 worker not started.
// Read and write failures are reported as "read(): " or "write(): " and the device's reason.
int fdica_blkbatch(AUDIO_DEVICE* dev, OPTION* opt);
// The same on an opened and configured OSS device.
int fdica_blkbatch(COSS* dev, OPTION* opt);

// Ring buffers: element i at ring index (start + i) & (size - 1); nothing for count <= 0.
int read_ringbuffer(const std::vector<short>& ring, std::vector<short>& out, int count, int start, int size);
int read_ringbuffer(const std::vector<double>& ring, std::vector<double>& out, int count, int start, int size);
int read_ringbuffer(const std::vector<double>& ring, CVector& out, int count, int start, int size);
int overlap_ringbuffer(std::vector<double>& ring, const std::vector<double>& in, int count, int start, int size);
int overlap_ringbuffer(std::vector<double>& ring, const CVector& in, int count, int start, int size);
