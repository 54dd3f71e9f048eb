// batchsep run on small recordings: the files it writes, their lengths and order, its messages
// and statuses, and the filter file round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tools/raw16.h"
#include "batch_run.h"
#include "run.h"

namespace {

using batch_test::batchsep;
using batch_test::kOutputs;
using batch_test::write_mixture;
using tools_test::read16;
using tools_test::write16;
using velora_test::bin;
using velora_test::file_exists;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::run_command;
using velora_test::shell_quote;

// Runs under ThreadSanitizer too: the channels, the bins and the sources are worked on concurrently.
TEST(BatchsepPipelineTsan, WritesFourImagesOfTheFramedLength) {
  const std::string dir = make_temp_dir("batchsep-len");
  write_mixture(dir, 16000, 16000);
  for (const char* synthesis : {"fir", "stft"}) {
    SCOPED_TRACE(synthesis);
    const auto r = batchsep(dir, std::string("-it 5 -synth ") + synthesis);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("=== Start FDICA ===\nLoading input signals ... \n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\r[Infomax]"), std::string::npos);
    EXPECT_NE(r.err.find("Output separated signals ...\n"), std::string::npos);
    EXPECT_EQ(r.err.find("DOA-based"), std::string::npos);
    EXPECT_EQ(r.out.rfind("=== OPTIONS ===\n", 0), 0u);
    for (const char* o : kOutputs) EXPECT_EQ(file_size(dir + "/y" + o + ".raw"), 17408 * 2) << o;

    // The two images of each source add up to the microphone signal, delayed by fft_size / 2,
    // apart from the DC the filters drop and the window's edges.
    const auto x1 = read16(dir + "/x1.raw");
    const auto y11 = read16(dir + "/y11.raw"), y12 = read16(dir + "/y12.raw");
    double err = 0, ref = 0;
    for (size_t s = 2048; s < 14000; ++s) {
      const double d = (y11[s + 512] + y12[s + 512]) - x1[s];
      err += d * d;
      ref += static_cast<double>(x1[s]) * x1[s];
    }
    EXPECT_LT(err, 1e-3 * ref);
  }
}

TEST(BatchsepPipeline, FrameCountComesFromChannelOne) {
  const struct {
    size_t n1, n2;
    long samples;  // per output file; -1: refused
    const char* err;
  } cases[] = {
      {1024, 1024, 512 + 2048, ""},                // one whole frame
      {1024 + 511, 1024, 512 + 2048, ""},          // the tail after the last frame is ignored
      {16000, 15872, 17408, ""},                   // channel 2 just covers the 30 frames
      {16000, 15871, -1,
       "batchsep: channel 2 (x2.raw) has 15871 samples, fewer than the 15872 that channel 1's 30 "
       "frames need\n"},
      {1023, 4000, -1, "batchsep: channel 1 (x1.raw) has 1023 samples, fewer than the window size 1024\n"},
      {0, 4000, -1, "batchsep: channel 1 (x1.raw) has 0 samples, fewer than the window size 1024\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n1) + " and " + std::to_string(c.n2) + " samples");
    const std::string dir = make_temp_dir("batchsep-frames");
    write_mixture(dir, c.n1, c.n2);
    const auto r = batchsep(dir, "-q -it 2");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.samples < 0 ? 1 : 0);
    for (const char* o : kOutputs)
      EXPECT_EQ(file_size(dir + "/y" + o + ".raw"), c.samples < 0 ? -1 : 2 * c.samples) << o;
  }
}

TEST(BatchsepPipeline, QuietKeepsOnlyThePermutationNotice) {
  const std::string dir = make_temp_dir("batchsep-quiet");
  write_mixture(dir, 4096, 4096);
  auto r = batchsep(dir, "-q -it 3");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = batchsep(dir, "--solve-perm-doa -it 3 -q");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "DOA-based permutation solving\n");
  r = batchsep(dir, "--solve-perm-doa -it 3");
  EXPECT_NE(r.err.find("\nDOA-based permutation solving\nOutput separated signals ...\n"),
            std::string::npos)
      << r.err;
}

TEST(BatchsepPipeline, MissingInputWritesNothingAndFails) {
  const std::string dir = make_temp_dir("batchsep-missing");
  write_mixture(dir, 4096, 4096);
  const auto r = run_command(shell_quote(bin("batchsep/batchsep")) +
                                 " -q -in1 x1.raw -in2 none.raw -mat W.dat",
                             "", dir);
  EXPECT_EQ(r.err, "Cannot open input file none.raw\n");
  EXPECT_EQ(r.status, 1);
  for (const char* o : kOutputs) EXPECT_FALSE(file_exists(dir + "/y" + o + ".raw"));
  EXPECT_FALSE(file_exists(dir + "/W.dat"));
}

// Outputs that cannot be created are named, each with its reason, before the learning, and
// nothing is written; one that fails only while it is written (a full disk) is named with its
// reason and the others are still written.
TEST(BatchsepPipeline, UnwritableOutputsAreNamedBeforeLearningOrTheRestWritten) {
  const std::string dir = make_temp_dir("batchsep-unwritable");
  write_mixture(dir, 4096, 4096);
  auto r = batchsep(dir, "-q -it 2 -out out/sep_");
  std::string expected_err;
  for (const char* o : kOutputs)
    expected_err += std::string("Cannot write separated signal out/sep_") + o +
                    ".raw\nbatchsep: folder out: No such file or directory\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(r.status, 1);

  ASSERT_EQ(mkdir((dir + "/y21.raw").c_str(), 0755), 0);
  r = batchsep(dir, "-q -it 2 -mat W.dat");
  EXPECT_EQ(r.err, "Cannot write separated signal y21.raw\nbatchsep: y21.raw is a folder\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(dir + "/y11.raw"));
  EXPECT_FALSE(file_exists(dir + "/W.dat"));

  ASSERT_EQ(rmdir((dir + "/y21.raw").c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", (dir + "/y12.raw").c_str()), 0);
  r = batchsep(dir, "-q -it 2 -mat W.dat");
  EXPECT_EQ(r.err, "Cannot write separated signal y12.raw\nbatchsep: y12.raw: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  const long expected = 2 * (7 * 512 + 2048);
  for (const char* o : {"11", "21", "22"}) EXPECT_EQ(file_size(dir + "/y" + o + ".raw"), expected) << o;
  EXPECT_EQ(file_size(dir + "/W.dat"), 65536);
}

TEST(BatchsepPipeline, SaturatesInsteadOfWrapping) {
  // Unmixing rows (1 1) and (0 1) project source 1 back to microphone 1 as x1 + x2: two loud
  // tones in phase add up to about twice full scale.
  const std::string dir = make_temp_dir("batchsep-sat");
  const double m[2][2] = {{1.0, 1.0}, {0.0, 1.0}};
  velora_test::write_file(dir + "/W.dat", batch_test::filter_bytes(1024, [&](int, int r, int c) {
                            return std::make_pair(m[r][c], 0.0);
                          }));
  std::vector<int16_t> tone(8192);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(30000 * std::sin(0.05 * i));
  write16(dir + "/x1.raw", tone);
  write16(dir + "/x2.raw", tone);
  const auto r = batchsep(dir, "-q -it 0 -init W.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto y = read16(dir + "/y11.raw");
  int at_max = 0, at_min = 0, flipped = 0;
  for (size_t s = 1024; s + 1024 < tone.size(); ++s) {
    const int v = y[s + 512];
    // Wherever the output is large its sign is the input's.
    flipped += std::abs(v) > 16384 && (v > 0) != (tone[s] > 0);
    at_max += v == 32767;
    at_min += v == -32768;
  }
  EXPECT_EQ(flipped, 0);
  EXPECT_GT(at_max, 1000);
  EXPECT_GT(at_min, 1000);
}

TEST(BatchsepPipeline, LearnedMatricesSeedTheNextRun) {
  const std::string dir = make_temp_dir("batchsep-mat");
  write_mixture(dir, 8192, 8192);
  auto r = batchsep(dir, "-q -it 20 -mu 0.1 --solve-perm-doa -mat W.dat -out a");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file_size(dir + "/W.dat"), 65536);
  const std::string w = read_file(dir + "/W.dat");

  // Projection back ignores the row scaling that the learning's start applies, so a run that
  // starts from the file and learns nothing separates like the run that wrote it.
  r = batchsep(dir, "-q -it 0 -init W.dat -out b -mat W2.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_size(dir + "/W2.dat"), 65536);
  for (const char* o : kOutputs) {
    const auto a = read16(dir + "/a" + o + ".raw"), b = read16(dir + "/b" + o + ".raw");
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t s = 0; s < a.size(); ++s) worst = std::max(worst, std::abs(a[s] - b[s]));
    EXPECT_LE(worst, 1) << o;
  }
  // The file fits this FFT length only; the messages are batchsep's own.
  r = batchsep(dir, "-q -fft 512 -wsize 512 -init W.dat");
  EXPECT_EQ(r.err, "Error in initial matrix: it may FFT size is different from the initial matrix\n");
  EXPECT_EQ(r.status, 1);
  r = batchsep(dir, "-q -fft 2048 -init W.dat");
  EXPECT_EQ(r.err, "Error in initial matrix: it may be FFT size is different from the initial matrix\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(dir + "/y11.raw"));
}

}  // namespace
