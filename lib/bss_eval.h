// How well estimated signals match the true ones, in the measures of the source separation field:
// the BSS Eval decomposition (version 3) of an estimate into its target (the reference seen through
// a short time-invariant filter), interference (what filtered versions of the other references
// add to that), and artefacts (the rest), giving SDR, SIR, SAR and, for multichannel images, ISR;
// and the scale-invariant SDR. Pure functions on samples; the scorer tool reads the files.
//
// Every projection is onto the span of `taps` delayed copies (0 .. taps - 1 samples) of reference
// signals, with the references zero-padded by taps - 1 samples as the decomposition defines. The
// correlations that form the normal equations and the filtered references are computed block by
// block with FFTs, so that the working memory does not grow with the length of the signals.
#pragma once

#include <cstddef>
#include <vector>

namespace bss_eval {

// Samples x[0 .. n); every sample outside reads as zero. Not owned.
struct Span {
  const double* x = nullptr;
  size_t n = 0;
};

// Ratios of one (estimate, reference) pair in dB; a zero denominator gives +infinity (a zero
// numerator over a zero denominator gives NaN, which the callers rule out by refusing silent
// signals). isr is computed only by the images criteria (else 0).
struct Ratios {
  double sdr = 0, sir = 0, sar = 0, isr = 0;
};

// refs[i][c]: reference signal i at channel c; ests[j][c]: estimate j at channel c; every entry
// of both has the same channel count C, and signals are compared over the longest of them.
// images false ("sources" criteria, C must be 1): the target is the projection of the estimate
// onto the reference's delayed copies, SDR = |target|^2 / |estimate - target|^2,
// SIR = |target|^2 / |interference|^2, SAR = |target + interference|^2 / |artefacts|^2.
// images true: every channel of an estimate is projected onto the delayed copies of all channels
// of the reference (and of all references); the target is the reference image itself and the
// difference between projection and image is the spatial distortion, SDR = |image|^2 /
// |estimate - image|^2, ISR = |image|^2 / |spatial distortion|^2, SIR and SAR as above with sums
// over the channels. A delayed copy that lies in the span of the others to within rounding (a
// band without energy, one image a short filter of another) is left out of the basis: the span,
// and so every projection, stays the same. Returns [estimate][reference].
std::vector<std::vector<Ratios>> decompose(const std::vector<std::vector<Span>>& refs,
                                           const std::vector<std::vector<Span>>& ests, int taps, bool images);

// Scale-invariant SDR of est against ref in dB: the target is the multiple of ref closest to est,
// 10 log10(|target|^2 / |est - target|^2). The signals are taken as they are (no mean removed).
double si_sdr(Span ref, Span est);

// The assignment of estimates to distinct references (result[j] = reference of estimate j) with
// the largest mean of score[j][result[j]]; score has one row per estimate, at least as many
// references as estimates. Ties go to the assignment first in lexicographic order.
std::vector<int> best_assignment(const std::vector<std::vector<double>>& score);

// result[p][m + max_lag] = sum over u of left[p](u) * right[p](u + m), for |m| <= max_lag.
std::vector<std::vector<double>> cross_correlations(const std::vector<Span>& left,
                                                    const std::vector<Span>& right, int max_lag);

// The lag (|lag| <= max_lag) at which the outputs match the references best: output o sample
// n + lag belongs to reference sample n. Each output is matched with the reference it correlates
// with most at that lag (normalised correlation), and the lag with the largest sum over the
// outputs wins. Only the first `window` samples of the references take part.
long find_delay(const std::vector<Span>& refs, const std::vector<Span>& outs, int max_lag, size_t window);

}  // namespace bss_eval
