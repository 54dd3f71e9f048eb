// The sound server (PulseAudio, or PipeWire's PulseAudio server) behind the loop's device
// interface: one record and one playback stream on a threaded main loop. The asynchronous
// interface is used, not the simple one, because only it tells of playback underruns and shows
// how much captured sound waits unread, which this device needs to count its underruns and to
// bound its latency.
#include <errno.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>

#include "audio_device.h"

namespace {

// Playback buffering: the server starts (and after an underrun restarts) playing once this many
// hops are queued, and asks for no more than that, so the loop's writes keep about this much
// ahead of the sink.
constexpr int kPlaybackHops = 3;
// How often a wait for the server looks at the loop's stop flag, in microseconds.
constexpr pa_usec_t kTickUsec = 50000;

std::string named(const char* what, const std::string& name) {
  return name.empty() ? std::string("the default ") + what : std::string(what) + " '" + name + "'";
}

class PULSE_DEVICE : public AUDIO_DEVICE {
 public:
  ~PULSE_DEVICE() override { close(); }

  bool open(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why) {
    const pa_sample_spec ss = {PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    if (rate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&ss)) {
      *why = "16-bit, " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels: " +
             pa_strerror(PA_ERR_INVALID);
      return false;
    }
    frame_bytes_ = pa_frame_size(&ss);
    hop_bytes_ = static_cast<size_t>(hop) * frame_bytes_;
    backlog_ = CAPTURE_BACKLOG(hop);
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "livesep");
    pa_context_set_state_callback(ctx_, on_state, this);
    pa_threaded_mainloop_lock(loop_);
    bool ok = pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
              pa_threaded_mainloop_start(loop_) >= 0;
    while (ok && pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
      if (ok) pa_threaded_mainloop_wait(loop_);
    }
    if (!ok) {
      *why = std::string("cannot connect to the sound server: ") + pa_strerror(pa_context_errno(ctx_));
    } else {
      tick_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kTickUsec, on_tick, this);
      rec_ = connect(ss, name.capture, false);
      if (rec_ == nullptr) *why = named("source", name.capture) + ": " + pa_strerror(pa_context_errno(ctx_));
    }
    if (rec_ != nullptr) {
      play_ = connect(ss, name.playback, true);
      if (play_ == nullptr) *why = named("sink", name.playback) + ": " + pa_strerror(pa_context_errno(ctx_));
    }
    pa_threaded_mainloop_unlock(loop_);
    if (play_ == nullptr) close();
    return play_ != nullptr;
  }

  int read_hop(short* buf, int bytes) override {
    pa_threaded_mainloop_lock(loop_);
    if (!started_) {
      // Capture starts with the first read, so nothing piles up while the loop starts.
      pa_operation* op = pa_stream_cork(rec_, 0, nullptr, nullptr);
      if (op != nullptr) pa_operation_unref(op);
      started_ = true;
    }
    const size_t waiting = pa_stream_readable_size(rec_);
    if (waiting != static_cast<size_t>(-1)) {
      const long drop = backlog_.excess(static_cast<long>((waiting - chunk_off_) / frame_bytes_));
      if (drop > 0) {
        take(nullptr, static_cast<size_t>(drop) * frame_bytes_);
        ++overruns;
      }
    }
    const bool ok = take(reinterpret_cast<char*>(buf), static_cast<size_t>(bytes));
    pa_threaded_mainloop_unlock(loop_);
    return ok ? bytes : -1;
  }

  int write_hop(const short* buf, int bytes) override {
    const char* p = reinterpret_cast<const char*>(buf);
    size_t done = 0;
    pa_threaded_mainloop_lock(loop_);
    while (done < static_cast<size_t>(bytes) && alive(play_)) {
      const size_t room = pa_stream_writable_size(play_);
      if (room == 0) {
        if (interrupted()) break;
        pa_threaded_mainloop_wait(loop_);
        continue;
      }
      const size_t n = std::min(room, static_cast<size_t>(bytes) - done);
      if (room == static_cast<size_t>(-1) || pa_stream_write(play_, p + done, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        fail();
        break;
      }
      done += n;
    }
    pa_threaded_mainloop_unlock(loop_);
    return done == static_cast<size_t>(bytes) ? bytes : -1;
  }

  void close() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream** s : {&rec_, &play_}) {
      if (*s == nullptr) continue;
      forget(*s);
      pa_stream_disconnect(*s);
      pa_stream_unref(*s);
      *s = nullptr;
    }
    if (tick_ != nullptr) {
      pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
      tick_ = nullptr;
    }
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  bool counts_xruns() const override { return true; }

 private:
  // Callbacks run on the main loop's thread with its lock held; each wakes the waiting caller.
  static void on_state(pa_context*, void* self) { static_cast<PULSE_DEVICE*>(self)->signal(); }
  static void on_stream(pa_stream*, void* self) { static_cast<PULSE_DEVICE*>(self)->signal(); }
  static void on_request(pa_stream*, size_t, void* self) { static_cast<PULSE_DEVICE*>(self)->signal(); }
  static void on_underflow(pa_stream*, void* self) { ++static_cast<PULSE_DEVICE*>(self)->underruns; }
  // Wakes a waiting caller now and then, so that it sees a stop that no server event announces.
  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    PULSE_DEVICE* d = static_cast<PULSE_DEVICE*>(self);
    d->signal();
    pa_context_rttime_restart(d->ctx_, e, pa_rtclock_now() + kTickUsec);
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // The stream calls back into this object no more. Lock held.
  static void forget(pa_stream* s) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_underflow_callback(s, nullptr, nullptr);
  }

  bool interrupted() {
    if (!stopping()) return false;
    error_ = strerror(EINTR);
    return true;
  }

  // A connected stream, or nullptr (the context's error says why). Lock held.
  pa_stream* connect(const pa_sample_spec& ss, const std::string& device, bool playback) {
    pa_stream* s = pa_stream_new(ctx_, playback ? "livesep output" : "livesep microphones", &ss, nullptr);
    if (s == nullptr) return nullptr;
    pa_stream_set_state_callback(s, on_stream, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = static_cast<uint32_t>(playback ? kPlaybackHops * hop_bytes_ : -1);
    attr.minreq = static_cast<uint32_t>(playback ? hop_bytes_ : -1);
    attr.fragsize = static_cast<uint32_t>(playback ? -1 : hop_bytes_);
    const char* dev = device.empty() ? nullptr : device.c_str();
    const pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    int r;
    if (playback) {
      pa_stream_set_write_callback(s, on_request, this);
      pa_stream_set_underflow_callback(s, on_underflow, this);
      r = pa_stream_connect_playback(s, dev, &attr, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(s, on_request, this);
      r = pa_stream_connect_record(s, dev, &attr, static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED));
    }
    while (r >= 0 && pa_stream_get_state(s) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) r = -1;
      else pa_threaded_mainloop_wait(loop_);
    }
    if (r < 0) {
      forget(s);
      pa_stream_unref(s);
      return nullptr;
    }
    return s;
  }

  // The stream and its connection still work; else the error is taken. Lock held.
  bool alive(pa_stream* s) {
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) && pa_stream_get_state(s) == PA_STREAM_READY) return true;
    fail();
    return false;
  }

  void fail() {
    const int err = pa_context_errno(ctx_);
    error_ = pa_strerror(err != 0 ? err : PA_ERR_BADSTATE);
  }

  // Moves n captured bytes to dst (or drops them for a null dst), waiting for the server only when
  // dst is given. A hole in the stream (sound the server lost) reads as silence and counts as an
  // overrun. Lock held.
  bool take(char* dst, size_t n) {
    while (n > 0) {
      if (chunk_len_ == 0) {
        if (!alive(rec_)) return false;
        const void* data = nullptr;
        size_t len = 0;
        if (pa_stream_peek(rec_, &data, &len) < 0) {
          fail();
          return false;
        }
        if (len == 0) {
          if (dst == nullptr) return true;
          if (interrupted()) return false;
          pa_threaded_mainloop_wait(loop_);
          continue;
        }
        chunk_ = static_cast<const char*>(data);
        chunk_len_ = len;
        chunk_off_ = 0;
        if (chunk_ == nullptr) ++overruns;
      }
      const size_t k = std::min(n, chunk_len_ - chunk_off_);
      if (dst != nullptr) {
        if (chunk_ != nullptr) memcpy(dst, chunk_ + chunk_off_, k);
        else memset(dst, 0, k);
        dst += k;
      }
      chunk_off_ += k;
      n -= k;
      if (chunk_off_ == chunk_len_) {
        pa_stream_drop(rec_);
        chunk_ = nullptr;
        chunk_len_ = chunk_off_ = 0;
      }
    }
    return true;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* rec_ = nullptr;
  pa_stream* play_ = nullptr;
  pa_time_event* tick_ = nullptr;
  size_t frame_bytes_ = 4, hop_bytes_ = 0;
  CAPTURE_BACKLOG backlog_{1};
  bool started_ = false;
  // The fragment being read: pa_stream_peek's data (nullptr for a hole), its length and how much of
  // it has been taken. chunk_len_ is 0 while no fragment is held.
  const char* chunk_ = nullptr;
  size_t chunk_len_ = 0, chunk_off_ = 0;
};

}  // namespace

AUDIO_DEVICE* open_pulse_device(const DEVICE_NAME& name, int rate, int channels, int hop, std::string* why) {
  std::unique_ptr<PULSE_DEVICE> dev(new PULSE_DEVICE());
  return dev->open(name, rate, channels, hop, why) ? dev.release() : nullptr;
}
