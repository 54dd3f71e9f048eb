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
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// Threads a method uses when asked for `requested`: that many, or with 0 one per usable core up to
// kInfomaxMaxThreads; never more than `useful` (the claims there are), never fewer than 1.
int pool_threads(int requested, int useful);

struct WORK_POOL {

  // threads: all of the pool's threads, the calling thread included (at least 1). Threads that
  // cannot be started (a process limit) only make the pool smaller.
  explicit WORK_POOL(int threads);
  ~WORK_POOL();
  WORK_POOL(const WORK_POOL&) = delete;
  WORK_POOL& operator=(const WORK_POOL&) = delete;

  int size() const { return 1 + static_cast<int>(helpers_.size()); }

  // Runs job(first, count, worker) over [begin, end), `claim` neighbouring indices at a time
  // (indices first .. first + count - 1), on every thread of the pool, the caller as worker 0;
  // worker (0 .. size() - 1) tells the thread, so that a job can use scratch of its own. Returns
  // when every index is done, with every job's writes visible to the caller. Allocates nothing,
  // so a method may run its passes inside its iterations.
  template <class JOB>
  void run(int begin, int end, int claim, JOB&& job) {
    run_job(begin, end, claim, JOB_REF{&call<typename std::remove_reference<JOB>::type>, &job});
  }

 private:
  struct JOB_REF {
    void (*call)(void* job, int first, int count, int worker);
    void* job;
  };
  template <class JOB>
  static void call(void* job, int first, int count, int worker) {
    (*static_cast<JOB*>(job))(first, count, worker);
  }
  void run_job(int begin, int end, int claim, JOB_REF job);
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
  JOB_REF job_ = {nullptr, nullptr};
  int next_ = 0, end_ = 0, claim_ = 1;
};
