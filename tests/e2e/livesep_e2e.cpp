// livesep end to end: the real program on a virtual X display (Xvfb), its sound device the
// preloaded virtual device libvdsp.so, fed with mixtures from mixgen; its output stream is
// checked sample by sample, scored with sirscore, and its messages, statuses and terminal
// state compared with what an operator sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fft.h"
#include "mathtool.h"
#include "run.h"
#include "types.h"

using namespace velora_test;

namespace {

constexpr int kHop = 128;             // samples per channel in one hop at the defaults
constexpr int kHopBytes = 4 * kHop;   // both channels, 16-bit

bool have(const std::string& program) { return run_command("command -v " + program).status == 0; }

// Interleaved 16-bit samples of a two-channel stream.
std::vector<int16_t> read_stream(const std::string& path) { return velora_test::read16(path); }

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + word.size())) ++n;
  return n;
}

// The rest of every line of `text` that begins with `prefix`, in order.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> rest;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) rest.push_back(line.substr(prefix.size()));
  return rest;
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// Shell lines that wait until `condition` (a shell command) succeeds, polling every 50 ms. A test
// waits on what the program has said or written, never on a guess of how long it takes: after
// 1000 polls (50 s, far longer on a loaded machine) the lines go on regardless, so that the test's
// own checks say what never came, long before a run counts as hung.
std::string wait_until(const std::string& condition) {
  return "i=0; until " + condition + " || [ $i -ge 1000 ]; do sleep 0.05; i=$((i + 1)); done\n";
}

// The condition that `file` in the test folder holds `text`.
std::string says(const std::string& file, const std::string& text) {
  return "grep -qF " + shell_quote(text) + " " + file + " 2>/dev/null";
}

// The device output out.raw so far, in whole hops (a shell expression).
const char* const kHopsPlayed = "$(( $(stat -c %s out.raw 2>/dev/null || echo 0) / 512 ))";
static_assert(kHopBytes == 512, "kHopsPlayed divides by the bytes of a hop");

// The condition that the device output holds at least `hops` (a shell expression) hops: the
// device's own clock, whatever the machine's speed.
std::string played(const std::string& hops) { return std::string("[ ") + kHopsPlayed + " -ge $((" + hops + ")) ]"; }

// One folder per test with a mixture "mix" of the given length: mixmix.raw is the device input.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xvfb-run", "xauth"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed";
    dir_ = make_temp_dir("livesep-e2e");
    ASSERT_FALSE(dir_.empty());
  }

  void mixture(double seconds, const std::string& extra = "") {
    const RunResult r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len " + std::to_string(seconds) +
                                        " " + extra, "", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    in_ = read_stream(dir_ + "/mixmix.raw");
    ASSERT_EQ(in_.size(), static_cast<size_t>(2 * seconds * 16000));
  }

  // livesep with the virtual device, as a shell command run in the test folder. Without any
  // option livesep only prints its version, so `args` is never empty. A run that hangs ends with
  // status 124 (in the foreground, so that it still owns the terminal).
  std::string livesep(const std::string& vdsp, const std::string& args) const {
    return program("LD_PRELOAD=" + shell_quote(bin("tools/vdsp/libvdsp.so")) + " VDSP_IN=mixmix.raw VDSP_OUT=out.raw " + vdsp,
                   args);
  }

  // livesep with the environment `env` and the arguments `args`, ended after three minutes if it
  // hangs (a run paced by the device's run clock takes several times its input's length on a
  // busy machine).
  std::string program(const std::string& env, const std::string& args) const {
    return "timeout --foreground -k 5 180 env " + sanitizer_env() + " " + env + " " +
           shell_quote(bin("livesep/livesep")) + " " + args;
  }

  // The preloaded library comes before the sanitizer runtime, which the runtime must accept. The
  // toolkit starts a font set-up thread of its own in uninstrumented code, whose races with the
  // main thread's toolkit calls are no concern of ours: the project's suppressions plus those.
  std::string sanitizer_env() const {
    std::string supp = read_file(std::string(VELORA_SOURCE_DIR) + "/tools/sanitizers/tsan.supp");
    write_file(dir_ + "/tsan.supp", supp + "\nrace:libfontconfig.so\ncalled_from_lib:libfontconfig.so\n");
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\""
           " TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=tsan.supp\"";
  }

  // A shell script run on its own X display; tests run in parallel, each with its own number.
  // The status is the script's own, passed out through a file: xvfb-run now and then fails to
  // remove its temporary folder after the program has ended and then exits 5 in its place.
  static std::string on_display(int display, const std::string& script) {
    const std::string st = ".xvfb-status-" + std::to_string(display);
    return "( rm -f " + st + "; xvfb-run -a -n " + std::to_string(display) +
           " -s '-screen 0 1024x768x24' sh -c " + shell_quote(script + "\necho $? >" + st) +
           "; s=$?; if [ -s " + st + " ]; then s=$(cat " + st + "); fi; rm -f " + st + "; exit $s )";
  }

  // The same on a pseudo-terminal, whose settings are recorded in stty.txt after the program
  // ends; livesep's standard error goes to err.txt.
  // `keys` are typed on the terminal at once (they wait there until the program reads them).
  RunResult on_terminal(int display, const std::string& cmd, const std::string& keys = "") const {
    const std::string inner = on_display(display, cmd + " 2>err.txt") + "; st=$?; stty -a >stty.txt; exit $st";
    RunResult r = run_command("script -qec " + shell_quote(inner) + " /dev/null", keys, dir_);
    r.err = read_file(dir_ + "/err.txt");
    return r;
  }

  // sirscore's mean SIR improvement of channel 0 of the stream `file` in the test folder against
  // the images PREFIXimg<m><s>.raw at microphone 1 from `skip` seconds on, `delay` samples
  // between images and stream. sirscore warns (in *warning) when the images do not explain the
  // output, which a wrong delay would cause.
  double improvement(const std::string& prefix, const std::string& file, long delay, double skip,
                     std::string* warning) const {
    const RunResult score = run_command(shell_quote(bin("tools/sirscore")) + " -img " + prefix + " -live " + file +
                                            " -ch 0 -mic 1 -delay " + std::to_string(delay) + " -skip " + std::to_string(skip),
                                        "", dir_);
    EXPECT_EQ(score.status, 0) << score.err;
    *warning = score.err;
    const std::vector<std::string> mean = lines_after(score.out, "mean improvement = ");
    EXPECT_EQ(mean.size(), 1u) << score.out;
    std::printf("%s", score.out.c_str());
    return mean.size() == 1 ? std::atof(mean[0].c_str()) : -1e9;
  }

  // The stream `file` separates the mixture "mix": at least 6 dB better than the mixture.
  void expect_separated(const std::string& file, long delay, double skip) const {
    std::string warning;
    EXPECT_GE(improvement("mix", file, delay, skip, &warning), 6.0);
    EXPECT_EQ(warning, "");
  }

  // Input sample t of microphone m (0-based).
  int16_t mic(int m, size_t t) const { return in_[2 * t + m]; }

  // First output sample time at or after `from` where channel c differs from microphone m, or
  // the output's length.
  size_t agrees_until(const std::vector<int16_t>& out, int c, int m, size_t from) const {
    size_t t = from;
    while (2 * t + c < out.size() && out[2 * t + c] == mic(m, t)) ++t;
    return t;
  }

  std::string dir_;
  std::vector<int16_t> in_;  // the device input, interleaved
};

// A private sound server for the tests that talk to one, as shell lines run in the test folder:
// a HOME and a runtime folder of its own, so that parallel tests and any other server on the
// machine never meet it, the `modules` loaded at the start (with their arguments), and a wait
// until it answers (status 90 if it never does). kStopSoundServer ends it. Without shared
// memory: Debian 12's server can abort when a monitor hands on blocks of a client's memfd pool.
std::string start_sound_server(const std::vector<std::string>& modules) {
  std::string load;
  for (const std::string& m : modules) load += " -L " + shell_quote(m);
  return R"SH(export HOME="$PWD/home" XDG_RUNTIME_DIR="$PWD/run"
mkdir -p home run && chmod 700 run
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=no --disable-shm=yes)SH" + load +
         R"SH( -L module-native-protocol-unix --log-target=file:"$PWD/pulse.log" &
pa=$!
i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1)); if [ $i -gt 100 ]; then kill $pa; exit 90; fi; sleep 0.1
done
)SH";
}
const char* const kStopSoundServer = "kill $pa\nwait $pa\n";

bool have_sound_server() {
  for (const char* p : {"pulseaudio", "pactl", "paplay", "parecord"})
    if (!have(p)) return false;
  return true;
}

// The worker's own lines may come between the dots, since both threads write to standard error.
void expect_stopped_cleanly(const std::string& err) {
  const size_t stop = err.find("Stop ICA thread ..");
  EXPECT_NE(stop, std::string::npos) << err;
  EXPECT_NE(err.find(". OK\n", stop), std::string::npos) << err;
  EXPECT_EQ(count(err, "pthread join failed"), 0u) << err;
  EXPECT_EQ(count(err, "ThreadSanitizer"), 0u) << err;
}

// ---------------------------------------------------------------------------------------------

// Through mode plays microphone (source + 1) mod 2 on both channels; the shifted windows sum to
// one, so from the second hop on the output is the input itself, sample for sample.
TEST_F(Live, ThroughModeIsTheOtherMicrophoneBitExact) {
  ASSERT_NO_FATAL_FAILURE(mixture(2));
  struct Case {
    const char* keys;
    int display;
    int mic;         // microphone expected on both channels
    size_t from;     // first sample time checked
  } cases[] = {
      {"", 201, 1, kHop},           // source 0 from the start: microphone 2
      {"s", 202, 0, 2 * kHop},      // source 1 from the second frame on: microphone 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys '") + c.keys + "'");
    std::remove((dir_ + "/out.raw").c_str());
    write_file(dir_ + "/keys", c.keys);
    const RunResult r =
        run_command(on_display(c.display, livesep("VDSP_SPEED=0", "-q") + " <keys"), "", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> out = read_stream(dir_ + "/out.raw");
    // every hop but the three of the pre-roll comes back: 250 hops in, 247 out
    ASSERT_EQ(out.size(), in_.size() - 3 * 2 * kHop);
    const size_t frames = out.size() / 2;
    EXPECT_EQ(agrees_until(out, 0, c.mic, c.from), frames);
    EXPECT_EQ(agrees_until(out, 1, c.mic, c.from), frames);
  }
}

// Keys from standard input, one per hop: each acts and is echoed on the mode line (unless -q);
// q ends the loop before its next read.
TEST_F(Live, KeysSteerTheLoopAndEchoTheModeLine) {
  ASSERT_NO_FATAL_FAILURE(mixture(2));
  struct Case {
    const char* keys;
    const char* args;
    int display;
    std::vector<std::string> lines;  // mode lines, in order
    size_t hops;                     // hops written before the stop
  } cases[] = {
      {"1s0sxq", "--no-solve-perm", 203,
       {"ICA, Source = 0", "ICA, Source = 1", "THORUGH, Source = 1", "THORUGH, Source = 0", "THORUGH, Source = 0",
        "THORUGH, Source = 0"},
       6},
      {"S1SQ", "-q", 204, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys '") + c.keys + "'");
    std::remove((dir_ + "/out.raw").c_str());
    write_file(dir_ + "/keys", c.keys);
    const RunResult r = run_command(on_display(c.display, livesep("VDSP_SPEED=0", c.args) + " <keys"), "", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_after(r.err, "Mode = "), c.lines) << r.err;
    EXPECT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>(c.hops * kHopBytes));
    expect_stopped_cleanly(r.err);
  }
}

// r, paced at real time, once the worker has started: the matrices return to the initial ones
// while the loop goes on, and q, once the worker has said so, ends the run.
TEST_F(Live, ResetKeyReachesTheWorker) {
  ASSERT_NO_FATAL_FAILURE(mixture(8));
  const std::string keys = "(" + wait_until(says("err.txt", "Start ICA Thread")) + "printf r\n" +
                           wait_until(says("err.txt", "Reset unmixing matrix by user")) + "printf q) | ";
  RunResult r =
      run_command(on_display(205, keys + livesep("VDSP_SPEED=1", "--no-solve-perm") + " 2>err.txt"), "", dir_);
  r.err = read_file(dir_ + "/err.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "Reset unmixing matrix by user\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Mode = THORUGH, Source = 0\n"), 2u) << r.err;
  EXPECT_EQ(count(r.err, "read()"), 0u) << r.err;  // stopped by q, well before the end of the input
  expect_stopped_cleanly(r.err);
}

// ---------------------------------------------------------------------------------------------

// Every way the device can fail, and the key q, on a terminal: the message and status of each, the
// worker stopped and joined once it runs, and the terminal back in its cooked mode afterwards.
TEST_F(Live, DeviceFailuresAndQuitLeaveTheTerminalSane) {
  if (!have("script")) GTEST_SKIP() << "script is not installed";
  ASSERT_NO_FATAL_FAILURE(mixture(2));
  const std::string init_failed = "Cannot initialize audio device as duplex mode: AFMT_S16_LE, 16000 Hz, 2ch\n";
  struct Case {
    const char* fail;
    const char* at;
    std::vector<std::string> messages;  // in this order on standard error
    int status;
    long hops;  // hops written; -1: the loop never ran
    const char* keys = "";
    const char* env = "";
  } cases[] = {
      {"duplex", "", {"Open deivce: "}, 1, -1},
      {"caps", "", {"ioctl(SNDCTRL_DSP_GETCAPS): Invalid argument\n", "Open deivce: "}, 1, -1},
      {"fragment", "", {"ioctl(SNDCTL_DSP_SETFRAGMENT): Invalid argument\n", "Cannot set fragment size 2147418121\n"}, 1, -1},
      {"format", "", {"ioctl(SOUND_PCM_SETFMT): Invalid argument\n", init_failed}, 1, -1},
      {"rate", "", {"ioctl(SOUND_PCM_WRITE_RATE: Invalid argument\n", init_failed}, 1, -1},
      {"channels", "", {"ioctl(SOUND_PCM_WRITE_CHANNELS): Invalid argument\n", init_failed}, 1, -1},
      // in the pre-roll (reads 1 to 3) and in the loop (read 10 is the loop's seventh): a read or
      // write error fails the run, the end of the input is a normal end
      {"readerror", "2", {"read(): Input/output error\n", "Stop ICA thread .."}, 1, 0},
      {"eof", "3", {"read(): Success\n", "Stop ICA thread .."}, 0, 0},
      {"readerror", "10", {"read(): Input/output error\n", "Stop ICA thread .."}, 1, 6},
      {"eof", "10", {"read(): Success\n", "Stop ICA thread .."}, 0, 6},
      {"write", "5", {"write(): Input/output error\n", "Stop ICA thread .."}, 1, 4},
      {"", "", {"Stop ICA thread .."}, 0, 1, "q"},  // read in the first hop, before the second read
      // an input that cannot be read at all: a folder
      {"", "", {"read(): Is a directory\n", "Stop ICA thread .."}, 1, 0, "", "VDSP_IN=."},
  };
  int display = 210;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " at " + c.at);
    std::remove((dir_ + "/out.raw").c_str());
    const RunResult r = on_terminal(
        display++,
        livesep(std::string("VDSP_SPEED=0 VDSP_FAIL=") + c.fail + " VDSP_FAIL_AT=" + c.at + " " + c.env, "-q"),
        c.keys);
    EXPECT_EQ(r.status, c.status) << r.err;
    size_t pos = 0;
    for (const std::string& m : c.messages) {
      const size_t at = r.err.find(m, pos);
      EXPECT_NE(at, std::string::npos) << "missing '" << m << "' in:\n" << r.err;
      if (at != std::string::npos) pos = at + m.size();
    }
    if (c.hops >= 0) {
      expect_stopped_cleanly(r.err);
      EXPECT_EQ(file_size(dir_ + "/out.raw"), c.hops * kHopBytes);
    } else {
      EXPECT_EQ(count(r.err, "Start ICA Thread"), 0u) << r.err;
      EXPECT_LE(file_size(dir_ + "/out.raw"), 0);
    }
    const std::string tty = read_file(dir_ + "/stty.txt");
    ASSERT_FALSE(tty.empty());
    for (const char* flag : {"icanon", "echo", "isig"})  // "-icanon" would be raw mode left behind
      EXPECT_TRUE(has_word(tty, flag)) << flag << "\n" << tty;
  }
}

// SIGINT, SIGTERM and SIGHUP during a paced run on a terminal end it as q does: the worker
// stopped and joined, the terminal back in cooked mode, status 0, well before the input's end.
// The signal comes from a helper started just before the shell turns into livesep, so that
// livesep is no background job (which would have SIGINT ignored); it waits until the loop has
// played its first 20 hops, whatever the start-up takes.
TEST_F(Live, StopSignalsEndTheRunAsQuitDoes) {
  if (!have("script")) GTEST_SKIP() << "script is not installed";
  ASSERT_NO_FATAL_FAILURE(mixture(6));
  int display = 226;
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    std::remove((dir_ + "/out.raw").c_str());
    const std::string inner =
        "(" + wait_until(played("20")) + "kill -" + std::string(sig) + " $$) & exec " + livesep("VDSP_SPEED=1", "-q");
    const RunResult r = on_terminal(display++, "sh -c " + shell_quote(inner));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_stopped_cleanly(r.err);
    EXPECT_EQ(count(r.err, "read()"), 0u) << r.err;
    const long bytes = file_size(dir_ + "/out.raw");
    EXPECT_GT(bytes, 10 * kHopBytes);
    EXPECT_LT(bytes, static_cast<long>(in_.size()));  // not even half of the 6 s
    const std::string tty = read_file(dir_ + "/stty.txt");
    ASSERT_FALSE(tty.empty());
    for (const char* flag : {"icanon", "echo", "isig"}) EXPECT_TRUE(has_word(tty, flag)) << flag << "\n" << tty;
  }
}

// Partial reads and writes, as sound servers' OSS emulation makes them, are completed: the output
// is the same, byte for byte, as with whole transfers.
TEST_F(Live, PartialTransfersAreCompletedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(mixture(2));
  std::vector<std::string> outs;
  int display = 223;
  for (const char* fail : {"", "VDSP_FAIL=shortread VDSP_FAIL_AT=2", "VDSP_FAIL=shortwrite VDSP_FAIL_AT=3"}) {
    SCOPED_TRACE(fail);
    std::remove((dir_ + "/out.raw").c_str());
    const RunResult r = run_command(on_display(display++, livesep(std::string("VDSP_SPEED=0 ") + fail, "-q")), "", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "read(): Success\n"), 1u) << r.err;  // only the end of the input ends it
    outs.push_back(read_file(dir_ + "/out.raw"));
    EXPECT_EQ(outs.back().size(), 2 * in_.size() - 3 * kHopBytes);
  }
  EXPECT_TRUE(outs[1] == outs[0]);
  EXPECT_TRUE(outs[2] == outs[0]);
}

// ---------------------------------------------------------------------------------------------

// The separation itself, paced at real time as on a sound card (by the device's run clock, which
// gives the worker as much time per block on a busy machine as on an idle one): ICA from the
// first hop (key 1), the worker learning block after block with the permutation solved by
// direction of arrival (without a solver the order of the outputs differs from bin to bin and
// little is separated); the last six seconds of the output are scored against the true images of
// the mixture.
TEST_F(Live, IcaSeparatesAGeneratedMixtureAtRealTime) {
  const double seconds = 12;
  ASSERT_NO_FATAL_FAILURE(mixture(seconds));
  write_file(dir_ + "/keys", "1");
  const RunResult r =
      run_command(on_display(245, livesep("VDSP_SPEED=1 VDSP_CLOCK=run", "--solve-perm-doa") + " <keys"), "", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "read(): Success\n"), 1u);  // ran to the end of the input
  // every hop after the pre-roll of three comes back
  const size_t hops = in_.size() / (2 * kHop) - 3;
  ASSERT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>(hops * kHopBytes));
  expect_stopped_cleanly(r.err);
  // one report per 186 frames; the worker learns between them
  std::vector<int> passes;
  for (const std::string& rest : lines_after(r.err, "Update matrix [")) passes.push_back(std::atoi(rest.c_str()));
  EXPECT_EQ(passes.size(), hops / 186);
  std::printf("Update matrix iterations:");
  for (int n : passes) std::printf(" %d", n);
  std::printf("\n");

  // The ICA filters delay by fft_size/2 = 256 samples; both channels carry the selected source
  // as microphone 1 heard it.
  expect_separated("out.raw", 256, 6);
}

// The online method at real time on the same kind of mixture, in a room (RT60 0.15 s): it starts
// from null beams and its frame's own update reaches the output at once, so the separation is
// there from the first second and not only after the block-wise learning's first blocks. The first
// 1.5 s are scored against the images cut to that length, the last 6 s as above.
TEST_F(Live, OnlineAuxivaSeparatesFromTheFirstSecondAtRealTime) {
  const double seconds = 12;
  ASSERT_NO_FATAL_FAILURE(mixture(seconds, "-rt60 0.15"));
  for (int m = 1; m <= 2; ++m)
    for (int k = 1; k <= 2; ++k) {
      const std::string img = "img" + std::to_string(m) + std::to_string(k) + ".raw";
      std::vector<int16_t> x = read_stream(dir_ + "/mix" + img);
      x.resize(24000);
      write16(dir_ + "/first" + img, x);
    }
  write_file(dir_ + "/keys", "1");
  const RunResult r =
      run_command(on_display(246, livesep("VDSP_SPEED=1", "-alg auxiva --solve-perm-doa") + " <keys"), "", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "read(): Success\n"), 1u);
  const size_t hops = in_.size() / (2 * kHop) - 3;
  ASSERT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>(hops * kHopBytes));
  // no worker: the loop learns, and reports each block with the frames it learned
  EXPECT_EQ(count(r.err, "ICA Thread") + count(r.err, "ICA thread"), 0u) << r.err;
  const std::vector<std::string> reports = lines_after(r.err, "AuxIVA update [");
  EXPECT_EQ(reports.size(), hops / 186);
  for (const std::string& rest : reports) EXPECT_LE(std::atoi(rest.c_str()), 186) << rest;

  const std::string score = shell_quote(bin("tools/sirscore")) + " -live out.raw -ch 0 -mic 1 -delay 256";
  struct Segment {
    const char* img;
    const char* skip;
    double at_least;  // dB
  } segments[] = {{"first", "0", 12.0}, {"mix", "6", 15.0}};
  for (const Segment& seg : segments) {
    SCOPED_TRACE(seg.img);
    const RunResult s = run_command(score + " -img " + seg.img + " -skip " + seg.skip, "", dir_);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    const std::vector<std::string> mean = lines_after(s.out, "mean improvement = ");
    ASSERT_EQ(mean.size(), 1u) << s.out;
    std::printf("%s: %s", seg.img, s.out.c_str());
    EXPECT_GE(std::atof(mean[0].c_str()), seg.at_least) << s.out;
  }
}

// The control window under Xvfb: a screenshot at the start, one after each of two clicks (the
// mode label changes), and the output follows the buttons: Through of microphone 2, Source 2
// gives microphone 1, ICA gives neither; Exit ends the loop before the input does.
TEST_F(Live, WindowButtonsSwitchModeAndSourceAndExitStops) {
  for (const char* p : {"xdotool", "import", "compare"})
    if (!have(p)) GTEST_SKIP() << p << " is not installed";
  ASSERT_NO_FATAL_FAILURE(mixture(20));
  // homogeneous boxes: the buttons fill the rows 0..4 of six in the left half
  const std::string script = livesep("VDSP_SPEED=1", "-q") + R"SH( </dev/null 2>err.txt &
pid=$!
wid=$(xdotool search --sync --onlyvisible --name '^Velora: Real-Time$' | head -n 1)
)SH" + wait_until(played("20")) + R"SH(eval "$(xdotool getwindowgeometry --shell "$wid")"
press() { xdotool mousemove --window "$wid" $((WIDTH / 4)) $((HEIGHT * (2 * $1 + 1) / 12)) click 1; }
# the next step comes 100 hops (0.8 s of the device's clock) after a click
click() {
  press $1
  goal=$(()SH" + kHopsPlayed + R"SH( + 100))
  )SH" + wait_until(played("goal")) + R"SH(}
import -window root shot-start.png
click 3
import -window root shot-source2.png
click 0
import -window root shot-ica.png
press 4
wait $pid
)SH";
  const RunResult r = run_command(on_display(240, script), "", dir_);
  const std::string err = read_file(dir_ + "/err.txt");
  EXPECT_EQ(r.status, 0) << r.err << err;
  expect_stopped_cleanly(err);
  EXPECT_EQ(count(err, "read()"), 0u) << err;  // Exit, not the end of the input

  for (const char* shot : {"shot-start.png", "shot-source2.png", "shot-ica.png"})
    EXPECT_GT(file_size(dir_ + "/" + shot), 0) << shot;
  // compare exits 1 when the images differ
  EXPECT_EQ(run_command("compare -metric AE shot-start.png shot-source2.png null:", "", dir_).status, 1);
  EXPECT_EQ(run_command("compare -metric AE shot-source2.png shot-ica.png null:", "", dir_).status, 1);

  const std::vector<int16_t> out = read_stream(dir_ + "/out.raw");
  const size_t frames = out.size() / 2;
  ASSERT_LT(frames + 3 * kHop, in_.size() / 2);
  const size_t through2 = agrees_until(out, 0, 1, kHop);
  EXPECT_GE(through2, static_cast<size_t>(10 * kHop));  // the window shows up after the first hops
  // after the Source 2 click: a long stretch of microphone 1
  size_t start = through2, longest = 0, end = through2;
  for (size_t t = through2; t < frames; t += kHop) {
    const size_t u = agrees_until(out, 0, 0, t);
    if (u - t > longest) {
      longest = u - t;
      start = t;
      end = u;
    }
  }
  EXPECT_GE(longest, static_cast<size_t>(20 * kHop)) << "Source 2 from " << start;
  // after the ICA click the output is neither microphone (where there is sound to compare)
  size_t same = 0, tail = 0;
  for (size_t t = end + 8 * kHop; t < frames; ++t) {
    if (std::abs(mic(0, t)) < 64) continue;
    ++tail;
    same += out[2 * t] == mic(0, t) || out[2 * t] == mic(1, t);
  }
  EXPECT_GE(tail, static_cast<size_t>(5 * kHop));
  EXPECT_LT(same, tail / 10);
}

// The sound server's OSS emulation, as users without an OSS driver run livesep on a real card:
// a private PulseAudio daemon (a null sink to play to, a sine source to record from), livesep
// with the emulation's preload, stopped with q once the worker has reported a block (however long
// that takes on a busy machine). The emulation hands out partial reads (172, 508, 336, 168 of 512
// bytes were seen), which the loop completes. On small fragments it also delivers far less than
// real time on some machines, so blocks are made two frames long to see the worker's reports soon.
TEST_F(Live, RunsThroughTheSoundServersOssEmulation) {
  if (!have_sound_server()) GTEST_SKIP() << "pulseaudio or its utilities are not installed";
  // padsp would set the preload, but Debian 12's padsp writes a broken path into LD_PRELOAD;
  // the dynamic loader's $LIB names the library folder of this machine.
  if (run_command("ls /usr/lib/*/pulseaudio/libpulsedsp.so").status != 0) GTEST_SKIP() << "no libpulsedsp.so";
  const std::string script = start_sound_server({"module-null-sink", "module-sine-source"}) +
                             "pactl set-default-source sine_input\n(" + wait_until(says("err.txt", "Update matrix [")) +
                             "printf q) | " +
                             program("LD_PRELOAD='/usr/$LIB/pulseaudio/libpulsedsp.so'", "-b 0.03") +
                             " 2>err.txt\nst=$?\n" + kStopSoundServer + "exit $st\n";
  const RunResult r = run_command(on_display(250, script), "", dir_);
  const std::string err = read_file(dir_ + "/err.txt");
  EXPECT_EQ(r.status, 0) << r.err << err << read_file(dir_ + "/pulse.log");
  EXPECT_EQ(count(err, "Open deivce"), 0u) << err;
  EXPECT_EQ(count(err, "Set fragment size: 512 bytes [9 bit]\n"), 1u) << err;
  EXPECT_GE(count(err, "Update matrix ["), 1u) << err;  // blocks reached the worker
  EXPECT_EQ(count(err, "read()"), 0u) << err;           // partial reads did not end the loop
  EXPECT_EQ(count(err, "Mode = THORUGH, Source = 0\n"), 1u) << err;
  expect_stopped_cleanly(err);
}

// ---------------------------------------------------------------------------------------------
// livesep on the sound server itself and on ALSA's plugin for it, as on a machine without OSS.

// Two null sinks at the mixture's format: the mixture is played into "in", livesep listens to
// its monitor and plays into "out", whose monitor is recorded. Both are the server's defaults,
// which is what ALSA's "pulse" PCM opens.
std::string two_sink_server() {
  return start_sound_server({"module-null-sink sink_name=in rate=16000 channels=2",
                             "module-null-sink sink_name=out rate=16000 channels=2"}) +
         "pactl set-default-source in.monitor && pactl set-default-sink out || exit 91\n";
}

const char* const kRawFormat = " --raw --format=s16le --rate=16000 --channels=2 ";

// The lag from `lo` to below `hi` at which `y` best matches `x` (y[t + lag] ~ x[t]): the peak
// of their cross-correlation, computed by FFT.
long best_lag(const std::vector<double>& x, const std::vector<double>& y, long lo, long hi) {
  int n = 1;
  while (static_cast<size_t>(n) < x.size() + y.size()) n *= 2;
  CVector a(n, COMPLEX{0, 0}), b(n, COMPLEX{0, 0}), A(n), B(n), r(n);
  for (size_t t = 0; t < x.size(); ++t) a[t].real = x[t];
  for (size_t t = 0; t < y.size(); ++t) b[t].real = y[t];
  fft(n, a, A);
  fft(n, b, B);
  for (int k = 0; k < n; ++k) A[k] = c_mul(B[k], c_conj(A[k]));
  fft(-n, A, r);
  long best = lo;
  for (long l = lo + 1; l < hi && l < n; ++l)
    if (r[l].real > r[best].real) best = l;
  return best;
}

// Channel c of an interleaved two-channel stream, samples [from, from + len) (zeros past its end).
std::vector<double> channel(const std::vector<int16_t>& s, int c, size_t from, size_t len) {
  std::vector<double> x(len, 0.0);
  for (size_t t = 0; t < len && 2 * (from + t) + c < s.size(); ++t) x[t] = s[2 * (from + t) + c];
  return x;
}

struct ServerRoute {
  const char* label;
  const char* device;
  int display;
};

void PrintTo(const ServerRoute& r, std::ostream* os) { *os << r.device; }

class LiveOnServer : public Live, public ::testing::WithParamInterface<ServerRoute> {};

// ICA from the first hop (key 1) with the permutation solved by direction of arrival, stopped by
// q once the mixture has been played: the recording, aligned with the mixture, separates the
// sources, and the end-of-run line counts the device's overruns and underruns. The server plays
// at real time whatever the machine's load, so the worker starts from nullgen's beamformer aimed
// at the two sources: what the route carries is then separated however few passes a busy machine
// leaves the worker (the learning at real time is the virtual device's test above).
TEST_P(LiveOnServer, SeparatesAPlayedMixtureAndStopsOnQ) {
  if (!have_sound_server()) GTEST_SKIP() << "pulseaudio or its utilities are not installed";
  const ServerRoute& route = GetParam();
  ASSERT_NO_FATAL_FAILURE(mixture(8.5));
  const RunResult seed =
      run_command(shell_quote(bin("nullgen/nullgen")) + " -q -fft 512 -d1 30 -d2 -40 -o seed.dat", "", dir_);
  ASSERT_EQ(seed.status, 0) << seed.err;
  const std::string script = two_sink_server() + "parecord" + kRawFormat + "-d out.monitor rec.raw &\nrec=$!\n" +
                             "mkfifo keys\n" +
                             program("", std::string("-d ") + route.device + " -init seed.dat --solve-perm-doa") +
                             R"SH( <keys 2>err.txt &
live=$!
exec 3>keys
printf 1 >&3
until grep -q "Start ICA Thread" err.txt; do sleep 0.05; done
paplay)SH" + kRawFormat + R"SH(-d in mixmix.raw
sleep 0.2
printf q >&3
wait $live
st=$?
kill $rec
wait $rec
)SH" + kStopSoundServer + "exit $st\n";
  const RunResult r = run_command(on_display(route.display, script), "", dir_);
  const std::string err = read_file(dir_ + "/err.txt");
  ASSERT_EQ(r.status, 0) << r.err << err << read_file(dir_ + "/pulse.log");
  expect_stopped_cleanly(err);
  EXPECT_EQ(count(err, "read()") + count(err, "write()"), 0u) << err;
  const std::vector<std::string> xruns = lines_after(err, std::string("Audio device ") + route.device + ": ");
  ASSERT_EQ(xruns.size(), 1u) << err;
  std::printf("%s: %s\n", route.device, xruns[0].c_str());
  long overruns = -1, underruns = -1;
  EXPECT_EQ(std::sscanf(xruns[0].c_str(), "overruns %ld, underruns %ld", &overruns, &underruns), 2) << xruns[0];

  // The recording began before livesep played, and every overrun or underrun shifts the rest of
  // it: so it is scored in windows of 1.5 s from the fourth second on, each aligned with the
  // mixture by cross-correlation on its own and written, with its images, as files of their own
  // (prefix "w"), the recording 256 samples ahead of the images. The median window counts.
  const std::vector<int16_t> rec = read_stream(dir_ + "/rec.raw");
  ASSERT_GT(rec.size(), in_.size() / 2);
  const std::vector<double> heard = channel(rec, 0, 0, rec.size() / 2);
  const size_t fs = 16000, len = fs * 3 / 2, ahead = 256;
  std::vector<std::vector<int16_t>> img;  // [2 (m - 1) + s - 1], images of the mixture
  for (const char* ms : {"11", "12", "21", "22"}) img.push_back(read_stream(dir_ + "/miximg" + ms + ".raw"));
  std::vector<double> gains;
  for (size_t t0 = 4 * fs; t0 + len <= in_.size() / 2; t0 += len) {
    const long start = static_cast<long>(t0);  // where t0 was recorded: within 5 s after its time
    const long at = best_lag(channel(in_, 0, t0, len), heard, start, start + 5 * static_cast<long>(fs));
    const long from = at - static_cast<long>(ahead);
    ASSERT_GE(from, 0) << "window at " << t0;
    for (int k = 0; k < 4; ++k)
      write16(dir_ + "/wimg" + std::to_string(k / 2 + 1) + std::to_string(k % 2 + 1) + ".raw",
              std::vector<int16_t>(img[k].begin() + t0, img[k].begin() + t0 + len));
    std::vector<int16_t> w(2 * (len + ahead), 0);
    for (size_t i = 0; i < w.size() && 2 * from + i < rec.size(); ++i) w[i] = rec[2 * from + i];
    write16(dir_ + "/wrec.raw", w);
    std::printf("window at %.1f s, recorded at sample %ld: ", t0 / double(fs), at);
    std::string warning;
    gains.push_back(improvement("w", "wrec.raw", static_cast<long>(ahead), 0, &warning));
    std::printf("%s", warning.c_str());
  }
  ASSERT_GE(gains.size(), 3u);
  std::sort(gains.begin(), gains.end());
  EXPECT_GE(gains[gains.size() / 2], 6.0);
}

INSTANTIATE_TEST_SUITE_P(Routes, LiveOnServer,
                         ::testing::Values(ServerRoute{"Pulse", "pulse:in.monitor:out", 260},
                                           ServerRoute{"AlsaPulsePlugin", "alsa:pulse", 261}),
                         [](const ::testing::TestParamInfo<ServerRoute>& i) { return std::string(i.param.label); });

// Devices that cannot be opened as asked: one line naming the device and the library's reason,
// status 1, and nothing started (no worker, no window). One server serves every case; the first
// looks for a server where there is none.
TEST_F(Live, ServerAndAlsaDevicesThatCannotBeOpenedEndWithOneLine) {
  if (!have_sound_server()) GTEST_SKIP() << "pulseaudio or its utilities are not installed";
  struct Case {
    const char* env;
    const char* args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"PULSE_SERVER=unix:/nonexistent/native", "-d pulse",
       "livesep: audio device pulse: cannot connect to the sound server: Connection refused\n"},
      {"", "-d pulse:nosuchsource", "livesep: audio device pulse:nosuchsource: source 'nosuchsource': No such entity\n"},
      {"", "-d pulse::nosuchsink", "livesep: audio device pulse::nosuchsink: sink 'nosuchsink': No such entity\n"},
      {"", "-d pulse -fs 1000000 -b 0.01",
       "livesep: audio device pulse: 16-bit, 1000000 Hz, 2 channels: Invalid argument\n"},
      {"", "-d alsa:nonexistent",
       "livesep: audio device alsa:nonexistent: capture PCM 'nonexistent': No such file or directory\n"},
      {"", "-d alsa:pulse:nonexistent",
       "livesep: audio device alsa:pulse:nonexistent: playback PCM 'nonexistent': No such file or directory\n"},
      {"", "-d alsa:pulse -fs 1000000 -b 0.01",
       "livesep: audio device alsa:pulse: capture PCM 'pulse': 1000000 Hz: Invalid argument\n"},
  };
  std::string script = two_sink_server();
  for (size_t i = 0; i < cases.size(); ++i)
    script += program(cases[i].env, std::string("-q ") + cases[i].args) + " </dev/null 2>err" + std::to_string(i) +
              ".txt; echo $? >status" + std::to_string(i) + ".txt\n";
  script += kStopSoundServer;
  const RunResult r = run_command(on_display(262, script), "", dir_);
  ASSERT_EQ(r.status, 0) << r.err << read_file(dir_ + "/pulse.log");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_EQ(read_file(dir_ + "/status" + std::to_string(i) + ".txt"), "1\n");
    EXPECT_EQ(read_file(dir_ + "/err" + std::to_string(i) + ".txt"), cases[i].line);
  }
}

// A run on the sound server ends on a stop signal as on q (status 0, no device message), and when
// the server goes away as on a failing device: the reason after "read()" or "write()", status 1.
// Both stop the worker cleanly.
TEST_F(Live, ServerRunEndsOnAStopSignalAndWhenTheServerGoes) {
  if (!have_sound_server()) GTEST_SKIP() << "pulseaudio or its utilities are not installed";
  const std::string start = program("", "-q -d pulse") + R"SH( </dev/null 2>err$n.txt &
live=$!
until grep -q "Start ICA Thread" err$n.txt; do sleep 0.05; done
sleep 0.2
)SH";
  const std::string script = two_sink_server() + "n=0\n" + start + "kill -TERM $live\nwait $live\necho $? >status0.txt\n" +
                             "n=1\n" + start + kStopSoundServer + "wait $live\necho $? >status1.txt\n";
  const RunResult r = run_command(on_display(263, script), "", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stopped = read_file(dir_ + "/err0.txt"), gone = read_file(dir_ + "/err1.txt");
  EXPECT_EQ(read_file(dir_ + "/status0.txt"), "0\n") << stopped;
  EXPECT_EQ(count(stopped, "read()") + count(stopped, "write()"), 0u) << stopped;
  expect_stopped_cleanly(stopped);
  EXPECT_EQ(read_file(dir_ + "/status1.txt"), "1\n") << gone;
  EXPECT_EQ(count(gone, "read(): Connection terminated\n") + count(gone, "write(): Connection terminated\n"), 1u) << gone;
  expect_stopped_cleanly(gone);
}

// ---------------------------------------------------------------------------------------------

// A short ICA run with block reports; CI runs it under ThreadSanitizer, which fails it on a race.
TEST_F(Live, TsanShortIcaRunWithBlockReports) {
  ASSERT_NO_FATAL_FAILURE(mixture(4));
  write_file(dir_ + "/keys", "1");
  const RunResult r = run_command(on_display(230, livesep("VDSP_SPEED=2", "--no-solve-perm") + " <keys"), "", dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(count(r.err, "Update matrix ["), 1u) << r.err;
  EXPECT_EQ(count(r.err, "read(): Success\n"), 1u) << r.err;
  EXPECT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>(2 * in_.size() - 3 * kHopBytes));
  expect_stopped_cleanly(r.err);
}

}  // namespace
