// The stop signals (SIGINT, SIGTERM, SIGHUP) while the streaming loop runs.
#pragma once

#include <pthread.h>
#include <signal.h>

// Set by SIGINT, SIGTERM and SIGHUP while the loop runs; the loop then stops as for q.
extern volatile sig_atomic_t g_stop_signal;

void on_stop_signal(int);

// The stop signals' handler for the life of the loop, the earlier dispositions put back after it.
// A signal the program was started to ignore (SIGHUP under nohup, SIGINT in a background job)
// stays ignored. No SA_RESTART: a read waiting for the device returns, so the stop is not held up
// by a device that has stopped delivering.
class STOP_SIGNALS {
 public:
  STOP_SIGNALS() {
    g_stop_signal = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kCount; ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
    }
  }
  ~STOP_SIGNALS() {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  STOP_SIGNALS(const STOP_SIGNALS&) = delete;
  STOP_SIGNALS& operator=(const STOP_SIGNALS&) = delete;

  // Threads started with these signals blocked leave them to the main thread, whose blocking read
  // they must interrupt.
  static void block(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
  }

 private:
  static constexpr int kCount = 3;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[kCount];
};
