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
#include "output_file.h"
#include "tool_io.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kSoundSpeed = 340.0;  // m/s, the separators' own value
const int kSincHalf = 64;          // interpolator half-length in samples: flat to well above 5 kHz
const double kKaiserBeta = 8.0;    // about 80 dB stop-band for the windowed sinc

// Shoebox room of the reverberant mode; metres. The array centre sits off the room's centre so that
// the wall pairs do not produce coinciding echoes.
const double kRoom[3] = {5.0, 4.0, 3.0};
const double kArray[3] = {2.4, 1.7, 1.25};
const double kSourceDistance = 1.0;  // m from the array reference point
const double kMaxSeconds = 600;      // everything is held in memory as doubles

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
  std::string src[2];
  double gain2 = 0;  // dB, level of source 2 relative to source 1
  bool wav = false;  // WAV files instead of headerless ones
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
      "  -fs HZ          sample rate (16000, or the rate of sound-file sources)\n"
      "  -len SECONDS    length, at most 600 (6; with -src1/-src2 the shorter file, which -len\n"
      "                  may cut but not extend)\n"
      "  -seed N         seed of the built-in sources and of nothing else (1)\n"
      "  -az1 DEG        azimuth of source 1 (-40), -az2 DEG azimuth of source 2 (30); 0 is broadside,\n"
      "                  positive towards the microphone with the larger position\n"
      "  -m1 M           position of microphone 1 on the array line (0), -m2 M of microphone 2 (0.021)\n"
      "  -rt60 S         reverberation time, 0 (free field) or 0.103 ... 2 (0)\n"
      "  -src1 FILE -src2 FILE   use two mono sources instead of the built-in ones: sound files\n"
      "                  (WAV, FLAC, ...) at the mixture's rate, or 16-bit raw files at -fs\n"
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
      "below 0.2 s slightly faster.\n");
}

// splitmix64: small, and the same numbers on every platform and library.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  double range(double a, double b) { return a + (b - a) * uniform(); }
  double gauss() {
    double u1 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * uniform());
  }
};

// Two-pole resonator with unity gain at DC, so that a cascade keeps a vowel's spectral tilt.
struct Resonator {
  double y1 = 0, y2 = 0;
  double step(double x, double freq, double bw, double fs) {
    const double r = std::exp(-kPi * bw / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * kPi * freq / fs);
    const double a2 = -r * r;
    const double y = (1.0 - a1 - a2) * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

struct Vowel {
  double f1, f2, f3;
};
const Vowel kVowels[] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                         {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                         {440, 1020, 2240}, {490, 1350, 1690}};

// One synthetic talker. Everything that is random comes from `rng`, so a talker is a function of
// its seed alone.
std::vector<double> synth_talker(size_t n, double fs, double f0_base, Rng& rng) {
  std::vector<double> voiced_amp(n, 0.0), noise_amp(n, 0.0), fric_freq(n, 4000.0);
  std::vector<double> F1(n, 500), F2(n, 1500), F3(n, 2500), accent(n, 0.0);

  // Time line: phrases of 3-6 syllables separated by pauses; the first pause differs per talker.
  size_t t = static_cast<size_t>(rng.range(0.05, 0.45) * fs);
  Vowel prev = kVowels[rng.next() % 8];
  while (t < n) {
    const int syllables = 3 + static_cast<int>(rng.next() % 4);
    for (int k = 0; k < syllables && t < n; ++k) {
      const Vowel v = kVowels[rng.next() % 8];
      const double pitch_accent = rng.range(-0.08, 0.12);
      if (rng.uniform() < 0.4) {
        // unvoiced onset (a fricative)
        const size_t len = static_cast<size_t>(rng.range(0.04, 0.09) * fs);
        const double freq = std::min(rng.range(2500, 6000), 0.42 * fs);
        const double amp = rng.range(0.15, 0.35);
        for (size_t i = 0; i < len && t + i < n; ++i) {
          const double u = static_cast<double>(i) / len;
          noise_amp[t + i] = amp * std::sin(kPi * u);
          fric_freq[t + i] = freq;
          F1[t + i] = prev.f1;
          F2[t + i] = prev.f2;
          F3[t + i] = prev.f3;
        }
        t += len;
      }
      const size_t len = static_cast<size_t>(rng.range(0.12, 0.26) * fs);
      const double amp = rng.range(0.6, 1.0);
      for (size_t i = 0; i < len && t + i < n; ++i) {
        const double u = static_cast<double>(i) / len;
        const double glide = std::min(1.0, u / 0.3);  // formants move from the last vowel
        voiced_amp[t + i] = amp * std::pow(std::sin(kPi * u), 0.7);
        noise_amp[t + i] = 0.02 * voiced_amp[t + i];  // breathiness
        F1[t + i] = prev.f1 + glide * (v.f1 - prev.f1);
        F2[t + i] = prev.f2 + glide * (v.f2 - prev.f2);
        F3[t + i] = prev.f3 + glide * (v.f3 - prev.f3);
        accent[t + i] = pitch_accent * std::sin(kPi * u);
      }
      t += len;
      prev = v;
      t += static_cast<size_t>(rng.range(0.0, 0.05) * fs);  // short gap between syllables
    }
    t += static_cast<size_t>(rng.range(0.25, 0.6) * fs);  // pause between phrases
  }

  const double into1 = rng.range(0, 2 * kPi), into2 = rng.range(0, 2 * kPi);
  const double rate1 = rng.range(0.2, 0.35), rate2 = rng.range(0.8, 1.3);
  const double fmax = 0.45 * fs;
  std::vector<double> out(n);
  Resonator r1, r2, r3, r4, rf;
  double phase = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ts = i / fs;
    const double f0 = f0_base * (1.0 + 0.12 * std::sin(2 * kPi * rate1 * ts + into1) +
                                 0.05 * std::sin(2 * kPi * rate2 * ts + into2) + accent[i]) *
                      (1.0 + 0.003 * rng.gauss());  // a little jitter
    phase += 2 * kPi * f0 / fs;
    if (phase > 2 * kPi) phase -= 2 * kPi;
    double pulse = 0;
    if (voiced_amp[i] > 0) {
      // band-limited pulse train with a -6 dB/octave source spectrum, harmonics below fmax
      const int harmonics = static_cast<int>(fmax / f0);
      const std::complex<double> step(std::cos(phase), std::sin(phase));
      std::complex<double> z = step;
      for (int k = 1; k <= harmonics; ++k) {
        pulse += z.imag() / k;
        z *= step;
      }
      pulse *= voiced_amp[i];
    }
    const double noise = rng.gauss();
    double v = pulse + noise_amp[i] * noise * (voiced_amp[i] > 0 ? 1.0 : 0.0);
    v = r1.step(v, std::min(F1[i], fmax), 70, fs);
    v = r2.step(v, std::min(F2[i], fmax), 100, fs);
    v = r3.step(v, std::min(F3[i], fmax), 160, fs);
    v = r4.step(v, std::min(3500.0, fmax), 250, fs);
    const double fric = voiced_amp[i] > 0 ? 0.0 : noise_amp[i] * noise;
    v += 2.0 * rf.step(fric, fric_freq[i], 1200, fs) - 0.5 * fric;
    out[i] = v - 0.9 * last;  // radiation at the lips
    last = v;
  }
  return out;
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Kaiser window over [0, 1] of the half-length, tabulated once: a reverberant response has tens of
// thousands of taps, and a Bessel series per coefficient would dominate the run time.
const int kWindowTable = 8192;
const std::vector<double>& kaiser_table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kWindowTable + 2);
    const double norm = bessel_i0(kKaiserBeta);
    for (int i = 0; i <= kWindowTable + 1; ++i) {
      const double r = std::min(1.0, static_cast<double>(i) / kWindowTable);
      t[i] = bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / norm;
    }
    return t;
  }();
  return table;
}

// Adds `gain` times a Kaiser-windowed sinc centred at `delay` samples into `ir`, whose index i
// stands for a delay of i - kSincHalf samples.
void add_tap(std::vector<double>& ir, double delay, double gain) {
  const std::vector<double>& win = kaiser_table();
  const double centre = delay + kSincHalf;
  const long first = static_cast<long>(std::ceil(centre - kSincHalf));
  // sin(pi x) only changes sign from one coefficient to the next
  const double s0 = std::sin(kPi * (first - centre));
  for (long i = first; i <= first + 2 * kSincHalf; ++i) {
    if (i < 0 || i >= static_cast<long>(ir.size())) continue;
    const double x = i - centre;
    const double r = std::fabs(x) / kSincHalf;
    if (r > 1.0) continue;
    const double pos = r * kWindowTable;
    const int k = static_cast<int>(pos);
    const double w = win[k] + (pos - k) * (win[k + 1] - win[k]);
    const double sn = ((i - first) & 1) ? -s0 : s0;
    const double s = std::fabs(x) < 1e-9 ? 1.0 : sn / (kPi * x);
    ir[i] += gain * w * s;
  }
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / len * (inverse ? 1 : -1);
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w(std::cos(ang * k), std::sin(ang * k));
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  if (inverse)
    for (auto& x : a) x /= static_cast<double>(n);
}

// Delay-compensated convolution: output sample n is sum_i ir[i] * x[n - (i - kSincHalf)].
// Overlap-add in blocks, so that memory stays a few times the response length for long inputs.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& ir) {
  size_t size = 1;
  while (size < 2 * ir.size() || size < 4096) size <<= 1;
  const size_t block = size - ir.size() + 1;  // input samples per block
  std::vector<std::complex<double>> h(size), a(size);
  for (size_t i = 0; i < ir.size(); ++i) h[i] = ir[i];
  fft(h, false);
  std::vector<double> full(x.size() + ir.size(), 0.0);
  for (size_t start = 0; start < x.size(); start += block) {
    std::fill(a.begin(), a.end(), std::complex<double>(0.0));
    const size_t len = std::min(block, x.size() - start);
    for (size_t i = 0; i < len; ++i) a[i] = x[start + i];
    fft(a, false);
    for (size_t i = 0; i < size; ++i) a[i] *= h[i];
    fft(a, true);
    for (size_t i = 0; i < len + ir.size() - 1; ++i) full[start + i] += a[i].real();
  }
  return std::vector<double>(full.begin() + kSincHalf, full.begin() + kSincHalf + x.size());
}

double room_volume() { return kRoom[0] * kRoom[1] * kRoom[2]; }
double room_surface() { return 2 * (kRoom[0] * kRoom[1] + kRoom[0] * kRoom[2] + kRoom[1] * kRoom[2]); }

// Impulse response from a source at azimuth `az_deg` to the microphone at position `d` (metres).
// `bulk` (samples) is the common delay that keeps every direct path positive.
std::vector<double> room_response(const Settings& s, double az_deg, double d, double bulk) {
  const double th = az_deg * kPi / 180.0;
  if (s.rt60 <= 0) {
    std::vector<double> ir(2 * kSincHalf + static_cast<size_t>(std::ceil(2 * bulk)) + 2, 0.0);
    add_tap(ir, bulk - d * std::sin(th) / kSoundSpeed * s.fs, 1.0);
    return ir;
  }
  const double src[3] = {kArray[0] + kSourceDistance * std::sin(th),
                         kArray[1] + kSourceDistance * std::cos(th), kArray[2]};
  const double micp[3] = {kArray[0] + d, kArray[1], kArray[2]};
  const double alpha = std::min(1.0, 0.161 * room_volume() / (room_surface() * s.rt60));
  const double beta = std::sqrt(1.0 - alpha);
  double direct = 0;
  for (int k = 0; k < 3; ++k) direct += (src[k] - micp[k]) * (src[k] - micp[k]);
  direct = std::sqrt(direct);
  const double max_dist = kSourceDistance + kSoundSpeed * s.rt60;
  // The direct sound arrives, as in free field, after the bulk delay less the plane-wave advance.
  const double offset = bulk - kSourceDistance / kSoundSpeed * s.fs;
  std::vector<double> ir(2 * kSincHalf + static_cast<size_t>(std::ceil(bulk + s.rt60 * s.fs)) + 8,
                         0.0);
  int nmax[3];
  for (int k = 0; k < 3; ++k) nmax[k] = static_cast<int>(std::ceil(max_dist / (2 * kRoom[k]))) + 1;
  for (int nx = -nmax[0]; nx <= nmax[0]; ++nx)
    for (int ny = -nmax[1]; ny <= nmax[1]; ++ny)
      for (int nz = -nmax[2]; nz <= nmax[2]; ++nz)
        for (int p = 0; p < 8; ++p) {
          const int n3[3] = {nx, ny, nz};
          double dist2 = 0;
          int reflections = 0;
          for (int k = 0; k < 3; ++k) {
            const int par = (p >> k) & 1;
            const double img = (1 - 2 * par) * src[k] + 2 * n3[k] * kRoom[k];
            dist2 += (img - micp[k]) * (img - micp[k]);
            reflections += std::abs(2 * n3[k] - par);
          }
          const double dist = std::sqrt(dist2);
          if (dist > max_dist) continue;
          if (reflections > 0 && beta == 0) continue;
          const double gain = std::pow(beta, reflections) * direct / dist;
          add_tap(ir, offset + dist / kSoundSpeed * s.fs, gain);
        }
  return ir;
}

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
      if (in[k].sound_file) s.fs = in[k].rate;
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

bool parse(int argc, char** argv, Settings& s, bool& help) {
  const std::vector<tool_io::Option> options = {
      {"-o", &s.prefix, nullptr, nullptr},       {"-src1", &s.src[0], nullptr, nullptr},
      {"-src2", &s.src[1], nullptr, nullptr},    {"-fs", nullptr, &s.fs, &s.fs_given},
      {"-len", nullptr, &s.len, &s.len_given},   {"-seed", nullptr, &s.seed, nullptr},
      {"-az1", nullptr, &s.az[0], nullptr},      {"-az2", nullptr, &s.az[1], nullptr},
      {"-m1", nullptr, &s.mic[0], nullptr},      {"-m2", nullptr, &s.mic[1], nullptr},
      {"-rt60", nullptr, &s.rt60, nullptr},      {"-gain2", nullptr, &s.gain2, nullptr},
      {"-wav", nullptr, nullptr, &s.wav},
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
  return true;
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
    for (const std::string& src : s.src)
      if (!src.empty() && same_file(out, src.c_str())) {
        std::fprintf(stderr, "mixgen: output file %s is the source file %s; nothing was written\n", out,
                     src.c_str());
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

  std::vector<double> src[2];
  size_t n;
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
  } else {
    n = static_cast<size_t>(std::llround(s.len * s.fs));
    if (n == 0) n = 1;
    // Two streams from one seed that never overlap: the talkers are independent.
    const uint64_t seed = static_cast<uint64_t>(s.seed);
    Rng r1(seed * 2 + 0x5851F42D4C957F2DULL), r2(seed * 2 + 1 + 0x14057B7EF767814FULL);
    src[0] = synth_talker(n, s.fs, 110.0, r1);
    src[1] = synth_talker(n, s.fs, 210.0, r2);
  }

  // Equal power, then source 2 at -gain2 relative to source 1.
  for (int k = 0; k < 2; ++k) {
    double p = 0;
    for (double v : src[k]) p += v * v;
    p = std::sqrt(p / n);
    const double g = (p > 0 ? 1.0 / p : 0.0) * (k == 1 ? std::pow(10.0, s.gain2 / 20.0) : 1.0);
    for (double& v : src[k]) v *= g;
  }

  const double dmax = std::max(std::fabs(s.mic[0]), std::fabs(s.mic[1]));
  const double bulk = std::ceil(dmax / kSoundSpeed * s.fs) + 1;
  std::vector<double> img[2][2];  // [microphone][source]
  for (int m = 0; m < 2; ++m)
    for (int k = 0; k < 2; ++k) img[m][k] = convolve(src[k], room_response(s, s.az[k], s.mic[m], bulk));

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
