// The streaming loop driven through the device double: what it writes, when it reports blocks,
// how keys act, and how each device failure ends it.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "loop_device.h"
#include "run.h"

namespace loop_test {
namespace {

struct ThroughCase {
  int selected;             // g_ICA_out
  std::vector<int> pieces;  // how the device cuts every hop
};

class LoopThrough : public LoopTest, public testing::WithParamInterface<ThroughCase> {};

// The shifted analysis windows sum to one, so from the second hop on Through mode hands the other
// microphone through unchanged, however the device cut the hops it delivered.
TEST_P(LoopThrough, OtherMicrophoneIsPassedBitExactFromTheSecondHop) {
  const ThroughCase& c = GetParam();
  g_ICA_out = c.selected;
  const int hops = 60;
  std::vector<short> in = noise(hops, opt, 7);
  in[2 * 1000] = in[2 * 1000 + 1] = -32768;  // the extremes of the range survive too
  in[2 * 1001] = in[2 * 1001 + 1] = 32767;
  Feed s;
  s.hops = hops;
  s.pieces = c.pieces;
  Result r = run_loop(opt, in, s);

  EXPECT_EQ(r.status, 0) << "the input ends with a read of 0 bytes, a normal end";
  ASSERT_EQ(r.out_hops(opt), hops - 3);
  const int mic = (c.selected + 1) % 2;
  const int times = static_cast<int>(r.out.size()) / 2;
  int wrong = 0;
  for (int t = 0; t < times; t++) {
    const short want = in[2 * t + mic];
    ASSERT_EQ(r.out[2 * t], r.out[2 * t + 1]) << "t " << t;
    if (t < opt.window_shift) {
      EXPECT_LE(std::abs(r.out[2 * t]), std::abs(want)) << "the rising half of the window, t " << t;
    } else if (r.out[2 * t] != want && wrong++ < 5) {
      ADD_FAILURE() << "t " << t << ": " << r.out[2 * t] << " instead of " << want;
    }
  }
  EXPECT_EQ(r.out[0], 0);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Pieces, LoopThrough,
                         testing::Values(ThroughCase{0, {}}, ThroughCase{1, {340, 172}},
                                         ThroughCase{0, {1, 339, 168, 4}}),
                         [](const testing::TestParamInfo<ThroughCase>& i) {
                           std::string n = "source" + std::to_string(i.param.selected) + "_pieces";
                           if (i.param.pieces.empty()) n += "_512";
                           for (int p : i.param.pieces) n += "_" + std::to_string(p);
                           return n;
                         });

// Before the worker's first result the filters are the projection back of the identity: the
// selected microphone, delayed by half an FFT, without its DC.
TEST_F(LoopTest, IcaModeStartsWithTheSelectedMicrophoneHalfAnFftLate) {
  for (int selected : {0, 1}) {
    g_Mode = 3;
    g_ICA_out = selected;
    const int hops = 60;
    std::vector<short> in(static_cast<size_t>(hops) * opt.read_size);
    for (size_t t = 0; t < in.size() / 2; t++) {
      in[2 * t] = static_cast<short>(8000 * std::sin(2 * M_PI * 1000.0 * t / 16000.0));
      in[2 * t + 1] = static_cast<short>(8000 * std::sin(2 * M_PI * 2750.0 * t / 16000.0 + 1.0));
    }
    Feed s;
    s.hops = hops;
    Result r = run_loop(opt, in, s);
    ASSERT_EQ(r.out_hops(opt), hops - 3);
    const int delay = opt.fft_size / 2;
    double worst = 0;
    for (int t = opt.fft_size; t < static_cast<int>(r.out.size()) / 2; t++) {
      worst = std::max(worst, std::fabs(double(r.out[2 * t]) - in[2 * (t - delay) + selected]));
      ASSERT_EQ(r.out[2 * t], r.out[2 * t + 1]);
    }
    EXPECT_LT(worst, 100.0) << "source " << selected;
  }
}

struct ReportCase {
  int cycles;
  int reports;
};

class LoopWorkerReports : public LoopTest, public testing::WithParamInterface<ReportCase> {};

// A block report goes out after every frames_per_block-th cycle and not before. Each cycle is
// acknowledged before the next hop arrives, so the worker sees every report the loop posts.
TEST_P(LoopWorkerReports, OneReportPerFramesPerBlockCycles) {
  fill_options(opt, 64, 0.02);
  ASSERT_EQ(opt.frames_per_block, 19);
  const ReportCase& c = GetParam();
  Feed s;
  s.hops = c.cycles + 3;
  s.lockstep = true;
  Result r = run_loop(opt, noise(s.hops, opt, 3, 3000), s);
  EXPECT_EQ(r.out_hops(opt), c.cycles);
  EXPECT_EQ(count_of(r.err, "Update matrix ["), c.reports) << r.err;
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
}

// The last cycle of each run is no report cycle: a report there could be overtaken by the stop.
INSTANTIATE_TEST_SUITE_P(Cycles, LoopWorkerReports,
                         testing::Values(ReportCase{18, 0}, ReportCase{20, 1}, ReportCase{37, 1}, ReportCase{39, 2}),
                         [](const testing::TestParamInfo<ReportCase>& i) {
                           return std::to_string(i.param.cycles) + "_cycles";
                         });

struct KeyCase {
  int quiet;
  std::vector<std::string> lines;  // the console lines expected, in order
};

class LoopKeys : public LoopTest, public testing::WithParamInterface<KeyCase> {};

// One waiting key is taken per hop; every key, also one without effect, prints the mode line
// (unless quiet), and Q (like q on the terminal below) ends the loop before another read.
TEST_P(LoopKeys, EachKeyActsInItsOwnHop) {
  const KeyCase& c = GetParam();
  fill_options(opt, 64);
  opt.quiet = c.quiet;
  Feed s;
  s.hops = 40;
  s.lockstep = true;
  s.keys = "s1xS0RxQ";
  Result r = run_loop(opt, noise(s.hops, opt, 5, 3000), s);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out_hops(opt), static_cast<int>(s.keys.size()));
  EXPECT_EQ(r.read_hops(opt), r.out_hops(opt) + 3) << "no read after Q";
  std::vector<std::string> lines;
  for (size_t at = r.err.find("Mode = "); at != std::string::npos; at = r.err.find("Mode = ", at + 1))
    lines.push_back(r.err.substr(at, r.err.find('\n', at) - at));
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(count_of(r.err, "Reset unmixing matrix by user\n"), c.quiet ? 0 : 1);
  EXPECT_EQ(g_Mode, 0);
  EXPECT_EQ(g_ICA_out, 0);
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
  EXPECT_EQ(opt.ica_state, STATE_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, LoopKeys,
    testing::Values(KeyCase{0,
                            {"Mode = THORUGH, Source = 1", "Mode = ICA, Source = 1", "Mode = ICA, Source = 1",
                             "Mode = ICA, Source = 0", "Mode = THORUGH, Source = 0", "Mode = THORUGH, Source = 0",
                             "Mode = THORUGH, Source = 0", "Mode = THORUGH, Source = 0"}},
                    KeyCase{1, {}}),
    [](const testing::TestParamInfo<KeyCase>& i) { return i.param.quiet ? std::string("quiet") : std::string("talking"); });

// Standard input that ends after its keys (printf 1 | livesep, < /dev/null, a service): the keys
// before the end act, the end itself is no key, and no mode line repeats on the hops after it.
TEST_F(LoopTest, EndOfStandardInputIsPolledNoMore) {
  fill_options(opt, 64);
  for (const std::string keys : {"1", ""}) {
    SCOPED_TRACE("keys '" + keys + "'");
    g_Mode = 0;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(in[1]);
    Feed s;
    s.hops = 40;
    s.stdin_fd = in[0];
    Result r = run_loop(opt, noise(s.hops, opt, 5, 3000), s);
    close(in[0]);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_hops(opt), s.hops - 3) << "the end of standard input does not stop the loop";
    EXPECT_EQ(count_of(r.err, "Mode = "), keys.empty() ? 0 : 1) << r.err.substr(0, 400);
    EXPECT_EQ(g_Mode, keys.empty() ? 0 : 3);
  }
  g_Mode = 0;
}

struct StopCase {
  const char* name;
  char key;    // typed on the terminal, or
  int signal;  // sent to the loop's thread while it waits for the device
};

class LoopStop : public LoopTest, public testing::WithParamInterface<StopCase> {};

// On the real terminal: q (and Ctrl-C, which raw mode turns into a byte) arrives without a newline
// only because the loop put the terminal into raw mode; SIGINT, SIGTERM and SIGHUP stop the loop the
// same way, also out of a read that waits for a device with nothing to deliver. The worker is
// stopped, the settings are back as they were, and so is the signal's disposition.
TEST_P(LoopStop, StopsBeforeTheNextReadAndRestoresTheTerminal) {
  const StopCase& c = GetParam();
  fill_options(opt, 64);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  tcgetattr(slave, &before);
  struct sigaction disposition_before = {};
  if (c.signal) sigaction(c.signal, nullptr, &disposition_before);
  const pthread_t loop_thread = pthread_self();
  std::atomic<int> raw_seen(-1);
  std::atomic<bool> stopped_while_waiting(false);
  Feed s;
  s.hops = 400;
  s.lockstep = true;
  s.stdin_fd = slave;
  s.before_hop = [&](int i) {
    if (i != 6) return;
    termios now;
    tcgetattr(slave, &now);
    raw_seen = (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
    if (c.signal) {
      // Hop 6 is sent only after this returns: the loop waits for it in its read, and must stop
      // from there.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(loop_thread, c.signal);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (opt.ica_state != STATE_STOPPED && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped_while_waiting = opt.ica_state == STATE_STOPPED;
    } else if (write(master, &c.key, 1) != 1) {
      raw_seen = -2;
    }
  };
  Result r = run_loop(opt, noise(s.hops, opt, 9, 3000), s);

  EXPECT_EQ(raw_seen, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.out_hops(opt), 300) << "the stop was not seen";
  EXPECT_EQ(r.read_hops(opt), r.out_hops(opt) + 3);
  if (c.signal) {
    EXPECT_TRUE(stopped_while_waiting);
    EXPECT_EQ(count_of(r.err, "read()"), 0) << r.err;
    EXPECT_EQ(count_of(r.err, "Mode = "), 0) << r.err;
    struct sigaction after = {};
    sigaction(c.signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, disposition_before.sa_handler);
  } else {
    EXPECT_NE(r.err.find("Mode = THORUGH, Source = 0\nStop ICA thread .."), std::string::npos) << r.err;
  }
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
  termios after;
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  close(master);
  close(slave);
}

INSTANTIATE_TEST_SUITE_P(Ways, LoopStop,
                         testing::Values(StopCase{"key_q", 'q', 0}, StopCase{"ctrl_c_byte", 3, 0},
                                         StopCase{"SIGINT", 0, SIGINT}, StopCase{"SIGTERM", 0, SIGTERM},
                                         StopCase{"SIGHUP", 0, SIGHUP}),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

struct ReadFailure {
  const char* what;
  int hops, extra_bytes;
  bool eof;
  int out_hops;
};

class LoopReadFailure : public LoopTest, public testing::WithParamInterface<ReadFailure> {};

// The end of the input (a normal end, result 0) or a read error (result 1), in the pre-roll or in
// the loop, ends the loop after the worker has been stopped; a partial hop before the end is never
// played.
TEST_P(LoopReadFailure, EndsAfterStoppingTheWorker) {
  const ReadFailure& c = GetParam();
  fill_options(opt, 64);
  Feed s;
  s.hops = c.hops;
  s.extra_bytes = c.extra_bytes;
  s.eof = c.eof;
  Result r = run_loop(opt, noise(c.hops + 1, opt, 11, 3000), s);

  EXPECT_EQ(r.status, c.eof ? 0 : 1);
  EXPECT_EQ(r.out_hops(opt), c.out_hops);
  EXPECT_EQ(r.unread_bytes, 0);
  const std::string msg = c.eof ? "read(): " : std::string("read(): ") + strerror(EAGAIN) + "\n";
  EXPECT_LT(r.err.find(msg), r.err.find("Stop ICA thread ..")) << r.err;
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
  EXPECT_EQ(opt.ica_state, STATE_STOPPED);
  EXPECT_EQ(count_of(r.err, "Mode = "), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopReadFailure,
                         testing::Values(ReadFailure{"end in pre-roll", 1, 0, true, 0},
                                         ReadFailure{"end inside a pre-roll hop", 2, 40, true, 0},
                                         ReadFailure{"end in loop", 6, 0, true, 3},
                                         ReadFailure{"end inside a loop hop", 6, 63, true, 3},
                                         ReadFailure{"error in pre-roll", 1, 0, false, 0},
                                         ReadFailure{"error in loop", 6, 0, false, 3}),
                         [](const testing::TestParamInfo<ReadFailure>& i) {
                           std::string n = i.param.what;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(LoopTest, FailedWriteEndsWithTwoAfterStoppingTheWorker) {
  fill_options(opt, 64);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);  // a real device fails the write; a socket would also signal
  Feed s;
  s.hops = 40;
  s.lockstep = true;
  s.drain_hops = 2;
  Result r = run_loop(opt, noise(s.hops, opt, 13, 3000), s);
  sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out_hops(opt), 2);
  EXPECT_LT(r.err.find(std::string("write(): ") + strerror(EPIPE) + "\n"), r.err.find("Stop ICA thread ..")) << r.err;
  EXPECT_TRUE(stopped_cleanly(r.err)) << r.err;
  EXPECT_EQ(opt.ica_state, STATE_STOPPED);
}

// A device that delivers silence and, in its fifth write, is interrupted by a stop signal while it
// waits for room, as the sound-server and ALSA backends are when the signal comes during a write.
class InterruptedWriteDevice : public AUDIO_DEVICE {
 public:
  int read_hop(short* buf, int bytes) override {
    memset(buf, 0, bytes);
    return bytes;
  }
  int write_hop(const short*, int bytes) override {
    if (++writes < 5) return bytes;
    raise(SIGTERM);
    error_ = strerror(EINTR);
    return -1;
  }
  void close() override {}
  int writes = 0;
};

// A stop signal is a normal end also when it interrupts a write.
TEST_F(LoopTest, StopSignalDuringAWriteIsANormalEnd) {
  fill_options(opt, 64);
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const int saved_stdin = dup(0);
  dup2(keys[0], 0);
  InterruptedWriteDevice dev;
  testing::internal::CaptureStderr();
  const int result = fdica_blkbatch(&dev, &opt);
  const std::string err = testing::internal::GetCapturedStderr();
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(keys[0]);
  close(keys[1]);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(dev.writes, 5);
  EXPECT_EQ(count_of(err, "write()"), 0) << err;
  EXPECT_TRUE(stopped_cleanly(err)) << err;
}

// A filter file of another FFT length, a folder, or matrices that cannot be learned from end the
// start-up, before any device access, with livesep's own reader message (which differs from
// batchsep's) and status 1.
TEST_F(LoopTest, UnusableInitialMatrixEndsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fill_options(opt, 16);
  const std::string dir = velora_test::make_temp_dir("livesep-init");
  const size_t expected = 16 * 2 * 2 * 16;  // bins x rows x columns x complex entry
  const struct {
    size_t bytes;
    const char* message;  // an extended regular expression
  } cases[] = {
      {expected - 8, "Error in initial matrix: it may be FFT size is different from the initial matrix\\(too short\\)\n"},
      {expected + 8, "Error in initial matrix: it may FFT size is different from the initial matrix\\(too long\\)\n"},
      {2 * expected, "Error in initial matrix: it may FFT size is different from the initial matrix\\(too long\\)\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/W" + std::to_string(c.bytes) + ".dat";
    velora_test::write_file(path, std::string(c.bytes, '\0'));
    std::strcpy(opt.init_matrix, path.c_str());
    COSS dev;  // no descriptor: the matrices are loaded before the device is touched
    EXPECT_EXIT(fdica_blkbatch(&dev, &opt), testing::ExitedWithCode(1), c.message) << c.bytes << " bytes";
  }
  std::string nan_entry(expected, '\0');
  const double nan = std::nan("");
  std::memcpy(&nan_entry[16 * 5 + 8], &nan, 8);  // the imaginary part of bin 5, row 1, column 1
  const struct {
    std::string name, bytes, message;
  } unusable[] = {
      {"zero", std::string(expected, '\0'), "livesep: initial matrix file .*/zero holds no usable matrix: every element "
                                           "of bins 1 to 8 is zero or below 1e-150\n"},
      {"nan", nan_entry, "livesep: initial matrix file .*/nan holds nan at bin 5, row 1, column 1: not a finite number\n"},
  };
  for (const auto& u : unusable) {
    velora_test::write_file(dir + "/" + u.name, u.bytes);
    std::strcpy(opt.init_matrix, (dir + "/" + u.name).c_str());
    COSS dev;
    EXPECT_EXIT(fdica_blkbatch(&dev, &opt), testing::ExitedWithCode(1), u.message) << u.name;
  }
  std::strcpy(opt.init_matrix, dir.c_str());
  COSS dev;
  EXPECT_EXIT(fdica_blkbatch(&dev, &opt), testing::ExitedWithCode(1), "Cannot load initial matrix file: ") << "folder";
}

}  // namespace
}  // namespace loop_test
