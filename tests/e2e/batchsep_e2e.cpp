// A generated two-talker recording through batchsep and the scorer: what the separation gains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

using velora_test::bin;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::run_command;
using velora_test::shell_quote;

// "improvement = X dB" of every "source S:" line, in source order.
std::vector<double> improvements(const std::string& score) {
  std::vector<double> v;
  std::istringstream lines(score);
  const std::string key = "improvement = ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(key);
    if (line.rfind("source ", 0) == 0 && at != std::string::npos)
      v.push_back(std::atof(line.c_str() + at + key.size()));
  }
  return v;
}

struct Room {
  const char* name;
  const char* mixgen_args;
  double min_gain;  // dB per source
};

TEST(BatchsepE2E, SeparatesTwoTalkersWithDoaPermutation) {
  const Room rooms[] = {
      {"free field", "", 10.0},
      {"RT60 0.15 s", "-rt60 0.15", 6.0},
  };
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    const std::string dir = make_temp_dir("batchsep-e2e");
    auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 4 -seed 3 -m1 0 -m2 0.021 " +
                             room.mixgen_args,
                         "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_command(shell_quote(bin("batchsep/batchsep")) +
                        " -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.021 -it 200 -mu 0.1 --solve-perm-doa"
                        " -out sep",
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const long samples = file_size(dir + "/mix1.raw") / 2;
    const long frames = (samples - 1024) / 512 + 1;
    for (const char* o : {"11", "21", "12", "22"})
      EXPECT_EQ(file_size(dir + "/sep" + o + ".raw"), 2 * (frames * 512 + 2048)) << o;

    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep sep -delay 512", "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> gain = improvements(r.out);
    ASSERT_EQ(gain.size(), 2u) << r.out;
    EXPECT_GE(gain[0], room.min_gain) << r.out;
    EXPECT_GE(gain[1], room.min_gain) << r.out;
  }
}

}  // namespace
