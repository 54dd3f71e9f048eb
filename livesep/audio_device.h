// The sound device as the streaming loop sees it, whatever system is behind it: full duplex, two
// interleaved channels of 16-bit signed little-endian samples, blocking transfers of one hop.
// One thin file per backend: oss_device.cpp (over COSS), pulse.cpp, alsa.cpp.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>

class COSS;

class AUDIO_DEVICE {
 public:
  virtual ~AUDIO_DEVICE() {}

  // Exactly `bytes` (one hop of all channels) into buf, waiting as long as it takes, or until
  // *stop is set. Returns bytes, 0 when the input has ended, -1 on an error or a stop; error()
  // says why in every failing case.
  virtual int read_hop(short* buf, int bytes) = 0;
  // Exactly `bytes` from buf: bytes, or -1 on an error or when a wait for room ends on *stop
  // (error() says why).
  virtual int write_hop(const short* buf, int bytes) = 0;
  virtual void close() = 0;
  // The reason of the last failure, as the system or library words it.
  const char* error() const { return error_.c_str(); }

  // Set by the streaming loop to its stop-signal flag: a wait for the device ends once it is set.
  const volatile sig_atomic_t* stop = nullptr;
  bool stopping() const { return stop != nullptr && *stop != 0; }

  // Backends that see their overruns and underruns count them; the OSS device does not.
  virtual bool counts_xruns() const { return false; }
  // Capture data lost (the loop fell behind), and playback that ran dry. Both are recovered by
  // the backend and never end the run.
  std::atomic<long> overruns{0};
  std::atomic<long> underruns{0};

 protected:
  std::string error_;
};

// The delay of captured sound that waits unread. After a stall of the machine the loop catches
// up on the capture side, but its playback is full and paces it, so the backlog - and its delay -
// would stay for the rest of the run. Fed the frames waiting at every read, this answers how many
// to drop: what stayed waiting throughout a window of reads was never needed to ride out the
// device's jitter. Backends count a drop as an overrun (sound was lost).
class CAPTURE_BACKLOG {
 public:
  explicit CAPTURE_BACKLOG(long hop) : hop_(hop) {}
  long excess(long waiting) {
    if (waiting < least_) least_ = waiting;
    if (++reads_ < kWindowReads) return 0;
    const long drop = least_ >= hop_ ? least_ : 0;  // less than a hop is the device's granularity
    reads_ = 0;
    least_ = kNone;
    return drop;
  }

 private:
  static constexpr int kWindowReads = 16;
  static constexpr long kNone = 1L << 62;
  long hop_;
  long least_ = kNone;
  int reads_ = 0;
};

// What the -d word names. Paths are OSS devices; "pulse", "pulse:SOURCE", "pulse:SOURCE:SINK"
// a sound server's source and sink; "alsa", "alsa:PCM", "alsa:CAPTURE:PLAYBACK" ALSA PCMs.
enum DEVICE_KIND { DEVICE_OSS, DEVICE_PULSE, DEVICE_ALSA };
struct DEVICE_NAME {
  DEVICE_KIND kind = DEVICE_OSS;
  std::string capture;   // OSS: the path; pulse: the source ("" the server's default); ALSA: a PCM
  std::string playback;  // OSS: the path; pulse: the sink ("" the server's default); ALSA: a PCM
};
DEVICE_NAME parse_device_name(const char* word);

// The stream every backend opens: `rate` Hz, `channels` interleaved 16-bit channels, transfers of
// `hop` sample times. nullptr when the device cannot be opened so, with the reason in *why.
AUDIO_DEVICE* open_pulse_device(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why);
AUDIO_DEVICE* open_alsa_device(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why);
// An opened and configured OSS device; the caller keeps owning dev.
AUDIO_DEVICE* oss_device(COSS* dev);
