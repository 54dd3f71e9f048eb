// The raw reader, the sample conversion and writer, and the text dumps, called in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fdica_batch.h"
#include "run.h"
#include "vector_out.h"

namespace {

using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::write_file;

// The divisor is 32768 for both signs, so -32768 becomes exactly -1.0 while 32767 stays just short
// of 1.0. The lone last byte gets a zero high byte: 0xff reads as 0x00ff, 255, and not as -1.
TEST(BatchsepRawread, ScalesLittleEndianAndCountsAnOddByte) {
  const std::string dir = make_temp_dir("batchsep-raw");
  // -32768, 32767, 1, then a lone byte 0xff that is the low byte of a last sample.
  write_file(dir + "/a.raw", std::string("\x00\x80\xff\x7f\x01\x00\xff", 7));
  RVector x = {9.0, 9.0, 9.0, 9.0, 9.0, 9.0};  // replaced, not appended to
  ASSERT_EQ(rawread<short>(x, (dir + "/a.raw").c_str()), 0);
  ASSERT_EQ(x.size(), 4u);
  EXPECT_EQ(x[0], -1.0);
  EXPECT_EQ(x[1], 32767.0 / 32768.0);
  EXPECT_EQ(x[2], 1.0 / 32768.0);
  EXPECT_EQ(x[3], 255.0 / 32768.0);

  // x still holds four samples here, so the check for emptiness shows that a successful read of
  // nothing clears the list.
  write_file(dir + "/empty.raw", "");
  EXPECT_EQ(rawread<short>(x, (dir + "/empty.raw").c_str()), 0);
  EXPECT_TRUE(x.empty());

  EXPECT_EQ(rawread<short>(x, (dir + "/missing.raw").c_str()), 1);
  EXPECT_EQ(rawread<short>(x, dir.c_str()), 1);  // a folder opens but cannot be read
}

// The scale is 32768 and the fraction is dropped: 0.99999 gives 32767.67 and so 32767, and
// -0.00002 gives -0.66 and so 0, where rounding would give -1. 1.0 scales to 32768, one past the
// largest short, and saturates. 2.0e9 scales to about 6.6e13, beyond a 32-bit int too, so the
// limit has to apply before any narrowing. NaN fails every ordered comparison, so clamping by
// comparisons alone would not settle it; it must give 0.
TEST(BatchsepPcm16, TruncatesTowardZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    short expected;
  } cases[] = {
      {0.5, 16384},      {-0.5, -16384},  {0.99999, 32767},    {-1.0, -32768},
      {1.0, 32767},      {1.5, 32767},    {-1.5, -32768},      {-0.00002, 0},
      {0.00002, 0},      {-0.9999999, -32767},                 {2.0e9, 32767},
      {-2.0e9, -32768},  {inf, 32767},    {-inf, -32768},      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_of(c.v), c.expected) << c.v;
}

TEST(BatchsepPcm16, WriterChecksCreateWriteAndClose) {
  const std::string dir = make_temp_dir("batchsep-pcm");
  const double v[3] = {0.5, -1.0, 3.0};
  ASSERT_EQ(write_pcm16((dir + "/o.raw").c_str(), v, 3), 0);
  // Low byte first: 0.5 is 0x4000, -1.0 is 0x8000 and 3.0 saturates to 0x7fff. The explicit length
  // keeps the zero bytes in the expected string.
  EXPECT_EQ(read_file(dir + "/o.raw"), std::string("\x00\x40\x00\x80\xff\x7f", 6));

  EXPECT_EQ(write_pcm16((dir + "/no/o.raw").c_str(), v, 3), 1);
  // A full disk shows only when the buffered data are flushed at close.
  EXPECT_EQ(write_pcm16("/dev/full", v, 3), 1);
}

// The accepted baseline. Cases start from a fresh copy, so a rejection comes from the fields that
// case changes.
OPTION usable() {
  OPTION o{};
  o.in_channels = o.out_channels = 2;
  o.fft_size = 1024;
  o.window_size = 1024;
  o.window_shift = 512;
  o.sample_freq = 16000;
  return o;
}

TEST(BatchsepSettings, AcceptsWhatTheFramesFitAndNamesTheRest) {
  OPTION o = usable();
  EXPECT_EQ(check_settings(&o), 0);
  o.fft_size = 2, o.window_size = 2, o.window_shift = 1;
  EXPECT_EQ(check_settings(&o), 0);
  // In order: three inputs against two outputs, a zero FFT size, one that is no power of two, a
  // negative one, a window longer than the FFT, and a one-sample window with a shift of zero.
  const struct {
    int channels, fft, wsize, shift;
  } rejected[] = {{3, 1024, 1024, 512}, {2, 0, 1024, 512}, {2, 1536, 1024, 512},
                  {2, -1024, 64, 32},   {2, 512, 1024, 512}, {2, 1024, 1, 0}};
  for (const auto& r : rejected) {
    o = usable();
    o.in_channels = r.channels, o.fft_size = r.fft, o.window_size = r.wsize, o.window_shift = r.shift;
    EXPECT_EQ(check_settings(&o), 1) << r.channels << " " << r.fft << " " << r.wsize;
  }
  // The largest FFT size, a step size and microphones the learning and the directions can use.
  o = usable();
  // Both sizes are powers of two, so only the upper limit tells 1048576 from 2097152.
  o.fft_size = 1 << 20;
  EXPECT_EQ(check_settings(&o), 0);
  o.fft_size = 1 << 21;
  EXPECT_EQ(check_settings(&o), 1);
  for (double mu : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    o = usable();
    o.stepsize = mu;
    EXPECT_EQ(check_settings(&o), 1) << mu;
  }
  // Two microphones at the same place, as in the second row, hear no delay between them and so
  // give no direction.
  const struct {
    double m1, m2;
    int status;
  } mics[] = {{0, 0.021, 0}, {0.02, 0.02, 1}, {std::nan(""), 0.021, 1}, {0, HUGE_VAL, 1}};
  for (const auto& m : mics) {
    o = usable();
    o.mic_pos.assign(9, 0.0);
    o.mic_pos[0] = m.m1, o.mic_pos[1] = m.m2;
    // The same positions are checked twice, and the bad ones must pass until solve_perm is set.
    EXPECT_EQ(check_settings(&o), 0) << "positions matter only to the solver";
    o.solve_perm = 1;
    EXPECT_EQ(check_settings(&o), m.status) << m.m1 << " " << m.m2;
  }
}

TEST(BatchsepVectorOut, EveryOverloadWritesItsLineFormat) {
  const std::string dir = make_temp_dir("batchsep-vo");
  const RVector rv = {1.5, -2.0};
  const CVector cv = {{1.0, -0.25}, {0.0, 3.0}};
  const double d[2] = {1e-7, 2.0};
  const float f[2] = {0.5f, -1.0f};
  const int n[2] = {-3, 70000};
  const short s[2] = {-32768, 7};
  // Only the first element is written, as the number -128 and not as a character, which relies on
  // plain char being signed.
  const char c[2] = {'\x80', 'A'};
  // The returned string lives until the end of the full expression, long enough for c_str() inside
  // a call.
  auto p = [&](const char* name) { return dir + "/" + name; };
  ASSERT_EQ(vector_out(rv, p("rv").c_str(), 2), 0);
  ASSERT_EQ(vector_out(cv, p("cv").c_str(), 2), 0);
  ASSERT_EQ(vector_out(d, p("d").c_str(), 2), 0);
  ASSERT_EQ(vector_out(f, p("f").c_str(), 2), 0);
  ASSERT_EQ(vector_out(n, p("n").c_str(), 2), 0);
  ASSERT_EQ(vector_out(s, p("s").c_str(), 2), 0);
  ASSERT_EQ(vector_out(c, p("c").c_str(), 1), 0);
  EXPECT_EQ(read_file(p("rv")), "0 1.5\n1 -2\n");
  EXPECT_EQ(read_file(p("cv")), "0 1  -0.25\n1 0  3\n");
  EXPECT_EQ(read_file(p("d")), "0 1e-07\n1 2\n");
  EXPECT_EQ(read_file(p("f")), "0 0.5\n1 -1\n");
  EXPECT_EQ(read_file(p("n")), "0 -3\n1 70000\n");
  EXPECT_EQ(read_file(p("s")), "0 -32768\n1 7\n");
  EXPECT_EQ(read_file(p("c")), "0 -128\n");
  EXPECT_EQ(vector_out(rv, p("no/rv").c_str(), 2), 1);
  EXPECT_EQ(vector_out(rv, "/dev/full", 2), 1);
  // The count is compared with the list's size before the file is opened, so both refused calls
  // leave no file behind.
  EXPECT_EQ(vector_out(rv, p("long").c_str(), 3), 1);  // more lines than the list holds
  EXPECT_EQ(vector_out(cv, p("long").c_str(), 3), 1);
  EXPECT_FALSE(velora_test::file_exists(p("long")));
}

}  // namespace
