// Reading sound files and raw PCM, and writing WAV files, called in-process. Fixtures are written
// with libsndfile itself, in the formats users bring.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "sound_file.h"

namespace {

using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::write_file;

typedef std::vector<std::vector<double>> Rows;

// Frames of `channels` channels, sample t of channel c an exact value of every format's grid:
// multiples of 1/32768, so that 16-bit files hold them too.
std::vector<int> test_frames(int channels, int n) {
  std::vector<int> v(static_cast<size_t>(channels) * n);
  for (int t = 0; t < n; ++t)
    for (int c = 0; c < channels; ++c) v[t * channels + c] = ((t * 2749 + c * 7919) % 65536) - 32768;
  return v;
}

// Writes samples at full scale 1.0 in `format` with libsndfile. PCM takes them as 32-bit integers,
// which it does not rescale (doubles would be scaled by 2^(bits-1) - 1); float formats as doubles.
void write_with_libsndfile(const std::string& path, int format, int channels, const std::vector<double>& d,
                           int rate = 16000) {
  SF_INFO si{};
  si.samplerate = rate;
  si.channels = channels;
  si.format = format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &si);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  const sf_count_t n = static_cast<sf_count_t>(d.size());
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    ASSERT_EQ(sf_write_double(sf, d.data(), n), n);
  } else {
    std::vector<int> v(d.size());
    for (size_t i = 0; i < d.size(); ++i) v[i] = static_cast<int>(std::ldexp(d[i], 31));
    ASSERT_EQ(sf_write_int(sf, v.data(), n), n);
  }
  sf_close(sf);
}

std::vector<double> scaled(const std::vector<int>& v) {
  std::vector<double> d(v.size());
  for (size_t i = 0; i < v.size(); ++i) d[i] = v[i] / 32768.0;
  return d;
}

TEST(SoundRead, EveryFormatAtFullPrecision) {
  const std::string dir = make_temp_dir("sound-formats");
  const struct {
    const char* name;
    int format;
    double step;  // the format's quantum at full scale 1.0; 0 for float
  } formats[] = {
      {"wav16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"wav24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {"wav32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1.0 / 2147483648.0},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
      {"flac16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"flac24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {"aiff.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {"w64.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"caf.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0},
  };
  const int n = 3000;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    // 16-bit values plus, where the format holds it, a part below the 16-bit quantum that only a
    // full-precision reader returns.
    const double fine = f.step == 0 || f.step < 1.0 / 32768 ? 3.0 / 8388608 : 0.0;
    std::vector<double> d = scaled(test_frames(2, n));
    for (double& e : d) e += fine;
    write_with_libsndfile(path, f.format, 2, d, 44100);

    SOUND_READ how;
    how.keep_channels = 2;
    Rows x;
    SOUND_INFO info;
    ASSERT_EQ(sound_read(path.c_str(), how, &x, &info), kSoundOk) << info.reason;
    EXPECT_EQ(info.sound_file, 1);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 2);
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(x[0].size(), static_cast<size_t>(n));
    ASSERT_EQ(x[1].size(), static_cast<size_t>(n));
    size_t wrong = 0;
    for (int t = 0; t < n; ++t)
      for (int c = 0; c < 2; ++c) {
        wrong += x[c][t] != d[t * 2 + c];
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(SoundRead, RawPcmThatLooksLikeAGuessedFormatStaysRaw) {
  // libsndfile alone takes the first as MPEG audio (frame sync), the second as a MAT4 header and
  // the third as an MPC 2000 sample.
  const std::string dir = make_temp_dir("sound-raw");
  const struct {
    const char* name;
    std::vector<short> head;
  } cases[] = {
      {"mpeg_sync.raw", {-1, 0, 3, -2}},
      {"mat4.raw", {0, 0, 1, 0, 1, 0}},
      {"mpc2k.raw", {1025, 7}},
      {"silence.raw", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<short> v = c.head;
    for (int i = 0; i < 4000; ++i) v.push_back(static_cast<short>((i * 37) % 200 - 100));
    velora_test::write16(dir + "/" + c.name, v);
    Rows x;
    SOUND_INFO info;
    ASSERT_EQ(sound_read((dir + "/" + c.name).c_str(), SOUND_READ(), &x, &info), kSoundOk) << info.reason;
    EXPECT_EQ(info.sound_file, 0);
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(x[0].size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(x[0][i], v[i] / 32768.0) << i;
  }
}

TEST(SoundRead, ChannelsKeptAndInterleavedRaw) {
  const std::string dir = make_temp_dir("sound-channels");
  const std::vector<double> v = scaled(test_frames(3, 500));
  write_with_libsndfile(dir + "/three.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, v);
  SOUND_READ how;
  how.keep_channels = 2;
  Rows x;
  SOUND_INFO info;
  ASSERT_EQ(sound_read((dir + "/three.wav").c_str(), how, &x, &info), kSoundOk);
  EXPECT_EQ(info.channels, 3);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[1][10], v[10 * 3 + 1]);

  // Raw stereo: a partial last frame is dropped, unlike a mono file's odd byte.
  write_file(dir + "/st.raw", std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05", 9));
  how.raw_channels = 2;
  ASSERT_EQ(sound_read((dir + "/st.raw").c_str(), how, &x, &info), kSoundOk);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0], (std::vector<double>{1 / 32768.0, 3 / 32768.0}));
  EXPECT_EQ(x[1], (std::vector<double>{2 / 32768.0, 4 / 32768.0}));
}

// A stream cannot be read twice, so its kind comes from the bytes held in memory.
void feed_pipe(const std::string& data, std::string* path, std::thread* writer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  *path = "/dev/fd/" + std::to_string(fds[0]);
  *writer = std::thread([data, fds] {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t k = write(fds[1], data.data() + done, data.size() - done);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
    close(fds[1]);
  });
}

TEST(SoundRead, StreamsOfEitherKind) {
  const std::string dir = make_temp_dir("sound-stream");
  write_with_libsndfile(dir + "/a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, scaled(test_frames(1, 20000)), 22050);
  const struct {
    std::string data;
    int sound_file;
    size_t frames;
  } cases[] = {
      {read_file(dir + "/a.flac"), 1, 20000},
      {std::string("\x10\x00\x20\x00\x30", 5), 0, 3},  // raw, with a final odd byte
  };
  for (const auto& c : cases) {
    std::string path;
    std::thread writer;
    feed_pipe(c.data, &path, &writer);
    Rows x;
    SOUND_INFO info;
    const int status = sound_read(path.c_str(), SOUND_READ(), &x, &info);
    writer.join();
    close(std::stoi(path.substr(8)));
    ASSERT_EQ(status, kSoundOk) << info.reason;
    EXPECT_EQ(info.sound_file, c.sound_file);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].size(), c.frames);
    if (c.sound_file) {
      EXPECT_EQ(info.sample_rate, 22050);
    } else {
      EXPECT_EQ(x[0][2], 0x30 / 32768.0);
    }
  }
}

TEST(SoundRead, RefusesWhatItCannotReadOrHold) {
  const std::string dir = make_temp_dir("sound-refused");
  write_file(dir + "/bad.wav", std::string("RIFF\x24\x00\x00\x00WAVEjunkjunkjunkjunk", 24));
  velora_test::write16(dir + "/long.raw", std::vector<short>(1001, 5));
  write_with_libsndfile(dir + "/long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, scaled(test_frames(1, 1001)));
  SOUND_READ small;
  small.max_frames = 1000;
  const struct {
    std::string path;
    SOUND_READ how;
    int status;
  } cases[] = {
      {dir + "/bad.wav", SOUND_READ(), kSoundUnreadable},
      {dir + "/missing.wav", SOUND_READ(), kSoundCannotOpen},
      {dir, SOUND_READ(), kSoundReadError},  // a folder opens but cannot be read
      {dir + "/long.raw", small, kSoundTooLong},
      {dir + "/long.wav", small, kSoundTooLong},
      {"/dev/zero", small, kSoundTooLong},  // an endless stream
  };
  for (const auto& c : cases) {
    Rows x;
    SOUND_INFO info;
    EXPECT_EQ(sound_read(c.path.c_str(), c.how, &x, &info), c.status) << c.path;
    EXPECT_TRUE(x.empty()) << c.path;
    if (c.status == kSoundUnreadable) {
      EXPECT_NE(info.reason, "") << c.path;
    }
  }
  // Just at the limit it is read.
  small.max_frames = 1001;
  Rows x;
  SOUND_INFO info;
  EXPECT_EQ(sound_read((dir + "/long.wav").c_str(), small, &x, &info), kSoundOk);
  EXPECT_EQ(sound_read((dir + "/long.raw").c_str(), small, &x, &info), kSoundOk);
}

// A truncated Ogg stream (a download cut short): libsndfile's frame estimate for it is far off, so
// what counts is what it reads, and a too-long refusal comes only from frames actually read.
TEST(SoundRead, TruncatedOggGivesTheFramesLibsndfileReads) {
  const std::string dir = make_temp_dir("sound-ogg");
  const std::string whole = dir + "/whole.ogg", cut = dir + "/cut.ogg";
  std::vector<double> noise(2 * 48000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = 0.3 * std::sin(0.37 * i * i);
  write_with_libsndfile(whole, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, noise);
  const std::string bytes = read_file(whole);
  ASSERT_GT(bytes.size(), 20000u);
  write_file(cut, bytes.substr(0, 8000));
  SF_INFO si{};
  SNDFILE* sf = sf_open(cut.c_str(), SFM_READ, &si);
  ASSERT_NE(sf, nullptr);
  std::vector<double> buf(2 * 4096);
  size_t readable = 0;
  for (sf_count_t n; (n = sf_readf_double(sf, buf.data(), 4096)) > 0;) readable += static_cast<size_t>(n);
  sf_close(sf);
  ASSERT_GT(readable, 0u);
  ASSERT_LT(readable, 48000u);

  SOUND_READ how;
  how.max_frames = 48000;
  how.keep_channels = 2;
  Rows x;
  SOUND_INFO info;
  ASSERT_EQ(sound_read(cut.c_str(), how, &x, &info), kSoundOk) << info.reason;
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].size(), readable);
  how.max_frames = readable - 1;
  EXPECT_EQ(sound_read(cut.c_str(), how, &x, &info), kSoundTooLong);
}

TEST(SoundWrite, WavFilesOfShortsAndFloats) {
  const std::string dir = make_temp_dir("sound-write");
  const short s[4] = {-32768, 32767, 1, -2};
  const double f[4] = {1.5, -0.25, 0.0, -2.0};  // a float file keeps what 16 bits would clip
  {
    SOUND_OUT out;
    ASSERT_EQ(sound_create_wav(&out, (dir + "/s.wav").c_str(), 8000, 2, false), 0);
    ASSERT_EQ(sound_write(&out, s, 2), 0);
    ASSERT_EQ(sound_close(&out, true), 0);
    SOUND_OUT fl;
    ASSERT_EQ(sound_create_wav(&fl, (dir + "/f.wav").c_str(), 48000, 1, true), 0);
    ASSERT_EQ(sound_write(&fl, f, 4), 0);
    ASSERT_EQ(sound_close(&fl, true), 0);
  }
  Rows x;
  SOUND_INFO info;
  SOUND_READ two;
  two.keep_channels = 2;
  ASSERT_EQ(sound_read((dir + "/s.wav").c_str(), two, &x, &info), kSoundOk);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.sample_rate, 8000);
  EXPECT_EQ(x[0], (std::vector<double>{-1.0, 1 / 32768.0}));
  EXPECT_EQ(x[1], (std::vector<double>{32767 / 32768.0, -2 / 32768.0}));
  ASSERT_EQ(sound_read((dir + "/f.wav").c_str(), SOUND_READ(), &x, &info), kSoundOk);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(x[0], (std::vector<double>(f, f + 4)));

  SOUND_OUT full;
  const bool created = sound_create_wav(&full, "/dev/full", 8000, 1, false) == 0;
  const bool written = created && sound_write(&full, s, 4) == 0;
  EXPECT_NE(sound_close(&full, written), 0);
  EXPECT_NE(full.reason, "");
}

}  // namespace
