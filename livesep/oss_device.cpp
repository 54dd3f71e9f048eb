// The OSS device behind the loop's device interface. The sound servers' OSS emulation hands out
// partial hops (340 and 168 of 512 bytes have been seen), so a short transfer is continued where
// it stopped. Failures carry the system's error text, so the loop prints what perror would.
#include <errno.h>

#include <cstring>

#include "audio_device.h"
#include "oss.h"

namespace {

class OSS_DEVICE : public AUDIO_DEVICE {
 public:
  explicit OSS_DEVICE(COSS* dev) : dev_(dev) {}

  int read_hop(short* buf, int bytes) override {
    char* p = reinterpret_cast<char*>(buf);
    int done = 0;
    while (done < bytes) {
      const int r = dev_->read(p + done, static_cast<unsigned int>(bytes - done));
      if (r < 0 && errno == EINTR && !stopping()) continue;
      if (r < 0) return fail(errno);
      if (r == 0) {
        fail(0);  // the end of the input: "Success", as perror words errno 0
        return 0;
      }
      done += r;
    }
    return done;
  }

  int write_hop(const short* buf, int bytes) override {
    const char* p = reinterpret_cast<const char*>(buf);
    int done = 0;
    while (done < bytes) {
      const int r = dev_->write(const_cast<char*>(p + done), static_cast<unsigned int>(bytes - done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      if (r == 0) return fail(EIO);  // a blocking device that takes nothing would spin here for ever
      done += r;
    }
    return done;
  }

  void close() override { dev_->close(); }

 private:
  int fail(int err) {
    error_ = strerror(err);
    errno = err;
    return -1;
  }

  COSS* dev_;
};

}  // namespace

AUDIO_DEVICE* oss_device(COSS* dev) { return new OSS_DEVICE(dev); }
