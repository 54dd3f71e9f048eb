// The small pool of threads that every batch learning method runs its independent pieces on
// (bins for infomax; frames and bins for the IVA methods).
//
// A method creates one pool per call, hands it ranges of work with run() as often as it needs
// (once for infomax, a few times per iteration for the IVA methods) and lets it go on return. The
// threads stay parked between runs, so a run costs a wake-up, not a thread start; and for a short
// while after a run they wait for the next one by polling, because a wake-up through the
// scheduler can take longer than a whole pass of the IVA methods.
//
// Which thread does which claim depends on timing; a method whose results must not depend on the
// thread count writes every claim's result to a place of its own and combines them afterwards in
// a fixed order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads a method uses when asked for `requested`: that many, or with 0 one per usable core up to
// kInfomaxMaxThreads; never more than `useful` (the claims there are), never fewer than 1.
int pool_threads(int requested, int useful);

struct WORK_POOL {
  // job(first, count, worker): indices first .. first + count - 1; worker (0 .. size() - 1)
  // tells the thread, so that a job can use scratch of its own.
  typedef std::function<void(int first, int count, int worker)> JOB;

  // threads: all of the pool's threads, the calling thread included (at least 1). Threads that
  // cannot be started (a process limit) only make the pool smaller.
  explicit WORK_POOL(int threads);
  ~WORK_POOL();
  WORK_POOL(const WORK_POOL&) = delete;
  WORK_POOL& operator=(const WORK_POOL&) = delete;

  int size() const { return 1 + static_cast<int>(helpers_.size()); }

  // Runs job over [begin, end), `claim` neighbouring indices at a time, on every thread of the
  // pool, the caller as worker 0; returns when every index is done, with every job's writes
  // visible to the caller.
  void run(int begin, int end, int claim, const JOB& job);

 private:
  void helper_loop(int worker);
  void take_claims(int worker);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // Changed under mutex_, read also without it while polling.
  std::atomic<unsigned> generation_{0};  // counts runs; a helper works once per new value
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};           // claims being worked on
  // Under mutex_.
  const JOB* job_ = nullptr;
  int next_ = 0, end_ = 0, claim_ = 1;
};
