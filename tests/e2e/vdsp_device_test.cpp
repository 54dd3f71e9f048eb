// The virtual sound device on its own: the library is loaded into the test with dlopen and its
// entries are called directly, so each request and each failure mode is checked without a
// program in between; one run of dd checks the preloaded takeover of a real program.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "run.h"
#include "sound_file.h"

using namespace velora_test;

namespace {

// Table of the library's entries, called through pointers because they share their names with
// libc's functions: a plain open() or read() in this test still reaches the system, and only calls
// through the table reach the virtual device.
struct Vdsp {
  int (*open)(const char*, int, ...);
  int (*ioctl)(int, unsigned long, ...);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  int (*close)(int);
  int (*dup2)(int, int);
};

// The static is filled once and the library is never unloaded, so all tests of one process share a
// single copy and whatever it keeps between opens. A failed dlopen leaves all pointers null, which
// SetUp checks before a test can call one.
const Vdsp& vdsp() {
  static Vdsp v = [] {
    Vdsp r{};
    // RTLD_LOCAL keeps the library's open, read and close out of the lookup for objects loaded
    // later, so loading it diverts nobody else's calls.
    void* h = dlopen(bin("tools/vdsp/libvdsp.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return r;
    r.open = reinterpret_cast<decltype(r.open)>(dlsym(h, "open"));
    r.ioctl = reinterpret_cast<decltype(r.ioctl)>(dlsym(h, "ioctl"));
    r.read = reinterpret_cast<decltype(r.read)>(dlsym(h, "read"));
    r.write = reinterpret_cast<decltype(r.write)>(dlsym(h, "write"));
    r.close = reinterpret_cast<decltype(r.close)>(dlsym(h, "close"));
    r.dup2 = reinterpret_cast<decltype(r.dup2)>(dlsym(h, "dup2"));
    return r;
  }();
  return v;
}

// Bytes 0, 1, 2, ... so that any lost, repeated or reordered byte shows.
std::string ramp(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 alone would repeat after 256 bytes; the i / 251 term shifts the pattern so that
  // neighbouring blocks differ. Byte 0 is 0, while byte 512 is 3584 + 2, which is 2 once cut to
  // eight bits.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Settings travel to the library through environment variables, so a test sets them before
// open_dev(). The device admits one open at a time; a test that closes it early therefore puts fd_
// back to -1, and TearDown closes what is still open.
class VdspDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, where fd_ still at -1 prevents a
    // call through the null close pointer.
    ASSERT_NE(vdsp().open, nullptr) << dlerror();
    dir_ = make_temp_dir("vdsp");
    // The environment belongs to the whole process, so a setting left by an earlier test would
    // otherwise change this one.
    for (const char* v : {"VDSP_DEVICE", "VDSP_IN", "VDSP_OUT", "VDSP_FAIL", "VDSP_FAIL_AT", "VDSP_LOG", "VDSP_CLOCK"})
      unsetenv(v);
    setenv("VDSP_SPEED", "0", 1);
  }
  void TearDown() override {
    if (fd_ >= 0) vdsp().close(fd_);
  }
  // Overwrites fd_ even when the open fails, so a descriptor still held there must be closed first
  // or it is lost to TearDown.
  int open_dev(int flags = O_RDWR) { return fd_ = vdsp().open("/dev/dsp", flags); }
  // For requests whose argument is read and written: *value holds the wish on entry and the
  // granted value on return.
  int request(unsigned long req, int* value) { return vdsp().ioctl(fd_, req, value); }

  std::string dir_;
  int fd_ = -1;
};

TEST_F(VdspDevice, AnswersTheRequestsAsADriverWithTheGrantedValues) {
  ASSERT_GE(open_dev(), 0);
  EXPECT_EQ(vdsp().ioctl(fd_, SNDCTL_DSP_SETDUPLEX, 0), 0);
  // The cases run in order on one descriptor, and each block size answer depends on the fragment
  // request before it. A fragment request packs the largest count into the upper 16 bits and the
  // base-2 logarithm of the size into the lower 16: 0x7FFF0009 asks for 2^9 = 512 bytes, and
  // 0x0080 in the answer grants 128 of them.
  struct Case {
    unsigned long req;
    int asked, granted;
  } cases[] = {
      {SNDCTL_DSP_GETCAPS, 0, 1 | DSP_CAP_TRIGGER | DSP_CAP_DUPLEX},
      {SNDCTL_DSP_SETFRAGMENT, 0x7FFF0009, 0x00800009},  // 128 fragments of 512 bytes fill 64 KiB
      {SNDCTL_DSP_GETBLKSIZE, 0, 512},
      {SNDCTL_DSP_SETFRAGMENT, 0x0001001A, 0x00020010},  // 64 MiB fragments are cut to 64 KiB, 2 of them
      {SNDCTL_DSP_GETBLKSIZE, 0, 65536},
      {SNDCTL_DSP_SETFMT, AFMT_S16_LE, AFMT_S16_LE},
      {SNDCTL_DSP_SETFMT, AFMT_U8, AFMT_S16_LE},  // the only format of the card
      {SNDCTL_DSP_SPEED, 16000, 16000},
      {SNDCTL_DSP_SPEED, 1, 4000},
      {SNDCTL_DSP_SPEED, 1000000, 192000},
      {SNDCTL_DSP_CHANNELS, 2, 2},
      {SNDCTL_DSP_CHANNELS, 1, 2},  // stereo only
  };
  for (const Case& c : cases) {
    int v = c.asked;
    EXPECT_EQ(request(c.req, &v), 0) << std::hex << c.req;
    // Status 0 does not mean the wish was met: asking for 1 Hz succeeds and grants 4000, so the
    // value written back has to be compared as well.
    EXPECT_EQ(v, c.granted) << std::hex << c.req << " asked 0x" << c.asked;
  }
  EXPECT_EQ(vdsp().ioctl(fd_, SNDCTL_DSP_POST, 0), 0);
  int v = 0;
  // Successful calls do not reset errno, so it is cleared first; otherwise a leftover EINVAL could
  // satisfy the check below.
  errno = 0;
  EXPECT_EQ(request(SNDCTL_DSP_GETODELAY, &v), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(VdspDevice, RefusesTheRequestItIsToldToRefuse) {
  struct Case {
    const char* fail;
    unsigned long req;
    int value;
  } cases[] = {
      {"caps", SNDCTL_DSP_GETCAPS, 0},          {"fragment", SNDCTL_DSP_SETFRAGMENT, 0x7FFF0009},
      {"format", SNDCTL_DSP_SETFMT, AFMT_S16_LE}, {"rate", SNDCTL_DSP_SPEED, 16000},
      {"channels", SNDCTL_DSP_CHANNELS, 2},
  };
  // Each failure mode gets a fresh open and then all five requests, so the test shows both that
  // the named one fails and that the other four still work.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    setenv("VDSP_FAIL", c.fail, 1);
    ASSERT_GE(open_dev(), 0);
    for (const Case& other : cases) {
      int v = other.value;
      errno = 0;
      const int r = request(other.req, &v);
      if (other.req == c.req) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(v, other.value);  // a refused request writes nothing back
      } else {
        EXPECT_EQ(r, 0) << std::hex << other.req;
      }
    }
    vdsp().close(fd_);
    fd_ = -1;
  }
}

TEST_F(VdspDevice, WithoutDuplexTheCapsLackTheDuplexBit) {
  setenv("VDSP_FAIL", "duplex", 1);
  ASSERT_GE(open_dev(), 0);
  errno = 0;
  EXPECT_EQ(vdsp().ioctl(fd_, SNDCTL_DSP_SETDUPLEX, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  int caps = 0;
  // GETCAPS itself must still succeed here; only the bit for duplex is missing from its answer.
  ASSERT_EQ(request(SNDCTL_DSP_GETCAPS, &caps), 0);
  EXPECT_EQ(caps & DSP_CAP_DUPLEX, 0);
}

TEST_F(VdspDevice, StreamsTheInputAndAppendsTheOutput) {
  // 2660 bytes: five full blocks of 512 and a rest of 100, so the stream ends with a short read
  // before the end is reported as 0.
  const std::string in = ramp(5 * 512 + 100), out = dir_ + "/out.raw";
  write_file(dir_ + "/in.raw", in);
  write_file(out, "old");
  setenv("VDSP_IN", (dir_ + "/in.raw").c_str(), 1);
  setenv("VDSP_OUT", out.c_str(), 1);
  ASSERT_GE(open_dev(), 0);
  std::string got;
  std::vector<ssize_t> sizes;
  for (;;) {
    char buf[512];
    const ssize_t n = vdsp().read(fd_, buf, sizeof buf);
    // Stored before the test for the end, so that the final 0 is part of the compared sequence.
    sizes.push_back(n);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(vdsp().write(fd_, buf, static_cast<size_t>(n)), n);
  }
  EXPECT_EQ(sizes, (std::vector<ssize_t>{512, 512, 512, 512, 512, 100, 0}));
  EXPECT_EQ(got, in);
  EXPECT_EQ(vdsp().read(fd_, got.data(), 4), 0);  // the end stays the end
  // The device is still open at this point, so the written bytes must be in the file without
  // waiting for a close; the leading "old" shows that the file was not truncated.
  EXPECT_EQ(read_file(out), "old" + in);
}

TEST_F(VdspDevice, AStereoSoundFileIsDeliveredAsItsSamples) {
  // A 16-bit stereo WAV holding the ramp's bytes as samples: the reads give those bytes back.
  const std::string in = ramp(4 * 700);
  std::vector<short> frames(in.size() / 2);
  // Joins each byte pair low byte first, the order of 16-bit WAV samples; the unsigned casts stop
  // a byte above 127 from spreading its sign into the upper half. The first two bytes, 0 and 7,
  // become 0x0700 = 1792.
  for (size_t i = 0; i < frames.size(); ++i)
    frames[i] = static_cast<short>(static_cast<unsigned char>(in[2 * i]) | (static_cast<unsigned char>(in[2 * i + 1]) << 8));
  {
    SOUND_OUT out;
    ASSERT_EQ(sound_create_wav(&out, (dir_ + "/in.wav").c_str(), 16000, 2, false), 0);
    // The count is in frames, not samples: 1400 samples are 700 stereo frames here, but 1400
    // frames in the mono file below.
    ASSERT_EQ(sound_write(&out, frames.data(), frames.size() / 2), 0);
    ASSERT_EQ(sound_close(&out, true), 0);
    SOUND_OUT mono;
    ASSERT_EQ(sound_create_wav(&mono, (dir_ + "/mono.wav").c_str(), 16000, 1, false), 0);
    ASSERT_EQ(sound_write(&mono, frames.data(), frames.size()), 0);
    ASSERT_EQ(sound_close(&mono, true), 0);
  }
  setenv("VDSP_IN", (dir_ + "/in.wav").c_str(), 1);
  ASSERT_GE(open_dev(), 0);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = vdsp().read(fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  // Equality also shows that the WAV header is not delivered as sound.
  EXPECT_EQ(got, in);
  vdsp().close(fd_);
  fd_ = -1;

  setenv("VDSP_IN", (dir_ + "/mono.wav").c_str(), 1);
  errno = 0;
  EXPECT_EQ(open_dev(), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(VdspDevice, WithoutInputItRecordsSilenceAndDiscardsOutput) {
  ASSERT_GE(open_dev(), 0);
  // Filled with 'x' so that the zeros found after the first read must have been put there by it.
  std::string buf(512, 'x');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(vdsp().read(fd_, buf.data(), buf.size()), 512);
    EXPECT_EQ(buf, std::string(512, '\0'));
    EXPECT_EQ(vdsp().write(fd_, buf.data(), buf.size()), 512);
  }
}

// Read and write modes, from the call numbered VDSP_FAIL_AT on.
TEST_F(VdspDevice, FailsReadsAndWritesFromTheGivenCall) {
  write_file(dir_ + "/in.raw", ramp(10 * 512));
  setenv("VDSP_IN", (dir_ + "/in.raw").c_str(), 1);
  // Reads and writes are counted apart, and the count restarts at each open. With "readerror" at 3
  // the calls alternate read, write, read: the second read is the third call overall, yet it still
  // returns 512, and the third read is the first to fail.
  struct Case {
    const char* fail;
    const char* at;
    std::vector<ssize_t> reads, writes;  // results of four reads and four writes of 512 bytes
    int err;                             // errno of the failed calls
  } cases[] = {
      {"readerror", "3", {512, 512, -1, -1}, {512, 512, 512, 512}, EIO},
      {"eof", "2", {512, 0, 0, 0}, {512, 512, 512, 512}, 0},
      {"write", "2", {512, 512, 512, 512}, {512, -1, -1, -1}, EIO},
      {"readerror", "", {-1, -1, -1, -1}, {512, 512, 512, 512}, EIO},  // default: from the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " at " + c.at);
    setenv("VDSP_FAIL", c.fail, 1);
    setenv("VDSP_FAIL_AT", c.at, 1);
    ASSERT_GE(open_dev(), 0);
    std::vector<ssize_t> reads, writes;
    char buf[512] = {};
    for (int i = 0; i < 4; ++i) {
      errno = 0;
      reads.push_back(vdsp().read(fd_, buf, sizeof buf));
      if (reads.back() < 0) {
        EXPECT_EQ(errno, c.err);
      }
      errno = 0;
      writes.push_back(vdsp().write(fd_, buf, sizeof buf));
      if (writes.back() < 0) {
        EXPECT_EQ(errno, c.err);
      }
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(writes, c.writes);
    vdsp().close(fd_);
    fd_ = -1;
  }
}

// A loop that completes every short transfer still moves every byte in order.
TEST_F(VdspDevice, ShortTransfersEndAtTheChunkGridAndLoseNothing) {
  const std::string in = ramp(8 * 512), out = dir_ + "/out.raw";
  write_file(dir_ + "/in.raw", in);
  setenv("VDSP_IN", (dir_ + "/in.raw").c_str(), 1);
  setenv("VDSP_OUT", out.c_str(), 1);
  for (const char* fail : {"shortread", "shortwrite"}) {
    SCOPED_TRACE(fail);
    // Output is appended, so without this the second pass would find the first pass's stream in
    // front of its own.
    std::remove(out.c_str());
    setenv("VDSP_FAIL", fail, 1);
    setenv("VDSP_FAIL_AT", "2", 1);
    ASSERT_GE(open_dev(), 0);
    std::string got;
    // Transfer sizes of the first three hops on the side under test. After the whole first call
    // the stream stands at 512; the next stops are 680 and 1020, giving 168 and 340, then 4 bytes
    // finish the hop at 1024. The third hop runs 336 bytes to 1360 and 176 to its end at 1536.
    std::vector<ssize_t> first_hops;
    char hop[512];
    for (int h = 0; h < 8; ++h) {
      for (size_t done = 0; done < sizeof hop;) {
        const ssize_t n = vdsp().read(fd_, hop + done, sizeof hop - done);
        ASSERT_GT(n, 0);
        if (h < 3 && std::string(fail) == "shortread") first_hops.push_back(n);
        done += static_cast<size_t>(n);
      }
      got.append(hop, sizeof hop);
      for (size_t done = 0; done < sizeof hop;) {
        const ssize_t n = vdsp().write(fd_, hop + done, sizeof hop - done);
        ASSERT_GT(n, 0);
        if (h < 3 && std::string(fail) == "shortwrite") first_hops.push_back(n);
        done += static_cast<size_t>(n);
      }
    }
    // the first call is whole, then transfers stop at every multiple of 340 bytes of the stream
    EXPECT_EQ(first_hops, (std::vector<ssize_t>{512, 168, 340, 4, 336, 176}));
    EXPECT_EQ(got, in);
    EXPECT_EQ(read_file(out), in);
    vdsp().close(fd_);
    fd_ = -1;
  }
}

TEST_F(VdspDevice, RefusesBadSettingsASecondOpenAndLeavesOtherPathsAlone) {
  setenv("VDSP_FAIL", "sometimes", 1);
  errno = 0;
  EXPECT_EQ(open_dev(), -1);
  EXPECT_EQ(errno, EINVAL);
  // Each bad setting is removed before the next is tried, so that every refusal has a single
  // cause.
  unsetenv("VDSP_FAIL");
  setenv("VDSP_CLOCK", "cpu", 1);
  errno = 0;
  EXPECT_EQ(open_dev(), -1);
  EXPECT_EQ(errno, EINVAL);
  unsetenv("VDSP_CLOCK");
  setenv("VDSP_IN", (dir_ + "/missing.raw").c_str(), 1);
  errno = 0;
  EXPECT_EQ(open_dev(), -1);
  EXPECT_EQ(errno, ENOENT);
  unsetenv("VDSP_IN");

  ASSERT_GE(open_dev(), 0);
  errno = 0;
  // Called directly rather than through open_dev(), which would replace fd_ with -1 and lose the
  // descriptor that holds the device.
  EXPECT_EQ(vdsp().open("/dev/dsp", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);

  // another path, and the device's own path once VDSP_DEVICE names a different one
  write_file(dir_ + "/plain", "plain file");
  setenv("VDSP_DEVICE", (dir_ + "/plain").c_str(), 1);
  vdsp().close(fd_);
  fd_ = -1;
  const int other = vdsp().open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  int caps = 0;
  // The failure shows that the request went to the real /dev/null, which knows no sound requests.
  EXPECT_EQ(vdsp().ioctl(other, SNDCTL_DSP_GETCAPS, &caps), -1);
  vdsp().close(other);
  ASSERT_GE(fd_ = vdsp().open((dir_ + "/plain").c_str(), O_RDWR), 0);  // now the device
  // A regular file would refuse this request, so an answer with the duplex bit can only come from
  // the virtual device.
  ASSERT_EQ(vdsp().ioctl(fd_, SNDCTL_DSP_GETCAPS, &caps), 0);
  EXPECT_NE(caps & DSP_CAP_DUPLEX, 0);
}

TEST_F(VdspDevice, ADuplicateDescriptorIsTheDeviceUntilItsLastCopyCloses) {
  write_file(dir_ + "/in.raw", ramp(1024));
  setenv("VDSP_IN", (dir_ + "/in.raw").c_str(), 1);
  ASSERT_GE(open_dev(), 0);
  const int copy = vdsp().dup2(fd_, 100);
  ASSERT_EQ(copy, 100);
  vdsp().close(fd_);
  fd_ = -1;
  char buf[1024];
  EXPECT_EQ(vdsp().read(copy, buf, sizeof buf), 1024);
  EXPECT_EQ(std::string(buf, sizeof buf), ramp(1024));
  vdsp().close(copy);
  // A second open is refused while the device is held, so success here proves that closing the
  // last copy released it.
  ASSERT_GE(open_dev(), 0);  // free again
}

// Preloaded into a real program: dd opens the device, moves it onto standard input with dup2
// and reads it to the end; the second dd writes to it.
TEST(VdspPreload, TakesOverTheDeviceInAProgram) {
  const std::string dir = make_temp_dir("vdsp-dd"), in = ramp(20000);
  write_file(dir + "/in.raw", in);
  // The assignments prefix the command, so they apply to dd alone and not to this test process;
  // the relative file names resolve in dir, where the command runs.
  const std::string env = "LD_PRELOAD=" + shell_quote(bin("tools/vdsp/libvdsp.so")) +
                          " VDSP_SPEED=0 VDSP_DEVICE=/dev/vdsp-test VDSP_IN=in.raw VDSP_OUT=out.raw ";
  RunResult r = run_command(env + "dd if=/dev/vdsp-test of=got.raw bs=512", "", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/got.raw"), in);
  r = run_command(env + "dd if=in.raw of=/dev/vdsp-test bs=1000", "", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // VDSP_OUT was also set for the first dd, and output is appended, so equality requires that the
  // reading run left no bytes in the file.
  EXPECT_EQ(read_file(dir + "/out.raw"), in);
}

}  // namespace
