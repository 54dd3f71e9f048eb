// How mixgen's sound travels from a source to a microphone: a Kaiser-windowed sinc for fractional
// delays, an FFT overlap-add convolution, and the simulated geometry (free field, and an image-method
// shoebox room). Header-only, so that tools/ keeps one executable per source file; only mixgen.cpp
// includes it. Plain C++ on purpose, like mixgen itself: the generator must stay independent of the
// code it is used to check.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <vector>

namespace mixgen {

const double kPi = 3.14159265358979323846;
const double kSoundSpeed = 340.0;  // m/s, the separators' own value
const int kSincHalf = 64;          // interpolator half-length in samples: flat to well above 5 kHz
const double kKaiserBeta = 8.0;    // about 80 dB stop-band for the windowed sinc

// Shoebox room of the reverberant mode; metres. The array centre sits off the room's centre so that
// the wall pairs do not produce coinciding echoes.
const double kRoom[3] = {5.0, 4.0, 3.0};
const double kArray[3] = {2.4, 1.7, 1.25};

// One simulated source as seen from the array reference point.
struct Source {
  double az_deg;  // 0 is broadside, positive towards +x (the microphone with the larger position)
  double dist;    // metres from the array reference point
  // false: the simulation as it always was: a plane wave in free field, and in the room every
  // microphone's direct sound at gain 1. true: a point source whose direct sound falls as
  // 1/distance (gain 1 at the reference point) and whose delays follow the true distances.
  bool point;
};

// Position of a source (x, y in the horizontal plane through the array) relative to the reference
// point, and its distance to the microphone at position `d` on the array line.
inline double distance_to_mic(const Source& src, double d) {
  const double th = src.az_deg * kPi / 180.0;
  const double x = src.dist * std::sin(th) - d, y = src.dist * std::cos(th);
  return std::sqrt(x * x + y * y);
}

inline double bessel_i0(double x) {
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
inline const std::vector<double>& kaiser_table() {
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
inline void add_tap(std::vector<double>& ir, double delay, double gain) {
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

// Radix-2 FFT of one power-of-two length. The twiddles of every stage are computed once, with the
// very expression a butterfly would use, so that caching them changes no result: a ten-minute
// source goes through thousands of transforms.
class Fft {
 public:
  explicit Fft(size_t n) : n_(n) {
    for (int dir = 0; dir < 2; ++dir)
      for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2 * kPi / len * (dir ? 1 : -1);
        for (size_t k = 0; k < len / 2; ++k) tw_[dir].emplace_back(std::cos(ang * k), std::sin(ang * k));
      }
  }

  void run(std::vector<std::complex<double>>& a, bool inverse) const {
    const size_t n = n_;
    for (size_t i = 1, j = 0; i < n; ++i) {
      size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    const std::complex<double>* w = tw_[inverse ? 1 : 0].data();
    for (size_t len = 2; len <= n; len <<= 1) {
      for (size_t i = 0; i < n; i += len) {
        for (size_t k = 0; k < len / 2; ++k) {
          const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k];
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
      w += len / 2;
    }
    if (inverse)
      for (auto& x : a) x /= static_cast<double>(n);
  }

 private:
  size_t n_;
  std::vector<std::complex<double>> tw_[2];  // [inverse][stage's twiddles one after another]
};

// Convolves `x` with every response in `irs` (all of one length): output r sample n is
// sum_i irs[r][i] * x[n + lead - i], n < x.size(); `lead` drops the responses' leading samples
// (kSincHalf for the interpolator's own delay, 0 for a measured response). Overlap-add in blocks,
// so that memory stays a few times the response length for long inputs; each block of x is
// transformed once for all responses. `done`, when given, is told the input samples of every
// block finished (the progress line of a long mixture).
inline std::vector<std::vector<double>> convolve(const std::vector<double>& x,
                                                 const std::vector<std::vector<double>>& irs, size_t lead,
                                                 const std::function<void(size_t)>& done = nullptr) {
  const size_t taps = irs[0].size();
  size_t size = 1;
  while (size < 2 * taps || size < 4096) size <<= 1;
  const size_t block = size - taps + 1;  // input samples per block
  const Fft fft(size);
  std::vector<std::vector<std::complex<double>>> h(irs.size(), std::vector<std::complex<double>>(size));
  for (size_t r = 0; r < irs.size(); ++r) {
    for (size_t i = 0; i < taps; ++i) h[r][i] = irs[r][i];
    fft.run(h[r], false);
  }
  std::vector<std::complex<double>> a(size), b(size);
  std::vector<std::vector<double>> full(irs.size(), std::vector<double>(x.size() + taps, 0.0));
  for (size_t start = 0; start < x.size(); start += block) {
    std::fill(a.begin(), a.end(), std::complex<double>(0.0));
    const size_t len = std::min(block, x.size() - start);
    for (size_t i = 0; i < len; ++i) a[i] = x[start + i];
    fft.run(a, false);
    for (size_t r = 0; r < irs.size(); ++r) {
      for (size_t i = 0; i < size; ++i) b[i] = a[i] * h[r][i];
      fft.run(b, true);
      for (size_t i = 0; i < len + taps - 1; ++i) full[r][start + i] += b[i].real();
    }
    if (done) done(len);
  }
  std::vector<std::vector<double>> out;
  for (const std::vector<double>& f : full) out.emplace_back(f.begin() + lead, f.begin() + lead + x.size());
  return out;
}

inline double room_volume() { return kRoom[0] * kRoom[1] * kRoom[2]; }
inline double room_surface() {
  return 2 * (kRoom[0] * kRoom[1] + kRoom[0] * kRoom[2] + kRoom[1] * kRoom[2]);
}

// True when the source stands inside the room (strictly: a source on a wall would coincide with its
// own image).
inline bool inside_room(const Source& src) {
  const double th = src.az_deg * kPi / 180.0;
  const double x = kArray[0] + src.dist * std::sin(th), y = kArray[1] + src.dist * std::cos(th);
  return x > 0 && x < kRoom[0] && y > 0 && y < kRoom[1];
}

// Impulse response from `src` to the microphone at position `d` (metres), at `fs` Hz, in free field
// (rt60 0) or in the room. `bulk` (samples) is the common delay that keeps every direct path
// positive; the direct sound reaches the reference point after `bulk`.
inline std::vector<double> room_response(const Source& src, double d, double fs, double rt60, double bulk) {
  const double th = src.az_deg * kPi / 180.0;
  if (rt60 <= 0) {
    std::vector<double> ir(2 * kSincHalf + static_cast<size_t>(std::ceil(2 * bulk)) + 2, 0.0);
    if (src.point) {
      const double r = distance_to_mic(src, d);
      add_tap(ir, bulk + (r - src.dist) / kSoundSpeed * fs, src.dist / r);
    } else {
      add_tap(ir, bulk - d * std::sin(th) / kSoundSpeed * fs, 1.0);
    }
    return ir;
  }
  const double pos[3] = {kArray[0] + src.dist * std::sin(th), kArray[1] + src.dist * std::cos(th), kArray[2]};
  const double micp[3] = {kArray[0] + d, kArray[1], kArray[2]};
  const double alpha = std::min(1.0, 0.161 * room_volume() / (room_surface() * rt60));
  const double beta = std::sqrt(1.0 - alpha);
  double direct = 0;
  for (int k = 0; k < 3; ++k) direct += (pos[k] - micp[k]) * (pos[k] - micp[k]);
  direct = std::sqrt(direct);
  // Gain 1 at the distance that normalises: the microphone's own direct path, or the reference point.
  const double unit = src.point ? src.dist : direct;
  const double max_dist = src.dist + kSoundSpeed * rt60;
  // The direct sound arrives, as in free field, after the bulk delay less the plane-wave advance.
  const double offset = bulk - src.dist / kSoundSpeed * fs;
  std::vector<double> ir(2 * kSincHalf + static_cast<size_t>(std::ceil(bulk + rt60 * fs)) + 8, 0.0);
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
            const double img = (1 - 2 * par) * pos[k] + 2 * n3[k] * kRoom[k];
            dist2 += (img - micp[k]) * (img - micp[k]);
            reflections += std::abs(2 * n3[k] - par);
          }
          const double dist = std::sqrt(dist2);
          if (dist > max_dist) continue;
          if (reflections > 0 && beta == 0) continue;
          const double gain = std::pow(beta, reflections) * unit / dist;
          add_tap(ir, offset + dist / kSoundSpeed * fs, gain);
        }
  return ir;
}

}  // namespace mixgen
