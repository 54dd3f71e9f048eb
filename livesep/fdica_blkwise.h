// livesep's separation: the objects both threads share, frame filtering, power permutation,
// the ICA worker thread and the streaming loop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <vector>

#include "audio_device.h"
#include "fdica_constants.h"
#include "livesep.h"
#include "online_auxiva.h"
#include "oss.h"
#include "types.h"

// livesep's constants for the shared FDICA steps.
extern const FDICA_CONSTANTS kLivesepConstants;

// Shared objects; shapes are given by the streaming loop's start-up.
extern C3D W_INIT;                  // [bin][output][input], read-only once the worker runs
extern C3D W_ICA;                   // [bin][microphone][input], published filters, g_filter_mutex
extern C3D W_TMP;                   // frame filtering's snapshot of W_ICA, main thread only
extern C3D g_ring_Xst;              // [channel][frame][bin], spectrum ring, block protocol
extern int g_Xst_sp;                // next store slot, main thread
extern int g_Xst_rp;                // next block start, worker
extern int g_Mode;                  // 0 Through, 3 ICA; main thread
extern std::atomic<int> g_ICA_out;  // selected source
extern CVector g_cv_fftin;          // frame filtering's transform input
extern pthread_mutex_t g_state_mutex;   // every write of OPTION::ica_state
extern pthread_mutex_t g_filter_mutex;  // W_ICA
// Publications of W_ICA, counted under g_filter_mutex: the frame filtering rebuilds its cached
// filter spectra, and the control window's live view its pattern, only when this moves.
extern unsigned long g_W_ICA_generation;
// Learning passes the worker has completed since it started (for progress checks and timing).
extern std::atomic<long> g_ica_passes;

// Sizes g_cv_fftin to n (new entries zero), puts the ring positions at slot 0 and drops the frame
// filtering's cached filters; called before W_ICA is first written and before the worker starts.
int init_globals(int n);

// W_ICA = P as one copy under g_filter_mutex, counted in g_W_ICA_generation. Code that writes
// W_ICA in any other way must do so after init_globals and before the first frame is filtered
// (that frame always takes a fresh copy), as the streaming loop's start-up does.
void publish_filters(const C3D& P);

// One analysis frame: frame holds in_channels x fft_size interleaved samples, out receives
// in_channels x 2 fft_size interleaved values in full-scale units (1.0 = 32767).
int filtering(const std::vector<short>& frame, std::vector<double>& out, std::vector<double> window,
              OPTION* opt);

// The online method's side of the streaming loop (-alg auxiva). Main thread only: the matrices
// are updated on every frame before that frame is filtered with them, so no worker is involved.
struct LIVE_ONLINE {
  ONLINE_AUXIVA iva;
  int order = 0;                 // 1: source s is learned output 1 - s
  int since_order = 0;           // frames since the order was last decided
  int learned = 0;               // frames learned in the current block
  int published_source = 0;      // the source whose filters W_ICA holds
  int since_publish = 0;         // frames since W_ICA was last published
  int publish_frames = 1;        // frames between two publications at most (the window's view)
  double power[2] = {0.0, 0.0};  // source 0's image at microphones 0 and 1 since then (power rule)
  C3D P;                         // [bin][microphone][input]: the selected source's filters
};

// Sizes L for opt and starts it from W_INIT.
void online_start(LIVE_ONLINE& L, OPTION* opt);

// filtering for the online method: the frame's spectra go to the ring as there, then the frame
// updates the matrices and, in ICA mode, is filtered with the selected source's projection back
// of the updated matrices. The order of the sources is decided anew every few frames by the
// permutation method of opt (by direction of arrival or by power, for the whole spectrum).
int filtering_online(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                     OPTION* opt, LIVE_ONLINE& L);

// At every block: publishes the current filters in W_ICA (as ICA mode does at once when the
// selected source changes) and, unless quiet, prints
// "AuxIVA update [%3d frames]\n" with the frames learned in the block.
void online_block_report(LIVE_ONLINE& L, OPTION* opt);

// Between two block reports: publishes the current filters when publish_frames frames have
// passed since the last publication, so that the window's view follows the filters that play
// however long the report interval (-b) is. No line.
void online_refresh(LIVE_ONLINE& L);

// The key r: back to W_INIT with empty covariances, its filters published.
void online_user_reset(LIVE_ONLINE& L, OPTION* opt);

// Orders the outputs of every bin by the power of the source-0 image at the two microphones.
void SolvePerm_by_Power(C3D& W, C3D& Y, OPTION* opt, int block_start);

// Worker thread entry; arg is the OPTION record.
void* ICA_Thread(void* arg);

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

// A 16-bit sample from a value in sample units: truncated toward zero, saturated at the ends.
short to_sample16(double v);
