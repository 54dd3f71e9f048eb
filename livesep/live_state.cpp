// The shared objects of livesep's two threads and their guarded writes.
#include "live_state.h"

#include <pthread.h>

const FDICA_CONSTANTS kLivesepConstants = {
    0.999999999999,  // asin limit
    0,               // DOA sort: the smaller angle goes to output 0
    1e-12,           // pseudo-inverse tolerance of projection back
    "Error in initial matrix: it may be FFT size is different from the initial matrix(too short)\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix(too long)\n",
    "livesep",
};

C3D W_INIT;
C3D W_ICA;
C3D W_TMP;
C3D g_ring_Xst;
int g_Xst_sp = 0;
int g_Xst_rp = 0;
int g_Mode = 0;
std::atomic<int> g_ICA_out(0);
CVector g_cv_fftin;
pthread_mutex_t g_state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_filter_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long g_W_ICA_generation = 0;
std::atomic<long> g_ica_passes(0);

void publish_filters(const C3D& P) {
  pthread_mutex_lock(&g_filter_mutex);
  W_ICA = P;
  ++g_W_ICA_generation;
  pthread_mutex_unlock(&g_filter_mutex);
}

void set_state(OPTION* opt, int state) {
  pthread_mutex_lock(&g_state_mutex);
  opt->ica_state = state;
  pthread_mutex_unlock(&g_state_mutex);
}
