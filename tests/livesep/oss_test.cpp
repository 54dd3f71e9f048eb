// COSS against files that are not sound devices: results, perror labels, descriptor handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "oss.h"
#include "run.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs COSS on a missing path and on ordinary temporary files, so no sound hardware is needed.
// Plain opens for reading or writing succeed on such files, while the sound ioctls are refused
// with ENOTTY, which makes the text on stderr predictable. Tests capture stderr around the calls
// whose messages they compare.
static_assert(!std::is_copy_constructible<COSS>::value, "a copy would close the descriptor twice");
static_assert(!std::is_copy_assignable<COSS>::value, "a copy would close the descriptor twice");

// The ending perror adds for ENOTTY in untranslated C library messages; each expected string puts
// the request's label in front.
const std::string kNotTty = ": Inappropriate ioctl for device\n";

std::string plain_file(const std::string& content = "0123456789") {
  const std::string path = velora_test::make_temp_dir("livesep-oss") + "/dsp";
  velora_test::write_file(path, content);
  return path;
}

TEST(Oss, MissingPathFailsSilently) {
  COSS dev;
  EXPECT_EQ(dev.fd, -1);
  CaptureStderr();
  EXPECT_LT(dev.open_as_duplex("/nonexistent/dsp"), 0);
  EXPECT_LT(dev.open_as_read("/nonexistent/dsp"), 0);
  EXPECT_LT(dev.open_as_write("/nonexistent/dsp"), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  // Only the sign is checked here, since a failed open need not leave exactly -1.
  EXPECT_LT(dev.fd, 0);
  EXPECT_EQ(dev.close(), 0);
}

// The descriptor stays open after the capability query fails; the owner closes it.
TEST(Oss, RegularFileHasNoDuplexCapability) {
  const std::string path = plain_file();
  COSS dev;
  CaptureStderr();
  EXPECT_EQ(dev.open_as_duplex(path.c_str()), -1);
  EXPECT_EQ(GetCapturedStderr(), "ioctl(SNDCTRL_DSP_GETCAPS)" + kNotTty);
  // Kept because close() sets dev.fd to -1, and the old number is needed to ask fcntl whether the
  // descriptor is really gone.
  const int fd = dev.fd;
  ASSERT_GT(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(dev.close(), 0);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(dev.close(), 0);  // second close does nothing
}

// One table row: a call on an open device, its expected return value and its exact stderr text,
// where empty means nothing is printed.
struct Request {
  const char* name;
  std::function<int(COSS&)> call;
  int result;
  std::string err;
};

TEST(Oss, RefusedRequestsNameTheirRequest) {
  const std::string path = plain_file();
  COSS dev;
  ASSERT_GT(dev.open_as_read(path.c_str()), 0);
  const std::vector<Request> requests = {
      {"fragment", [](COSS& d) { return d.set_fragment_size(0x7FFF0009); }, -1, "ioctl(SNDCTL_DSP_SETFRAGMENT)" + kNotTty},
      {"blksize", [](COSS& d) { return d.get_fragment_size(); }, -1, "ioctl(SNDCTL_DSP_GETBLKSIZE)" + kNotTty},
      {"format", [](COSS& d) { return d.set_fmt(16); }, -1, "ioctl(SOUND_PCM_SETFMT)" + kNotTty},
      {"rate", [](COSS& d) { return d.set_sampling_rate(16000); }, -1, "ioctl(SOUND_PCM_WRITE_RATE" + kNotTty},
      {"channels", [](COSS& d) { return d.set_channel(2); }, -1, "ioctl(SOUND_PCM_WRITE_CHANNELS)" + kNotTty},
      // stops at the format: neither rate nor channels are tried
      {"init_dsp", [](COSS& d) { return d.init_dsp(16, 16000, 2); }, -1, "ioctl(SOUND_PCM_SETFMT)" + kNotTty},
      {"sync", [](COSS& d) { return d.sync(); }, -1, ""},
  };
  for (const Request& r : requests) {
    // Capturing anew for each row ties a message to its own request.
    CaptureStderr();
    EXPECT_EQ(r.call(dev), r.result) << r.name;
    EXPECT_EQ(GetCapturedStderr(), r.err) << r.name;
  }
}

TEST(Oss, ReadAndWriteMoveRawBytes) {
  // Starts empty, so the six bytes written below are the whole file.
  const std::string path = plain_file("");
  {
    COSS out;
    ASSERT_GT(out.open_as_write(path.c_str()), 0);
    char data[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(out.write(data, 6), 6);
  }  // the destructor closes
  COSS in;
  ASSERT_GT(in.open_as_read(path.c_str()), 0);
  char buf[8] = {};
  EXPECT_EQ(in.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Four of the six bytes are consumed, so asking for 8 yields the remaining 2, and the next read
  // reports end of file as 0.
  EXPECT_EQ(in.read(buf, 8), 2);
  EXPECT_EQ(in.read(buf, 8), 0);
  EXPECT_EQ(in.write(buf, 1), -1);  // opened for reading only
}

// Descriptor 0 is standard input, never a device this object opened.
TEST(Oss, CloseLeavesDescriptorZeroAlone) {
  // The final check needs descriptor 0 open beforehand, or it would fail whatever close() did.
  if (fcntl(0, F_GETFD) == -1) GTEST_SKIP() << "standard input is closed";
  COSS dev;
  dev.fd = 0;
  EXPECT_EQ(dev.close(), 0);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

}  // namespace
