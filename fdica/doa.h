// Direction-of-arrival estimation per bin and permutation solving by sorting the DOAs.
#pragma once

#include "fdica_constants.h"
#include "types.h"

// Writes directions [source][1 .. N/2] (degrees) and validity [source][1 .. N/2] from pinv(W[f]).
void DOA_estimation(const C3D& W, RMatrix& directions, IMatrix& validity, int sample_rate,
                    const RVector& mic_positions, const FDICA_CONSTANTS& k);

// The DOA in degrees of a source whose responses at microphones 0 and 1 have the given ratio,
// at freq Hz with spacing = position 0 - position 1 (m): 1 when valid, 0 when the arcsine's
// argument is out of range or NaN (degrees is then +90, -90 or NaN).
int DOA_of_ratio(COMPLEX ratio, double freq, double spacing, const FDICA_CONSTANTS& k, double* degrees);

// Below this frequency (Hz) the phase difference of the microphones at mic_positions[0] and [1]
// does not wrap, so a DOA says something: 340 / (2 |d0 - d1|).
double DOA_alias_free_hz(const RVector& mic_positions);

// How a bin whose outputs 0 and 1 have the DOAs d0 and d1 (degrees) stands to the sort of k
// (k.doa_larger_first): 1 out of its order, -1 in it, 0 for equal angles.
int DOA_order_vote(double d0, double d1, const FDICA_CONSTANTS& k);

// Reorders the rows of W [bin][output][input] in bins 1 .. N/2 by their DOA.
void SolvePerm_by_DOA(C3D& W, const RVector& mic_positions, int sample_rate, const FDICA_CONSTANTS& k);

// For methods whose outputs each hold one source across the whole spectrum: one order for all
// bins. In every bin below spatial aliasing (bin frequency under 340 / (2 |d0 - d1|) Hz) where
// both outputs' DOAs are valid, the bin votes for the order that the sort of SolvePerm_by_DOA
// would give it (equal angles do not vote); when more bins vote for exchanging the two outputs
// than for keeping them, rows 0 and 1 are exchanged in every bin 1 .. N/2. Returns 1 when they
// were exchanged.
int SolvePerm_by_DOA_whole(C3D& W, const RVector& mic_positions, int sample_rate,
                           const FDICA_CONSTANTS& k);

// Above spatial aliasing a method whose outputs each hold one source can still leave a band of
// bins with its two outputs exchanged (there the directions wrap, and the sources' models couple
// the bins too loosely to keep them in order). With the two sources' directions taken from the
// bins below aliasing (for each output, the median of its bins' sines of arrival from 150 Hz to
// 0.9 of the alias-free frequency), every band of band_hz from 0.9 of that frequency up keeps or
// exchanges its two outputs by which order fits the phases those directions predict at its bins:
// the order's fit is the sum over the band of |sin((psi_0 - psi_1) / 2)| (cos(phi_0 - psi_0) +
// cos(phi_1 - psi_1)), phi_l the phase of output l's response ratio (as DOA_of_ratio takes it)
// and psi_l the phase that output's direction predicts; the weight is 0 where the two predictions
// coincide. A band is exchanged only where the other order fits better by more than `margin` of
// twice the band's weights. Returns the number of bins exchanged (0 with a single microphone
// spacing of zero, fewer than two outputs, or no bin below aliasing).
int SolvePerm_by_DOA_bands(C3D& W, const RVector& mic_positions, int sample_rate, double band_hz, double margin);

// The bands' width and margin both separators use with --solve-perm-doa (batchsep after its
// whole-spectrum order, bench/dereverb_rooms.py; livesep's online method at each order decision,
// bench/livesep_sir.sh).
constexpr double kDoaBandHz = 500.0;
constexpr double kDoaBandMargin = 0.18;

// The decision of SolvePerm_by_DOA_bands on phases in hand: phase0[f] and phase1[f] (f = 1 .. N/2)
// the phases of outputs 0 and 1's response ratios, spacing the microphones' (position 0 minus
// position 1, m). Sets exchange[f] (f = 1 .. N/2) to 1 in the bins of the bands to exchange, else
// 0; scratch holds N/2 values. Returns the number of bins to exchange; allocates nothing. With
// last from 1 to N/2 the bins above it are neither read nor exchanged (0: none left out).
int DOA_bands_out_of_order(const double* phase0, const double* phase1, int N, int sample_rate, double spacing,
                           double band_hz, double margin, double* scratch, signed char* exchange, int last = 0);
