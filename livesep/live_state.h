// The objects livesep's two threads share - the streaming loop on the main thread and the
// infomax worker - with their owners and locks, and the guarded writes to them.
#pragma once

#include <pthread.h>

#include <atomic>

#include "fdica_constants.h"
#include "livesep.h"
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

// W_ICA = P as one copy under g_filter_mutex, counted in g_W_ICA_generation. Code that writes
// W_ICA in any other way must do so after init_globals and before the first frame is filtered
// (that frame always takes a fresh copy), as the streaming loop's start-up does.
void publish_filters(const C3D& P);

// opt->ica_state = state under g_state_mutex (every write of the word goes through the lock).
void set_state(OPTION* opt, int state);
