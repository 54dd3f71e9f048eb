#include "work_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Named for the thread-sanitizer run as well. Every index of every run is done exactly once, by
// a worker the pool knows, and a run's writes are seen by the caller when it returns; runs of
// every shape follow one another on the same parked threads.
TEST(WorkPoolTsan, EveryIndexOnceInEveryRun) {
  for (int threads : {1, 3}) {
    WORK_POOL pool(threads);
    ASSERT_GE(pool.size(), 1);
    ASSERT_LE(pool.size(), threads);
    struct Shape {
      int begin, end, claim;
    };
    for (const Shape& s : {Shape{0, 100, 1}, Shape{1, 514, 4}, Shape{5, 6, 16}, Shape{3, 3, 2}, Shape{0, 7, 0}}) {
      for (int repeat = 0; repeat < 20; ++repeat) {
        std::vector<int> done(s.end > 0 ? s.end : 1, 0), by(done.size(), -1);
        pool.run(s.begin, s.end, s.claim, [&](int first, int count, int worker) {
          EXPECT_GE(count, 1);
          EXPECT_LE(count, s.claim < 1 ? 1 : s.claim);
          for (int i = first; i < first + count; ++i) {
            ++done[i];
            by[i] = worker;
          }
        });
        for (int i = 0; i < static_cast<int>(done.size()); ++i) {
          const bool inside = i >= s.begin && i < s.end;
          ASSERT_EQ(done[i], inside ? 1 : 0) << "index " << i;
          if (inside) {
            ASSERT_GE(by[i], 0);
            ASSERT_LT(by[i], pool.size());
          }
        }
      }
    }
  }
}

TEST(WorkPool, ThreadCounts) {
  EXPECT_EQ(pool_threads(3, 10), 3);
  EXPECT_EQ(pool_threads(30, 10), 10);  // no more threads than claims
  EXPECT_EQ(pool_threads(5, 0), 1);
  EXPECT_GE(pool_threads(0, 1000), 1);
  EXPECT_LE(pool_threads(0, 1000), 8);
}

}  // namespace
