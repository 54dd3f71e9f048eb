// ALSA PCMs behind the loop's device interface: one capture and one playback PCM, any names
// ("default", "hw:1,0", "plughw:1", "pulse"), blocking interleaved transfers.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio_device.h"

namespace {

// Periods of one hop. Playback starts (and after an underrun restarts) once its buffer of this
// many hops is full, and the loop's writes then keep about that much ahead of the card.
constexpr int kPlaybackHops = 3;
// Capture keeps room for stalls of the machine of up to this many hops before it overruns.
constexpr int kCaptureBufferHops = 16;

// The library reports some failures on standard error as well as by their result; the result is
// what the program reports, in one line of its own.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

class ALSA_DEVICE : public AUDIO_DEVICE {
 public:
  ~ALSA_DEVICE() override { close(); }

  bool open(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why) {
    snd_lib_error_set_handler(quiet_alsa);
    hop_ = static_cast<snd_pcm_uframes_t>(hop);
    backlog_ = CAPTURE_BACKLOG(hop);
    frame_bytes_ = 2 * channels;
    capture_buffer_ = kCaptureBufferHops * hop_;
    snd_pcm_uframes_t playback_buffer = kPlaybackHops * hop_;
    const bool ok = open_pcm(&cap_, name.capture, SND_PCM_STREAM_CAPTURE, rate, channels, &capture_buffer_, 1, why) &&
                    open_pcm(&play_, name.playback, SND_PCM_STREAM_PLAYBACK, rate, channels, &playback_buffer,
                             kPlaybackHops * hop_, why);
    if (!ok) close();
    return ok;
  }

  int read_hop(short* buf, int bytes) override {
    if (snd_pcm_state(cap_) == SND_PCM_STATE_RUNNING) {
      const snd_pcm_sframes_t waiting = snd_pcm_avail_update(cap_);
      if (waiting + static_cast<snd_pcm_sframes_t>(hop_) > static_cast<snd_pcm_sframes_t>(capture_buffer_)) {
        // A buffer without room for another hop is an overrun, also where the PCM does not stop
        // for it (a plugin that only caps what it reports): capture starts afresh.
        ++overruns;
        snd_pcm_drop(cap_);
        const int err = snd_pcm_prepare(cap_);
        if (err < 0) {
          error_ = snd_strerror(err);
          return -1;
        }
        return transfer(cap_, buf, bytes, &overruns);
      }
      // Every read counts, those that find nothing waiting too: they show that the backlog drained.
      const long drop = waiting >= 0 ? backlog_.excess(waiting) : 0;
      if (drop > 0) {
        // Read and discarded rather than skipped: not every PCM plugin drops what it skips.
        scratch_.resize(static_cast<size_t>(drop) * frame_bytes_ / 2);
        if (transfer(cap_, scratch_.data(), static_cast<int>(2 * scratch_.size()), &overruns) < 0) return -1;
        ++overruns;
      }
    }
    return transfer(cap_, buf, bytes, &overruns);
  }

  int write_hop(const short* buf, int bytes) override {
    return transfer(play_, const_cast<short*>(buf), bytes, &underruns);
  }

  void close() override {
    for (snd_pcm_t** pcm : {&cap_, &play_}) {
      if (*pcm == nullptr) continue;
      snd_pcm_drop(*pcm);
      snd_pcm_close(*pcm);
      *pcm = nullptr;
    }
  }

  bool counts_xruns() const override { return true; }

 private:
  // Opens and configures one direction; false with the reason in *why.
  bool open_pcm(snd_pcm_t** pcm, const std::string& pcm_name, snd_pcm_stream_t dir, int rate, int channels,
                snd_pcm_uframes_t* buffer, snd_pcm_uframes_t start, std::string* why) {
    const std::string what = std::string(dir == SND_PCM_STREAM_CAPTURE ? "capture" : "playback") + " PCM '" +
                             pcm_name + "'";
    // Opened without blocking, so that a card another program holds is refused ("Device or
    // resource busy") instead of waited for; the transfers block as usual.
    int err = snd_pcm_open(pcm, pcm_name.c_str(), dir, SND_PCM_NONBLOCK);
    if (err >= 0 && (err = snd_pcm_nonblock(*pcm, 0)) < 0) snd_pcm_close(*pcm);
    if (err < 0) {
      *pcm = nullptr;
      *why = what + ": " + snd_strerror(err);
      return false;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = hop_;
    const char* step = "no configuration";
    if ((err = snd_pcm_hw_params_any(*pcm, hw)) >= 0) {
      step = "interleaved access";
      err = snd_pcm_hw_params_set_access(*pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
      step = "16-bit signed little-endian samples";
      err = snd_pcm_hw_params_set_format(*pcm, hw, SND_PCM_FORMAT_S16_LE);
    }
    const std::string ch = std::to_string(channels) + " channels";
    if (err >= 0) {
      step = ch.c_str();
      err = snd_pcm_hw_params_set_channels(*pcm, hw, static_cast<unsigned>(channels));
    }
    const std::string hz = std::to_string(rate) + " Hz";
    if (err >= 0) {
      step = hz.c_str();
      err = rate > 0 ? snd_pcm_hw_params_set_rate(*pcm, hw, static_cast<unsigned>(rate), 0) : -EINVAL;
    }
    if (err >= 0) {
      step = "periods of one hop";
      err = snd_pcm_hw_params_set_period_size_near(*pcm, hw, &period, nullptr);
    }
    if (err >= 0) {
      step = "buffer size";
      if (*buffer < 2 * period) *buffer = 2 * period;
      err = snd_pcm_hw_params_set_buffer_size_near(*pcm, hw, buffer);
    }
    if (err >= 0) {
      step = "hardware parameters";
      err = snd_pcm_hw_params(*pcm, hw);
    }
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (err >= 0) {
      step = "software parameters";
      if ((err = snd_pcm_sw_params_current(*pcm, sw)) >= 0 &&
          (err = snd_pcm_sw_params_set_start_threshold(*pcm, sw, std::min(start, *buffer))) >= 0 &&
          (err = snd_pcm_sw_params_set_avail_min(*pcm, sw, hop_)) >= 0)
        err = snd_pcm_sw_params(*pcm, sw);
    }
    if (err < 0) {
      *why = what + ": " + step + ": " + snd_strerror(err);
      return false;
    }
    return true;
  }

  // One hop, resuming after a suspend and recovering from an xrun (counted in *xruns): a capture
  // PCM starts again with the next read, a playback PCM refills to its start threshold.
  int transfer(snd_pcm_t* pcm, short* buf, int bytes, std::atomic<long>* xruns) {
    const bool capture = pcm == cap_;
    char* p = reinterpret_cast<char*>(buf);
    snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(bytes / frame_bytes_);
    while (left > 0) {
      const snd_pcm_sframes_t r = capture ? snd_pcm_readi(pcm, p, left) : snd_pcm_writei(pcm, p, left);
      if (r >= 0) {
        p += r * frame_bytes_;
        left -= static_cast<snd_pcm_uframes_t>(r);
        continue;
      }
      int err = static_cast<int>(r);
      if ((err == -EINTR && !stopping()) || err == -EAGAIN) continue;
      if (err == -EPIPE) {
        ++*xruns;
        err = snd_pcm_prepare(pcm);
      } else if (err == -ESTRPIPE) {
        while ((err = snd_pcm_resume(pcm)) == -EAGAIN) usleep(10000);
        if (err < 0) err = snd_pcm_prepare(pcm);
      }
      if (err < 0) {
        error_ = snd_strerror(err);
        return -1;
      }
    }
    return bytes;
  }

  snd_pcm_t* cap_ = nullptr;
  snd_pcm_t* play_ = nullptr;
  snd_pcm_uframes_t hop_ = 0;
  int frame_bytes_ = 4;
  snd_pcm_uframes_t capture_buffer_ = 0;  // frames
  CAPTURE_BACKLOG backlog_{1};
  std::vector<short> scratch_;  // captured sound being dropped
};

}  // namespace

AUDIO_DEVICE* open_alsa_device(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why) {
  std::unique_ptr<ALSA_DEVICE> dev(new ALSA_DEVICE());
  return dev->open(name, rate, channels, hop, why) ? dev.release() : nullptr;
}
