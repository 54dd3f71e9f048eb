// 16-bit little-endian sample files for the tool tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run.h"

namespace tools_test {

using velora_test::read16;
using velora_test::write16;

inline std::string q(const std::string& s) { return velora_test::shell_quote(s); }

}  // namespace tools_test
