// Each source's images fitted to the recorded microphones ("-back ls").
#pragma once

#include <cstddef>
#include <vector>

#include "fdica_constants.h"
#include "synthesis.h"
#include "types.h"

// The recording as it came in, kept in single precision beside the spectra while the method
// learns: a method that removes reverberation hands the synthesis other spectra than these.
using RECORDED = std::vector<std::vector<float>>;  // [channel][sample]

// Where the fit is ill-determined (the two images in a bin nearly one signal) it leans towards
// the images as the pseudo-inverse gives them: a ridge of this share of the bin's image power.
// Between 0 and 0.1 the benchmarks' medians move by 0.1 dB at most.
constexpr double kFitRidge = 1e-3;

// images[k][m] [sample] becomes source k's image at microphone m, 2 sources and 2 microphones,
// laid out as the synthesis lays out its rows (late by n / 2, `length` samples). Each image is
// first made through the pseudo-inverse of W (projection back on the spectra X [channel][frame]
// [bin], n bins, by `synthesis`); the two sources' images at microphone m are analysed again in
// X's frames (window w, its first window_size points, `shift` apart) and, in every bin f from
// first_bin to n / 2, get the scales c_m(f) with which they add up to the recorded microphone m
// as closely as least squares over the frames can,
//   c_m = (sum_t r_m(t) y(t)^H + lambda 1^T) (sum_t y(t) y(t)^H + lambda I)^-1,
// y(t) the two images' frames, r_m(t) the recorded one, lambda kFitRidge of the bin's image power;
// each scale joins its image's projection-back filter, and the images are made again from X. The
// frames reaching into either end, which the synthesis does not rebuild exactly, are left out of
// the sums; bins below first_bin, and a bin whose images are one signal to rounding or silent,
// keep scales of 1. Work goes to up to `threads` threads, each part with its own fixed order: the
// same bits for every count.
void fit_images(const C3D& W, const C3D& X, const RECORDED& recorded, const RESYNTHESIS& synthesis, const RVector& w,
                int window_size, int shift, size_t length, int first_bin, int threads, const FDICA_CONSTANTS& k,
                std::vector<RMatrix>& images);
