// sirscore's BSS Eval report: the separated signals aligned with the true images, scored whole
// and frame by frame (lib/bss_eval), printed as a table or as one JSON object.
// Header-only, so that sirscore stays a single program source.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bss_eval.h"

namespace sirscore {

// The signals on the scored span, all of the same length: image time begin .. begin + n, with
// the separated signals advanced by the delay. Channel 0 is the reference microphone, channel 1
// (the images criteria only) the other one.
struct Aligned {
  size_t n = 0;
  std::vector<std::vector<std::vector<double>>> ref;  // [source][channel][sample]
  std::vector<std::vector<std::vector<double>>> est;  // [output][channel][sample]
  std::vector<std::vector<double>> mix;               // [channel][sample]: sum of the images
};

// x becomes its samples from .. from + n, zero where x has none; in place.
inline void shift(std::vector<double>& x, long from, size_t n) {
  if (from > 0) {
    x.erase(x.begin(), x.begin() + std::min(static_cast<size_t>(from), x.size()));
  } else if (from < 0) {
    x.insert(x.begin(), static_cast<size_t>(-from), 0.0);
  }
  x.resize(n, 0.0);
}

struct Figures {
  double sdr = 0, sir = 0, sar = 0, isr = 0, si_sdr = 0;
};

// One source as scored: the output that estimates it and the unprocessed mixture's figures.
struct SourceScore {
  int source = 0, output = 0;  // from 0
  Figures out, mix;
};

struct Options {
  int taps = 512;       // distortion filter length
  bool images = false;  // the images criteria, over both microphones
};

inline bool silent(const std::vector<double>& x, size_t from, size_t len) {
  for (size_t t = from; t < from + len; ++t)
    if (x[t] != 0) return false;
  return true;
}

// False when a reference or a separated signal is silent over [from, from + len): its ratios
// would be 0 / 0.
inline bool scorable(const Aligned& a, size_t from, size_t len) {
  for (const auto& r : a.ref)
    for (const auto& c : r)
      if (silent(c, from, len)) return false;
  for (const auto& e : a.est)
    for (const auto& c : e)
      if (silent(c, from, len)) return false;
  return true;
}

// Scores [from, from + len). perm[o] is the source of output o; empty: chosen here by the
// largest mean SIR, and returned through `chosen`.
inline std::vector<SourceScore> score(const Aligned& a, size_t from, size_t len, const Options& opt,
                                      const std::vector<int>& perm, std::vector<int>* chosen) {
  using bss_eval::Span;
  auto span = [&](const std::vector<double>& x) { return Span{x.data() + from, len}; };
  std::vector<std::vector<Span>> refs, ests;
  const size_t channels = opt.images ? 2 : 1;
  for (const auto& r : a.ref) {
    refs.emplace_back();
    for (size_t c = 0; c < channels; ++c) refs.back().push_back(span(r[c]));
  }
  for (const auto& e : a.est) {
    ests.emplace_back();
    for (size_t c = 0; c < channels; ++c) ests.back().push_back(span(e[c]));
  }
  ests.emplace_back();  // the mixture, as if it were every source's estimate
  for (size_t c = 0; c < channels; ++c) ests.back().push_back(span(a.mix[c]));
  const std::vector<std::vector<bss_eval::Ratios>> r = bss_eval::decompose(refs, ests, opt.taps, opt.images);
  std::vector<int> p = perm;
  if (p.empty()) {
    std::vector<std::vector<double>> sir(a.est.size());
    for (size_t o = 0; o < a.est.size(); ++o)
      for (size_t s = 0; s < a.ref.size(); ++s) sir[o].push_back(r[o][s].sir);
    p = bss_eval::best_assignment(sir);
  }
  if (chosen) *chosen = p;
  auto figures = [&](const bss_eval::Ratios& x, const std::vector<double>& est, int s) {
    Figures f;
    f.sdr = x.sdr;
    f.sir = x.sir;
    f.sar = x.sar;
    f.isr = x.isr;
    f.si_sdr = bss_eval::si_sdr(span(a.ref[s][0]), span(est));
    return f;
  };
  std::vector<SourceScore> out;
  for (size_t s = 0; s < a.ref.size(); ++s)
    for (size_t o = 0; o < p.size(); ++o) {
      if (p[o] != static_cast<int>(s)) continue;
      SourceScore sc;
      sc.source = static_cast<int>(s);
      sc.output = static_cast<int>(o);
      sc.out = figures(r[o][s], a.est[o][0], static_cast<int>(s));
      sc.mix = figures(r[a.est.size()][s], a.mix[0], static_cast<int>(s));
      out.push_back(sc);
    }
  return out;
}

// A ratio whose disturbance is exactly zero is infinite; it is shown as 300 dB, beyond anything
// 16-bit or double precision signals reach otherwise. 0 / 0 (NaN) cannot come here: silent
// signals are refused, and silent frames not scored, before; should it, it reads as the worst.
inline double shown_db(double v) {
  if (std::isnan(v)) return -300;
  if (v > 300) return 300;
  if (v < -300) return -300;
  return std::fabs(v) < 0.00005 ? 0.0 : v;
}

// The whole-signal scores and, in framewise mode, those of every frame.
struct Report {
  long delay = 0;
  bool delay_found = false;
  int mic = 1;
  double fs = 16000;
  long begin = 0;
  size_t samples = 0;
  Options opt;
  std::vector<int> perm;  // [output] = source
  std::vector<SourceScore> whole;
  // the SIR lines' figures of each whole-signal entry (-sir64), dB
  std::vector<double> sir64_in, sir64_out;
  bool framewise = false;
  size_t win = 0, hop = 0;
  struct Frame {
    size_t start;
    bool scored;
    std::vector<SourceScore> s;
  };
  std::vector<Frame> frames;
};

// An improvement has no SAR: the mixture lies wholly in the span of the references, so its SAR
// is limited only by rounding.
inline void json_figures(const Figures& f, bool images, bool sar) {
  std::printf("\"sdr\": %.4f, \"sir\": %.4f", shown_db(f.sdr), shown_db(f.sir));
  if (sar) std::printf(", \"sar\": %.4f", shown_db(f.sar));
  if (images) std::printf(", \"isr\": %.4f", shown_db(f.isr));
  std::printf(", \"si_sdr\": %.4f", shown_db(f.si_sdr));
}

inline Figures difference(const Figures& a, const Figures& b) {
  Figures d;
  d.sdr = shown_db(a.sdr) - shown_db(b.sdr);
  d.sir = shown_db(a.sir) - shown_db(b.sir);
  d.sar = shown_db(a.sar) - shown_db(b.sar);
  d.isr = shown_db(a.isr) - shown_db(b.isr);
  d.si_sdr = shown_db(a.si_sdr) - shown_db(b.si_sdr);
  return d;
}

// Means over the scored sources of the figures as shown and of their improvements.
inline void means(const std::vector<SourceScore>& all, Figures* mean, Figures* gain) {
  auto add = [&](Figures* to, const Figures& f, double w) {
    to->sdr += w * f.sdr;
    to->sir += w * f.sir;
    to->sar += w * f.sar;
    to->isr += w * f.isr;
    to->si_sdr += w * f.si_sdr;
  };
  const Figures none;
  for (const SourceScore& s : all) {
    add(mean, difference(s.out, none), 1.0 / all.size());
    add(gain, difference(s.out, s.mix), 1.0 / all.size());
  }
}

inline void json_source(const SourceScore& s, bool images) {
  std::printf("{\"source\": %d, \"output\": %d, ", s.source + 1, s.output + 1);
  json_figures(s.out, images, true);
  std::printf(", \"mixture\": {");
  json_figures(s.mix, images, true);
  std::printf("}, \"improvement\": {");
  json_figures(difference(s.out, s.mix), images, false);
  std::printf("}");
}

inline void print_json(const Report& r) {
  std::printf("{\"criteria\": \"%s\", \"filter_taps\": %d, \"fs\": %g, \"mic\": %d, \"begin\": %ld, "
              "\"samples\": %zu, \"delay\": %ld, \"delay_found\": %s,\n",
              r.opt.images ? "images" : "sources", r.opt.taps, r.fs, r.mic, r.begin, r.samples, r.delay,
              r.delay_found ? "true" : "false");
  // [source] = output estimating it, from 1; null for a source no output is scored against
  std::printf(" \"permutation\": [");
  const size_t nsrc = 2;
  for (size_t s = 0; s < nsrc; ++s) {
    int o = -1;
    for (size_t k = 0; k < r.perm.size(); ++k)
      if (r.perm[k] == static_cast<int>(s)) o = static_cast<int>(k);
    if (o < 0)
      std::printf("%snull", s ? ", " : "");
    else
      std::printf("%s%d", s ? ", " : "", o + 1);
  }
  std::printf("],\n \"sources\": [\n");
  for (size_t k = 0; k < r.whole.size(); ++k) {
    std::printf("  ");
    json_source(r.whole[k], r.opt.images);
    if (k < r.sir64_in.size())
      std::printf(", \"sir64\": {\"in\": %.4f, \"out\": %.4f, \"improvement\": %.4f}", r.sir64_in[k],
                  r.sir64_out[k], r.sir64_out[k] - r.sir64_in[k]);
    std::printf("}%s\n", k + 1 < r.whole.size() ? "," : "");
  }
  Figures mean, mean_gain;
  means(r.whole, &mean, &mean_gain);
  std::printf(" ],\n \"mean\": {");
  json_figures(mean, r.opt.images, true);
  std::printf(", \"improvement\": {");
  json_figures(mean_gain, r.opt.images, false);
  std::printf("}}");
  if (r.framewise) {
    std::printf(",\n \"window\": %zu, \"hop\": %zu,\n \"frames\": [", r.win, r.hop);
    for (size_t f = 0; f < r.frames.size(); ++f) {
      const Report::Frame& fr = r.frames[f];
      std::printf("%s\n  {\"start\": %.4f, \"end\": %.4f, \"sources\": ", f ? "," : "",
                  (r.begin + fr.start) / r.fs, (r.begin + fr.start + r.win) / r.fs);
      if (!fr.scored) {
        std::printf("null}");
        continue;
      }
      std::printf("[");
      for (size_t k = 0; k < fr.s.size(); ++k) {
        if (k) std::fputs(", ", stdout);
        json_source(fr.s[k], r.opt.images);
        std::printf("}");
      }
      std::printf("]}");
    }
    std::printf("\n ]");
  }
  std::printf("\n}\n");
}

inline void table_row(const char* lead, const Figures& f, const Figures& d, bool images) {
  std::printf("%s %7.2f %7.2f %7.2f", lead, shown_db(f.sdr), shown_db(f.sir), shown_db(f.sar));
  if (images) std::printf(" %7.2f", shown_db(f.isr));
  std::printf(" %7.2f | %7.2f %7.2f", shown_db(f.si_sdr), d.sdr, d.sir);
  if (images) std::printf(" %7.2f", d.isr);
  std::printf(" %7.2f\n", d.si_sdr);
}

inline void table_head(const char* lead, bool images) {
  std::printf("%s %7s %7s %7s", lead, "SDR", "SIR", "SAR");
  if (images) std::printf(" %7s", "ISR");
  std::printf(" %7s | %7s %7s", "SI-SDR", "+SDR", "+SIR");
  if (images) std::printf(" %7s", "+ISR");
  std::printf(" %7s\n", "+SI-SDR");
}

inline void print_table(const Report& r) {
  std::printf("BSS Eval %s, %d-tap filters, delay %ld samples (%s), reference microphone %d, %.2f s from %.2f s\n",
              r.opt.images ? "images" : "sources", r.opt.taps, r.delay,
              r.delay_found ? "found by cross-correlation" : "given", r.mic, r.samples / r.fs, r.begin / r.fs);
  table_head("source output", r.opt.images);
  for (const SourceScore& s : r.whole) {
    char lead[32];
    std::snprintf(lead, sizeof lead, "%6d %6d", s.source + 1, s.output + 1);
    table_row(lead, s.out, difference(s.out, s.mix), r.opt.images);
  }
  Figures mean, gain;
  means(r.whole, &mean, &gain);
  if (r.whole.size() > 1) table_row("  mean       ", mean, gain, r.opt.images);
  std::printf("dB; + columns: improvement over the unprocessed mixture %s\n",
              r.opt.images ? "at both microphones" : "at the reference microphone");
  if (!r.framewise) return;
  std::printf("frames of %.2f s every %.2f s:\n", r.win / r.fs, r.hop / r.fs);
  table_head(" start source", r.opt.images);
  for (const Report::Frame& fr : r.frames) {
    char lead[32];
    if (!fr.scored) {
      std::printf("%6.2f      -   silent reference or output: not scored\n", (r.begin + fr.start) / r.fs);
      continue;
    }
    for (const SourceScore& s : fr.s) {
      std::snprintf(lead, sizeof lead, "%6.2f %6d", (r.begin + fr.start) / r.fs, s.source + 1);
      table_row(lead, s.out, difference(s.out, s.mix), r.opt.images);
    }
  }
}

}  // namespace sirscore
