// batchsep's files: sound-file inputs it refuses, outputs that would destroy an input or each
// other, and writes that fail (a file-size limit stands for the full disk). In every case the files
// that were there before are left byte for byte, and no temporary file stays behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tools/raw16.h"
#include "batch_run.h"
#include "run.h"
#include "sound_file.h"

namespace {

using tools_test::write16;
using velora_test::bin;
using velora_test::file_exists;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::run_command;
using velora_test::shell_quote;
using velora_test::write_file;

// Two noisy tones mixed with different gains: 16-bit values of the two microphones.
void mixture(size_t n, std::vector<short>* a, std::vector<short>* b) {
  uint32_t seed = 777;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
  };
  a->resize(n);
  b->resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double s1 = 0.3 * std::sin(0.05 * i) + 0.1 * noise(), s2 = 0.3 * std::sin(0.013 * i) * noise();
    (*a)[i] = static_cast<short>(8000 * (s1 + 0.6 * s2));
    (*b)[i] = static_cast<short>(8000 * (0.5 * s1 + s2));
  }
}

void write_wav(const std::string& path, int rate, int channels, const std::vector<short>& frames) {
  SOUND_OUT out;
  ASSERT_EQ(sound_create_wav(&out, path.c_str(), rate, channels, false), 0) << out.reason;
  ASSERT_EQ(sound_write(&out, frames.data(), frames.size() / channels), 0);
  ASSERT_EQ(sound_close(&out, true), 0) << out.reason;
}

// A float WAV file of the 16-bit frames with one sample replaced by `bad`.
void write_float_wav(const std::string& path, int channels, const std::vector<short>& frames, size_t at,
                     double bad) {
  std::vector<double> v(frames.begin(), frames.end());
  for (double& s : v) s /= 32768.0;
  v[at] = bad;
  SOUND_OUT out;
  ASSERT_EQ(sound_create_wav(&out, path.c_str(), 16000, channels, true), 0) << out.reason;
  ASSERT_EQ(sound_write(&out, v.data(), v.size() / channels), 0);
  ASSERT_EQ(sound_close(&out, true), 0) << out.reason;
}

// x1.raw, x2.raw: 16000 samples; a.wav, b.wav: the same as mono WAV at 16 kHz; st.wav both as
// one stereo file; b8k.wav: b at 8 kHz.
void write_inputs(const std::string& dir) {
  std::vector<short> a, b;
  mixture(16000, &a, &b);
  write16(dir + "/x1.raw", a);
  write16(dir + "/x2.raw", b);
  write_wav(dir + "/a.wav", 16000, 1, a);
  write_wav(dir + "/b.wav", 16000, 1, b);
  write_wav(dir + "/b8k.wav", 8000, 1, b);
  std::vector<short> st(2 * a.size());
  for (size_t i = 0; i < a.size(); ++i) st[2 * i] = a[i], st[2 * i + 1] = b[i];
  write_wav(dir + "/st.wav", 16000, 2, st);
  // Float files with a NaN in channel 2 of the stereo one and an infinity in the mono one.
  write_float_wav(dir + "/nan.wav", 2, st, 2 * 9000 + 1, std::nan(""));
  write_float_wav(dir + "/inf.wav", 1, b, 123, -HUGE_VAL);
}

// Every file of the folder: its bytes, or for the sparse giants its size and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name, path = dir + "/" + name;
    struct stat st;
    if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
    files[name] = st.st_size < (1 << 20) ? read_file(path)
                                          : std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_nsec);
  }
  closedir(d);
  return files;
}

velora_test::RunResult batchsep(const std::string& dir, const std::string& args) {
  return run_command(shell_quote(bin("batchsep/batchsep")) + " -q -it 2 " + args, "", dir);
}

TEST(BatchsepFiles, RefusedInputsWriteNothing) {
  const struct {
    const char* name;
    std::string args;
    std::string err;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"rates differ", "-in1 a.wav -in2 b8k.wav",
       "batchsep: input files a.wav (16000 Hz) and b8k.wav (8000 Hz) differ in sample rate\n"},
      {"-fs against the file", "-in1 a.wav -in2 b.wav -fs 44100",
       "batchsep: -fs 44100 differs from the sample rate of a.wav, 16000 Hz\n"},
      {"stereo as one microphone", "-in1 st.wav -in2 b.wav",
       "batchsep: input file st.wav has 2 channels; -in1 takes a mono file (give a multichannel file as "
       "-in FILE)\n"},
      {"mono as all microphones", "-in a.wav", "batchsep: input file a.wav has 1 channel; -in takes one per microphone, 2\n"},
      {"raw as all microphones", "-in x1.raw",
       "batchsep: input file x1.raw is raw PCM, which holds one channel; -in takes a sound file with a "
       "channel per microphone (give raw files as -in1 and -in2)\n"},
      {"sound file and raw", "-in1 x1.raw -in2 b.wav",
       "batchsep: input file b.wav is a sound file but x1.raw is raw PCM; give all inputs as sound files "
       "or all as raw\n"},
      {"float output of raw inputs", "-in1 x1.raw -in2 x2.raw -float",
       "batchsep: -float is for the WAV outputs of sound-file inputs; raw inputs give 16-bit raw outputs\n"},
      {"NaN sample", "-in nan.wav -alg auxiva",
       "batchsep: input file nan.wav holds a sample that is not a finite number (channel 2, sample index 9000)\n"},
      {"infinite sample", "-in1 a.wav -in2 inf.wav -alg ilrma",
       "batchsep: input file inf.wav holds a sample that is not a finite number (channel 1, sample index 123)\n"},
      {"corrupt header", "-in1 bad.wav -in2 b.wav", "Cannot open input file bad.wav: ..."},
      {"raw too large for memory", "-in1 huge.raw -in2 x2.raw", "batchsep: input file huge.raw holds more than ..."},
      {"WAV too large for memory", "-in1 huge.wav -in2 b.wav", "batchsep: input file huge.wav holds more than ..."},
  };
  const std::string dir = make_temp_dir("batchsep-refused");
  write_inputs(dir);
  write_file(dir + "/bad.wav", std::string("RIFF\x24\x00\x00\x00WAVEjunkjunkjunkjunk", 24));
  // Sparse files: 100 GB of raw samples, and a WAV header claiming 2^31 samples over a sparse body.
  write_file(dir + "/huge.raw", "");
  ASSERT_EQ(truncate((dir + "/huge.raw").c_str(), 100LL << 30), 0);
  std::string header = read_file(dir + "/b.wav").substr(0, 44);
  const uint32_t data = 0xFFFFFF00u, riff = data + 36;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>(riff >> (8 * i)), header[40 + i] = static_cast<char>(data >> (8 * i));
  write_file(dir + "/huge.wav", header);
  ASSERT_EQ(truncate((dir + "/huge.wav").c_str(), 44 + static_cast<off_t>(data)), 0);
  const auto before = snapshot(dir);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = batchsep(dir, c.args + " -mat W.dat");
    EXPECT_EQ(r.status, 1);
    const size_t dots = c.err.find("...");
    if (dots == std::string::npos) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.substr(0, dots), c.err.substr(0, dots));
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    EXPECT_TRUE(snapshot(dir) == before) << "files changed";
  }
}

TEST(BatchsepFiles, AnEndlessInputIsRefusedWithinTheMemoryLimit) {
  if (std::string(VELORA_SANITIZER) != "") GTEST_SKIP() << "an address-space limit stops the sanitizer itself";
  const std::string dir = make_temp_dir("batchsep-endless");
  write_inputs(dir);
  const auto r = run_command("prlimit --as=1500000000 " + shell_quote(bin("batchsep/batchsep")) +
                                 " -q -in1 /dev/zero -in2 x2.raw",
                             "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("batchsep: input file /dev/zero holds more than ", 0), 0u) << r.err;
  EXPECT_FALSE(file_exists(dir + "/y11.raw"));
}

TEST(BatchsepFiles, OutputsNeverDestroyInputsEarlierFilesOrEachOther) {
  // Left as a shell leaves it: batchsep itself turns a write beyond the limit into a failed write.
  signal(SIGXFSZ, SIG_DFL);
  const long raw_out = 2 * (30 * 512 + 2048);
  const std::string old_out(11264, 'o'), old_mat(65536, 'm');
  const auto earlier = [&](const std::string& dir, const char* ext) {
    for (const char* o : {"11", "21", "12", "22"}) write_file(dir + "/y" + o + ext, old_out);
    write_file(dir + "/W.dat", old_mat);
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string args;
    long limit;  // bytes a file may grow to; 0 for none
    std::string err;
    int status;
    std::vector<std::string> rewritten;  // files that must have changed, with their new sizes
    std::vector<long> sizes;
  } cases[] = {
      {"outputs over the inputs",
       [](const std::string& d) {
         write_file(d + "/y11.raw", read_file(d + "/x1.raw"));
         write_file(d + "/y21.raw", read_file(d + "/x2.raw"));
       },
       "-in1 y11.raw -in2 y21.raw", 0,
       "batchsep: output file y11.raw is the input file y11.raw; nothing was written\n", 1, {}, {}},
      {"filter over a separated output", nullptr, "-in1 x1.raw -in2 x2.raw -mat s11.raw -out s", 0,
       "batchsep: output file s11.raw would be written twice; nothing was written\n", 1, {}, {}},
      {"filter over a separated output by another name", nullptr, "-in1 x1.raw -in2 x2.raw -mat ./s21.raw -out s", 0,
       "batchsep: output files s21.raw and ./s21.raw are one file; nothing was written\n", 1, {}, {}},
      {"an output hard-linked to an input",
       [](const std::string& d) { ASSERT_EQ(link((d + "/x1.raw").c_str(), (d + "/y12.raw").c_str()), 0); },
       "-in1 x1.raw -in2 x2.raw", 0, "batchsep: output file y12.raw is the input file x1.raw; nothing was written\n",
       1, {}, {}},
      {"an output linked to an input",
       [](const std::string& d) { ASSERT_EQ(symlink("x2.raw", (d + "/y22.raw").c_str()), 0); },
       "-in1 x1.raw -in2 x2.raw", 0, "batchsep: output file y22.raw is the input file x2.raw; nothing was written\n",
       1, {}, {}},
      {"an output linked to a later output that does not exist yet",
       [](const std::string& d) { ASSERT_EQ(symlink("W.dat", (d + "/y21.raw").c_str()), 0); },
       "-in1 x1.raw -in2 x2.raw -mat W.dat", 0,
       "batchsep: output files y21.raw and W.dat are one file; nothing was written\n", 1, {}, {}},
      {"filter over the initial matrix",
       [](const std::string& d) {
         write_file(d + "/W.dat", batch_test::filter_bytes(1024, [](int, int r, int c) {
                      return std::make_pair(r == c ? 1.0 : 0.0, 0.0);
                    }));
       },
       "-in1 x1.raw -in2 x2.raw -init W.dat -mat W.dat", 0,
       "batchsep: output file W.dat is the input file W.dat; nothing was written\n", 1, {}, {}},
      {"a WAV output over a WAV input",
       [](const std::string& d) { write_file(d + "/y21.wav", read_file(d + "/b.wav")); },
       "-in1 a.wav -in2 y21.wav", 0, "batchsep: output file y21.wav is the input file y21.wav; nothing was written\n",
       1, {}, {}},
      {"devices may be named by several outputs", nullptr, "-in1 x1.raw -in2 x2.raw -mat /dev/null", 0, "", 0,
       {"y11.raw", "y21.raw", "y12.raw", "y22.raw"}, {raw_out, raw_out, raw_out, raw_out}},
      {"full disk: every write fails", [&](const std::string& d) { earlier(d, ".raw"); },
       "-in1 x1.raw -in2 x2.raw -mat W.dat", 30000,
       "Cannot write separated signal y11.raw\nbatchsep: y11.raw: File too large\n"
       "Cannot write separated signal y21.raw\nbatchsep: y21.raw: File too large\n"
       "Cannot write separated signal y12.raw\nbatchsep: y12.raw: File too large\n"
       "Cannot write separated signal y22.raw\nbatchsep: y22.raw: File too large\n"
       "Cannot write filter to W.dat\n",
       1, {}, {}},
      {"full disk: only the filter fails", [&](const std::string& d) { earlier(d, ".raw"); },
       "-in1 x1.raw -in2 x2.raw -mat W.dat", 40000, "Cannot write filter to W.dat\n", 1,
       {"y11.raw", "y21.raw", "y12.raw", "y22.raw"}, {raw_out, raw_out, raw_out, raw_out}},
      {"full disk: WAV outputs", [&](const std::string& d) { earlier(d, ".wav"); }, "-in st.wav -mat W.dat", 30000,
       "Cannot write separated signal y11.wav\nbatchsep: y11.wav: System error : File too large.\n"
       "Cannot write separated signal y21.wav\nbatchsep: y21.wav: System error : File too large.\n"
       "Cannot write separated signal y12.wav\nbatchsep: y12.wav: System error : File too large.\n"
       "Cannot write separated signal y22.wav\nbatchsep: y22.wav: System error : File too large.\n"
       "Cannot write filter to W.dat\n",
       1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir("batchsep-outputs");
    write_inputs(dir);
    if (c.prepare) c.prepare(dir);
    const auto before = snapshot(dir);
    const std::string limit = c.limit ? "prlimit --fsize=" + std::to_string(c.limit) + " " : "";
    const auto r = run_command(limit + shell_quote(bin("batchsep/batchsep")) + " -q -it 2 " + c.args, "", dir);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto after = snapshot(dir);
    for (size_t i = 0; i < c.rewritten.size(); ++i) {
      EXPECT_EQ(file_size(dir + "/" + c.rewritten[i]), c.sizes[i]) << c.rewritten[i];
      if (before.count(c.rewritten[i])) {
        EXPECT_NE(after[c.rewritten[i]], before.at(c.rewritten[i])) << c.rewritten[i];
      }
      after.erase(c.rewritten[i]);
    }
    // Everything else is as it was: no file changed, none added (no temporary left).
    for (const auto& f : after) {
      if (!before.count(f.first)) ADD_FAILURE() << "new file " << f.first;
      else if (f.second != before.at(f.first)) ADD_FAILURE() << "changed " << f.first;
    }
    for (const auto& f : before)
      if (!after.count(f.first) && !std::count(c.rewritten.begin(), c.rewritten.end(), f.first))
        ADD_FAILURE() << "lost " << f.first;
  }
}

}  // namespace

// A user who owns the earlier outputs but not their folder (which takes no new file): the earlier
// files are only ever replaced whole, so they are refused before the learning, each with the
// folder and the reason, and stay byte for byte. As root the run is made as nobody.
TEST(BatchsepFiles, EarlierFilesInAFolderThatTakesNoNewFileAreKept) {
  const std::string dir = make_temp_dir("batchsep-rofolder");
  write_inputs(dir);
  const std::string old_out(11264, 'o');
  for (const char* o : batch_test::kOutputs) write_file(dir + "/y" + o + ".raw", old_out);
  std::string runner;
  if (geteuid() == 0) {
    if (system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
      GTEST_SKIP() << "running as root and setpriv cannot switch to user 65534";
    runner = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const char* o : batch_test::kOutputs)
      ASSERT_EQ(chown((dir + "/y" + o + ".raw").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  }
  const auto before = snapshot(dir);
  const auto r = run_command(runner + shell_quote(bin("batchsep/batchsep")) + " -q -it 2 -in1 x1.raw -in2 x2.raw",
                             "", dir);
  chmod(dir.c_str(), 0755);
  std::string expected;
  for (const char* o : batch_test::kOutputs)
    expected += std::string("Cannot write separated signal y") + o +
                ".raw\nbatchsep: folder . takes no new file (Permission denied), and the earlier y" + o +
                ".raw is only ever replaced whole, so it is kept as it is\n";
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot(dir), before);
}

// A FIFO (a reader's pipe) as a WAV output: written front to back with the sizes known up front,
// and read back it holds what a regular file holds.
TEST(BatchsepFiles, WavOutputOntoAFifo) {
  const std::string dir = make_temp_dir("batchsep-fifo");
  write_inputs(dir);
  ASSERT_EQ(mkfifo((dir + "/f11.wav").c_str(), 0644), 0);
  // Held open for reading, so that batchsep's open does not wait; the output (32 KB) fits the pipe.
  const int fd = open((dir + "/f11.wav").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto r = batchsep(dir, "-in st.wav -out f");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  write_file(dir + "/from_fifo.wav", got);
  r = batchsep(dir, "-in st.wav -out g");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<double>> fifo, regular;
  SOUND_INFO fi, ri;
  ASSERT_EQ(sound_read((dir + "/from_fifo.wav").c_str(), SOUND_READ(), &fifo, &fi), kSoundOk) << fi.reason;
  ASSERT_EQ(sound_read((dir + "/g11.wav").c_str(), SOUND_READ(), &regular, &ri), kSoundOk);
  EXPECT_EQ(fi.sound_file, 1);
  EXPECT_EQ(fi.sample_rate, 16000);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_EQ(fifo[0].size(), 16000u);
  EXPECT_EQ(fifo, regular);
}
