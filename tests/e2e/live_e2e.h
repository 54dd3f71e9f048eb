// What the livesep end-to-end tests share: the fixture that runs the real program on a virtual X
// display with the preloaded virtual device, fed with mixgen's mixtures, and the shell lines that
// wait on what it says and plays, or start a private sound server.
#pragma once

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

namespace live_e2e {

constexpr int kHop = 128;             // samples per channel in one hop at the defaults
constexpr int kHopBytes = 4 * kHop;   // both channels, 16-bit

inline bool have(const std::string& program) { return run_command("command -v " + program).status == 0; }

// Interleaved 16-bit samples of a two-channel stream.
inline std::vector<int16_t> read_stream(const std::string& path) { return velora_test::read16(path); }

inline size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + word.size())) ++n;
  return n;
}

// The rest of every line of `text` that begins with `prefix`, in order.
inline std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> rest;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) rest.push_back(line.substr(prefix.size()));
  return rest;
}

inline bool has_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// Shell lines that wait until `condition` (a shell command) succeeds, polling every 50 ms. A test
// waits on what the program has said or written, never on a guess of how long it takes: after
// 1000 polls (50 s, far longer on a loaded machine) the lines go on regardless, so that the test's
// own checks say what never came, long before a run counts as hung.
inline std::string wait_until(const std::string& condition) {
  return "i=0; until " + condition + " || [ $i -ge 1000 ]; do sleep 0.05; i=$((i + 1)); done\n";
}

// The condition that `file` in the test folder holds `text`.
inline std::string says(const std::string& file, const std::string& text) {
  return "grep -qF " + shell_quote(text) + " " + file + " 2>/dev/null";
}

// The device output out.raw so far, in whole hops (a shell expression).
const char* const kHopsPlayed = "$(( $(stat -c %s out.raw 2>/dev/null || echo 0) / 512 ))";
static_assert(kHopBytes == 512, "kHopsPlayed divides by the bytes of a hop");

// The condition that the device output holds at least `hops` (a shell expression) hops: the
// device's own clock, whatever the machine's speed.
inline std::string played(const std::string& hops) { return std::string("[ ") + kHopsPlayed + " -ge $((" + hops + ")) ]"; }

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
  // between images and stream (`extra`: more of sirscore's options, such as the rate). sirscore
  // warns (in *warning) when the images do not explain the output, which a wrong delay would cause.
  double improvement(const std::string& prefix, const std::string& file, long delay, double skip,
                     std::string* warning, const std::string& extra = "") const {
    const RunResult score = run_command(shell_quote(bin("tools/sirscore")) + " -img " + prefix + " -live " + file +
                                            " -ch 0 -mic 1 -delay " + std::to_string(delay) + " -skip " +
                                            std::to_string(skip) + " " + extra,
                                        "", dir_);
    EXPECT_EQ(score.status, 0) << score.err;
    *warning = score.err;
    const std::vector<std::string> mean = lines_after(score.out, "mean improvement = ");
    EXPECT_EQ(mean.size(), 1u) << score.out;
    std::printf("%s", score.out.c_str());
    return mean.size() == 1 ? std::atof(mean[0].c_str()) : -1e9;
  }

  // livesep `args` on its own display, the device as fast as it goes, ICA mode from the first hop;
  // out.raw starts empty (the device appends to it).
  RunResult play_fast(int display, const std::string& args) const {
    write_file(dir_ + "/keys", "1");
    std::remove((dir_ + "/out.raw").c_str());
    return run_command(on_display(display, livesep("VDSP_SPEED=0", args) + " <keys"), "", dir_);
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
inline std::string start_sound_server(const std::vector<std::string>& modules) {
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

inline bool have_sound_server() {
  for (const char* p : {"pulseaudio", "pactl", "paplay", "parecord"})
    if (!have(p)) return false;
  return true;
}

// The worker's own lines may come between the dots, since both threads write to standard error.
inline void expect_stopped_cleanly(const std::string& err) {
  const size_t stop = err.find("Stop ICA thread ..");
  EXPECT_NE(stop, std::string::npos) << err;
  EXPECT_NE(err.find(". OK\n", stop), std::string::npos) << err;
  EXPECT_EQ(count(err, "pthread join failed"), 0u) << err;
  EXPECT_EQ(count(err, "ThreadSanitizer"), 0u) << err;
}

}  // namespace live_e2e
