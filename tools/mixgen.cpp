// mixgen: writes a two-microphone recording of two sources together with the true image of every
// source at every microphone, so that a separation can be scored against what each microphone
// really heard of each source.
//
// Plain C++ on purpose: the generator must stay independent of the code it is used to check.

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "mixgen_acoustics.h"
#include "mixgen_talker.h"
#include "output_file.h"
#include "progress.h"
#include "tool_io.h"

namespace {

using namespace mixgen;

const double kMaxSeconds = 600;      // everything is held in memory as doubles
const double kNearest = 0.01;        // m: a source no closer to a microphone than this

struct Settings {
  std::string prefix;
  double fs = 16000;
  bool fs_given = false;
  double len = 6;
  bool len_given = false;
  double seed = 1;
  double az[2] = {-40, 30};  // degrees
  double mic[2] = {0, 0.021};  // metres along the array line
  double rt60 = 0;  // seconds; 0 is free field
  double dist[2] = {1, 1};  // metres from the array reference point
  // Which of the simulation's settings were given: a measured response replaces them all, and a
  // given distance makes its source a point source.
  bool az_given[2] = {false, false}, mic_given[2] = {false, false}, rt60_given = false;
  bool dist_given[2] = {false, false};
  std::string src[2];
  std::string rir[2];  // measured impulse responses of each source, one channel per microphone
  std::string rirch = "1,2";
  bool rirch_given = false;
  std::string fs_from;  // what set the mixture's rate: "-fs", a source file or a -rir file
  int ch[2] = {0, 1};  // 0-based channels of the -rir files for microphones 1 and 2
  double gain2 = 0;  // dB, level of source 2 relative to source 1
  bool wav = false;  // WAV files instead of headerless ones

  bool measured() const { return !rir[0].empty(); }
};

void usage(FILE* f) {
  std::fprintf(f,
      "usage: mixgen -o PREFIX [options]\n"
      "Writes a two-microphone mixture of two sources and the true source images as headerless\n"
      "16-bit little-endian mono files:\n"
      "  PREFIX1.raw, PREFIX2.raw      the mixture at microphones 1 and 2\n"
      "  PREFIXimg<m><s>.raw           image of source s at microphone m (mixture m = img m1 + img m2,\n"
      "                                sample for sample)\n"
      "  PREFIXmix.raw                 both mixture channels interleaved (sample t of channel c at 2t+c)\n"
      "With -wav the same files are 16-bit WAV files PREFIX1.wav ... PREFIXmix.wav (stereo) instead.\n"
      "options:\n"
      "  -fs HZ          sample rate (16000, or the rate of sound-file sources, else of the -rir\n"
      "                  files)\n"
      "  -len SECONDS    length, at most 600 (6; with -src1/-src2 the shorter file, which -len\n"
      "                  may cut but not extend)\n"
      "  -seed N         seed of the built-in sources and of nothing else (1)\n"
      "  -az1 DEG        azimuth of source 1 (-40), -az2 DEG azimuth of source 2 (30); 0 is broadside,\n"
      "                  positive towards the microphone with the larger position\n"
      "  -m1 M           position of microphone 1 on the array line (0), -m2 M of microphone 2 (0.021)\n"
      "  -rt60 S         reverberation time, 0 (free field) or 0.103 ... 2 (0)\n"
      "  -dist1 M        distance of source 1 from the array reference point, -dist2 M of source 2\n"
      "                  (1); a source given a distance is a point source: its delays follow the\n"
      "                  true distances to the microphones and its direct sound falls as 1/distance\n"
      "                  (gain 1 at the reference point), for near talkers (0.3 ... 0.5 m)\n"
      "  -rir1 FILE -rir2 FILE   measured impulse responses instead of the simulated room: sound\n"
      "                  files (WAV, FLAC, ...) at the mixture's rate, one channel per microphone, of\n"
      "                  source 1 and of source 2; the image of source s at microphone m is source s\n"
      "                  convolved with its file's channel for m, from the file's first sample. The\n"
      "                  responses replace -az1/-az2, -m1/-m2, -rt60 and -dist1/-dist2, which are\n"
      "                  refused beside them\n"
      "  -rirch A,B      the channels of the -rir files for microphones 1 and 2, counted from 1 (1,2)\n"
      "  -src1 FILE -src2 FILE   use two mono sources instead of the built-in ones: sound files\n"
      "                  (WAV, FLAC, ...) at the mixture's rate, or 16-bit raw files at that rate\n"
      "  -gain2 DB       level of source 2 relative to source 1 (0)\n"
      "  -wav            write WAV files instead of headerless ones\n"
      "  -h              this help\n"
      "Built-in sources: two synthetic talkers (pulse train through moving formants, pitch around\n"
      "110 Hz and 210 Hz with slow intonation, 3-6 syllables per second with pauses at different\n"
      "times, unvoiced noise onsets). Both are brought to the same power before -gain2; the whole\n"
      "set is scaled so that the largest sample of any file is at -6 dBFS.\n"
      "Free field: a far-field source at azimuth T reaches microphone m after D - d_m*sin(T)/c\n"
      "(c = 340 m/s, D common), rendered with a 129-tap Kaiser-windowed sinc interpolator.\n"
      "Reverberation (-rt60 > 0): image method in a 5 x 4 x 3 m shoebox room, array reference point\n"
      "at (2.4, 1.7, 1.25) m, microphones along x, sources 1 m away in the horizontal plane\n"
      "(azimuth measured from the +y axis towards +x); one frequency-independent wall absorption\n"
      "from the RT60 by Sabine's formula, images up to RT60 after the direct sound, every image\n"
      "a fractional-delay tap of the same interpolator; the direct sound keeps gain 1. The walls\n"
      "do not scatter, so an RT60 of 0.5 s and more decays somewhat slower than asked, and one\n"
      "below 0.2 s slightly faster. Without -dist1/-dist2 a source is a plane wave in free field\n"
      "and in the room its direct sound has gain 1 at every microphone; with them the source is a\n"
      "point whose direct sound has gain 1 at the reference point and falls as 1/distance, in free\n"
      "field (with the delays of the true distances) and in the room alike.\n"
      "Measured responses (-rir1/-rir2): the sources are brought to the same power and -gain2 applied\n"
      "before the convolution, so the responses keep their own levels; the whole set is scaled as\n"
      "above. Convert a response at another rate with sox (sox in.wav -r 16000 out.wav).\n");
}

// The work of a mixture in samples, for the progress line of a long one: the two talkers, then
// the two sources' convolutions (a sample of each counts alike).
struct Work {
  PROGRESS line;
  double done = 0, total = 0;
  void add(double samples) {
    done += samples;
    progress_update(&line, done, total);
  }
};

bool rate_in_range(double fs) {
  if (fs >= 1000 && fs <= 384000) return true;
  std::fprintf(stderr, "mixgen: sample rate %g is out of range (1000 ... 384000)\n", fs);
  return false;
}

// The two sources: a sound file brings its rate, which becomes the mixture's unless -fs is given,
// and which every sound-file source must share; raw files are taken to be at the mixture's rate.
bool read_sources(Settings& s, std::vector<double> src[2]) {
  tool_io::Signal in[2];
  for (int k = 0; k < 2; ++k)
    if (!tool_io::read_signal("mixgen", s.src[k], 1, 1, &in[k])) return false;
  if (!s.fs_given)
    for (int k = 1; k >= 0; --k)
      if (in[k].sound_file) {
        s.fs = in[k].rate;
        s.fs_from = "the rate of source file " + s.src[k];
      }
  for (int k = 0; k < 2; ++k)
    if (in[k].sound_file && in[k].rate != s.fs) {
      std::fprintf(stderr, "mixgen: source file %s is at %d Hz, the mixture at %g Hz; resample it (sox %s -r %g ...)\n",
                   s.src[k].c_str(), in[k].rate, s.fs, s.src[k].c_str(), s.fs);
      return false;
    }
  if (!rate_in_range(s.fs)) return false;
  // A NaN or infinite sample (a float file can hold them) makes the source's power NaN: the
  // source would drop out of every file.
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < in[k].ch[0].size(); ++i)
      if (!std::isfinite(in[k].ch[0][i])) {
        std::fprintf(stderr, "mixgen: source file %s holds a sample that is not a finite number (sample index %zu)\n",
                     s.src[k].c_str(), i);
        return false;
      }
  for (int k = 0; k < 2; ++k) src[k].swap(in[k].ch[0]);
  return true;
}

// The measured responses, h[k][m] of source k at microphone m. Each file must be a sound file (its
// rate is part of the response) at the mixture's rate, with the -rirch channels, of finite samples
// not all zero: a silent channel would make that image silent, a NaN every file.
bool read_responses(Settings& s, std::vector<double> h[2][2]) {
  for (int k = 0; k < 2; ++k) {
    const char* path = s.rir[k].c_str();
    tool_io::Signal in;
    if (!tool_io::read_signal("mixgen", s.rir[k], 1, 0, &in)) return false;
    if (!in.sound_file) {
      std::fprintf(stderr, "mixgen: impulse response file %s is not a sound file (WAV, FLAC, ...): its rate and channels are unknown\n",
                   path);
      return false;
    }
    const int channels = static_cast<int>(in.ch.size());
    const int need = std::max(s.ch[0], s.ch[1]) + 1;
    if (channels < need) {
      std::fprintf(stderr, "mixgen: impulse response file %s has %d channel%s; -rirch %s needs %d\n", path,
                   channels, channels == 1 ? "" : "s", s.rirch.c_str(), need);
      return false;
    }
    if (s.fs_from.empty()) {
      s.fs = in.rate;
      s.fs_from = "the rate of impulse response file " + s.rir[k];
      if (!rate_in_range(s.fs)) return false;
    }
    if (in.rate != s.fs) {
      std::fprintf(stderr, "mixgen: impulse response file %s is at %d Hz, the mixture at %g Hz (%s); resample it (sox %s -r %g out.wav)\n",
                   path, in.rate, s.fs, s.fs_from.c_str(), path, s.fs);
      return false;
    }
    if (in.ch[0].empty()) {
      std::fprintf(stderr, "mixgen: impulse response file %s is empty\n", path);
      return false;
    }
    for (int m = 0; m < 2; ++m) {
      std::vector<double>& x = in.ch[s.ch[m]];
      bool silent = true;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) {
          std::fprintf(stderr, "mixgen: impulse response file %s holds a sample that is not a finite number (channel %d, sample index %zu)\n",
                       path, s.ch[m] + 1, i);
          return false;
        }
        silent = silent && x[i] == 0;
      }
      if (silent) {
        std::fprintf(stderr, "mixgen: impulse response file %s is silent in channel %d (every sample is 0)\n", path,
                     s.ch[m] + 1);
        return false;
      }
      h[k][m] = x;
    }
  }
  return true;
}

// -dist1/-dist2: a point source must stand away from the microphones, and in the room inside it.
bool check_distances(const Settings& s) {
  for (int k = 0; k < 2; ++k) {
    if (!s.dist_given[k]) continue;
    if (!(s.dist[k] > 0 && std::isfinite(s.dist[k]))) {
      std::fprintf(stderr, "mixgen: distance %g m of source %d is out of range (above 0)\n", s.dist[k], k + 1);
      return false;
    }
    const Source src = {s.az[k], s.dist[k], true};
    if (s.rt60 > 0 && !inside_room(src)) {
      std::fprintf(stderr, "mixgen: source %d at distance %g m, azimuth %g, is outside the %g x %g m room\n",
                   k + 1, s.dist[k], s.az[k], kRoom[0], kRoom[1]);
      return false;
    }
    for (int m = 0; m < 2; ++m) {
      const double r = distance_to_mic(src, s.mic[m]);
      if (r < kNearest) {
        std::fprintf(stderr, "mixgen: source %d at distance %g m, azimuth %g, is %.4f m from microphone %d, closer than %g m\n",
                     k + 1, s.dist[k], s.az[k], r, m + 1, kNearest);
        return false;
      }
    }
  }
  return true;
}

// -rir1/-rir2/-rirch: both files, two distinct channels, and none of the simulation's settings.
bool parse_measured(Settings& s) {
  if (s.rir[0].empty() || s.rir[1].empty()) {
    std::fprintf(stderr, "mixgen: give both -rir1 and -rir2, or neither%s\n",
                 s.rir[0].empty() && s.rir[1].empty() ? " (-rirch picks their channels)" : "");
    return false;
  }
  const struct {
    const char* name;
    bool given;
  } simulated[] = {{"-az1", s.az_given[0]},   {"-az2", s.az_given[1]},   {"-m1", s.mic_given[0]},
                   {"-m2", s.mic_given[1]},   {"-rt60", s.rt60_given},   {"-dist1", s.dist_given[0]},
                   {"-dist2", s.dist_given[1]}};
  for (const auto& o : simulated)
    if (o.given) {
      std::fprintf(stderr, "mixgen: %s does not apply to measured impulse responses (-rir1/-rir2); leave it out\n",
                   o.name);
      return false;
    }
  int a = 0, b = 0, used = 0;
  if (std::sscanf(s.rirch.c_str(), "%d,%d%n", &a, &b, &used) != 2 || used != static_cast<int>(s.rirch.size()) ||
      a < 1 || b < 1 || a == b) {
    std::fprintf(stderr, "mixgen: -rirch %s: not two different channel numbers A,B counted from 1\n",
                 s.rirch.c_str());
    return false;
  }
  s.ch[0] = a - 1;
  s.ch[1] = b - 1;
  return true;
}

bool parse(int argc, char** argv, Settings& s, bool& help) {
  const std::vector<tool_io::Option> options = {
      {"-o", &s.prefix, nullptr, nullptr},       {"-src1", &s.src[0], nullptr, nullptr},
      {"-src2", &s.src[1], nullptr, nullptr},    {"-fs", nullptr, &s.fs, &s.fs_given},
      {"-len", nullptr, &s.len, &s.len_given},   {"-seed", nullptr, &s.seed, nullptr},
      {"-az1", nullptr, &s.az[0], &s.az_given[0]},    {"-az2", nullptr, &s.az[1], &s.az_given[1]},
      {"-m1", nullptr, &s.mic[0], &s.mic_given[0]},   {"-m2", nullptr, &s.mic[1], &s.mic_given[1]},
      {"-rt60", nullptr, &s.rt60, &s.rt60_given},     {"-gain2", nullptr, &s.gain2, nullptr},
      {"-dist1", nullptr, &s.dist[0], &s.dist_given[0]}, {"-dist2", nullptr, &s.dist[1], &s.dist_given[1]},
      {"-rir1", &s.rir[0], nullptr, nullptr},         {"-rir2", &s.rir[1], nullptr, nullptr},
      {"-rirch", &s.rirch, nullptr, &s.rirch_given},  {"-wav", nullptr, nullptr, &s.wav},
  };
  const tool_io::Parsed p = tool_io::parse_options("mixgen", argc, argv, options);
  help = p == tool_io::Parsed::help;
  if (p != tool_io::Parsed::ok) return help;
  if (s.prefix.empty()) {
    std::fprintf(stderr, "mixgen: no output prefix given (-o PREFIX)\n");
    return false;
  }
  if (!rate_in_range(s.fs)) return false;
  if (s.len_given && !(s.len > 0 && s.len <= kMaxSeconds)) {
    std::fprintf(stderr, "mixgen: length %g s is out of range (0 ... %g)\n", s.len, kMaxSeconds);
    return false;
  }
  if (!(s.rt60 >= 0 && s.rt60 <= 2)) {
    std::fprintf(stderr, "mixgen: RT60 %g s is out of range (0 ... 2)\n", s.rt60);
    return false;
  }
  // Below this, Sabine's formula asks for walls that absorb more than everything.
  const double shortest = 0.161 * room_volume() / room_surface();
  if (s.rt60 > 0 && s.rt60 < shortest) {
    std::fprintf(stderr, "mixgen: RT60 %g s is below %.3f s, the shortest Sabine's formula gives in the room\n",
                 s.rt60, shortest);
    return false;
  }
  for (int k = 0; k < 2; ++k) {
    if (!(std::fabs(s.az[k]) <= 90)) {
      std::fprintf(stderr, "mixgen: azimuth %g of source %d is out of range (-90 ... 90)\n", s.az[k], k + 1);
      return false;
    }
    if (!(std::fabs(s.mic[k]) <= 0.5)) {
      std::fprintf(stderr, "mixgen: microphone %d position %g m is out of range (-0.5 ... 0.5)\n",
                   k + 1, s.mic[k]);
      return false;
    }
  }
  if (s.src[0].empty() != s.src[1].empty()) {
    std::fprintf(stderr, "mixgen: give both -src1 and -src2, or neither\n");
    return false;
  }
  if (!(s.seed >= 0 && s.seed <= 9007199254740992.0 && s.seed == std::floor(s.seed))) {
    std::fprintf(stderr, "mixgen: seed %g is not a whole number from 0 to 2^53\n", s.seed);
    return false;
  }
  if (!(std::fabs(s.gain2) <= 60)) {
    std::fprintf(stderr, "mixgen: gain %g dB of source 2 is out of range (-60 ... 60)\n", s.gain2);
    return false;
  }
  return s.measured() || !s.rir[1].empty() || s.rirch_given ? parse_measured(s) : check_distances(s);
}

// The files written, in order: the mixture and the images at each microphone, then both
// microphones interleaved.
std::vector<std::string> output_names(const Settings& s) {
  const std::string ext = s.wav ? ".wav" : ".raw";
  std::vector<std::string> names;
  for (const char* m : {"1", "2"}) {
    names.push_back(s.prefix + m + ext);
    for (const char* k : {"1", "2"}) names.push_back(s.prefix + "img" + m + k + ext);
  }
  names.push_back(s.prefix + "mix" + ext);
  return names;
}

// Sources named like the outputs (-o talk -src1 talk1.wav) would be replaced by the mixture, and
// an output that is a link to another output (x1.raw -> xmix.raw) would be replaced by that one.
bool output_is_source(const Settings& s) {
  const std::vector<std::string> outs = output_names(s);
  for (size_t i = 0; i < outs.size(); ++i) {
    const char* out = outs[i].c_str();
    if (!regular_or_missing(out)) continue;
    for (const std::string* inputs : {s.src, s.rir})
      for (int k = 0; k < 2; ++k)
        if (!inputs[k].empty() && same_file(out, inputs[k].c_str())) {
          std::fprintf(stderr, "mixgen: output file %s is the %s file %s; nothing was written\n", out,
                       inputs == s.src ? "source" : "impulse response", inputs[k].c_str());
          return true;
        }
    for (size_t j = 0; j < i; ++j)
      if (same_file(out, outs[j].c_str())) {
        std::fprintf(stderr, "mixgen: output files %s and %s are one file; nothing was written\n",
                     outs[j].c_str(), out);
        return true;
      }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  end_on_allocation_failure("mixgen", output_abandon_all);
  output_abandon_on_signals();
  Settings s;
  bool help = false;
  if (!parse(argc, argv, s, help)) return 1;
  if (help) {
    usage(stdout);
    return 0;
  }
  if (output_is_source(s)) return 1;
  if (s.fs_given) s.fs_from = "-fs";

  std::vector<double> src[2];
  size_t n = 0;
  if (!s.src[0].empty()) {
    if (!read_sources(s, src)) return 1;
    n = std::min(src[0].size(), src[1].size());
    if (s.len_given) {
      const size_t asked = static_cast<size_t>(std::llround(s.len * s.fs));
      // -len cuts the sources; it cannot make them longer, and says so (a length rounded up to
      // the next sample, as a duration shown to two decimals may be, passes without a word).
      // Scripts pass one -len as a cap for sources of several lengths, so this is no error.
      if (s.len * s.fs >= static_cast<double>(n) + 1.0 && n > 0) {
        const std::string& shorter = src[0].size() <= src[1].size() ? s.src[0] : s.src[1];
        std::fprintf(stderr, "mixgen: -len %g s is longer than source file %s (%zu samples, %g s); the mixture is as long as that file\n",
                     s.len, shorter.c_str(), n, n / s.fs);
      }
      n = std::min(n, asked);
    }
    if (n > kMaxSeconds * s.fs) {
      std::fprintf(stderr, "mixgen: source files of %g s are longer than %g s; cut them with -len\n",
                   n / s.fs, kMaxSeconds);
      return 1;
    }
    if (n == 0) {
      std::fprintf(stderr, "mixgen: source file %s is empty\n",
                   (src[0].empty() ? s.src[0] : s.src[1]).c_str());
      return 1;
    }
    src[0].resize(n);
    src[1].resize(n);
  }
  std::vector<double> rir[2][2];  // [source][microphone]
  if (s.measured() && !read_responses(s, rir)) return 1;
  Work work;
  if (s.src[0].empty()) {
    n = static_cast<size_t>(std::llround(s.len * s.fs));
    if (n == 0) n = 1;
    work.total = 4.0 * n;
    progress_begin(&work.line, "mixgen: rendering " + s.prefix);
    // Two streams from one seed that never overlap: the talkers are independent.
    const uint64_t seed = static_cast<uint64_t>(s.seed);
    Rng r1(seed * 2 + 0x5851F42D4C957F2DULL), r2(seed * 2 + 1 + 0x14057B7EF767814FULL);
    const auto add_work = [&](double samples) { work.add(samples); };
    src[0] = synth_talker(n, s.fs, 110.0, r1, add_work);
    src[1] = synth_talker(n, s.fs, 210.0, r2, add_work);
  }

  // Equal power, then source 2 at -gain2 relative to source 1.
  for (int k = 0; k < 2; ++k) {
    double p = 0;
    for (double v : src[k]) p += v * v;
    p = std::sqrt(p / n);
    const double g = (p > 0 ? 1.0 / p : 0.0) * (k == 1 ? std::pow(10.0, s.gain2 / 20.0) : 1.0);
    for (double& v : src[k]) v *= g;
  }

  if (work.total == 0) {
    work.total = 2.0 * n;
    progress_begin(&work.line, "mixgen: rendering " + s.prefix);
  }
  std::vector<double> img[2][2];  // [microphone][source]
  const double dmax = std::max(std::fabs(s.mic[0]), std::fabs(s.mic[1]));
  const double bulk = std::ceil(dmax / kSoundSpeed * s.fs) + 1;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::vector<double>> irs;
    const Source where = {s.az[k], s.dist[k], s.dist_given[k]};
    for (int m = 0; m < 2; ++m)
      irs.push_back(s.measured() ? rir[k][m] : room_response(where, s.mic[m], s.fs, s.rt60, bulk));
    std::vector<std::vector<double>> images =
        convolve(src[k], irs, s.measured() ? 0 : kSincHalf, [&](size_t samples) { work.add(samples); });
    for (int m = 0; m < 2; ++m) img[m][k].swap(images[m]);
  }
  progress_end(&work.line);

  // One scale for every file, so that images and mixture keep their relation; -6 dBFS peak.
  double peak = 0;
  for (int m = 0; m < 2; ++m)
    for (size_t i = 0; i < n; ++i) {
      peak = std::max(peak, std::fabs(img[m][0][i]));
      peak = std::max(peak, std::fabs(img[m][1][i]));
      peak = std::max(peak, std::fabs(img[m][0][i] + img[m][1][i]));
    }
  const double scale = peak > 0 ? 0.5 * 32767.0 / peak : 0.0;

  std::vector<int16_t> q[2][2], mix[2], inter(2 * n);
  for (int m = 0; m < 2; ++m) {
    mix[m].resize(n);
    for (int k = 0; k < 2; ++k) {
      q[m][k].resize(n);
      for (size_t i = 0; i < n; ++i) q[m][k][i] = static_cast<int16_t>(std::lround(img[m][k][i] * scale));
    }
    // The mixture is the sum of the quantised images, so that it equals them exactly.
    for (size_t i = 0; i < n; ++i) {
      mix[m][i] = static_cast<int16_t>(q[m][0][i] + q[m][1][i]);
      inter[2 * i + m] = mix[m][i];
    }
  }

  bool ok = true;
  const int rate = static_cast<int>(std::lround(s.fs));
  const std::vector<std::string> names = output_names(s);
  size_t next = 0;
  auto write = [&](const std::vector<int16_t>& x, int channels) {
    ok = tool_io::write_samples("mixgen", names[next++], x, channels, s.wav, rate) && ok;
  };
  for (int m = 0; m < 2; ++m) {
    write(mix[m], 1);
    for (int k = 0; k < 2; ++k) write(q[m][k], 1);
  }
  write(inter, 2);
  return ok ? 0 : 1;
}
