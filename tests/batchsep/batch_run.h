// A small two-channel recording and a batchsep runner, for the tests that run the program on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "run.h"

namespace batch_test {

const char* const kOutputs[4] = {"11", "21", "12", "22"};  // microphone, source: the write order

// Two noisy tones mixed with different gains, n1 and n2 samples, as <dir>/x1.raw and x2.raw.
inline void write_mixture(const std::string& dir, size_t n1, size_t n2) {
  uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
  };
  std::vector<int16_t> a(n1), b(n2);
  for (size_t i = 0; i < std::max(n1, n2); ++i) {
    const double s1 = 0.3 * std::sin(0.05 * i) + 0.1 * noise();
    const double s2 = 0.3 * std::sin(0.013 * i) * noise();
    if (i < n1) a[i] = static_cast<int16_t>(8000 * (s1 + 0.6 * s2));
    if (i < n2) b[i] = static_cast<int16_t>(8000 * (0.5 * s1 + s2));
  }
  velora_test::write16(dir + "/x1.raw", a);
  velora_test::write16(dir + "/x2.raw", b);
}

// The bytes of a filter file of n bins whose element (row r, column c) in bin f is
// value(f, r, c) = {real, imaginary}.
template <class Value>
std::string filter_bytes(int n, Value value) {
  std::string file;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int f = 0; f < n; ++f) {
        const std::pair<double, double> v = value(f, r, c);
        const double e[2] = {v.first, v.second};
        file.append(reinterpret_cast<const char*>(e), sizeof e);
      }
  return file;
}

// batchsep on x1.raw and x2.raw in dir.
inline velora_test::RunResult batchsep(const std::string& dir, const std::string& args) {
  return velora_test::run_command(
      velora_test::shell_quote(velora_test::bin("batchsep/batchsep")) + " -in1 x1.raw -in2 x2.raw " + args, "", dir);
}

}  // namespace batch_test
