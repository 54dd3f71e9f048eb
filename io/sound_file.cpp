// Reading sound files and raw PCM, writing WAV files: libsndfile behind a small interface.
#include "sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sound_signature.h"

namespace {

// What libsndfile reads through: a regular file, read where it is, or a stream's bytes held in
// memory. Both can seek, which libsndfile needs for most headers.
struct SOURCE {
  int fd = -1;              // a regular file, or -1 for `bytes`
  std::string bytes;        // a stream, read whole
  sf_count_t length = 0;
  sf_count_t pos = 0;
  int error = 0;            // errno of a failed read
};

sf_count_t source_length(void* user) { return static_cast<SOURCE*>(user)->length; }

sf_count_t source_seek(sf_count_t offset, int whence, void* user) {
  SOURCE* s = static_cast<SOURCE*>(user);
  const sf_count_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->length : 0;
  s->pos = std::max<sf_count_t>(0, base + offset);
  return s->pos;
}

sf_count_t source_read(void* ptr, sf_count_t count, void* user) {
  SOURCE* s = static_cast<SOURCE*>(user);
  if (count <= 0 || s->pos >= s->length) return 0;
  count = std::min(count, s->length - s->pos);
  if (s->fd < 0) {
    std::memcpy(ptr, s->bytes.data() + s->pos, static_cast<size_t>(count));
    s->pos += count;
    return count;
  }
  sf_count_t got = 0;
  while (got < count) {
    const ssize_t k = pread(s->fd, static_cast<char*>(ptr) + got, static_cast<size_t>(count - got),
                            static_cast<off_t>(s->pos + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) s->error = errno;
    if (k <= 0) break;
    got += k;
  }
  s->pos += got;
  return got;
}

sf_count_t source_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t source_tell(void* user) { return static_cast<SOURCE*>(user)->pos; }

// The first bytes, for the signature test.
size_t source_head(SOURCE* s, unsigned char* head, size_t n) {
  const sf_count_t keep = s->pos;
  s->pos = 0;
  const sf_count_t got = source_read(head, static_cast<sf_count_t>(n), s);
  s->pos = keep;
  return static_cast<size_t>(got);
}

// Reads the stream into s->bytes: false with errno on a read error, true with *over set when there
// is more than the cap. A stream that does not begin with a sound-file signature is raw PCM, whose
// cap is raw_cap; any other stream may hold up to sound_cap bytes.
bool slurp(int fd, const char* path, size_t raw_cap, size_t sound_cap, SOURCE* s, bool* over) {
  *over = false;
  size_t cap = sound_cap;
  bool kind_known = false;
  std::vector<char> buf(size_t(1) << 16);
  for (;;) {
    const ssize_t k = read(fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) break;
    if (!kind_known && s->bytes.size() + static_cast<size_t>(k) >= 4) {
      const std::string head = s->bytes + std::string(buf.data(), std::min<size_t>(static_cast<size_t>(k), 4));
      if (!sound_signature(reinterpret_cast<const unsigned char*>(head.data()), 4) && !mpeg_audio_name(path))
        cap = raw_cap;
      kind_known = true;
    }
    if (s->bytes.size() + static_cast<size_t>(k) > cap) {
      *over = true;
      return true;
    }
    s->bytes.append(buf.data(), static_cast<size_t>(k));
  }
  s->length = static_cast<sf_count_t>(s->bytes.size());
  return true;
}

// Raw PCM: whole frames of 16-bit little-endian samples, the first `keep` channels of `channels`.
void append_raw16(const unsigned char* b, size_t frames, int channels, int keep,
                  std::vector<std::vector<double>>* x) {
  for (size_t f = 0; f < frames; ++f, b += 2 * channels)
    for (int c = 0; c < keep; ++c) {
      const unsigned char* p = b + 2 * c;
      (*x)[c].push_back(static_cast<short>(static_cast<unsigned short>(p[0] | (p[1] << 8))) / 32768.0);
    }
}

int read_raw(SOURCE* s, const SOUND_READ& how, std::vector<std::vector<double>>* x, SOUND_INFO* info) {
  const int channels = how.raw_channels;
  const int keep = std::min(how.keep_channels, channels);
  const size_t frame_bytes = 2 * static_cast<size_t>(channels);
  const size_t length = static_cast<size_t>(s->length);
  // A final odd byte of a mono file is the low byte of one more sample.
  const bool odd = channels == 1 && length % 2 == 1;
  const size_t frames = length / frame_bytes + (odd ? 1 : 0);
  info->channels = channels;
  if (frames > how.max_frames) return kSoundTooLong;
  x->assign(keep, std::vector<double>());
  for (auto& row : *x) row.reserve(frames);
  std::vector<unsigned char> buf(frame_bytes * 32768);
  s->pos = 0;
  for (size_t done = 0; done < length / frame_bytes;) {
    const size_t want = std::min(buf.size() / frame_bytes, length / frame_bytes - done);
    const sf_count_t got = source_read(buf.data(), static_cast<sf_count_t>(want * frame_bytes), s);
    if (got != static_cast<sf_count_t>(want * frame_bytes)) {
      info->reason = std::strerror(s->error ? s->error : EIO);
      return kSoundReadError;
    }
    append_raw16(buf.data(), want, channels, keep, x);
    done += want;
    if (how.progress) progress_update(how.progress, static_cast<double>(done), static_cast<double>(frames));
  }
  if (odd) {
    unsigned char last = 0;
    if (source_read(&last, 1, s) != 1) return kSoundReadError;
    (*x)[0].push_back(last / 32768.0);
  }
  return kSoundOk;
}

int read_sound(SNDFILE* sf, const SF_INFO& si, const SOUND_READ& how,
               std::vector<std::vector<double>>* x, SOUND_INFO* info) {
  const int keep = std::min(how.keep_channels, si.channels);
  // A compressed stream's frame count is an estimate from its last page or its bit rate, and a
  // truncated one's can be wildly wrong (hundreds of millions for 13568 frames): only the frames
  // read count there. Elsewhere it comes from the header's sizes and can be trusted up front.
  const int container = si.format & SF_FORMAT_TYPEMASK;
  const bool exact = container != SF_FORMAT_OGG && container != SF_FORMAT_MPEG;
  if (exact && si.frames > 0 && static_cast<unsigned long long>(si.frames) > how.max_frames) return kSoundTooLong;
  x->assign(keep, std::vector<double>());
  if (exact)
    for (auto& row : *x) row.reserve(static_cast<size_t>(std::max<sf_count_t>(si.frames, 0)));
  const sf_count_t kBlock = 4096;
  std::vector<double> buf(static_cast<size_t>(kBlock * si.channels));
  for (;;) {
    const sf_count_t n = sf_readf_double(sf, buf.data(), kBlock);
    if (n <= 0) break;
    if ((*x)[0].size() + static_cast<size_t>(n) > how.max_frames) return kSoundTooLong;
    for (sf_count_t f = 0; f < n; ++f)
      for (int c = 0; c < keep; ++c) (*x)[c].push_back(buf[static_cast<size_t>(f * si.channels + c)]);
    if (how.progress)
      progress_update(how.progress, static_cast<double>((*x)[0].size()), static_cast<double>(si.frames));
  }
  if (sf_error(sf) != SF_ERR_NO_ERROR) {
    info->reason = sf_strerror(sf);
    return kSoundUnreadable;
  }
  return kSoundOk;
}

// Opens the source with libsndfile when it is a sound file: *sf is set for a sound file that
// opens, left null for raw PCM; kSoundUnreadable for a sound file libsndfile cannot open.
int open_sound(SOURCE* s, const char* path, SNDFILE** sf, SF_INFO* si, SOUND_INFO* info) {
  *sf = nullptr;
  unsigned char head[4] = {0, 0, 0, 0};
  const size_t n = source_head(s, head, sizeof head);
  if (s->error) {
    info->reason = std::strerror(s->error);
    return kSoundReadError;
  }
  if (!sound_signature(head, n) && !mpeg_audio_name(path)) return kSoundOk;
  SF_VIRTUAL_IO io = {source_length, source_seek, source_read, source_write, source_tell};
  *si = SF_INFO{};
  s->pos = 0;
  *sf = sf_open_virtual(&io, SFM_READ, si, s);
  if (*sf) return kSoundOk;
  if (s->error) {
    info->reason = std::strerror(s->error);
    return kSoundReadError;
  }
  if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) return kSoundOk;
  info->reason = sf_strerror(nullptr);
  return kSoundUnreadable;
}

// Opens `path` into `s`: a regular file in place, a stream read whole (at most the caps of slurp).
int open_source(const char* path, size_t raw_cap, size_t sound_cap, SOURCE* s, SOUND_INFO* info,
                bool* regular) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    info->reason = std::strerror(errno);
    return kSoundCannotOpen;
  }
  struct stat st;
  *regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (*regular) {
    s->fd = fd;
    s->length = static_cast<sf_count_t>(st.st_size);
    return kSoundOk;
  }
  bool over = false;
  const bool ok = slurp(fd, path, raw_cap, sound_cap, s, &over);
  const int e = errno;
  close(fd);
  if (!ok) {
    info->reason = std::strerror(e);
    return kSoundReadError;
  }
  return over ? kSoundTooLong : kSoundOk;
}

size_t saturating_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

// Reads `path` as a sound file when `sound` is set and it is one, else as raw PCM.
int read_file(const char* path, const SOUND_READ& how, bool sound, std::vector<std::vector<double>>* x,
              SOUND_INFO* info) {
  *info = SOUND_INFO{};
  x->clear();
  SOURCE s;
  bool regular = false;
  // Raw PCM needs 2 bytes a sample; a sound file may need up to a double per kept sample, plus its
  // header. Beyond that a stream holds more frames than allowed.
  const size_t raw_cap = std::min(saturating_mul(how.max_frames, 2 * static_cast<size_t>(how.raw_channels)),
                                  SIZE_MAX - 2) + 1;
  const size_t per_frame = 8 * static_cast<size_t>(std::max({how.keep_channels, how.raw_channels, 1}));
  const size_t sound_cap = std::min(saturating_mul(how.max_frames, per_frame), SIZE_MAX - 65536) + 65536;
  int status = open_source(path, raw_cap, sound ? sound_cap : raw_cap, &s, info, &regular);
  SNDFILE* sf = nullptr;
  SF_INFO si{};
  if (status == kSoundOk && sound) status = open_sound(&s, path, &sf, &si, info);
  if (status == kSoundOk && sf) {
    info->sound_file = 1;
    info->sample_rate = si.samplerate;
    info->channels = si.channels;
    info->format = si.format;
    status = read_sound(sf, si, how, x, info);
    sf_close(sf);
  } else if (status == kSoundOk) {
    status = read_raw(&s, how, x, info);
  } else if (status == kSoundUnreadable) {
    info->sound_file = 1;
  }
  if (s.fd >= 0) close(s.fd);
  if (status != kSoundOk) x->clear();
  return status;
}

}  // namespace

int sound_read(const char* path, const SOUND_READ& how, std::vector<std::vector<double>>* x,
               SOUND_INFO* info) {
  return read_file(path, how, true, x, info);
}

int raw16_read(const char* path, const SOUND_READ& how, std::vector<std::vector<double>>* x,
               SOUND_INFO* info) {
  return read_file(path, how, false, x, info);
}

bool sound_probe(const char* path, SOUND_INFO* info) {
  *info = SOUND_INFO{};
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  SOURCE s;
  bool regular = false;
  if (open_source(path, 0, 0, &s, info, &regular) != kSoundOk) return false;
  SNDFILE* sf = nullptr;
  SF_INFO si{};
  const int status = open_sound(&s, path, &sf, &si, info);
  close(s.fd);
  if (status != kSoundOk || !sf) return false;
  info->sound_file = 1;
  info->sample_rate = si.samplerate;
  info->channels = si.channels;
  info->format = si.format;
  sf_close(sf);
  return true;
}

SOUND_OUT::~SOUND_OUT() {
  if (sf || file.fp) sound_close(this, false);
}

int sound_create_wav(SOUND_OUT* out, const char* path, int sample_rate, int channels,
                     bool float_samples, size_t frames) {
  out->reason.clear();
  out->channels = channels;
  out->floats = float_samples;
  FILE* fp = output_open(&out->file, path);
  if (!fp) {
    out->reason = std::strerror(errno);
    return -1;
  }
  out->stream = wav_stream_needed(fp);
  if (out->stream) {
    if (wav_stream_header(fp, sample_rate, channels, float_samples, frames)) return 0;
    out->reason = std::strerror(errno);
    output_close(&out->file, false);
    return -1;
  }
  SF_INFO si{};
  si.samplerate = sample_rate;
  si.channels = channels;
  si.format = SF_FORMAT_WAV | (float_samples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  // libsndfile closes a descriptor it fails on, so it gets one of its own.
  const int fd = dup(fileno(fp));
  if (fd < 0) {
    out->reason = std::strerror(errno);
    output_close(&out->file, false);
    return -1;
  }
  out->sf = sf_open_fd(fd, SFM_WRITE, &si, SF_TRUE);
  if (!out->sf) {
    out->reason = sf_strerror(nullptr);
    output_close(&out->file, false);
    return -1;
  }
  return 0;
}

int sound_write(SOUND_OUT* out, const short* frames, size_t count) {
  if (out->stream && out->file.fp) {
    if (wav_stream_write(out->file.fp, frames, count * static_cast<size_t>(out->channels))) return 0;
    out->reason = std::strerror(errno);
    return -1;
  }
  if (!out->sf) return -1;
  const sf_count_t n = static_cast<sf_count_t>(count);
  if (sf_writef_short(out->sf, frames, n) == n) return 0;
  out->reason = sf_strerror(out->sf);
  return -1;
}

int sound_write(SOUND_OUT* out, const double* frames, size_t count) {
  if (out->stream && out->file.fp) {
    if (wav_stream_write(out->file.fp, frames, count * static_cast<size_t>(out->channels), out->floats)) return 0;
    out->reason = std::strerror(errno);
    return -1;
  }
  if (!out->sf) return -1;
  const sf_count_t n = static_cast<sf_count_t>(count);
  if (sf_writef_double(out->sf, frames, n) == n) return 0;
  out->reason = sf_strerror(out->sf);
  return -1;
}

int sound_close(SOUND_OUT* out, bool ok) {
  if (out->sf) {
    // The header's sizes are written now; a full disk can show here first.
    const int err = sf_close(out->sf);
    out->sf = nullptr;
    if (err != 0) {
      if (ok) out->reason = sf_error_number(err);
      ok = false;
    }
  } else if (!out->stream) {
    ok = false;
  }
  out->stream = false;
  if (output_close(&out->file, ok) != 0) {
    if (ok) out->reason = std::strerror(errno);
    return -1;
  }
  return ok ? 0 : -1;
}
