/*
 * libvdsp.so: a virtual full-duplex OSS digital audio device, for machines without an OSS driver.
 *
 * Preload it into a program that drives an OSS device:
 *
 *   LD_PRELOAD=/path/to/libvdsp.so VDSP_IN=mix.raw VDSP_OUT=out.raw livesep ...
 *
 * The library takes over one path (every other path and descriptor passes through to the C
 * library untouched). Opening that path gives a descriptor that behaves like a sound card:
 * reads deliver the input file, writes are appended to the output file, and the OSS requests are
 * answered as a driver answers them, with the granted value written back.
 *
 * Environment (read at every open of the device, so one process may reopen with new settings):
 *   VDSP_DEVICE   path taken over; default "/dev/dsp"
 *   VDSP_IN       input: interleaved 16-bit little-endian samples, two channels (the usual
 *                 "mix" file), or a stereo sound file (WAV, FLAC, ...: a regular file whose header
 *                 libsndfile reads), delivered as 16-bit samples without rate conversion. A read
 *                 of 0 bytes follows its last sample. Unset: endless silence.
 *   VDSP_OUT      output file; created if missing, every write is appended. Unset: writes are
 *                 accepted and discarded.
 *   VDSP_SPEED    pacing of reads: 1 real time (the default), 2 twice as fast, 0.5 half speed,
 *                 0 unpaced. A paced read returns once its last sample would have been recorded,
 *                 counted from the first read. Writes never block (the output buffer is ample).
 *   VDSP_CLOCK    the clock that paces reads: "wall" (the default) or "run": wall time less the
 *                 longest time one of the program's threads has spent waiting for a processor
 *                 since the first read (its run delay, which /proc/self/task/N/schedstat counts).
 *                 On a busy machine the device then slows down by as much as the program was kept
 *                 from running, so that its threads get as many cycles per frame as on an idle
 *                 one: a test of what a program achieves at real time holds whatever else the
 *                 machine runs. Where /proc does not say, the wall clock.
 *   VDSP_FAIL     make one thing go wrong, to test a program's failure paths:
 *                   duplex     SNDCTL_DSP_SETDUPLEX fails (EINVAL), GETCAPS lacks DSP_CAP_DUPLEX
 *                   caps       SNDCTL_DSP_GETCAPS fails (EINVAL)
 *                   fragment   SNDCTL_DSP_SETFRAGMENT fails (EINVAL)
 *                   format     SNDCTL_DSP_SETFMT fails (EINVAL)
 *                   rate       SNDCTL_DSP_SPEED fails (EINVAL)
 *                   channels   SNDCTL_DSP_CHANNELS fails (EINVAL)
 *                   shortread  reads end at every 340-byte boundary of the input stream, as the
 *                              OSS emulation of sound servers does: a program asking for 512
 *                              bytes gets 340, then 172 of the rest, then 168, ... and must
 *                              complete each request with further reads
 *                   shortwrite writes likewise take at most up to the next 340-byte boundary
 *                   readerror  reads fail (EIO)
 *                   eof        reads return 0: an early end of the input
 *                   write      writes fail (EIO)
 *   VDSP_FAIL_AT  for the read and write modes: the number of the first read (or write) call
 *                 that is affected, counting from 1 after the open; default 1. So
 *                 VDSP_FAIL=eof VDSP_FAIL_AT=4 ends the input after three reads, and
 *                 VDSP_FAIL=readerror VDSP_FAIL_AT=2 fails the second read.
 *   VDSP_LOG      if set and not "0", every request on the device is logged to standard error.
 *
 * The device supports what a full-duplex stereo card offers: AFMT_S16_LE only (other formats are
 * answered with AFMT_S16_LE), two channels (any request is answered with 2), rates from 4000 to
 * 192000 Hz (clamped), fragments of 16 bytes to 64 KiB with at most 64 KiB buffered. One open
 * device at a time (a second open gets EBUSY); its duplicates (dup, dup2, dup3) refer to it too.
 *
 * The library is plain C and is built without sanitizer instrumentation: it is loaded before the
 * program and must not depend on a sanitizer runtime.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "sound_signature.h"

#define VDSP_EXPORT __attribute__((visibility("default")))

enum fail_mode {
  FAIL_NONE,
  FAIL_DUPLEX,
  FAIL_CAPS,
  FAIL_FRAGMENT,
  FAIL_FORMAT,
  FAIL_RATE,
  FAIL_CHANNELS,
  FAIL_SHORTREAD,
  FAIL_SHORTWRITE,
  FAIL_READERROR,
  FAIL_EOF,
  FAIL_WRITE,
};

static const struct {
  const char* name;
  enum fail_mode mode;
} kFailNames[] = {
    {"duplex", FAIL_DUPLEX},       {"caps", FAIL_CAPS},           {"fragment", FAIL_FRAGMENT},
    {"format", FAIL_FORMAT},       {"rate", FAIL_RATE},           {"channels", FAIL_CHANNELS},
    {"shortread", FAIL_SHORTREAD}, {"shortwrite", FAIL_SHORTWRITE}, {"readerror", FAIL_READERROR},
    {"eof", FAIL_EOF},             {"write", FAIL_WRITE},
};

/* Partial transfers end at multiples of this many bytes of the stream (a sound server's OSS
 * emulation was measured delivering 340 and then 168 bytes of a 512-byte request). */
enum { kShortChunk = 340 };
enum { kMaxBuffer = 65536 };  /* bytes buffered by the device in each direction */

struct device {
  int fd;               /* descriptor open handed out (a /dev/null descriptor); -1 while closed */
  int accmode;          /* O_RDONLY, O_WRONLY or O_RDWR of the open */
  int in_fd;            /* input file, or -1 for endless silence */
  int in_rate;          /* Hz of a sound file as input, else 0 */
  int out_fd;           /* output file, or -1 to discard */
  enum fail_mode fail;
  long fail_at;         /* first read/write number (1-based) affected by a read/write mode */
  double speed;         /* 0 unpaced */
  int run_clock;        /* VDSP_CLOCK=run: wall time less the threads' run delay paces reads */
  long long delay_seen; /* largest run delay seen since the first read: a thread that ends takes its own along */
  int log;
  int rate;             /* Hz */
  int channels;
  int format;
  int frag_shift;       /* fragment size = 1 << frag_shift bytes */
  int frag_count;
  long reads, writes;   /* read and write calls so far */
  long long read_bytes; /* bytes delivered since the open */
  long long write_bytes;
  struct timespec t0;   /* time of the first read: the recording starts there */
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct device g_dev = {.fd = -1, .in_fd = -1, .out_fd = -1};
/* Descriptors that refer to the open device: the one open gave and its duplicates (dup2 onto
 * standard input, as dd does). read, write and close check them without the lock, since they run
 * for every descriptor of the program and only the device's own calls need it. Unused: -1. */
enum { kMaxDeviceFds = 8 };
static int g_dev_fds[kMaxDeviceFds] = {-1, -1, -1, -1, -1, -1, -1, -1};

/* ---- the C library's own entries ---- */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*read_chk_fn)(int, void*, size_t, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*fd_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);


static void* next_symbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (!p) {
    /* straight to the kernel: the interposed write would need the lookup that just failed */
    static const char msg[] = "vdsp: cannot find the C library's entry for a call\n";
    (void)!syscall(SYS_write, 2, msg, sizeof msg - 1);
    abort();
  }
  return p;
}

/* Resolved on first use; racing threads store the same address. */
#define REAL(type, name)                                                          \
  static type real_##name(void) {                                                 \
    static type fn;                                                               \
    type f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);                              \
    if (!f) {                                                                     \
      f = (type)next_symbol(#name);                                               \
      __atomic_store_n(&fn, f, __ATOMIC_RELEASE);                                 \
    }                                                                             \
    return f;                                                                     \
  }
REAL(open_fn, open)
REAL(open_fn, open64)
REAL(openat_fn, openat)
REAL(openat_fn, openat64)
REAL(open2_fn, __open_2)
REAL(open2_fn, __open64_2)
REAL(openat2_fn, __openat_2)
REAL(openat2_fn, __openat64_2)
REAL(ioctl_fn, ioctl)
REAL(read_fn, read)
REAL(read_chk_fn, __read_chk)
REAL(write_fn, write)
REAL(fd_fn, close)
REAL(fd_fn, fsync)
REAL(fd_fn, fdatasync)
REAL(fd_fn, dup)
REAL(dup2_fn, dup2)
REAL(dup3_fn, dup3)

/* ---- helpers ---- */

static void vlog(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof buf - 1) n = (int)sizeof buf - 1;
  (void)!real_write()(2, buf, (size_t)n);
}

static int is_device_fd(int fd) {
  if (fd < 0) return 0;
  for (int i = 0; i < kMaxDeviceFds; ++i)
    if (__atomic_load_n(&g_dev_fds[i], __ATOMIC_ACQUIRE) == fd) return 1;
  return 0;
}

/* Both take g_lock. */
static int add_device_fd(int fd) {
  for (int i = 0; i < kMaxDeviceFds; ++i)
    if (g_dev_fds[i] < 0) {
      __atomic_store_n(&g_dev_fds[i], fd, __ATOMIC_RELEASE);
      return 0;
    }
  return -1;
}

/* Returns the number of descriptors still referring to the device. */
static int remove_device_fd(int fd) {
  int left = 0;
  for (int i = 0; i < kMaxDeviceFds; ++i) {
    if (g_dev_fds[i] == fd) __atomic_store_n(&g_dev_fds[i], -1, __ATOMIC_RELEASE);
    else if (g_dev_fds[i] >= 0) ++left;
  }
  return left;
}

static int is_device_path(int dirfd, const char* path) {
  if (!path) return 0;
  if (path[0] != '/' && dirfd != AT_FDCWD) return 0; /* relative to another folder: not ours */
  const char* dev = getenv("VDSP_DEVICE");
  if (!dev || !*dev) dev = "/dev/dsp";
  return strcmp(path, dev) == 0;
}

/* Whole-count transfer to a regular file, so that a write the program sees as done is on disk. */
static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = real_write()(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static ssize_t read_file(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = real_read()(fd, p + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (k == 0) break;
    got += (size_t)k;
  }
  return (ssize_t)got;
}

static void close_files(struct device* d) {
  if (d->in_fd >= 0) real_close()(d->in_fd);
  if (d->out_fd >= 0) real_close()(d->out_fd);
  d->in_fd = d->out_fd = -1;
}

/* ---- open ---- */

/* A stereo sound file as input is decoded once into an anonymous file of 16-bit samples, which the
 * reads then deliver like a raw input. Returns that file, or fd itself for raw input; -1 with errno
 * (and a logged reason) for a sound file that cannot be used. */
static int decode_input(int fd, const char* path, int* rate) {
  struct stat st;
  unsigned char head[4];
  *rate = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0 || (!sound_signature(head, (size_t)n) && !mpeg_audio_name(path))) return fd;
  /* libsndfile closes a descriptor it fails on, so it gets a copy (not through the dup above,
   * which takes the lock that the open already holds) */
  int copy = real_dup()(fd);
  if (copy < 0) return -1;
  SF_INFO info;
  memset(&info, 0, sizeof info);
  SNDFILE* sf = sf_open_fd(copy, SFM_READ, &info, SF_TRUE);
  if (!sf) {
    if (sf_error(NULL) == SF_ERR_UNRECOGNISED_FORMAT) {
      lseek(fd, 0, SEEK_SET); /* the copy shared the file position */
      return fd;
    }
    vlog("vdsp: cannot read VDSP_IN '%s': %s\n", path, sf_strerror(NULL));
    errno = EINVAL;
    return -1;
  }
  if (info.channels != 2) {
    vlog("vdsp: VDSP_IN '%s' has %d channel%s; the device records two\n", path, info.channels,
         info.channels == 1 ? "" : "s");
    sf_close(sf);
    errno = EINVAL;
    return -1;
  }
  int out = memfd_create("vdsp-in", MFD_CLOEXEC);
  if (out < 0) {
    int e = errno;
    sf_close(sf);
    errno = e;
    return -1;
  }
  sf_command(sf, SFC_SET_CLIPPING, NULL, SF_TRUE); /* a float file may exceed full scale */
  short buf[2 * 4096];
  sf_count_t got;
  while ((got = sf_readf_short(sf, buf, 4096)) > 0) {
    if (write_all(out, (const char*)buf, (size_t)got * 2 * sizeof buf[0]) < 0) {
      int e = errno;
      sf_close(sf);
      real_close()(out);
      errno = e;
      return -1;
    }
  }
  sf_close(sf);
  real_close()(fd);
  lseek(out, 0, SEEK_SET);
  *rate = info.samplerate;
  return out;
}

static int configure(struct device* d) {
  const char* s;
  d->fail = FAIL_NONE;
  s = getenv("VDSP_FAIL");
  if (s && *s) {
    size_t i;
    for (i = 0; i < sizeof kFailNames / sizeof kFailNames[0]; ++i)
      if (strcmp(s, kFailNames[i].name) == 0) break;
    if (i == sizeof kFailNames / sizeof kFailNames[0]) {
      vlog("vdsp: unknown VDSP_FAIL value '%s'\n", s);
      errno = EINVAL;
      return -1;
    }
    d->fail = kFailNames[i].mode;
  }
  s = getenv("VDSP_FAIL_AT");
  d->fail_at = (s && *s) ? strtol(s, NULL, 10) : 1;
  if (d->fail_at < 1) d->fail_at = 1;
  s = getenv("VDSP_SPEED");
  d->speed = (s && *s) ? strtod(s, NULL) : 1.0;
  if (!(d->speed > 0)) d->speed = 0;
  s = getenv("VDSP_CLOCK");
  d->run_clock = 0;
  if (s && *s && strcmp(s, "wall") != 0) {
    if (strcmp(s, "run") != 0) {
      vlog("vdsp: unknown VDSP_CLOCK value '%s'\n", s);
      errno = EINVAL;
      return -1;
    }
    d->run_clock = 1;
  }
  s = getenv("VDSP_LOG");
  d->log = s && *s && strcmp(s, "0") != 0;

  d->in_fd = d->out_fd = -1;
  d->in_rate = 0;
  s = getenv("VDSP_IN");
  if (s && *s) {
    int fd = real_open()(s, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      vlog("vdsp: cannot open VDSP_IN '%s': %s\n", s, strerror(e));
      errno = e;
      return -1;
    }
    d->in_fd = decode_input(fd, s, &d->in_rate);
    if (d->in_fd < 0) {
      int e = errno;
      real_close()(fd);
      errno = e;
      return -1;
    }
  }
  s = getenv("VDSP_OUT");
  if (s && *s) {
    d->out_fd = real_open()(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (d->out_fd < 0) {
      int e = errno;
      vlog("vdsp: cannot open VDSP_OUT '%s': %s\n", s, strerror(e));
      close_files(d);
      errno = e;
      return -1;
    }
  }
  /* what a freshly opened card offers before any request */
  d->rate = 8000;
  d->channels = 2;
  d->format = AFMT_S16_LE;
  d->frag_shift = 12;
  d->frag_count = kMaxBuffer >> 12;
  d->reads = d->writes = 0;
  d->read_bytes = d->write_bytes = 0;
  return 0;
}

static int open_device(const char* path, int flags) {
  pthread_mutex_lock(&g_lock);
  if (g_dev.fd >= 0) {
    pthread_mutex_unlock(&g_lock);
    errno = EBUSY;
    return -1;
  }
  if (configure(&g_dev) < 0) {
    int e = errno;
    pthread_mutex_unlock(&g_lock);
    errno = e;
    return -1;
  }
  /* a real descriptor, so that the program may select, fcntl or close it like any other */
  int fd = real_open()("/dev/null", (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK)));
  if (fd < 0) {
    int e = errno;
    close_files(&g_dev);
    pthread_mutex_unlock(&g_lock);
    errno = e;
    return -1;
  }
  g_dev.fd = fd;
  g_dev.accmode = flags & O_ACCMODE;
  add_device_fd(fd);
  if (g_dev.log) vlog("vdsp: open %s flags 0x%x -> fd %d\n", path, flags, fd);
  pthread_mutex_unlock(&g_lock);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  /* O_TMPFILE contains O_DIRECTORY, so test all of its bits */
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
  return 0;
}

VDSP_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device_path(AT_FDCWD, path)) return open_device(path, flags);
  return real_open()(path, flags, mode);
}

VDSP_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device_path(AT_FDCWD, path)) return open_device(path, flags);
  return real_open64()(path, flags, mode);
}

VDSP_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device_path(dirfd, path)) return open_device(path, flags);
  return real_openat()(dirfd, path, flags, mode);
}

VDSP_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device_path(dirfd, path)) return open_device(path, flags);
  return real_openat64()(dirfd, path, flags, mode);
}

/* The fortified variants, which the compiler calls when it cannot see a mode argument. */
VDSP_EXPORT int __open_2(const char* path, int flags) {
  if (is_device_path(AT_FDCWD, path)) return open_device(path, flags);
  return real___open_2()(path, flags);
}

VDSP_EXPORT int __open64_2(const char* path, int flags) {
  if (is_device_path(AT_FDCWD, path)) return open_device(path, flags);
  return real___open64_2()(path, flags);
}

VDSP_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (is_device_path(dirfd, path)) return open_device(path, flags);
  return real___openat_2()(dirfd, path, flags);
}

VDSP_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  if (is_device_path(dirfd, path)) return open_device(path, flags);
  return real___openat64_2()(dirfd, path, flags);
}

/* ---- ioctl ---- */

static int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

static const char* request_name(unsigned long req) {
  switch (req) {
    case SNDCTL_DSP_SETDUPLEX: return "SNDCTL_DSP_SETDUPLEX";
    case SNDCTL_DSP_GETCAPS: return "SNDCTL_DSP_GETCAPS";
    case SNDCTL_DSP_SETFRAGMENT: return "SNDCTL_DSP_SETFRAGMENT";
    case SNDCTL_DSP_GETBLKSIZE: return "SNDCTL_DSP_GETBLKSIZE";
    case SNDCTL_DSP_SETFMT: return "SNDCTL_DSP_SETFMT";
    case SNDCTL_DSP_GETFMTS: return "SNDCTL_DSP_GETFMTS";
    case SNDCTL_DSP_SPEED: return "SNDCTL_DSP_SPEED";
    case SNDCTL_DSP_CHANNELS: return "SNDCTL_DSP_CHANNELS";
    case SNDCTL_DSP_STEREO: return "SNDCTL_DSP_STEREO";
    case SNDCTL_DSP_POST: return "SNDCTL_DSP_POST";
    case SNDCTL_DSP_SYNC: return "SNDCTL_DSP_SYNC";
    case SNDCTL_DSP_RESET: return "SNDCTL_DSP_RESET";
    default: return "unknown request";
  }
}

/* Answers one request on the device; the caller holds g_lock. Returns 0 or -1 with errno. */
static int device_ioctl(struct device* d, unsigned long req, int* arg) {
  switch (req) {
    case SNDCTL_DSP_SETDUPLEX:
      if (d->fail == FAIL_DUPLEX) break;
      return 0;
    case SNDCTL_DSP_GETCAPS:
      if (d->fail == FAIL_CAPS || !arg) break;
      *arg = 1 /* revision */ | DSP_CAP_TRIGGER | (d->fail == FAIL_DUPLEX ? 0 : DSP_CAP_DUPLEX);
      return 0;
    case SNDCTL_DSP_SETFRAGMENT: {
      if (d->fail == FAIL_FRAGMENT || !arg) break;
      int shift = clamp_int(*arg & 0xFFFF, 4, 16);
      int count = clamp_int((*arg >> 16) & 0x7FFF, 2, kMaxBuffer >> shift);
      d->frag_shift = shift;
      d->frag_count = count;
      *arg = (count << 16) | shift;
      return 0;
    }
    case SNDCTL_DSP_GETBLKSIZE:
      if (!arg) break;
      *arg = 1 << d->frag_shift;
      return 0;
    case SNDCTL_DSP_SETFMT:
      if (d->fail == FAIL_FORMAT || !arg) break;
      /* the only format of this card; a driver answers any other request with what it chose */
      *arg = d->format;
      return 0;
    case SNDCTL_DSP_GETFMTS:
      if (!arg) break;
      *arg = AFMT_S16_LE;
      return 0;
    case SNDCTL_DSP_SPEED:
      if (d->fail == FAIL_RATE || !arg) break;
      d->rate = clamp_int(*arg, 4000, 192000);
      *arg = d->rate;
      if (d->in_rate && d->in_rate != d->rate)
        vlog("vdsp: VDSP_IN is at %d Hz and plays unconverted at %d Hz\n", d->in_rate, d->rate);
      return 0;
    case SNDCTL_DSP_CHANNELS:
      if (d->fail == FAIL_CHANNELS || !arg) break;
      *arg = d->channels; /* a stereo-only card */
      return 0;
    case SNDCTL_DSP_STEREO:
      if (d->fail == FAIL_CHANNELS || !arg) break;
      *arg = 1;
      return 0;
    case SNDCTL_DSP_POST:
    case SNDCTL_DSP_SYNC:
    case SNDCTL_DSP_RESET:
      return 0;
    default:
      break;
  }
  errno = EINVAL;
  return -1;
}

VDSP_EXPORT int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* argp = va_arg(ap, void*);
  va_end(ap);
  if (!is_device_fd(fd)) return real_ioctl()(fd, req, argp);
  pthread_mutex_lock(&g_lock);
  int before = argp ? *(int*)argp : 0;
  int r = device_ioctl(&g_dev, req, (int*)argp);
  int e = errno;
  if (g_dev.log) {
    if (r == 0 && argp)
      vlog("vdsp: ioctl %s %d -> %d\n", request_name(req), before, *(int*)argp);
    else
      vlog("vdsp: ioctl %s -> %s\n", request_name(req), r == 0 ? "0" : strerror(e));
  }
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}

/* ---- read and write ---- */

static void add_seconds(struct timespec* t, double s) {
  long long ns = (long long)(s * 1e9);
  t->tv_sec += (time_t)(ns / 1000000000LL);
  t->tv_nsec += (long)(ns % 1000000000LL);
  if (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec += 1;
  }
}

/* The run delay of each thread at the first read, so that only what came after counts; a thread
 * that is not listed started later and counts from 0. */
enum { kMaxThreads = 64 };
static struct {
  long tid;
  long long delay;
} g_delay0[kMaxThreads];
static int g_delay0_count;

/* The largest time (ns) that one thread of this process has spent runnable but waiting for a
 * processor since the first read (with record set: at the first read itself, noting every
 * thread's), or -1 if /proc does not tell. The largest and not the sum: the thread that would
 * use a processor all the time (a learning worker) is the one a busy machine holds back most, and
 * every thread waits in the same stretches. Plain system calls: this runs inside the interposed
 * read, and the C library's directory and stdio calls may come back through it. */
static long long run_delay_ns(int record) {
  int dir = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  long long largest = -1;
  if (record) g_delay0_count = 0;
  char entries[4096];
  long n;
  while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
    for (long at = 0; at < n;) {
      const unsigned short reclen = *(const unsigned short*)(entries + at + 16); /* d_reclen */
      const char* name = entries + at + 19;                                      /* d_name */
      at += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      char path[64], text[128];
      snprintf(path, sizeof path, "%s/schedstat", name);
      int fd = (int)syscall(SYS_openat, dir, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue; /* the thread has just ended */
      long k = syscall(SYS_read, fd, text, sizeof text - 1);
      syscall(SYS_close, fd);
      if (k <= 0) continue;
      text[k] = '\0';
      /* "time on a processor, time waiting on a run queue, time slices", in ns */
      unsigned long long on_cpu, waiting;
      if (sscanf(text, "%llu %llu", &on_cpu, &waiting) != 2) continue;
      const long tid = strtol(name, NULL, 10);
      long long since = (long long)waiting;
      if (record) {
        if (g_delay0_count < kMaxThreads) {
          g_delay0[g_delay0_count].tid = tid;
          g_delay0[g_delay0_count].delay = since;
          g_delay0_count++;
        }
        since = 0;
      } else {
        for (int i = 0; i < g_delay0_count; ++i)
          if (g_delay0[i].tid == tid) since -= g_delay0[i].delay;
      }
      if (since > largest) largest = since;
    }
  }
  syscall(SYS_close, dir);
  return largest;
}

/* Run delay since the first read in ns, never decreasing; 0 on the wall clock. */
static long long delay_since_start(struct device* d) {
  if (!d->run_clock) return 0;
  long long now = run_delay_ns(0);
  if (now > d->delay_seen) d->delay_seen = now;
  return d->delay_seen;
}

/* The common start of a read or a write, under g_lock: counts the call and applies the failure
 * mode. Returns 1 to go on with *n possibly cut short, 0 when the call ends at once with *result
 * (and errno). */
static int begin_transfer(struct device* d, int is_read, size_t* n, long* number, ssize_t* result) {
  const char* what = is_read ? "read" : "write";
  if (d->accmode == (is_read ? O_WRONLY : O_RDONLY)) {
    errno = EBADF;
    *result = -1;
    return 0;
  }
  *number = is_read ? ++d->reads : ++d->writes;
  if (*number < d->fail_at) return 1;
  if (d->fail == (is_read ? FAIL_READERROR : FAIL_WRITE)) {
    if (d->log) vlog("vdsp: %s #%ld of %zu bytes -> EIO\n", what, *number, *n);
    errno = EIO;
    *result = -1;
    return 0;
  }
  if (is_read && d->fail == FAIL_EOF) {
    if (d->log) vlog("vdsp: read #%ld of %zu bytes -> 0 (end of input)\n", *number, *n);
    *result = 0;
    return 0;
  }
  if (d->fail == (is_read ? FAIL_SHORTREAD : FAIL_SHORTWRITE)) {
    long long pos = is_read ? d->read_bytes : d->write_bytes;
    size_t room = (size_t)(kShortChunk - pos % kShortChunk);
    if (*n > room) *n = room;
  }
  return 1;
}

static ssize_t device_read(void* buf, size_t n) {
  struct timespec due;
  int paced = 0;
  long long waited = 0; /* run delay already in due */
  long number;
  ssize_t got;

  pthread_mutex_lock(&g_lock);
  struct device* d = &g_dev;
  if (!begin_transfer(d, 1, &n, &number, &got)) {
    int e = errno;
    pthread_mutex_unlock(&g_lock);
    errno = e;
    return got;
  }
  if (d->in_fd >= 0) {
    got = read_file(d->in_fd, (char*)buf, n);
  } else {
    memset(buf, 0, n);
    got = (ssize_t)n;
  }
  if (got < 0) {
    int e = errno;
    pthread_mutex_unlock(&g_lock);
    errno = e;
    return -1;
  }
  if (number == 1) {
    clock_gettime(CLOCK_MONOTONIC, &d->t0);
    d->delay_seen = 0;
    if (d->run_clock && run_delay_ns(1) < 0) d->run_clock = 0;
  }
  d->read_bytes += got;
  if (d->speed > 0 && got > 0) {
    double frames = (double)d->read_bytes / (2.0 * d->channels);
    waited = delay_since_start(d);
    due = d->t0;
    add_seconds(&due, frames / (d->rate * d->speed) + (double)waited * 1e-9);
    paced = 1;
  }
  if (d->log) vlog("vdsp: read #%ld of %zu bytes -> %zd\n", number, n, got);
  pthread_mutex_unlock(&g_lock);

  /* the sound card delivers a fragment only once it has been recorded; on the run clock the
   * recording falls behind by the time the program waited for a processor meanwhile, so the
   * deadline moves on by that much until it has been met */
  while (paced) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
    pthread_mutex_lock(&g_lock);
    const long long delay = delay_since_start(d);
    pthread_mutex_unlock(&g_lock);
    if (delay - waited < 500000) break; /* the rest is owed by the next read's deadline */
    add_seconds(&due, (double)(delay - waited) * 1e-9);
    waited = delay;
  }
  return got;
}

static ssize_t device_write(const void* buf, size_t n) {
  long number;
  ssize_t result;
  pthread_mutex_lock(&g_lock);
  struct device* d = &g_dev;
  if (begin_transfer(d, 0, &n, &number, &result)) {
    if (d->out_fd >= 0 && write_all(d->out_fd, (const char*)buf, n) < 0) {
      result = -1;
    } else {
      d->write_bytes += (long long)n;
      result = (ssize_t)n;
      if (d->log) vlog("vdsp: write #%ld of %zu bytes -> %zu\n", number, n, n);
    }
  }
  int e = errno;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return result;
}

VDSP_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  if (is_device_fd(fd)) return device_read(buf, n);
  return real_read()(fd, buf, n);
}

VDSP_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (is_device_fd(fd)) {
    if (n > buflen) abort(); /* what the fortified entry does on an overflow */
    return device_read(buf, n);
  }
  return real___read_chk()(fd, buf, n, buflen);
}

VDSP_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  if (is_device_fd(fd)) return device_write(buf, n);
  return real_write()(fd, buf, n);
}

/* The device closes with the last descriptor that refers to it. */
static void release_fd(int fd) {
  if (remove_device_fd(fd) == 0) {
    if (g_dev.log) vlog("vdsp: close after %ld reads, %ld writes\n", g_dev.reads, g_dev.writes);
    close_files(&g_dev);
    g_dev.fd = -1;
  }
}

VDSP_EXPORT int close(int fd) {
  if (!is_device_fd(fd)) return real_close()(fd);
  pthread_mutex_lock(&g_lock);
  release_fd(fd);
  int r = real_close()(fd);
  pthread_mutex_unlock(&g_lock);
  return r;
}

/* A duplicate refers to the same device; a device descriptor overwritten by dup2 lets go of it. */
static int after_dup(int oldfd, int newfd) {
  if (newfd < 0) return newfd;
  pthread_mutex_lock(&g_lock);
  if (newfd != oldfd && is_device_fd(newfd)) release_fd(newfd);
  if (is_device_fd(oldfd) && !is_device_fd(newfd) && add_device_fd(newfd) < 0) {
    real_close()(newfd);
    newfd = -1;
    errno = EMFILE;
  }
  pthread_mutex_unlock(&g_lock);
  return newfd;
}

VDSP_EXPORT int dup(int oldfd) { return after_dup(oldfd, real_dup()(oldfd)); }

VDSP_EXPORT int dup2(int oldfd, int newfd) {
  if (oldfd == newfd) return real_dup2()(oldfd, newfd);
  return after_dup(oldfd, real_dup2()(oldfd, newfd));
}

VDSP_EXPORT int dup3(int oldfd, int newfd, int flags) {
  return after_dup(oldfd, real_dup3()(oldfd, newfd, flags));
}

/* Output already reaches the file at every write, so a flush has nothing left to do. */
VDSP_EXPORT int fsync(int fd) {
  if (is_device_fd(fd)) return 0;
  return real_fsync()(fd);
}

VDSP_EXPORT int fdatasync(int fd) {
  if (is_device_fd(fd)) return 0;
  return real_fdatasync()(fd);
}
