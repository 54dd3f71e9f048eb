// 16-bit little-endian sample files for the tool tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run.h"

namespace tools_test {

inline std::vector<int16_t> read16(const std::string& path) {
  const std::string b = velora_test::read_file(path);
  std::vector<int16_t> x(b.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
  return x;
}

inline void write16(const std::string& path, const std::vector<int16_t>& x) {
  std::string b(2 * x.size(), '\0');
  for (size_t i = 0; i < x.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(x[i]);
    b[2 * i] = static_cast<char>(u & 0xff);
    b[2 * i + 1] = static_cast<char>(u >> 8);
  }
  velora_test::write_file(path, b);
}

inline std::string q(const std::string& s) { return velora_test::shell_quote(s); }

}  // namespace tools_test
