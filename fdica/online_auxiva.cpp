// Online AuxIVA, frame by frame, on the 2 x 2 kernels of iva2x2.h.
#include "online_auxiva.h"

#include <cmath>
#include <utility>

#include "doa.h"
#include "mathtool.h"
#include "projection_back.h"
#include "signal_band.h"

namespace {

// Until a covariance holds this many frames it is of rank one, and an update would scale a row
// without bound: the matrices wait.
constexpr long kWarmupFrames = 2;
// Diagonal loading of the covariances the updates see, relative to their mean eigenvalue: keeps a
// bin that one source fills alone (a nearly singular covariance) from an unbounded row.
constexpr double kLoading = 1e-6;
// Norms below this give the largest weight; only a digital silence on every bin comes near it.
constexpr double kNormFloor = 1e-12;

HERM2 loaded(const HERM2& V) {
  HERM2 L = V;
  herm2_load(L, kLoading * 0.5 * (V.a + V.d));
  return L;
}

// The bin's two outputs change places, their covariances with them.
void exchange_outputs(ONLINE_BIN& b) {
  std::swap(b.w[0][0], b.w[1][0]);
  std::swap(b.w[0][1], b.w[1][1]);
  std::swap(b.V[0], b.V[1]);
}

// First and last bin of band j (band 0 is the anchor below band_from).
void band_bins(const ONLINE_AUXIVA& s, size_t j, int& from, int& to) {
  from = s.band_from + (static_cast<int>(j) - 1) * s.band_bins;
  to = from + s.band_bins - 1 < s.N / 2 ? from + s.band_bins - 1 : s.N / 2;
}

// The frame's envelopes (each output's norm over a band, gathered in `now` with the matrices in
// hand) into the bands' averages, over the frames learned and then forgetting band_forget per frame.
void band_statistics(ONLINE_AUXIVA& s) {
  const double frames = static_cast<double>(s.band_frames++);
  const double keep = frames / (frames + 1.0) < s.band_forget ? frames / (frames + 1.0) : s.band_forget;
  const double rest = 1.0 - keep;
  double below[2] = {0.0, 0.0};
  for (ONLINE_BAND& B : s.band) {
    double e[2];
    for (int k = 0; k < 2; ++k) {
      e[k] = std::sqrt(B.now[k]);
      B.mean[k] = keep * B.mean[k] + rest * e[k];
      B.square[k] = keep * B.square[k] + rest * e[k] * e[k];
      for (int i = 0; i < 2; ++i) B.cross[k][i] = keep * B.cross[k][i] + rest * e[k] * below[i];
    }
    below[0] = e[0];
    below[1] = e[1];
  }
}

}  // namespace

void online_auxiva_init(ONLINE_AUXIVA& s, const C3D& W_init, double forget, int update, double min_power) {
  s.N = static_cast<int>(W_init.size());
  s.forget = forget;
  s.update = update;
  s.min_power = min_power;
  s.bin.assign(s.N / 2, ONLINE_BIN{});
  s.vote.assign(s.N / 2, 0);
  for (auto& p : s.band_phase) p.assign(s.N / 2 + 1, 0.0);
  s.band_sines.assign(s.N / 2 + 1, 0.0);
  s.band_exchange.assign(s.N / 2 + 1, 0);
  s.top = 0;
  s.bin_power.assign(s.N / 2 + 1, 0.0);
  online_auxiva_reset(s, W_init);
}

void online_auxiva_reset(ONLINE_AUXIVA& s, const C3D& W_init) {
  for (int f = 1; f <= s.N / 2; ++f) {
    ONLINE_BIN& b = s.bin[f - 1];
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) b.w[r][c] = W_init[f][r][c];
    b.V[0] = herm2_zero();
    b.V[1] = herm2_zero();
  }
  s.frames = 0;
  for (ONLINE_BAND& b : s.band) b = ONLINE_BAND{};
  s.band_frames = 0;
}

int online_auxiva_update(ONLINE_AUXIVA& s, const CVector& x0, const CVector& x1) {
  const int half = online_auxiva_learned(s);
  const bool finding = s.find_band && s.top == 0;
  // The weight of source k is (norm of its outputs over the learned bins)^(shape - 2) with the
  // matrices in hand.
  // The same outputs' powers, band by band, give the bands' envelopes (band_statistics).
  double r[2] = {0.0, 0.0}, p[2] = {0.0, 0.0};
  const int band_first = s.band.empty() ? half + 1 : s.band_from - s.band_bins;
  for (ONLINE_BAND& B : s.band) B.now[0] = B.now[1] = 0.0;
  for (int f = 1; f <= half; ++f) {
    const ONLINE_BIN& b = s.bin[f - 1];
    const COMPLEX a = x0[f], c = x1[f];
    double y[2];
    for (int k = 0; k < 2; ++k) {
      y[k] = c_power(c_add(c_mul(b.w[k][0], a), c_mul(b.w[k][1], c)));
      r[k] += y[k];
    }
    if (f >= band_first) {
      ONLINE_BAND& B = s.band[(f - band_first) / s.band_bins];
      B.now[0] += y[0];
      B.now[1] += y[1];
    }
    p[0] += c_power(a);
    p[1] += c_power(c);
  }
  if (p[0] < s.min_power && p[1] < s.min_power) return 0;
  if (finding)
    for (int f = 1; f <= half; ++f) s.bin_power[f] += c_power(x0[f]) + c_power(x1[f]);
  double phi[2];
  for (int k = 0; k < 2; ++k) {
    const double n = std::sqrt(r[k]);
    const double floored = n > kNormFloor ? n : kNormFloor;
    phi[k] = s.shape == 1.0 ? 1.0 / floored : std::pow(floored, s.shape - 2.0);
  }
  if (!std::isfinite(phi[0]) || !std::isfinite(phi[1]) || !std::isfinite(p[0] + p[1])) return 0;

  // The covariances start as an average over 1 + growth x t frames and turn into the exponential
  // forgetting once that average is as long as the forgetting's memory: the first frames are not
  // drowned by the empty start.
  const double memory = 1.0 + s.growth * static_cast<double>(s.frames);
  const double alpha = (memory - 1.0) / memory < s.forget ? (memory - 1.0) / memory : s.forget;
  if (!s.band.empty()) band_statistics(s);
  const bool move = s.frames + 1 >= (s.warmup > kWarmupFrames ? s.warmup : kWarmupFrames);
  // The band is found as the matrices first move; its bins keep them as they started.
  const int learned = move && finding ? (s.top = signal_band_top(s.bin_power.data(), half)) : half;
  for (int f = 1; f <= learned; ++f) {
    ONLINE_BIN& b = s.bin[f - 1];
    const COMPLEX a = x0[f], c = x1[f];
    herm2_rank1(b.V[0], alpha, (1.0 - alpha) * phi[0], a, c);
    herm2_rank1(b.V[1], alpha, (1.0 - alpha) * phi[1], a, c);
    if (!move) continue;
    const HERM2 V0 = loaded(b.V[0]), V1 = loaded(b.V[1]);
    if (s.update == kOnlineIP2) {
      ip2_update(b.w, V0, V1);
    } else {
      ip_update(b.w, V0, 0);
      ip_update(b.w, V1, 1);
    }
  }
  s.frames += 1;
  return 1;
}

void online_auxiva_bands(ONLINE_AUXIVA& s, int from, int bins) {
  s.band.clear();
  s.band_from = 0;
  if (bins < 1 || from - bins < 1 || from > s.N / 2) return;
  s.band_from = from;
  s.band_bins = bins;
  // the anchor and the bands above it, the last one possibly shorter
  s.band.assign(1 + (s.N / 2 - from + bins) / bins, ONLINE_BAND{});
  s.band_frames = 0;
}

int online_auxiva_align_bands(ONLINE_AUXIVA& s, double min_gain) {
  int exchanged = 0;
  // Each band against the one below it, from the lowest up: the envelopes of neighbouring bands
  // move together where those of distant ones need not (a talker's fricatives fill the high band
  // while its vowels leave it empty).
  for (size_t j = 1; j < s.band.size(); ++j) {
    ONLINE_BAND& B = s.band[j];
    const ONLINE_BAND& below = s.band[j - 1];
    double sd[2], below_sd[2];
    for (int k = 0; k < 2; ++k) {
      sd[k] = std::sqrt(std::fmax(0.0, B.square[k] - B.mean[k] * B.mean[k]));
      below_sd[k] = std::sqrt(std::fmax(0.0, below.square[k] - below.mean[k] * below.mean[k]));
    }
    if (!(sd[0] > 0.0 && sd[1] > 0.0 && below_sd[0] > 0.0 && below_sd[1] > 0.0)) continue;
    double rho[2][2];  // Pearson correlation of output k here with output i below
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 2; ++i) rho[k][i] = (B.cross[k][i] - B.mean[k] * below.mean[i]) / (sd[k] * below_sd[i]);
    if (!(rho[0][1] + rho[1][0] - rho[0][0] - rho[1][1] > min_gain)) continue;
    int from, to;
    band_bins(s, j, from, to);
    for (int f = from; f <= to; ++f) exchange_outputs(s.bin[f - 1]);
    std::swap(B.mean[0], B.mean[1]);
    std::swap(B.square[0], B.square[1]);
    std::swap(B.cross[0], B.cross[1]);
    // the band above met this band's outputs in the other order
    if (j + 1 < s.band.size())
      for (int k = 0; k < 2; ++k) std::swap(s.band[j + 1].cross[k][0], s.band[j + 1].cross[k][1]);
    ++exchanged;
  }
  return exchanged;
}

int online_auxiva_solve_doa(ONLINE_AUXIVA& s, const RVector& mic_positions, int sample_rate,
                            const FDICA_CONSTANTS& k, double gap_degrees) {
  const double spacing = mic_positions[0] - mic_positions[1];  // m
  const double alias = DOA_alias_free_hz(mic_positions);       // Hz
  int keep = 0, swap = 0;
  const int learned = online_auxiva_learned(s);
  for (int f = 1; f <= s.N / 2; ++f) {
    signed char& vote = s.vote[f - 1];
    vote = 0;  // +1 breaks the rule, -1 keeps it, with a clear difference of the directions
    const double freq = static_cast<double>(f) * sample_rate / s.N;
    if (!(freq < alias) || f > learned) continue;
    const COMPLEX(&w)[2][2] = s.bin[f - 1].w;
    // Column l of inv(w) is column l of adj(w) up to one factor, so the ratio of its entries needs
    // no determinant.
    if (c_power(w[1][0]) == 0.0 || c_power(w[0][0]) == 0.0) continue;
    double d[2];  // degrees
    const int v0 = DOA_of_ratio(c_div(w[1][1], c_neg(w[1][0])), freq, spacing, k, &d[0]);
    const int v1 = DOA_of_ratio(c_div(c_neg(w[0][1]), w[0][0]), freq, spacing, k, &d[1]);
    const int stand = v0 && v1 ? DOA_order_vote(d[0], d[1], k) : 0;
    if (stand == 0) continue;
    (stand > 0 ? swap : keep) += 1;
    if (std::fabs(d[0] - d[1]) >= gap_degrees) vote = static_cast<signed char>(stand);
  }
  const int order = swap > keep ? 1 : 0;
  const signed char odd = order ? -1 : 1;  // the vote of a bin that disagrees with the decision
  for (int f = 1; f <= s.N / 2; ++f)
    if (s.vote[f - 1] == odd) exchange_outputs(s.bin[f - 1]);
  return order;
}

int online_auxiva_order_bands(ONLINE_AUXIVA& s, const RVector& mic_positions, int sample_rate, double band_hz,
                              double margin) {
  if (mic_positions.size() < 2 || s.N < 4) return 0;
  // Column l of inv(w) is column l of adj(w) up to one factor: its ratio's phase needs no inverse.
  for (int f = 1; f <= s.N / 2; ++f) {
    const COMPLEX(&w)[2][2] = s.bin[f - 1].w;
    s.band_phase[0][f] = c_angle(c_mul(w[1][1], c_conj(c_neg(w[1][0]))));
    s.band_phase[1][f] = c_angle(c_mul(c_neg(w[0][1]), c_conj(w[0][0])));
  }
  const int exchanged = DOA_bands_out_of_order(s.band_phase[0].data(), s.band_phase[1].data(), s.N, sample_rate,
                                               mic_positions[0] - mic_positions[1], band_hz, margin,
                                               s.band_sines.data(), s.band_exchange.data(), online_auxiva_learned(s));
  for (int f = 1; f <= s.N / 2 && exchanged; ++f)
    if (s.band_exchange[f]) exchange_outputs(s.bin[f - 1]);
  return exchanged;
}

void online_auxiva_image_power(const ONLINE_AUXIVA& s, int k, const CVector& x0, const CVector& x1, double tol,
                               double power[2]) {
  const int learned = online_auxiva_learned(s);
  for (int f = 1; f <= learned; ++f) {
    COMPLEX p[2][2];
    ProjectionBack_bin(s.bin[f - 1].w, k, tol, p);
    for (int m = 0; m < 2; ++m) power[m] += c_power(c_add(c_mul(p[m][0], x0[f]), c_mul(p[m][1], x1[f])));
  }
}
