#include "work_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "infomax.h"

namespace {

// How long a thread polls before it blocks: longer than the gaps between the passes of an
// iteration, short next to anything a blocked thread would cost a loaded machine.
constexpr std::chrono::microseconds kPoll(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` for up to kPoll; true as soon as it holds.
template <class READY>
bool poll(READY ready) {
  const auto until = std::chrono::steady_clock::now() + kPoll;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace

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
    stop_.store(true);
  }
  wake_.notify_all();
  for (std::thread& th : helpers_) th.join();
}

// Claims are taken under the mutex: a claim is a bin or a block of frames, thousands of times
// longer than the lock. A helper that comes after every claim of a run is taken finds nothing to
// do, and the caller does not wait for it: only claims in progress hold a run open.
void WORK_POOL::take_claims(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (next_ < end_) {
    const int first = next_;
    const int count = std::min(claim_, end_ - first);
    next_ += count;
    active_.fetch_add(1);
    const JOB_REF job = job_;
    lock.unlock();
    job.call(job.job, first, count, worker);
    lock.lock();
    // Released after the job's writes: the caller that sees 0 sees them.
    if (active_.fetch_sub(1) == 1 && next_ >= end_) done_.notify_one();
  }
}

void WORK_POOL::helper_loop(int worker) {
  unsigned seen = 0;
  for (;;) {
    auto called = [&] { return stop_.load() || generation_.load() != seen; };
    if (!poll(called)) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, called);
    }
    if (stop_.load()) return;
    seen = generation_.load();
    take_claims(worker);
  }
}

void WORK_POOL::run_job(int begin, int end, int claim, JOB_REF job) {
  if (begin >= end) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    next_ = begin;
    end_ = end;
    claim_ = std::max(1, claim);
    generation_.fetch_add(1);
  }
  if (!helpers_.empty()) wake_.notify_all();
  take_claims(0);
  auto finished = [&] { return active_.load() == 0; };
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (!poll(finished)) {
    lock.lock();
    done_.wait(lock, finished);
  } else {
    lock.lock();
  }
  job_ = JOB_REF{nullptr, nullptr};
}
