// nullgen seeding batchsep: on a generated two-source mixture, a null beamformer aimed at the
// sources must be accepted as the initial matrices and separate at least as well as the identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run.h"

using velora_test::bin;
using velora_test::RunResult;
using velora_test::run_command;
using velora_test::shell_quote;

namespace {

const char* const kTooShort =
    "Error in initial matrix: it may be FFT size is different from the initial matrix\n";
const char* const kTooLong =
    "Error in initial matrix: it may FFT size is different from the initial matrix\n";

// The last "mean improvement = X dB" line of sirscore's report.
double mean_improvement(const std::string& report) {
  const std::string key = "mean improvement = ";
  const size_t at = report.rfind(key);
  if (at == std::string::npos) return -1e9;
  return std::stod(report.substr(at + key.size()));
}

class NullgenSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* prog : {"nullgen/nullgen", "batchsep/batchsep", "tools/mixgen", "tools/sirscore"})
      ASSERT_TRUE(velora_test::file_exists(bin(prog))) << prog << " is not built";
    dir_ = velora_test::make_temp_dir("nullgen-e2e");
    ASSERT_FALSE(dir_.empty());
  }
  RunResult run(const std::string& prog, const std::string& args) {
    return run_command(shell_quote(bin(prog)) + " " + args, "", dir_);
  }
  RunResult batchsep(const std::string& init, const std::string& out) {
    return run("batchsep/batchsep", "-q -in1 mix1.raw -in2 mix2.raw -init " + init +
                                        " -it 200 -mu 0.1 --solve-perm-doa -out " + out);
  }
  std::string dir_;
};

}  // namespace

// The example recording (6 s, seed 1), free field and with some reverberation.
TEST_F(NullgenSeed, BeamformerSeedSeparatesAtLeastAsWellAsIdentity) {
  // batchsep's DOA sort puts the larger angle on output 0, so the seed does the same.
  RunResult r = run("nullgen/nullgen", "-q -d1 30 -d2 -40 -m1 0 -m2 0.021");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(velora_test::file_size(dir_ + "/NBF.dat"), 65536);

  struct Room {
    const char* rt60;
    double min_gain;  // dB, mean SIR improvement the seeded run must reach
  };
  for (const Room& room : {Room{"0", 10.0}, Room{"0.15", 6.0}}) {
    SCOPED_TRACE(std::string("rt60 ") + room.rt60);
    r = run("tools/mixgen", std::string("-o mix -len 6 -seed 1 -az1 -40 -az2 30 -m1 0 -m2 0.021 -rt60 ") +
                                room.rt60);
    ASSERT_EQ(r.status, 0) << r.err;
    r = batchsep("NBF.dat", "nbf");
    ASSERT_EQ(r.status, 0) << r.err;
    r = batchsep("IDENTITY", "ident");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"nbf11.raw", "nbf21.raw", "nbf12.raw", "nbf22.raw"})
      EXPECT_EQ(velora_test::file_size(dir_ + "/" + name), velora_test::file_size(dir_ + "/ident11.raw"))
          << name;

    const RunResult seeded = run("tools/sirscore", "-img mix -sep nbf");
    const RunResult plain = run("tools/sirscore", "-img mix -sep ident");
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    const double gain_nbf = mean_improvement(seeded.out), gain_identity = mean_improvement(plain.out);
    std::printf("rt60 %s: SIR improvement seeded by nullgen %.2f dB, from IDENTITY %.2f dB\n", room.rt60,
                gain_nbf, gain_identity);
    EXPECT_GT(gain_nbf, room.min_gain) << seeded.out;
    EXPECT_GE(gain_nbf, gain_identity) << seeded.out << plain.out;
  }
}

// A filter file fits only a reader of the same FFT length.
TEST_F(NullgenSeed, BatchsepRejectsABeamformerOfAnotherFftLength) {
  RunResult r = run("tools/mixgen", "-o mix -len 1");
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* nullgen_args;
    const char* batchsep_fft;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"-fft 512", "", 1, kTooShort},
      {"-fft 2048", "", 1, kTooLong},
      {"-fft 512", "-fft 512 -wsize 512", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("nullgen ") + c.nullgen_args + ", batchsep " + c.batchsep_fft);
    r = run("nullgen/nullgen", std::string("-q -o seed.dat ") + c.nullgen_args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("batchsep/batchsep",
            std::string("-q -in1 mix1.raw -in2 mix2.raw -init seed.dat -it 2 -out sep ") + c.batchsep_fft);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(velora_test::file_exists(dir_ + "/sep11.raw"), c.status == 0);
    std::remove((dir_ + "/sep11.raw").c_str());
  }
}
