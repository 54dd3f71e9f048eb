#include "work_pool.h"

#include <algorithm>
#include <system_error>

#include "infomax.h"

int pool_threads(int requested, int useful) {
  const int n = requested > 0 ? requested : std::min(usable_cores(), static_cast<int>(kInfomaxMaxThreads));
  return std::max(1, std::min(n, useful));
}

WORK_POOL::WORK_POOL(int threads) {
  for (int i = 1; i < threads; ++i) {
    try {
      helpers_.emplace_back(&WORK_POOL::helper_loop, this, i);
    } catch (const std::system_error&) {
      break;  // fewer helpers only slow the work; the caller still takes every claim left
    }
  }
}

WORK_POOL::~WORK_POOL() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& th : helpers_) th.join();
}

// Claims are taken under the mutex: a claim is a bin or a block of frames, thousands of times
// longer than the lock, and the lock is what publishes the job's writes to the caller. A helper
// that wakes after every claim of a run is taken finds nothing to do, and the caller does not wait
// for it: only claims in progress hold a run open.
void WORK_POOL::take_claims(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (next_ < end_) {
    const int first = next_;
    const int count = std::min(claim_, end_ - first);
    next_ += count;
    ++active_;
    const JOB& job = *job_;
    lock.unlock();
    job(first, count, worker);
    lock.lock();
    if (--active_ == 0 && next_ >= end_) done_.notify_one();
  }
}

void WORK_POOL::helper_loop(int worker) {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    take_claims(worker);
  }
}

void WORK_POOL::run(int begin, int end, int claim, const JOB& job) {
  if (begin >= end) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    next_ = begin;
    end_ = end;
    claim_ = std::max(1, claim);
    ++generation_;
  }
  if (!helpers_.empty()) wake_.notify_all();
  take_claims(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return active_ == 0; });
  job_ = nullptr;
}
