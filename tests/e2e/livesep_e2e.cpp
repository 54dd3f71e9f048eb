// livesep end to end: the real program on a virtual X display (Xvfb), its sound device the
// preloaded virtual device libvdsp.so, fed with mixtures from mixgen; its output stream is
// checked sample by sample, scored with sirscore, and its messages, statuses and terminal
// state compared with what an operator sees.

#include "live_e2e.h"

using namespace velora_test;
using namespace live_e2e;

namespace {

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

// The images of "mix" cut to their first `samples` as "first": what the opening seconds of a live
// output are scored against.
void cut_first_images(const std::string& dir, size_t samples) {
  for (int m = 1; m <= 2; ++m)
    for (int k = 1; k <= 2; ++k) {
      const std::string img = "img" + std::to_string(m) + std::to_string(k) + ".raw";
      std::vector<int16_t> x = read_stream(dir + "/mix" + img);
      x.resize(samples);
      write16(dir + "/first" + img, x);
    }
}

struct Segment {
  const char* img;   // "first" or "mix"
  const char* skip;  // seconds
  double at_least;   // dB
};

// out.raw's channel 0 scored by sirscore against each segment's images: at least its figure.
void expect_separation(const std::string& dir, const Segment* segments, size_t count) {
  const std::string score = shell_quote(bin("tools/sirscore")) + " -live out.raw -ch 0 -mic 1 -delay 256";
  for (size_t i = 0; i < count; ++i) {
    const Segment& seg = segments[i];
    SCOPED_TRACE(seg.img);
    const RunResult s = run_command(score + " -img " + seg.img + " -skip " + seg.skip, "", dir);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    const std::vector<std::string> mean = lines_after(s.out, "mean improvement = ");
    ASSERT_EQ(mean.size(), 1u) << s.out;
    std::printf("%s: %s", seg.img, s.out.c_str());
    EXPECT_GE(std::atof(mean[0].c_str()), seg.at_least) << s.out;
  }
}

// The online method at real time on the same kind of mixture, in a room (RT60 0.15 s): it starts
// from null beams and its frame's own update reaches the output at once, so the separation is
// there from the first second and not only after the block-wise learning's first blocks. The first
// 1.5 s are scored against the images cut to that length, the last 6 s as above.
TEST_F(Live, OnlineAuxivaSeparatesFromTheFirstSecondAtRealTime) {
  const double seconds = 12;
  ASSERT_NO_FATAL_FAILURE(mixture(seconds, "-rt60 0.15"));
  cut_first_images(dir_, 24000);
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
  const Segment segments[] = {{"first", "0", 12.0}, {"mix", "6", 15.0}};
  expect_separation(dir_, segments, 2);
}

// Microphones 5 cm apart alias from 3.4 kHz, and the +-45 degree beams coincide at 4.8 kHz. On
// mixgen's seed-1 talkers (RT60 0.15 s) the online method once started there from a near-singular
// pair and left the bands above aliasing unseparated or exchanged (7.9 dB over the first 1.5 s,
// 9.0 over the last 6 s); narrowed beams and the bands put in order by the sources' directions
// give 15.0 and 12.8. Run as fast as it goes, which plays what real time plays.
TEST_F(Live, OnlineAuxivaKeepsTheBandsAboveAliasingInOrderAt5cm) {
  ASSERT_NO_FATAL_FAILURE(mixture(12, "-seed 1 -rt60 0.15 -m2 0.05"));
  cut_first_images(dir_, 24000);
  write_file(dir_ + "/keys", "1");
  const RunResult r = run_command(
      on_display(270, livesep("VDSP_SPEED=0", "-q -alg auxiva --solve-perm-doa -m2 0.05") + " <keys"), "", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const Segment segments[] = {{"first", "0", 12.0}, {"mix", "6", 11.0}};
  expect_separation(dir_, segments, 2);
}

// In a room of RT60 0.5 s the prediction of the late reverberation in front of the online method
// (its default) lets it separate further: on mixgen's seed-1 talkers 5.7 dB over the last 6 s
// without it (-wpe 0), 7.1 with it. Both runs as fast as they go, which plays what real time plays.
TEST_F(Live, OnlineAuxivaSeparatesFurtherInAReverberantRoomWithThePrediction) {
  ASSERT_NO_FATAL_FAILURE(mixture(12, "-seed 1 -rt60 0.5"));
  double last6[2];
  for (int wpe : {0, 1}) {
    SCOPED_TRACE(wpe ? "the default prediction" : "-wpe 0");
    const RunResult r = play_fast(271 + wpe, std::string("-q -alg auxiva --solve-perm-doa") + (wpe ? "" : " -wpe 0"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>((in_.size() / (2 * kHop) - 3) * kHopBytes));
    std::printf("%s: ", wpe ? "with the prediction" : "-wpe 0");
    std::string warning;
    last6[wpe] = improvement("mix", "out.raw", 256, 6, &warning);
  }
  EXPECT_GE(last6[1], 6.5);
  EXPECT_GE(last6[1], last6[0] + 1.0);
}

// In free field the prediction would take a few per cent of the energy, part of each voice's own
// past: below the dry-room share it takes nothing, and the output is byte for byte that of -wpe 0
// (mixgen's seed-3 talkers: BSS Eval SDR 29.2 dB over the last 6 s), where taking it all (-dry 0)
// costs 8 dB of SDR (21.3).
TEST_F(Live, OnlineAuxivaTakesNothingAwayInADryRoom) {
  ASSERT_NO_FATAL_FAILURE(mixture(12, "-seed 3"));
  const std::string score =
      shell_quote(bin("tools/sirscore")) + " -live out.raw -ch 0 -mic 1 -delay 256 -img mix -skip 6 -json";
  struct Run {
    const char* args;
    std::string out;
    double sdr;
  } runs[] = {{"-wpe 0", "", 0}, {"", "", 0}, {"-dry 0", "", 0}};
  int display = 273;
  for (Run& run : runs) {
    SCOPED_TRACE(*run.args ? run.args : "the defaults");
    const RunResult r = play_fast(display++, std::string("-q -alg auxiva --solve-perm-doa ") + run.args);
    ASSERT_EQ(r.status, 0) << r.err;
    run.out = read_file(dir_ + "/out.raw");
    const RunResult s = run_command(score, "", dir_);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string key = "\"mean\": {\"sdr\": ";
    const size_t at = s.out.find(key);
    ASSERT_NE(at, std::string::npos) << s.out;
    run.sdr = std::atof(s.out.c_str() + at + key.size());
    std::printf("%s: SDR %.2f dB\n", *run.args ? run.args : "the defaults", run.sdr);
  }
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_GE(runs[0].sdr, 25.0);
  EXPECT_LE(runs[2].sdr, runs[0].sdr - 4.0);
}

// At 48 kHz the online method's frames follow the rate when -fft is not given: FFT size 1024
// (11 ms windows, hop 256) in place of 512 (5 ms). mixgen's seed-3 talkers in free field at 48 kHz:
// 46.7 dB over the last 6 s against 32.0 with -fft 512.
TEST_F(Live, OnlineAuxivaAt48kHzTakesFramesOfTheRate) {
  const RunResult g = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 12 -fs 48000 -seed 3", "", dir_);
  ASSERT_EQ(g.status, 0) << g.err;
  double last6[2];
  for (int fixed : {0, 1}) {
    SCOPED_TRACE(fixed ? "-fft 512" : "the rate's FFT size");
    const RunResult r = play_fast(276 + fixed, std::string("-alg auxiva --solve-perm-doa -fs 48000") + (fixed ? " -fft 512" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fixed ? "FFT size           = 512\n" : "FFT size           = 1024\n"), std::string::npos) << r.out;
    std::printf("%s: ", fixed ? "-fft 512" : "the rate's FFT size");
    std::string warning;
    last6[fixed] = improvement("mix", "out.raw", fixed ? 256 : 512, 6, &warning, "-fs 48000");
  }
  EXPECT_GE(last6[0], 40.0);
  EXPECT_GE(last6[0], last6[1] + 10.0);
}

// A recording resampled to 48 kHz holds only its dither above 8 kHz, two thirds of the bins; the
// online method finds that band over its warm-up and leaves it out. mixgen's seed-3 talkers in free
// field made at 16 kHz and resampled by sox (dithered, -R so it repeats): 37.3 dB over the last 6 s
// with the band learned, 49.8 left out (43.9 at 16 kHz).
TEST_F(Live, OnlineAuxivaLeavesABandWithoutSignalOut) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  RunResult g = run_command(shell_quote(bin("tools/mixgen")) + " -o low -len 12 -seed 3", "", dir_);
  ASSERT_EQ(g.status, 0) << g.err;
  for (const char* f : {"1", "2", "img11", "img12", "img21", "img22"}) {
    g = run_command(std::string("sox -q -R -t raw -r 16000 -e signed -b 16 -c 1 low") + f +
                        ".raw -t raw -r 48000 -e signed -b 16 mix" + f + ".raw",
                    "", dir_);
    ASSERT_EQ(g.status, 0) << g.err;
  }
  g = run_command("sox -q -M -t raw -r 48000 -e signed -b 16 -c 1 mix1.raw -t raw -r 48000 -e signed -b 16 -c 1 "
                  "mix2.raw -t raw mixmix.raw",
                  "", dir_);
  ASSERT_EQ(g.status, 0) << g.err;
  const RunResult r = play_fast(290, "-alg auxiva --solve-perm-doa -fs 48000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No signal above 8"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of the 512 bins): kept as they started\n"), std::string::npos) << r.err;
  std::string warning;
  EXPECT_GE(improvement("mix", "out.raw", 512, 6, &warning, "-fs 48000"), 44.0);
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

// ---------------------------------------------------------------------------------------------

// A short ICA run with block reports; CI runs it under ThreadSanitizer, which fails it on a race.
// With -wpe the loop writes each frame's prediction-free spectra into the ring the worker reads
// its blocks from (the prediction takes effect after the first second).
TEST_F(Live, TsanShortIcaRunWithBlockReports) {
  ASSERT_NO_FATAL_FAILURE(mixture(4));
  write_file(dir_ + "/keys", "1");
  int display = 230;
  for (const char* extra : {"", " -wpe 16"}) {
    SCOPED_TRACE(extra);
    std::remove((dir_ + "/out.raw").c_str());  // the device appends
    const RunResult r =
        run_command(on_display(display++, livesep("VDSP_SPEED=2", std::string("--no-solve-perm") + extra) + " <keys"),
                    "", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count(r.err, "Update matrix ["), 1u) << r.err;
    EXPECT_EQ(count(r.err, "read(): Success\n"), 1u) << r.err;
    EXPECT_EQ(file_size(dir_ + "/out.raw"), static_cast<long>(2 * in_.size() - 3 * kHopBytes));
    expect_stopped_cleanly(r.err);
  }
}

}  // namespace
