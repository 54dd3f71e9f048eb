// COSS: one OSS digital audio device, one system call per method.
#include "oss.h"

#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

COSS::COSS() : fd(-1) {}

COSS::~COSS() { close(); }

// The driver may keep the descriptor even when it lacks duplex: the caller ends the program and
// the destructor closes it.
int COSS::open_as_duplex(const char* path) {
  fd = ::open(path, O_RDWR);
  if (fd < 0) return fd;
  ioctl(fd, SNDCTL_DSP_SETDUPLEX, 0);
  int caps = 0;
  if (ioctl(fd, SNDCTL_DSP_GETCAPS, &caps) == -1) {
    perror("ioctl(SNDCTRL_DSP_GETCAPS)");
    return -1;
  }
  if (caps & DSP_CAP_DUPLEX) {
    fsync(fd);
    return fd;
  }
  return -1;
}

int COSS::open_as_read(const char* path) {
  fd = ::open(path, O_RDONLY);
  return fd;
}

int COSS::open_as_write(const char* path) {
  fd = ::open(path, O_WRONLY);
  return fd;
}

// The values the driver writes back (what it actually granted) are deliberately not compared
// with the request: a device with a slightly different rate still plays.
int COSS::set_fragment_size(int request) {
  if (ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &request) < 0) {
    perror("ioctl(SNDCTL_DSP_SETFRAGMENT)");
    return -1;
  }
  return 0;
}

int COSS::get_fragment_size() {
  int size = 0;
  if (ioctl(fd, SNDCTL_DSP_GETBLKSIZE, &size) < 0) {
    perror("ioctl(SNDCTL_DSP_GETBLKSIZE)");
    return -1;
  }
  return size;
}

int COSS::set_fmt(int format) {
  if (ioctl(fd, SNDCTL_DSP_SETFMT, &format) == -1) {
    perror("ioctl(SOUND_PCM_SETFMT)");
    return -1;
  }
  return 0;
}

int COSS::set_sampling_rate(int rate) {
  if (ioctl(fd, SNDCTL_DSP_SPEED, &rate) == -1) {
    perror("ioctl(SOUND_PCM_WRITE_RATE");
    return -1;
  }
  return 0;
}

int COSS::set_channel(int channels) {
  if (ioctl(fd, SNDCTL_DSP_CHANNELS, &channels) == -1) {
    perror("ioctl(SOUND_PCM_WRITE_CHANNELS)");
    return -1;
  }
  return 0;
}

int COSS::init_dsp(int format, int rate, int channels) {
  if (set_fmt(format) < 0) return -1;
  if (set_sampling_rate(rate) < 0) return -1;
  if (set_channel(channels) < 0) return -1;
  return 0;
}

int COSS::read(void* buf, unsigned int bytes) { return static_cast<int>(::read(fd, buf, bytes)); }

int COSS::write(void* buf, unsigned int bytes) { return static_cast<int>(::write(fd, buf, bytes)); }

int COSS::sync() { return ioctl(fd, SNDCTL_DSP_POST, 0); }

// Descriptor 0 is never closed: it is standard input, not a device this object opened.
int COSS::close() {
  if (fd > 0) ::close(fd);
  fd = -1;
  return 0;
}
