// The machine's limits on memory, and the ending of a failed allocation.
#include "host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

namespace {

// The limit of this process's control group (cgroup v2), 0 when there is none to be read.
size_t cgroup_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line))
    if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
  for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
    std::ifstream f(dir + "/memory.max");
    std::string value;
    if (!(f >> value) || value == "max") continue;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (end && *end == '\0' && v > 0) return static_cast<size_t>(v);
  }
  return 0;
}

const char* g_program = "velora";
void (*g_cleanup)() = nullptr;

void on_allocation_failure() {
  static const char tail[] = ": out of memory\n";
  // write, not stdio: nothing here may allocate, and stdio's locks may be held by the thread
  // whose allocation failed.
  if (write(2, g_program, std::strlen(g_program)) < 0 || write(2, tail, sizeof tail - 1) < 0) {
    // nothing more can be said
  }
  if (g_cleanup) g_cleanup();
  _exit(1);
}

}  // namespace

size_t memory_limit_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  size_t limit = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page)
                                       : static_cast<size_t>(-1);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < limit)
      limit = static_cast<size_t>(r.rlim_cur);
  }
  const size_t group = cgroup_limit();
  if (group > 0 && group < limit) limit = group;
  return limit;
}

std::string format_bytes(double bytes) {
  static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  int u = 0;
  while (bytes >= 1000.0 && u < 6) {
    bytes /= 1000.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, bytes < 100.0 && u > 0 ? "%.1f %s" : "%.0f %s", bytes, units[u]);
  return text;
}

void end_on_allocation_failure(const char* program, void (*cleanup)()) {
  g_program = program;
  g_cleanup = cleanup;
  std::set_new_handler(on_allocation_failure);
}
