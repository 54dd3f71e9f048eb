// The machine's memory limit and the ending of a failed allocation.
#include "host.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The sanitizers' allocators report a failed allocation themselves and never reach a new-handler,
// and their shadow memory does not fit under a small address-space limit.
bool sanitized() { return std::string(VELORA_SANITIZER).find("address") != std::string::npos; }

// Under an address-space limit of 1 GB the limit is that, unless it was less before.
[[noreturn]] void limited_run(size_t before) {
  const rlim_t limit = rlim_t(1) << 30;
  struct rlimit r;
  r.rlim_cur = r.rlim_max = limit;
  setrlimit(RLIMIT_AS, &r);
  std::exit(memory_limit_bytes() == std::min<size_t>(limit, before) ? 0 : 2);
}

TEST(Host, MemoryLimitFollowsTheAddressSpaceLimit) {
  const size_t phys = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_GT(memory_limit_bytes(), size_t(0));
  EXPECT_LE(memory_limit_bytes(), phys);
  if (sanitized()) GTEST_SKIP() << "no address-space limit under the sanitizer";
  EXPECT_EXIT(limited_run(memory_limit_bytes()), ::testing::ExitedWithCode(0), "");
}

TEST(Host, FormatsBytesForMessages) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},     {999, "999 bytes"}, {1000, "1.0 kB"},  {65536, "65.5 kB"},
               {512e6, "512 MB"},  {25.3e9, "25.3 GB"}, {3.2e12, "3.2 TB"}, {8e21, "8000 EB"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

void say_cleaned() { std::fputs("cleaned up\n", stderr); }

// An allocation that fails ends the program with one line and status 1 (after the cleanup), on
// whichever thread it failed, instead of an uncaught exception's abort.
TEST(Host, FailedAllocationEndsWithAMessageAndStatusOne) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator reports the failure itself";
  EXPECT_EXIT(
      {
        end_on_allocation_failure("tool", say_cleaned);
        void* p = ::operator new(size_t(1) << 62);
        std::printf("%p", p);
      },
      ::testing::ExitedWithCode(1), "^tool: out of memory\ncleaned up\n$");
}

}  // namespace
