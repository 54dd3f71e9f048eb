// batchsep's thread count: -threads and VELORA_THREADS change the time a run takes, never a bit
// of what it writes; values that are no thread count are refused before anything is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_run.h"
#include "run.h"

namespace {

using batch_test::kOutputs;
using batch_test::write_mixture;
using velora_test::make_temp_dir;
using velora_test::read_file;

// Every output file and the filter file of a run, in one string.
std::string outputs(const std::string& dir, const std::string& prefix) {
  std::string all;
  for (const char* o : kOutputs) all += read_file(dir + "/" + prefix + o + ".raw");
  return all + read_file(dir + "/" + prefix + ".dat");
}

// batchsep on the mixture in dir with `env` ("NAME=value" words or nothing) in its environment.
velora_test::RunResult run(const std::string& dir, const std::string& env, const std::string& args) {
  return velora_test::run_command(env + " " + velora_test::shell_quote(velora_test::bin("batchsep/batchsep")) +
                                      " -in1 x1.raw -in2 x2.raw " + args,
                                  "", dir);
}

struct Count {
  std::string env, option;
};

// Runs under ThreadSanitizer too: every count takes the concurrent paths (channels, bins or
// frames, the two source lanes, ilrma-t's front end and its images fitted to the recording) with
// a different split of the work.
TEST(BatchsepThreadsTsan, EveryCountWritesTheSameBits) {
  const std::string dir = make_temp_dir("batchsep-threads");
  write_mixture(dir, 16000, 16000);
  const std::string small = "-q -fft 256 -wsize 256 --solve-perm-doa -alg ";
  // The environment's count, the option over the environment, and more threads than bins.
  const std::vector<Count> counts = {
      {"VELORA_THREADS=2", ""}, {"VELORA_THREADS=1", "-threads 3"}, {"", "--threads 7"}, {"", "-threads 200"}};
  for (const char* alg : {"infomax -it 20 -mu 0.1", "auxiva", "ilrma -it 3", "ilrma-t -it 3 -dry 0"}) {
    SCOPED_TRACE(alg);
    auto r = run(dir, "", small + alg + " -threads 1 -out one -mat one.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string reference = outputs(dir, "one");
    ASSERT_EQ(reference.size(), 4u * 2 * (124 * 128 + 2 * 256) + 2 * 2 * 256 * 16);
    for (const Count& c : counts) {
      SCOPED_TRACE(c.env + " " + c.option);
      r = run(dir, c.env, small + alg + " " + c.option + " -out many -mat many.dat");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(outputs(dir, "many") == reference);
    }
  }
}

struct Refused {
  Count count;
  std::string err;
};

TEST(BatchsepThreads, RefusesWhatIsNoThreadCount) {
  const std::string dir = make_temp_dir("batchsep-threads-bad");
  write_mixture(dir, 4096, 4096);
  const std::string range = " is not a whole number from 1 to 1024\n";
  const std::vector<Refused> cases = {
      {{"", "-threads 0"}, "batchsep: -threads 0" + range},
      {{"", "--threads -2"}, "batchsep: -threads -2" + range},
      {{"", "-threads 1025"}, "batchsep: -threads 1025" + range},
      {{"", "-threads 2x"}, "batchsep: -threads 2x" + range},
      {{"", "-threads ''"}, "batchsep: -threads " + range},
      {{"", "-threads 99999999999999999999"}, "batchsep: -threads 99999999999999999999" + range},
      {{"VELORA_THREADS=four", ""}, "batchsep: VELORA_THREADS=four" + range},
      {{"VELORA_THREADS=0", ""}, "batchsep: VELORA_THREADS=0" + range},
      {{"", "-threads"}, "Velora ver 0.0.2 built for release\nFrequency-domain ICA (FDICA) by batch algorithm\n\n"
                         "Error in option: --threads requires a number\n"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.count.env + " " + c.count.option);
    const auto r = run(dir, c.count.env, "-q -out sep " + c.count.option);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(velora_test::file_exists(dir + "/sep11.raw"));
  }
  // A bad variable does not matter when the option gives the count; an empty one is unset.
  for (const Count& c : std::vector<Count>{{"VELORA_THREADS=four", "-threads 2"}, {"VELORA_THREADS=", ""}}) {
    const auto r = run(dir, c.env, "-q -out sep -it 1 " + c.option);
    EXPECT_EQ(r.status, 0) << c.env << r.err;
  }
}

}  // namespace
