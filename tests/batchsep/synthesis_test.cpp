// The synthesis stage as batchsep's user meets it: infomax keeps the FIR outputs of earlier
// releases byte for byte, and -synth is checked like every other setting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch_run.h"
#include "run.h"

namespace {

using batch_test::batchsep;
using batch_test::kOutputs;
using batch_test::write_mixture;
using velora_test::file_exists;
using velora_test::make_temp_dir;
using velora_test::read_file;

// FNV-1a of the four outputs <prefix>11 .. <prefix>22 of dir, in the write order.
uint64_t outputs_hash(const std::string& dir, const std::string& prefix) {
  uint64_t h = 1469598103934665603ull;
  for (const char* o : kOutputs)
    for (unsigned char c : read_file(dir + "/" + prefix + o + ".raw")) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The hashes were taken from the outputs of a build without the synthesis stage (the input
// conditioning before the learning included), on this fixture.
TEST(BatchsepSynthesis, InfomaxOutputsAreThoseOfEarlierReleases) {
  const struct {
    const char* args;
    uint64_t hash;
  } cases[] = {
      {"", 0x44bdc03508561152ull},
      {"-it 30 -mu 0.1 --solve-perm-doa", 0xe4f2cc437062d895ull},
      {"-fft 512 -wsize 301 -it 10 -mu 0.1", 0x281ac0c4bdb087d7ull},
      {"-it 10 -mu 0.1", 0xb94179529212d5ccull},
      {"-synth fir -it 10 -mu 0.1", 0xb94179529212d5ccull},
      {"--synthesis fir -it 10 -mu 0.1 -alg infomax", 0xb94179529212d5ccull},
  };
  const std::string dir = make_temp_dir("batchsep-fir");
  write_mixture(dir, 12000, 12000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = batchsep(dir, std::string("-q ") + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputs_hash(dir, "y"), c.hash);
  }
}

}  // namespace
