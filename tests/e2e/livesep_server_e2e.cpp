// livesep end to end on a sound server: a private user-mode daemon started by each test, livesep
// through the server's OSS emulation, its own server and ALSA devices, their failures and stops.

#include "live_e2e.h"

using namespace velora_test;
using namespace live_e2e;

namespace {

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

}  // namespace
