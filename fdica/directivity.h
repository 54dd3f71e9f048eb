// Directivity patterns of separating filters: the gain of each output for a far-field plane wave
// from each direction, bin by bin, in the separators' own geometry.
//
// A wave from direction theta (degrees; 0 broadside, positive towards the microphone with the
// larger position) reaches microphone m with the phase exp(+j 2 pi f d_m sin(theta) / c) relative
// to the array origin, c = 340 m/s: the steering vector of the null beamformer design and of the
// DOA estimation, and the geometry the mixture generator renders.
#pragma once

#include "types.h"

// Gain of a pattern where the filters cancel a direction exactly (0 in linear terms); dB.
const double PATTERN_FLOOR_DB = -300.0;

// count directions spread evenly over -90 ... 90 degrees, both ends included (count >= 2).
RVector pattern_angles(int count);

// gain_db [bin][angle], bins 0 .. fft_size / 2: 20 log10 |sum_m w[bin][m] a_m(angle)| of one output
// whose taps are w [bin][input] (at least fft_size / 2 + 1 bins), microphones at mic_pos [input]
// in metres, sample_rate in Hz. A gain of 0 gives PATTERN_FLOOR_DB.
void directivity_pattern(const CMatrix& w, int fft_size, const RVector& mic_pos, int sample_rate,
                         const RVector& angles, RMatrix& gain_db);

// Every output of W [bin][output][input] (all fft_size bins stored): gain_db [output][bin][angle].
void directivity_pattern(const C3D& W, const RVector& mic_pos, int sample_rate, const RVector& angles,
                         R3D& gain_db);

// Each bin relative to its loudest direction: the largest value of every row becomes 0 dB.
void pattern_normalize_bins(RMatrix& gain_db);

// A bin whose gain varies over the directions by less than this has no null; dB.
const double PATTERN_MIN_NULL_DEPTH_DB = 1.0;

// null_deg [bin]: the direction of the smallest gain of each bin (the first one on ties); NaN for
// a bin with no null (flatter than PATTERN_MIN_NULL_DEPTH_DB, such as the identity's).
void pattern_nulls(const RMatrix& gain_db, const RVector& angles, RVector& null_deg);

// The highest bin of an FFT of fft_size at sample_rate whose frequency lies below the onset of
// spatial aliasing for the first `inputs` microphones of mic_pos, c / (2 * widest spacing); at most
// fft_size / 2. Every bin for coincident microphones.
int pattern_alias_free_bins(int fft_size, int sample_rate, const RVector& mic_pos, int inputs);

// The direction an output cancels overall: the median of null_deg over bins 1 .. last_bin (NaN
// when that range is empty).
double pattern_deepest_null(const RVector& null_deg, int last_bin);
