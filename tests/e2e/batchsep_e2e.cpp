// A generated two-talker recording through batchsep and the scorer: what the separation gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include <cmath>

#include "run.h"
#include "sound_file.h"

namespace {

using velora_test::bin;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::run_command;
using velora_test::shell_quote;

// "improvement = X dB" of every "source S:" line, in source order.
std::vector<double> improvements(const std::string& score) {
  std::vector<double> v;
  std::istringstream lines(score);
  const std::string key = "improvement = ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(key);
    if (line.rfind("source ", 0) == 0 && at != std::string::npos)
      v.push_back(std::atof(line.c_str() + at + key.size()));
  }
  return v;
}

// The measured office responses, read where they are (they stay out of the repository).
std::string office_rirs() { return std::string(VELORA_SOURCE_DIR) + "/../shared/data/office-rirs"; }

// Why speech through the office responses cannot be made here, or empty.
std::string office_speech_missing(const std::string& rirs) {
  if (!velora_test::file_exists(rirs + "/source1.wav")) return rirs + " is absent: no measured responses";
  if (run_command("command -v espeak-ng && command -v sox").status != 0) return "needs espeak-ng and sox";
  return "";
}

// Two short espeak-ng sentences, a.raw and b.raw in DIR (16-bit, 16 kHz, about 3 s each).
bool speak_two_sentences(const std::string& dir) {
  auto speak = [&](const char* voice, const char* speed, const char* text, const char* out) {
    auto r = run_command(std::string("espeak-ng -v ") + voice + " -s " + speed + " -w v.wav '" + text +
                             "' && sox -q -D -G v.wav -r 16000 -b 16 -e signed -c 1 -t raw " + out,
                         "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  };
  return speak("en-us", "150", "The quick brown fox jumps over the lazy dog. A journey of a thousand miles.",
               "a.raw") &&
         speak("en-gb+f3", "140", "She sells sea shells by the sea shore. The rain in Spain stays mainly.", "b.raw");
}

// mix1.raw, mix2.raw and the images in DIR: the two sentences through the office's responses at
// loudspeaker positions 2 and 3, microphones 1 and 3 (6 cm apart), cut as the benchmarks cut them
// (bench/office_rirs.sh), 3 s.
bool office_speech_mixture(const std::string& dir) {
  if (!speak_two_sentences(dir)) return false;
  auto r = run_command("bash " + shell_quote(std::string(VELORA_SOURCE_DIR) + "/bench/office_rirs.sh") + " cut .", "",
                       dir);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return false;
  r = run_command(shell_quote(bin("tools/mixgen")) +
                      " -o mix -src1 a.raw -src2 b.raw -rir1 rir2.wav -rir2 rir3.wav -rirch 1,3 -len 3",
                  "", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// Per source, the BSS Eval SIR and SDR improvements of a "sirscore -json" report, in source order.
std::vector<std::pair<double, double>> bss_improvements(const std::string& json) {
  std::vector<std::pair<double, double>> v;
  const std::string key = "\"improvement\": {\"sdr\": ";
  for (size_t at = json.find("\"source\": "); at != std::string::npos; at = json.find("\"source\": ", at + 1)) {
    const size_t k = json.find(key, at);
    if (k == std::string::npos) break;
    const char* sdr = json.c_str() + k + key.size();
    const char* sir = std::strstr(sdr, "\"sir\": ");
    if (!sir) break;
    v.emplace_back(std::atof(sir + 7), std::atof(sdr));
  }
  return v;
}

struct Room {
  const char* name;
  const char* mixgen_args;
  double min_gain;  // dB per source
};

TEST(BatchsepE2E, SeparatesTwoTalkersWithDoaPermutation) {
  const Room rooms[] = {
      {"free field", "", 10.0},
      {"RT60 0.15 s", "-rt60 0.15", 6.0},
  };
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    const std::string dir = make_temp_dir("batchsep-e2e");
    auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 4 -seed 3 -m1 0 -m2 0.021 " +
                             room.mixgen_args,
                         "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_command(shell_quote(bin("batchsep/batchsep")) +
                        " -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.021 -it 200 -mu 0.1 --solve-perm-doa"
                        " -out sep",
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const long samples = file_size(dir + "/mix1.raw") / 2;
    const long frames = (samples - 1024) / 512 + 1;
    for (const char* o : {"11", "21", "12", "22"})
      EXPECT_EQ(file_size(dir + "/sep" + o + ".raw"), 2 * (frames * 512 + 2048)) << o;

    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep sep -delay 512", "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> gain = improvements(r.out);
    ASSERT_EQ(gain.size(), 2u) << r.out;
    EXPECT_GE(gain[0], room.min_gain) << r.out;
    EXPECT_GE(gain[1], room.min_gain) << r.out;
  }
}

// Writes mono 16-bit raw samples as a sound file of another format with libsndfile: as shorts to
// PCM formats, which widen them exactly, as doubles at full scale 1.0 to float formats (which would
// take shorts unscaled).
void convert(const std::string& raw, const std::string& path, int format) {
  const std::vector<short> x = velora_test::read16(raw);
  SF_INFO si{};
  si.samplerate = 16000;
  si.channels = 1;
  si.format = format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &si);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  const sf_count_t n = static_cast<sf_count_t>(x.size());
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    std::vector<double> d(x.begin(), x.end());
    for (double& v : d) v /= 32768.0;
    ASSERT_EQ(sf_write_double(sf, d.data(), n), n);
  } else {
    ASSERT_EQ(sf_write_short(sf, x.data(), n), n);
  }
  sf_close(sf);
}

std::vector<double> channel(const std::string& path) {
  std::vector<std::vector<double>> x;
  SOUND_INFO info;
  EXPECT_EQ(sound_read(path.c_str(), SOUND_READ(), &x, &info), kSoundOk) << path;
  return x.empty() ? std::vector<double>() : x[0];
}

// The lag in samples, from -600 to 600, at which y best matches either image over a second in the
// middle (the separation may have put the sources in either order).
int best_lag(const std::vector<double>& y, const std::vector<double> img[2]) {
  int best = 0;
  double peak = -1;
  for (int k = 0; k < 2; ++k)
    for (int lag = -600; lag <= 600; ++lag) {
      double c = 0;
      for (size_t n = 20000; n < 36000; ++n) c += y[n + lag] * img[k][n];
      if (std::fabs(c) > peak) peak = std::fabs(c), best = lag;
    }
  return best;
}

TEST(BatchsepE2E, SoundFilesSeparateLikeRawAndLineUpWithTheInput) {
  const std::string dir = make_temp_dir("batchsep-formats");
  const std::string mixgen = shell_quote(bin("tools/mixgen")) + " -o mix -len 4 -seed 3 -rt60 0.15";
  auto r = run_command(mixgen + " && " + mixgen + " -wav", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int m = 1; m <= 2; ++m) {
    const std::string raw = dir + "/mix" + std::to_string(m) + ".raw", stem = dir + "/m" + std::to_string(m);
    convert(raw, stem + "_24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    convert(raw, stem + "_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    convert(raw, stem + ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  }
  const struct {
    const char* name;
    const char* inputs;
    const char* prefix;
  } runs[] = {
      {"raw", "-in1 mix1.raw -in2 mix2.raw", "raw"},
      {"WAV 16-bit", "-in1 mix1.wav -in2 mix2.wav", "w16"},
      {"WAV 24-bit", "-in1 m1_24.wav -in2 m2_24.wav", "w24"},
      {"WAV float", "-in1 m1_float.wav -in2 m2_float.wav", "wfl"},
      {"FLAC", "-in1 m1.flac -in2 m2.flac", "flac"},
      {"stereo WAV as -in", "-in mixmix.wav", "st"},
  };
  double raw_gain = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -m1 0 -m2 0.021 -it 200 -mu 0.1 --solve-perm-doa " +
                        run.inputs + " -out " + run.prefix,
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The scorer takes sound-file outputs as aligned: no -delay.
    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep " + run.prefix, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> gain = improvements(r.out);
    ASSERT_EQ(gain.size(), 2u) << r.out;
    const double mean = (gain[0] + gain[1]) / 2;
    if (std::string(run.prefix) == "raw") {
      raw_gain = mean;
      EXPECT_GE(mean, 6.0);
      continue;
    }
    EXPECT_NEAR(mean, raw_gain, 0.1);
    // Output sample n is input sample n: as long as the input, and the images line up at lag 0.
    const std::vector<double> img[2] = {channel(dir + "/miximg11.raw"), channel(dir + "/miximg12.raw")};
    for (const char* o : {"11", "21", "12", "22"}) {
      const std::vector<double> y = channel(dir + "/" + run.prefix + o + ".wav");
      ASSERT_EQ(y.size(), img[0].size()) << o;
      if (o[0] == '1') {
        EXPECT_EQ(best_lag(y, img), 0) << o;
      }
    }
  }
  // 16-bit inputs give the raw outputs' samples, without the 512 samples of delay.
  const auto a = velora_test::read16(dir + "/raw11.raw");
  const std::vector<double> b = channel(dir + "/w1611.wav");
  size_t differ = 0;
  for (size_t n = 0; n < b.size(); ++n) differ += b[n] * 32768.0 != a[n + 512];
  EXPECT_EQ(differ, 0u);
}

// Both synthesis forms keep one alignment: a WAV output's sample n is input sample n (the images
// line up at lag 0, and it is as long as the input); a raw output is late by FFT size / 2 and holds
// frames x shift + 2 FFT size samples.
TEST(BatchsepE2E, EverySynthesisLinesUpWithTheInput) {
  const std::string dir = make_temp_dir("batchsep-align");
  const std::string mixgen = shell_quote(bin("tools/mixgen")) + " -o mix -len 3 -seed 3 -rt60 0.15";
  auto r = run_command(mixgen + " && " + mixgen + " -wav", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> img[2] = {channel(dir + "/miximg11.raw"), channel(dir + "/miximg12.raw")};
  const struct {
    const char* args;
    bool wav;
    int lag;
    long samples;
  } runs[] = {
      {"-in mixmix.wav -alg ilrma -synth stft", true, 0, 48000},
      {"-in mixmix.wav -alg ilrma -synth fir", true, 0, 48000},
      {"-in1 mix1.raw -in2 mix2.raw -alg ilrma -synth stft -fft 1024 -wsize 1024", false, 512, 92 * 512 + 2048},
      {"-in1 mix1.raw -in2 mix2.raw -alg auxiva -synth stft -fft 2048 -wsize 2048", false, 1024, 45 * 1024 + 4096},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args);
    r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -m1 0 -m2 0.021 --solve-perm-doa -out s " + run.args,
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* o : {"11", "12"}) {
      const std::string out = dir + "/s" + o + (run.wav ? ".wav" : ".raw");
      std::vector<double> y = channel(out);
      EXPECT_EQ(static_cast<long>(y.size()), run.samples) << o;
      ASSERT_GE(y.size(), 36600u + run.lag);
      y.erase(y.begin(), y.begin() + run.lag);
      EXPECT_EQ(best_lag(y, img), 0) << o;
    }
  }
}

// Real speech through impulse responses measured in an office (talkers at positions 1 and 3,
// microphones 3 cm apart, 3 s), where the filters of the lowest bins once reached far beyond half
// the FFT size (before those bins kept the identity, the FIR synthesis gained 9 dB here and the
// per-bin one 16): both forms must separate it, the per-bin one as well as the taps.
TEST(BatchsepE2E, PerBinSynthesisSeparatesAMeasuredRoomAsWellAsFir) {
  const std::string rirs = office_rirs();
  if (const std::string why = office_speech_missing(rirs); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = make_temp_dir("batchsep-rir");
  ASSERT_TRUE(speak_two_sentences(dir));
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -src1 a.raw -src2 b.raw -rir1 " +
                      shell_quote(rirs + "/source1.wav") + " -rir2 " + shell_quote(rirs + "/source3.wav") +
                      " -rirch 1,2 -len 3",
                  "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  double gain[2];
  for (int form = 0; form < 2; ++form) {
    const std::string prefix = form ? "stft" : "fir";
    SCOPED_TRACE(prefix);
    r = run_command(shell_quote(bin("batchsep/batchsep")) +
                        " -q -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.03 -alg ilrma -fft 1024 -wsize 1024"
                        " --solve-perm-doa -synth " + prefix + " -out " + prefix,
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep " + prefix + " -delay 512", "", dir);
    const std::vector<double> g = improvements(r.out);
    ASSERT_EQ(g.size(), 2u) << r.out;
    gain[form] = (g[0] + g[1]) / 2;
  }
  EXPECT_GE(gain[0], 8.0) << "fir";
  EXPECT_GE(gain[1], 8.0) << "stft";
  EXPECT_GE(gain[1], gain[0] - 1.0) << "fir " << gain[0] << " dB, stft " << gain[1] << " dB";
}

// The same speech through the office responses cut to their first 100 ms (the rest is the
// measurement's flat noise floor, a diffuse noise in every image that no 2x2 demixing follows and
// under which every method lowered the SDR), talkers at positions 2 and 3 (about 45 degrees
// apart), microphones 6 cm apart: both IVA methods at their defaults must raise the sources' SIR
// and SDR clearly, auxiva clearly more than without its short-frame front end.
TEST(BatchsepE2E, IvaMethodsRaiseSirAndSdrInAMeasuredRoom) {
  const std::string rirs = office_rirs();
  if (const std::string why = office_speech_missing(rirs); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = make_temp_dir("batchsep-rir-sdr");
  ASSERT_TRUE(office_speech_mixture(dir));
  velora_test::RunResult r;
  // Measured: auxiva 9.8 and 5.3 dB (7.1 and 3.4 without its short-frame front end, -wpe 0),
  // ilrma 15.2 and 9.2 (with 128 ms windows: 8.9 and 4.2, 9.2 and 4.8; through the full
  // responses then: 1.9 and -1.6, 6.9 and 1.4).
  const struct {
    const char* name;
    const char* args;
  } runs[] = {
      {"auxiva", "-alg auxiva"}, {"auxiva without the front end", "-alg auxiva -wpe 0"}, {"ilrma", "-alg ilrma"}};
  std::vector<std::pair<double, double>> mean;  // SIR, SDR per run
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.06 " +
                        run.args + " --solve-perm-doa -out sep",
                    "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep sep -delay 1024 -json", "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto g = bss_improvements(r.out);
    ASSERT_EQ(g.size(), 2u) << r.out;
    mean.emplace_back((g[0].first + g[1].first) / 2, (g[0].second + g[1].second) / 2);
    EXPECT_GE(mean.back().first, 6.0) << "SIR";
    EXPECT_GE(mean.back().second, 3.0) << "SDR";
  }
  // auxiva's default front end pays in the room
  EXPECT_GE(mean[0].first, mean[1].first + 1.5) << "SIR";
  EXPECT_GE(mean[0].second, mean[1].second + 1.0) << "SDR";
}

// The same speech resampled to 48 kHz (sox, dithered to 16 bits): above 8 kHz two thirds of the
// bins hold nothing but each microphone's dither. Learned with the rest, those two steady noises
// outweighed the voices in the IVA methods' source models (measured, SIR / SDR gain: auxiva 6.4 /
// 1.3 dB, ilrma 7.9 / 1.4, against 9.8 / 5.3 and 15.2 / 9.2 at 16 kHz); left out and kept at the
// identity, 11.5 / 4.4 and 17.2 / 8.7.
TEST(BatchsepE2E, IvaMethodsLeaveABandWithoutSignalOut) {
  const std::string rirs = office_rirs();
  if (const std::string why = office_speech_missing(rirs); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = make_temp_dir("batchsep-48k");
  ASSERT_TRUE(office_speech_mixture(dir));
  for (const char* f : {"mix1", "mix2", "miximg11", "miximg12", "miximg21", "miximg22"}) {
    const std::string to = std::string(f) == "mix1" || std::string(f) == "mix2" ? f : std::string("up") + (f + 3);
    auto r = run_command(std::string("sox -q -R -t raw -r 16000 -e signed -b 16 -c 1 ") + f + ".raw -r 48000 " + to +
                             ".wav",
                         "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const struct {
    const char* name;
    double sir, sdr;  // least mean gains, dB
  } methods[] = {{"auxiva", 10.0, 3.5}, {"ilrma", 14.0, 6.0}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    auto r = run_command(shell_quote(bin("batchsep/batchsep")) + " -in1 mix1.wav -in2 mix2.wav -m1 0 -m2 0.06 -alg " +
                             m.name + " --solve-perm-doa -out sep",
                         "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("No signal above 7"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" bins): kept at the identity\n"), std::string::npos) << r.err;
    for (const char* o : {"11", "21", "12", "22"})
      EXPECT_EQ(file_size(dir + "/sep" + o + ".wav"), file_size(dir + "/mix1.wav")) << o;
    r = run_command(shell_quote(bin("tools/sirscore")) + " -img up -sep sep -json", "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto g = bss_improvements(r.out);
    ASSERT_EQ(g.size(), 2u) << r.out;
    EXPECT_GE((g[0].first + g[1].first) / 2, m.sir) << "SIR";
    EXPECT_GE((g[0].second + g[1].second) / 2, m.sdr) << "SDR";
  }
}

// A dereverberating method's images are fitted to the recorded microphones (-back ls, its
// default): on speech through the measured office ilrma-t gains 0.8 dB of SIR and of SDR against
// the images made through the pseudo-inverse alone (-back pinv; measured 18.6 / 9.0 against 17.8
// / 8.2 dB). Where the method leaves the spectra as they were the fit has nothing to mend: ilrma's
// outputs keep their figures to 0.01 dB with either synthesis.
TEST(BatchsepE2E, DereverberatingMethodsFitTheirImagesToTheRecording) {
  const std::string rirs = office_rirs();
  if (const std::string why = office_speech_missing(rirs); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = make_temp_dir("batchsep-fitted");
  ASSERT_TRUE(office_speech_mixture(dir));
  velora_test::RunResult r;
  // The fit changes the outputs, not their number, length or alignment.
  long length = -1;
  auto score = [&](const std::string& args) {
    r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.06 " +
                        args + " --solve-perm-doa -out sep",
                    "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    if (args.find("-back") != std::string::npos) {
      for (const char* o : {"11", "21", "12", "22"}) EXPECT_EQ(file_size(dir + "/sep" + o + ".raw"), length) << o;
    }
    length = file_size(dir + "/sep11.raw");
    r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep sep -delay 1024 -json", "", dir);
    const auto g = bss_improvements(r.out);
    EXPECT_EQ(g.size(), 2u) << r.out;
    return g.size() == 2 ? std::make_pair((g[0].first + g[1].first) / 2, (g[0].second + g[1].second) / 2)
                         : std::make_pair(0.0, 0.0);
  };
  const auto fitted = score("-alg ilrma-t");
  const auto plain = score("-alg ilrma-t -back pinv");
  EXPECT_GE(fitted.first, plain.first + 0.4) << "SIR";
  EXPECT_GE(fitted.second, plain.second + 0.4) << "SDR";
  for (const char* synthesis : {"fir", "stft"}) {
    SCOPED_TRACE(synthesis);
    const auto b = score(std::string("-alg ilrma -synth ") + synthesis);
    const auto a = score(std::string("-alg ilrma -synth ") + synthesis + " -back ls");
    EXPECT_NEAR(a.first, b.first, 0.05) << "SIR";
    EXPECT_NEAR(a.second, b.second, 0.05) << "SDR";
  }
}

// The IVA methods at their defaults against the tuned infomax recipe on the same generated
// mixtures: free field and two rooms, 2.1 cm spacing. (On mixgen seeds 1 to 5, 6 s, each method
// reaches at least infomax's figure in all 15 rooms, the closest auxiva on seed 1 in free field,
// 31.4 against 31.3 dB; seed 4 shows every margin.)
TEST(BatchsepE2E, IvaMethodsSeparateAtLeastAsWellAsTunedInfomax) {
  const Room rooms[] = {
      {"free field", "", 15.0},
      {"RT60 0.15 s", "-rt60 0.15", 15.0},
      {"RT60 0.3 s", "-rt60 0.3", 6.0},
  };
  const std::string dir = make_temp_dir("batchsep-iva");
  const std::string common = " -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.021 --solve-perm-doa -q -out ";
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 6 -seed 4 " + room.mixgen_args, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto gain_of = [&](const std::string& args, const std::string& prefix, int delay) {
      auto run = run_command(shell_quote(bin("batchsep/batchsep")) + common + prefix + " " + args, "", dir);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "DOA-based permutation solving\n");
      auto score = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep " + prefix + " -delay " +
                                   std::to_string(delay),
                               "", dir);
      EXPECT_EQ(score.status, 0) << score.err;
      const std::vector<double> g = improvements(score.out);
      EXPECT_EQ(g.size(), 2u) << score.out;
      return g.size() == 2 ? (g[0] + g[1]) / 2 : 0.0;
    };
    const double infomax = gain_of("-it 200 -mu 0.1", "inf", 512);
    // Their windows last 80 and 108 ms (1280 and 1728 samples at 16 kHz) in frames of 2048, so the
    // raw outputs are late by 1024.
    const struct {
      const char* name;
      long window;
    } methods[] = {{"auxiva", 1280}, {"ilrma", 1728}};
    for (const auto& method : methods) {
      SCOPED_TRACE(method.name);
      const std::string prefix = std::string("sep_") + method.name;
      const double gain = gain_of(std::string("-alg ") + method.name, prefix, 1024);
      EXPECT_GE(gain, infomax);
      EXPECT_GE(gain, room.min_gain);
      const long shift = method.window / 2, frames = (6 * 16000 - method.window) / shift + 1;
      for (const char* o : {"11", "21", "12", "22"})
        EXPECT_EQ(file_size(dir + "/" + prefix + o + ".raw"), 2 * (frames * shift + 2 * 2048)) << o;
    }
  }
}

// A sound card's DC offset (a few percent of full scale, of either sign) changes no method's
// separation by more than 1 dB, and the outputs carry no DC.
TEST(BatchsepE2E, DcOffsetChangesNoMethodsSeparation) {
  const std::string dir = make_temp_dir("batchsep-dc");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 3 -seed 4 -rt60 0.15", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const short offsets[2] = {655, -983};  // +2 % and -3 % of full scale
  for (int c = 0; c < 2; ++c) {
    std::vector<short> x = velora_test::read16(dir + "/mix" + std::to_string(c + 1) + ".raw");
    for (short& v : x) v = static_cast<short>(std::max(-32768, std::min(32767, v + offsets[c])));
    velora_test::write16(dir + "/dc" + std::to_string(c + 1) + ".raw", x);
  }
  const struct {
    const char* name;
    const char* args;
  } methods[] = {{"infomax", "-it 200 -mu 0.1"}, {"auxiva", "-alg auxiva"}, {"ilrma", "-alg ilrma"}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    double gain[2];
    for (int dc = 0; dc < 2; ++dc) {
      const std::string in = dc ? "dc" : "mix", out = std::string(m.name) + in;
      r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -in1 " + in + "1.raw -in2 " + in +
                          "2.raw -m1 0 -m2 0.021 --solve-perm-doa -out " + out + " " + m.args,
                      "", dir);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto score = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep " + out, "", dir);
      const std::vector<double> g = improvements(score.out);
      ASSERT_EQ(g.size(), 2u) << score.out << score.err;
      gain[dc] = (g[0] + g[1]) / 2;
      for (const char* o : {"11", "21", "12", "22"}) {
        const std::vector<short> y = velora_test::read16(dir + "/" + out + o + ".raw");
        double sum = 0.0;
        for (const short v : y) sum += v;
        EXPECT_LT(std::fabs(sum / y.size()), 1.0) << out << o << ": mean in 16-bit steps";
      }
    }
    EXPECT_GT(gain[0], 6.0);
    EXPECT_NEAR(gain[1], gain[0], 1.0);
  }
}

double rms16(const std::vector<short>& x) {
  double sum = 0.0;
  for (const short v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

// A dead microphone (silent, or 66 dB below the other) is said on one line, and for every method
// the outputs stay sane: the images at the dead microphone are near silent and no output is louder
// than its microphone (the IVA methods once gave four images as loud as the mixture at 2.6 times the
// live microphone's level, cancelling only in their sum).
TEST(BatchsepE2E, DeadMicrophoneIsSaidAndItsImagesStaySilent) {
  const std::string dir = make_temp_dir("batchsep-deadmic");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 2 -seed 2", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<short> live = velora_test::read16(dir + "/mix1.raw");
  std::vector<short> faint = velora_test::read16(dir + "/mix2.raw");
  for (short& v : faint) v = static_cast<short>(v / 2000);
  velora_test::write16(dir + "/silent.raw", std::vector<short>(live.size(), 0));
  velora_test::write16(dir + "/faint.raw", faint);
  for (const char* dead : {"silent", "faint"}) {
    for (const char* method : {"infomax", "auxiva", "ilrma"}) {
      SCOPED_TRACE(std::string(dead) + " " + method);
      r = run_command(shell_quote(bin("batchsep/batchsep")) + " -q -in1 mix1.raw -in2 " + dead +
                          ".raw --solve-perm-doa -out o -alg " + method,
                      "", dir);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err.rfind(std::string("batchsep: microphone 2 (") + dead + ".raw) is silent: rms ", 0), 0u)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      const double mic[2] = {rms16(live), rms16(velora_test::read16(dir + "/" + dead + ".raw"))};
      for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 2; ++k) {
          const std::string o = std::to_string(m + 1) + std::to_string(k + 1);
          const double level = rms16(velora_test::read16(dir + "/o" + o + ".raw"));
          EXPECT_LE(level, 1.01 * mic[m] + 1.0) << o;
          if (m == 1) {
            EXPECT_LT(level, 1e-3 * mic[0] + 1.0) << o;
          }
        }
    }
  }
}

// A result learned at livesep's FFT size is a filter file of that size, and seeds a later run.
TEST(BatchsepE2E, IvaMatricesAtFft512SeedAnotherRun) {
  const std::string dir = make_temp_dir("batchsep-iva-mat");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 2", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = shell_quote(bin("batchsep/batchsep")) + " -q -in1 mix1.raw -in2 mix2.raw -fft 512 -wsize 512 ";
  for (const char* method : {"auxiva", "ilrma"}) {
    SCOPED_TRACE(method);
    r = run_command(run + "-alg " + method + " -mat W.dat", "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(dir + "/W.dat"), 32768);
    r = run_command(run + "-alg " + method + " -init W.dat -it 1 -out again", "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Microphones 5 cm apart alias above 3.4 kHz. On this mixture auxiva's one order for the whole
// spectrum left the bins above about 4 kHz exchanged (measured then: 0.2 dB of SIR gain and -1.5 of
// SDR); the bands' order by the directions found below aliasing puts them back (5.3 and 2.1 dB).
TEST(BatchsepE2E, BandsAboveSpatialAliasingArePutInOrder) {
  const std::string dir = make_temp_dir("batchsep-bands");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 4 -seed 2 -rt60 0.3 -m1 0 -m2 0.05", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string batchsep =
      shell_quote(bin("batchsep/batchsep")) + " -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.05 -alg auxiva --solve-perm-doa";
  r = run_command(batchsep + " -out sep", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Bands above spatial aliasing put in order: "), std::string::npos) << r.err;
  r = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep sep -delay 1024 -json", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto g = bss_improvements(r.out);
  ASSERT_EQ(g.size(), 2u) << r.out;
  EXPECT_GE((g[0].first + g[1].first) / 2, 4.0) << "SIR";
  EXPECT_GE((g[0].second + g[1].second) / 2, 1.0) << "SDR";
  r = run_command(batchsep + " -q -out quiet", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Bands above"), std::string::npos) << "silent mode: " << r.err;
}

// In a long room the dereverberating methods separate better than ilrma at the same frame length
// (measured on this mixture of mixgen's talkers: ilrma 5.6 dB, ilrma-t 9.1, auxiva-t 13.7; on
// speech ilrma-t gains most, see bench/dereverb_rooms.py); their filter file holds the matrices
// alone, of the FFT size, and seeds a later run. Their short-frame front end pays on its own
// (ilrma-t without it 7.2 dB, ilrma with it 7.1).
TEST(BatchsepE2E, DereverberatingMethodsBeatIlrmaInALongRoom) {
  const std::string dir = make_temp_dir("batchsep-dereverb");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o mix -len 6 -seed 4 -rt60 0.6", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = shell_quote(bin("batchsep/batchsep")) +
                          " -q -in1 mix1.raw -in2 mix2.raw -m1 0 -m2 0.021 --solve-perm-doa -fft 2048 -wsize 2048 ";
  auto gain_of = [&](const std::string& args, const std::string& prefix) {
    auto sep = run_command(run + args + " -out " + prefix, "", dir);
    EXPECT_EQ(sep.status, 0) << sep.err;
    auto score = run_command(shell_quote(bin("tools/sirscore")) + " -img mix -sep " + prefix + " -delay 1024", "", dir);
    const std::vector<double> g = improvements(score.out);
    EXPECT_EQ(g.size(), 2u) << score.out;
    return g.size() == 2 ? (g[0] + g[1]) / 2 : 0.0;
  };
  const double ilrma = gain_of("-alg ilrma", "plain");
  EXPECT_GE(gain_of("-alg ilrma-t", "joint"), gain_of("-alg ilrma-t -wpe 0", "joint") + 0.8);
  EXPECT_GE(gain_of("-alg ilrma -wpe 16", "front"), ilrma + 0.7);
  // A quarter-frame hop with the prediction reaching as far back (11.0 dB here) holds as many
  // output samples: 6 s make 92 frames of 1024 samples, 184 of 512.
  const struct {
    const char* name;
    const char* args;
    double margin;  // dB above ilrma
  } methods[] = {{"ilrma-t", "ilrma-t", 0.5},
                 {"auxiva-t", "auxiva-t", 4.0},
                 {"quarter-hop", "ilrma-t -shift 512 -delay 2 -taps 6 -it 12", 2.0}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    EXPECT_GE(gain_of(std::string("-alg ") + m.args + " -mat W.dat", m.name), ilrma + m.margin);
    EXPECT_EQ(file_size(dir + "/W.dat"), 2048 * 4 * 16);
    for (const char* o : {"11", "21", "12", "22"})
      EXPECT_EQ(file_size(dir + "/" + m.name + o + ".raw"), file_size(dir + "/plain" + o + ".raw")) << o;
    r = run_command(run + "-alg " + m.args + " -init W.dat -it 1 -out again", "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "DOA-based permutation solving\n");
  }
}

// Without a room the dereverberating methods' predictions take part of the dry voices: their
// front end finds almost nothing to remove (0.01 % on these free-field talkers), says so, and the
// method without the prediction separates at its own settings, to the bit. In a room, or with
// -dry 0, they separate as themselves.
TEST(BatchsepE2E, DryRecordingIsSeparatedByTheMethodWithoutPrediction) {
  const std::string dir = make_temp_dir("batchsep-dry");
  auto r = run_command(shell_quote(bin("tools/mixgen")) + " -o free -len 4", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_command(shell_quote(bin("tools/mixgen")) + " -o room -len 4 -rt60 0.3", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  auto outputs = [&](const std::string& prefix) {
    std::string all;
    for (const char* o : {"11", "21", "12", "22"}) all += read_file(dir + "/" + prefix + o + ".raw");
    return all;
  };
  auto separate = [&](const std::string& mix, const std::string& args, const std::string& prefix) {
    auto sep = run_command(shell_quote(bin("batchsep/batchsep")) + " -in1 " + mix + "1.raw -in2 " + mix +
                               "2.raw --solve-perm-doa -threads 2 " + args + " -out " + prefix,
                           "", dir);
    EXPECT_EQ(sep.status, 0) << sep.err;
    return sep.err;
  };
  const struct {
    const char* method;
    const char* dry;
    const char* line;
  } cases[] = {
      {"ilrma-t", "ilrma", "separating as -alg ilrma (FFT size 2048, window 1728, shift 864, 15 iterations)\n"},
      {"auxiva-t", "auxiva", "separating as -alg auxiva (FFT size 2048, window 1280, shift 640, 2 iterations)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string err = separate("free", std::string("-alg ") + c.method, "t");
    const size_t said = err.find("Dry recording: the prediction would remove 0.0");
    ASSERT_NE(said, std::string::npos) << err;
    EXPECT_NE(err.find(" % of the energy, less than 0.4 % (-dry): " + std::string(c.line), said), std::string::npos)
        << err;
    separate("free", std::string("-q -alg ") + c.dry, "plain");
    EXPECT_EQ(outputs("t"), outputs("plain"));
    EXPECT_EQ(separate("free", std::string("-q -alg ") + c.method, "tq"), "DOA-based permutation solving\n");
    EXPECT_EQ(outputs("tq"), outputs("plain"));

    EXPECT_EQ(separate("free", std::string("-alg ") + c.method + " -dry 0", "kept").find("Dry recording"),
              std::string::npos);
    EXPECT_NE(outputs("kept"), outputs("plain"));
    EXPECT_EQ(separate("room", std::string("-alg ") + c.method, "room").find("Dry recording"), std::string::npos);

    // With the front end given, the method without the prediction takes it too.
    const std::string given = separate("free", std::string("-alg ") + c.method + " -wpe 8", "tw");
    EXPECT_NE(given.find("Dry recording"), std::string::npos) << given;
    separate("free", std::string("-q -alg ") + c.dry + " -wpe 8", "plainw");
    EXPECT_EQ(outputs("tw"), outputs("plainw"));
  }
}

}  // namespace
