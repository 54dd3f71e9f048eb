// sirscore: signal-to-interference ratio of separated signals, measured against the true source
// images that mixgen writes.
//
// The target part of an output is its least-squares projection onto a short filter of the target
// image (a good separation still leaves a small gain and phase difference per bin), the
// interference part is what the other image adds to that projection. Only these two are compared;
// artefacts and noise, which lie outside both spans, count for neither.
//
// The report (-table, -json) gives instead the field's measures, which count them: BSS Eval's
// SDR, SIR, SAR (and ISR) and SI-SDR, from lib/bss_eval, whole and frame by frame.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "progress.h"
#include "sirscore_bss.h"
#include "tool_io.h"

namespace {

struct Settings {
  std::string img;   // prefix of the true images
  std::string sep;   // prefix of the separated files (batch mode)
  std::string live;  // interleaved two-channel stream (live mode)
  double ch = 0;        // channel of the live stream, 0 or 1 (sample t of channel c at 2t+c)
  double delay = 512;   // samples: separated sample n + delay belongs to image sample n
  bool delay_given = false;
  double mic = 1;       // reference microphone, 1 or 2
  double skip = 0;      // seconds left out at the start
  double fs = 16000;
  bool fs_given = false;
  double taps = 64;     // length of the target filter
  // BSS Eval report instead of the SIR lines
  bool json = false;    // one JSON object
  bool table = false;   // a table for people
  bool images = false;  // the images criteria over both microphones
  bool framewise = false;
  double win = 1, hop = 1;  // seconds, framewise
  double filter = 512;  // length of BSS Eval's distortion filters
  bool sir64 = false;   // the SIR lines' own figures in the report too
  bool report() const { return json || table || images || framewise; }
};

void usage(FILE* f) {
  std::fprintf(f,
      "usage: sirscore -img PREFIX -sep SEPPREFIX [options]\n"
      "       sirscore -img PREFIX -live FILE [-ch C] [options]\n"
      "Scores separated signals against the true images PREFIXimg<m><s>.raw of mixgen.\n"
      "Batch mode reads SEPPREFIX<m>1.raw and SEPPREFIX<m>2.raw (source images at the reference\n"
      "microphone m, as batchsep writes them) and resolves their order itself; live mode reads one\n"
      "interleaved two-channel 16-bit stream and scores channel C against the source it matches best.\n"
      "Every file is read as a sound file when it has a header (WAV, FLAC, ...), else as 16-bit raw;\n"
      "for a name ending in .raw the .wav of the same name is taken when it exists (the newer of\n"
      "the two when both do).\n"
      "options:\n"
      "  -delay SAMPLES  separator delay: separated sample n+delay is image sample n (512; 0 for\n"
      "                  separated sound files, which batchsep aligns with its input)\n"
      "  -mic M          reference microphone, 1 or 2 (1)\n"
      "  -skip SECONDS   leave out the start (0)\n"
      "  -fs HZ          sample rate (16000, or the rate of sound-file images, else of separated\n"
      "                  sound files); every sound file must be at this rate\n"
      "  -ch C           channel of the live stream, 0 or 1 (0)\n"
      "  -taps N         length of the target filter around the compensated delay (64)\n"
      "  -table          BSS Eval report for people instead of the SIR lines (below)\n"
      "  -json           the same report as one JSON object\n"
      "  -images         BSS Eval's images criteria (ISR too) over both microphones' files\n"
      "  -framewise      the report frame by frame as well, frames of -win s every -hop s\n"
      "  -win SECONDS    frame length (1)\n"
      "  -hop SECONDS    frame hop (1)\n"
      "  -filter N       length of BSS Eval's distortion filters (512)\n"
      "  -sir64          the SIR lines' figures in the report too\n"
      "  -h              this help\n"
      "Per source it prints \"source S: SIR in = X dB, out = Y dB, improvement = Z dB\": SIR in is the\n"
      "target image's power over the other image's at the reference microphone, SIR out the\n"
      "projection of the output onto delayed copies of the target image over the part that the\n"
      "other image adds; last line \"mean improvement = Z dB\".\n"
      "The report (-table, -json, -images, -framewise) gives per source BSS Eval's SDR, SIR and SAR\n"
      "(512-tap distortion filters), SI-SDR and their improvement over the unprocessed mixture;\n"
      "the outputs' order is the one of the largest mean SIR, and without -delay the delay is the\n"
      "lag (up to half a second either way) at which the outputs correlate best with the images.\n");
}

// Solves the symmetric positive semi-definite system a x = b (n x n, row-major) by Cholesky with a
// slight diagonal loading, so that a silent or rank-deficient basis gives a finite projection.
std::vector<double> solve_spd(std::vector<double> a, std::vector<double> b, int n) {
  double tr = 0;
  for (int i = 0; i < n; ++i) tr += a[i * n + i];
  const double load = 1e-10 * (tr > 0 ? tr / n : 1.0);
  for (int i = 0; i < n; ++i) a[i * n + i] += load;
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    d = d > load * 1e-3 ? std::sqrt(d) : std::sqrt(load);
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double v = a[i * n + j];
      for (int k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = v / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= a[i * n + k] * b[k];
    b[i] = v / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < n; ++k) v -= a[k * n + i] * b[k];
    b[i] = v / a[i * n + i];
  }
  return b;
}

// Signals on the scored segment [begin, end) of image time; samples outside a file read as zero.
struct Scorer {
  const std::vector<double>* image[2];  // true images of sources 1 and 2 at the reference mic
  long begin, end;
  int taps, lead;                       // basis vector k is image[n - (k - lead)]
  std::vector<double> gram;             // [2 taps][2 taps]: correlations of the basis vectors
  // The progress line of long files, told of every pass over the segment; the passes cost alike,
  // 4 (2 taps - 1) in build() and 2 taps + 1 in each sir().
  PROGRESS* line = nullptr;
  double line_total = 0;
  mutable double passes = 0;
  void pass_done() const {
    if (line) progress_update(line, ++passes, line_total);
  }

  static double at(const std::vector<double>& x, long i) {
    return i >= 0 && i < static_cast<long>(x.size()) ? x[i] : 0.0;
  }

  // Gram matrix of the 2*taps shifted images over the segment. Each diagonal of a block is one
  // correlation sum plus a running correction for the samples that enter and leave the segment,
  // so the cost is one pass per lag and not one per matrix entry.
  void build() {
    const int n2 = 2 * taps;
    gram.assign(static_cast<size_t>(n2) * n2, 0.0);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        const std::vector<double>& xa = *image[a];
        const std::vector<double>& xb = *image[b];
        // entry (k, l) = sum_n xa[n - k + lead] * xb[n - l + lead]
        for (int start = -(taps - 1); start <= taps - 1; ++start) {
          int k = start > 0 ? start : 0, l = start > 0 ? 0 : -start;
          double v = 0;
          for (long t = begin; t < end; ++t) v += at(xa, t - k + lead) * at(xb, t - l + lead);
          pass_done();
          for (;;) {
            gram[static_cast<size_t>(a * taps + k) * n2 + b * taps + l] = v;
            if (k + 1 >= taps || l + 1 >= taps) break;
            // moving to (k+1, l+1) shifts the segment one sample earlier
            v += at(xa, begin - 1 - k + lead) * at(xb, begin - 1 - l + lead) -
                 at(xa, end - 1 - k + lead) * at(xb, end - 1 - l + lead);
            ++k;
            ++l;
          }
        }
      }
  }

  struct Result {
    double sir;        // dB
    double explained;  // share of the output's power inside the span of both images
  };

  // SIR of output y with source `target` (0 or 1); y[t + offset] belongs to image time t.
  Result sir(const std::vector<double>& y, long offset, int target) const {
    const int n2 = 2 * taps;
    std::vector<double> r(n2);
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < taps; ++k) {
        double v = 0;
        for (long t = begin; t < end; ++t) v += at(y, t + offset) * at(*image[s], t - k + lead);
        r[s * taps + k] = v;
        pass_done();
      }
    // |P y|^2 = r' G^-1 r for the projection P onto a basis with Gram matrix G.
    std::vector<double> gt(static_cast<size_t>(taps) * taps), rt(taps);
    for (int k = 0; k < taps; ++k) {
      rt[k] = r[target * taps + k];
      for (int l = 0; l < taps; ++l)
        gt[static_cast<size_t>(k) * taps + l] =
            gram[static_cast<size_t>(target * taps + k) * n2 + target * taps + l];
    }
    const std::vector<double> ct = solve_spd(gt, rt, taps);
    const std::vector<double> cb = solve_spd(gram, r, n2);
    double ptarget = 0, pboth = 0;
    for (int k = 0; k < taps; ++k) ptarget += ct[k] * rt[k];
    for (int k = 0; k < n2; ++k) pboth += cb[k] * r[k];
    // The target span lies inside the joint span, so the interference is the difference; rounding
    // may make it slightly negative for a perfect output, hence the floor (caps SIR at 200 dB).
    const double interference = std::max(pboth - ptarget, 1e-20 * ptarget);
    double power = 0;
    for (long t = begin; t < end; ++t) power += at(y, t + offset) * at(y, t + offset);
    pass_done();
    const double explained = power > 0 ? pboth / power : 0.0;
    if (!(ptarget > 0)) return {-200.0, explained};
    return {10.0 * std::log10(ptarget / interference), explained};
  }
};

// The SIR lines' scorer of the images on [begin, end), its filters centred on the delay; `line`,
// when given, follows its passes: the building and the scoring of `outputs` outputs.
Scorer scorer(const std::vector<double> (&img)[2], long begin, long end, int taps, PROGRESS* line = nullptr,
              int outputs = 0) {
  Scorer sc;
  sc.image[0] = &img[0];
  sc.image[1] = &img[1];
  sc.begin = begin;
  sc.end = end;
  sc.taps = taps;
  sc.lead = taps / 2;
  sc.line = line;
  sc.line_total = 4.0 * (2 * taps - 1) + outputs * 2.0 * (2 * taps + 1);
  sc.build();
  return sc;
}

// Two decimals, without the "-0.00" that rounding a tiny negative value would show.
double shown(double db) { return std::fabs(db) < 0.005 ? 0.0 : db; }

double energy(const std::vector<double>& x, long begin, long end) {
  double e = 0;
  for (long t = begin; t < end && t < static_cast<long>(x.size()); ++t) e += x[t] * x[t];
  return e;
}

bool whole(double v, double lo, double hi) { return v >= lo && v <= hi && v == std::floor(v); }

bool parse(int argc, char** argv, Settings& s, bool& help) {
  const std::vector<tool_io::Option> options = {
      {"-img", &s.img, nullptr, nullptr},      {"-sep", &s.sep, nullptr, nullptr},
      {"-live", &s.live, nullptr, nullptr},    {"-ch", nullptr, &s.ch, nullptr},
      {"-delay", nullptr, &s.delay, &s.delay_given},  {"-mic", nullptr, &s.mic, nullptr},
      {"-skip", nullptr, &s.skip, nullptr},    {"-fs", nullptr, &s.fs, &s.fs_given},
      {"-taps", nullptr, &s.taps, nullptr},
      {"-json", nullptr, nullptr, &s.json},    {"-table", nullptr, nullptr, &s.table},
      {"-images", nullptr, nullptr, &s.images}, {"-framewise", nullptr, nullptr, &s.framewise},
      {"-win", nullptr, &s.win, nullptr},      {"-hop", nullptr, &s.hop, nullptr},
      {"-filter", nullptr, &s.filter, nullptr}, {"-sir64", nullptr, nullptr, &s.sir64},
  };
  const tool_io::Parsed p = tool_io::parse_options("sirscore", argc, argv, options);
  help = p == tool_io::Parsed::help;
  if (p != tool_io::Parsed::ok) return help;
  if (s.img.empty() || s.sep.empty() == s.live.empty()) {
    std::fprintf(stderr, "sirscore: give -img PREFIX and one of -sep SEPPREFIX or -live FILE (try -h)\n");
    return false;
  }
  if (s.mic != 1 && s.mic != 2) {
    std::fprintf(stderr, "sirscore: reference microphone %g is neither 1 nor 2\n", s.mic);
    return false;
  }
  if (s.ch != 0 && s.ch != 1) {
    std::fprintf(stderr, "sirscore: live channel %g is neither 0 nor 1\n", s.ch);
    return false;
  }
  if (!(s.fs >= 1 && s.fs <= 1e6)) {
    std::fprintf(stderr, "sirscore: sample rate %g is out of range (1 ... 1000000)\n", s.fs);
    return false;
  }
  if (!(s.skip >= 0 && s.skip <= 1e6)) {
    std::fprintf(stderr, "sirscore: skip %g s is out of range (0 ... 1000000)\n", s.skip);
    return false;
  }
  if (!whole(s.taps, 1, 1024)) {
    std::fprintf(stderr, "sirscore: filter length %g is not a whole number from 1 to 1024\n", s.taps);
    return false;
  }
  if (!whole(s.filter, 1, 4096)) {
    std::fprintf(stderr, "sirscore: distortion filter length %g is not a whole number from 1 to 4096\n", s.filter);
    return false;
  }
  if (!(s.win > 0 && s.win <= 1e6)) {
    std::fprintf(stderr, "sirscore: frame length %g s is out of range (above 0, up to 1000000)\n", s.win);
    return false;
  }
  if (!(s.hop > 0 && s.hop <= 1e6)) {
    std::fprintf(stderr, "sirscore: frame hop %g s is out of range (above 0, up to 1000000)\n", s.hop);
    return false;
  }
  if (s.images && !s.live.empty()) {
    std::fprintf(stderr, "sirscore: -images needs the separated images at both microphones (-sep), not -live\n");
    return false;
  }
  if (!whole(s.delay, 0, 1e9)) {
    std::fprintf(stderr, "sirscore: delay %g is not a whole number of samples from 0 on\n", s.delay);
    return false;
  }
  return true;
}

// stem.wav when it exists and is not older than stem.raw, else stem.raw.
std::string pick(const std::string& stem) {
  struct stat w, r;
  const bool has_wav = stat((stem + ".wav").c_str(), &w) == 0;
  const bool has_raw = stat((stem + ".raw").c_str(), &r) == 0;
  const bool newer = !has_raw || w.st_mtim.tv_sec > r.st_mtim.tv_sec ||
                     (w.st_mtim.tv_sec == r.st_mtim.tv_sec && w.st_mtim.tv_nsec >= r.st_mtim.tv_nsec);
  return stem + (has_wav && newer ? ".wav" : ".raw");
}

bool read_mono(const std::string& path, std::vector<double>& x, tool_io::Signal* s) {
  if (!tool_io::read_signal("sirscore", path, 1, 1, s)) return false;
  x.swap(s->ch[0]);
  return true;
}

// NaN or infinite samples (from a floating-point sound file) would make every ratio NaN.
bool finite_samples(const std::string& path, const std::vector<double>& x) {
  for (size_t t = 0; t < x.size(); ++t)
    if (!std::isfinite(x[t])) {
      std::fprintf(stderr, "sirscore: %s has a NaN or infinite sample at sample %zu\n", path.c_str(), t);
      return false;
    }
  return true;
}

// The BSS Eval report: delay, alignment, checks, whole-signal and framewise scores.
int report(Settings& s, std::vector<double> (&imgs)[2][2], std::vector<double> (&outs)[2][2], int outputs,
           const std::string (&img_path)[2][2], const std::string (&out_path)[2][2], long n, long begin) {
  const int channels = s.images ? 2 : 1;
  sirscore::Report rep;
  rep.opt.taps = static_cast<int>(s.filter);
  rep.opt.images = s.images;
  rep.mic = static_cast<int>(s.mic);
  rep.fs = s.fs;
  rep.begin = begin;
  rep.samples = static_cast<size_t>(n - begin);
  rep.delay = static_cast<long>(s.delay);
  rep.delay_found = !s.delay_given;
  if (rep.delay_found) {
    // Half a second either way covers the separators' frame delays; 30 s of signal settle it.
    std::vector<bss_eval::Span> refs, found;
    for (int k = 0; k < 2; ++k) refs.push_back({imgs[0][k].data() + begin, static_cast<size_t>(n - begin)});
    for (int o = 0; o < outputs; ++o) {
      const std::vector<double>& y = outs[0][o];
      const size_t from = std::min(y.size(), static_cast<size_t>(begin));
      found.push_back({y.data() + from, y.size() - from});
    }
    const int max_lag = static_cast<int>(std::max(1.0, std::floor(s.fs / 2)));
    rep.delay = bss_eval::find_delay(refs, found, max_lag, static_cast<size_t>(30 * s.fs));
  }
  const long delay = rep.delay;

  // The SIR lines' own figures need the images before `begin`, which the alignment drops.
  double sir64[2][2] = {{0, 0}, {0, 0}};  // [output][source]
  const double e0 = energy(imgs[0][0], begin, n), e1 = energy(imgs[0][1], begin, n);
  if (s.sir64) {
    const Scorer sc = scorer(imgs[0], begin, n, static_cast<int>(s.taps));
    for (int o = 0; o < outputs; ++o)
      for (int k = 0; k < 2; ++k) sir64[o][k] = sc.sir(outs[0][o], delay, k).sir;
  }

  // The signals move into the alignment, shifted in place: no copy of a long recording.
  sirscore::Aligned a;
  a.n = rep.samples;
  a.ref.assign(2, std::vector<std::vector<double>>(channels));
  a.est.assign(outputs, std::vector<std::vector<double>>(channels));
  a.mix.resize(channels);
  for (int c = 0; c < channels; ++c) {
    a.mix[c].assign(a.n, 0.0);  // not through a temporary: that is one more whole signal at once
    for (int k = 0; k < 2; ++k) {
      sirscore::shift(imgs[c][k], begin, a.n);
      a.ref[k][c].swap(imgs[c][k]);
      for (size_t t = 0; t < a.n; ++t) a.mix[c][t] += a.ref[k][c][t];
      if (sirscore::silent(a.ref[k][c], 0, a.n)) {
        std::fprintf(stderr, "sirscore: %s is silent over the scored samples: nothing to score against\n",
                     img_path[c][k].c_str());
        return 1;
      }
      if (std::all_of(a.ref[k][c].begin(), a.ref[k][c].end(), [&](double v) { return v == a.ref[k][c][0]; })) {
        std::fprintf(stderr, "sirscore: %s is constant (every sample %g) over the scored samples: nothing to score against\n",
                     img_path[c][k].c_str(), a.ref[k][c][0]);
        return 1;
      }
    }
    for (int o = 0; o < outputs; ++o) {
      const long missing = begin + delay + static_cast<long>(a.n) - static_cast<long>(outs[c][o].size());
      if (missing > 0)
        std::fprintf(stderr, "sirscore: %s ends %ld samples before the images (delay %ld); they count as silence\n",
                     out_path[c][o].c_str(), missing, delay);
      sirscore::shift(outs[c][o], begin + delay, a.n);
      a.est[o][c].swap(outs[c][o]);
      if (sirscore::silent(a.est[o][c], 0, a.n)) {
        std::fprintf(stderr, "sirscore: %s is silent over the scored samples (delay %ld): nothing to score\n",
                     out_path[c][o].c_str(), delay);
        return 1;
      }
    }
  }

  rep.whole = sirscore::score(a, 0, a.n, rep.opt, {}, &rep.perm);
  if (s.sir64)
    for (const sirscore::SourceScore& w : rep.whole) {
      const double in = 10.0 * std::log10(e0 / e1);
      rep.sir64_in.push_back(w.source == 0 ? in : -in);
      rep.sir64_out.push_back(sir64[w.output][w.source]);
    }
  if (s.framewise) {
    rep.framewise = true;
    rep.win = static_cast<size_t>(std::max(1L, std::lround(s.win * s.fs)));
    rep.hop = static_cast<size_t>(std::max(1L, std::lround(s.hop * s.fs)));
    for (size_t from = 0; from + rep.win <= a.n; from += rep.hop) {
      sirscore::Report::Frame f;
      f.start = from;
      f.scored = sirscore::scorable(a, from, rep.win);
      if (f.scored) f.s = sirscore::score(a, from, rep.win, rep.opt, rep.perm, nullptr);
      rep.frames.push_back(f);
    }
  }
  if (s.json)
    sirscore::print_json(rep);
  else
    sirscore::print_table(rep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  end_on_allocation_failure("sirscore");
  Settings s;
  bool help = false;
  if (!parse(argc, argv, s, help)) return 1;
  if (help) {
    usage(stdout);
    return 0;
  }

  const int mic = static_cast<int>(s.mic), channel = static_cast<int>(s.ch);
  // Channel 0 is the reference microphone; the images criteria add the other one as channel 1.
  const std::vector<int> mics = s.images ? std::vector<int>{mic, 3 - mic} : std::vector<int>{mic};
  std::vector<double> imgs[2][2];   // [channel][source]
  std::string img_path[2][2], out_path[2][2];
  tool_io::Signal file;
  std::string rate_of = "-fs";  // what s.fs comes from
  for (size_t c = 0; c < mics.size(); ++c)
    for (int k = 0; k < 2; ++k) {
      const std::string path = pick(s.img + "img" + std::to_string(mics[c]) + std::to_string(k + 1));
      img_path[c][k] = path;
      if (!read_mono(path, imgs[c][k], &file) || !finite_samples(path, imgs[c][k])) return 1;
      if (file.sound_file && !s.fs_given) s.fs = file.rate;
      if (file.sound_file && file.rate != s.fs) {
        std::fprintf(stderr, "sirscore: %s is at %d Hz, not at the %g Hz of -fs\n", path.c_str(), file.rate, s.fs);
        return 1;
      }
      if (file.sound_file && !s.fs_given) rate_of = "the images";
    }
  std::vector<double>(&img)[2] = imgs[0];
  // A separated sound file at another rate than the images would be compared sample for sample
  // with signals of a different time scale. Raw images without -fs take the rate of the first.
  auto same_rate = [&](const std::string& path) {
    if (!file.sound_file) return true;
    if (rate_of == "-fs" && !s.fs_given) {
      s.fs = file.rate;
      rate_of = path;
      return true;
    }
    if (file.rate == s.fs) return true;
    std::fprintf(stderr, "sirscore: %s is at %d Hz, not at the %g Hz of %s\n", path.c_str(), file.rate, s.fs,
                 rate_of.c_str());
    return false;
  };

  std::vector<double> outs[2][2];  // [channel][output]
  int outputs = 2;
  if (!s.live.empty()) {
    if (!tool_io::read_signal("sirscore", s.live, 2, 2, &file)) return 1;
    if (!same_rate(s.live)) return 1;
    outs[0][0].swap(file.ch[channel]);
    out_path[0][0] = s.live + " channel " + std::to_string(channel);
    if (!finite_samples(s.live, outs[0][0])) return 1;
    outputs = 1;
  } else {
    for (size_t c = 0; c < mics.size(); ++c)
      for (int k = 0; k < 2; ++k) {
        const std::string path = pick(s.sep + std::to_string(mics[c]) + std::to_string(k + 1));
        out_path[c][k] = path;
        if (!read_mono(path, outs[c][k], &file) || !same_rate(path) || !finite_samples(path, outs[c][k])) return 1;
      }
    // batchsep's sound-file outputs are aligned with its input.
    if (file.sound_file && !s.delay_given && !s.report()) s.delay = 0;
  }
  std::vector<double>(&out)[2] = outs[0];
  const long delay = static_cast<long>(s.delay);

  const long n = static_cast<long>(std::min(img[0].size(), img[1].size()));
  const long begin = std::lround(s.skip * s.fs);
  if (begin >= n) {
    std::fprintf(stderr, "sirscore: nothing left to score: skip %g s of %ld samples\n", s.skip, n);
    return 1;
  }
  if (s.report()) return report(s, imgs, outs, outputs, img_path, out_path, n, begin);
  for (int o = 0; o < outputs; ++o)
    if (static_cast<long>(out[o].size()) <= delay + begin) {
      std::fprintf(stderr, "sirscore: separated signal %d has %zu samples, none after the delay %ld\n",
                   o + 1, out[o].size(), delay);
      return 1;
    }

  PROGRESS line;
  progress_begin(&line, "sirscore: scoring");
  const Scorer sc = scorer(img, begin, n, static_cast<int>(s.taps), &line, outputs);

  double sir_in[2];
  const double e0 = energy(img[0], begin, n), e1 = energy(img[1], begin, n);
  sir_in[0] = 10.0 * std::log10((e0 > 0 ? e0 : 1e-300) / (e1 > 0 ? e1 : 1e-300));
  sir_in[1] = -sir_in[0];

  double sir_out[2][2];  // [output][source]
  double explained[2] = {1, 1};
  for (int o = 0; o < outputs; ++o)
    for (int k = 0; k < 2; ++k) {
      const Scorer::Result r = sc.sir(out[o], delay, k);
      sir_out[o][k] = r.sir;
      explained[o] = r.explained;
    }
  progress_end(&line);
  // The ratio ignores what lies outside both images, so a wrong delay can still score well; the
  // share of the output that the images explain shows it.
  for (int o = 0; o < outputs; ++o)
    if (explained[o] < 0.5)
      std::fprintf(stderr,
                   "sirscore: only %.0f%% of the power of output %d is explained by the images; "
                   "check -delay %ld and -mic %d\n",
                   100.0 * explained[o], o + 1, delay, mic);

  if (outputs == 1) {
    const int k = sir_out[0][1] > sir_out[0][0] ? 1 : 0;
    const double gain = sir_out[0][k] - sir_in[k];
    std::printf("source %d: SIR in = %.2f dB, out = %.2f dB, improvement = %.2f dB\n", k + 1, shown(sir_in[k]),
                shown(sir_out[0][k]), shown(gain));
    std::printf("mean improvement = %.2f dB\n", shown(gain));
    return 0;
  }
  const bool swapped = sir_out[1][0] + sir_out[0][1] > sir_out[0][0] + sir_out[1][1];
  double sum = 0;
  for (int k = 0; k < 2; ++k) {
    const int o = swapped ? 1 - k : k;
    const double gain = sir_out[o][k] - sir_in[k];
    sum += gain;
    std::printf("source %d: SIR in = %.2f dB, out = %.2f dB, improvement = %.2f dB\n", k + 1, shown(sir_in[k]),
                shown(sir_out[o][k]), shown(gain));
  }
  std::printf("mean improvement = %.2f dB\n", shown(sum / 2));
  return 0;
}
