// Online AuxIVA for two sources and two microphones: the unmixing matrices follow the signal frame
// by frame. Each source keeps, per bin, a covariance of the microphone spectra weighted by the
// source's spherical generalized Gaussian model (norm of the source over the learned bins to the power
// shape - 2; shape 1 is the spherical Laplace model) and discounted by a forgetting factor; after every frame the matrices are moved to the minimum of the auxiliary
// function for those covariances (iva2x2.h). The weight ties the bins of a source together, so
// the outputs tend to come out in the same order in every bin.
//
// A frame costs, per learned bin, two rank-one covariance updates and one 2 x 2 update; nothing is
// allocated after online_auxiva_init.
#pragma once

#include <vector>

#include "fdica_constants.h"
#include "iva2x2.h"
#include "types.h"

enum {
  kOnlineIP = 0,   // one iterative projection of each row
  kOnlineIP2 = 1,  // the pairwise closed form for both rows (IP where the pair is degenerate)
};

// What one learned bin carries, side by side so that a frame walks memory in one direction.
struct ONLINE_BIN {
  COMPLEX w[2][2];  // [output][input]
  HERM2 V[2];       // [output]: weighted covariance of the microphone spectra
};

// Envelope statistics of one band of bins (online_auxiva_align_bands): the envelope of output k
// is its norm over the band's bins, frame by frame.
struct ONLINE_BAND {
  double mean[2];      // [k] average of the envelope
  double square[2];    // [k] average of its square
  double cross[2][2];  // [k][i] average of its product with the envelope of output i in the band below
  double now[2];       // [k] the current frame's squared envelope, gathered with the sources' weights
};

struct ONLINE_AUXIVA {
  int N = 0;               // FFT length: bins 1 .. N/2 are learned, bin 0 and the mirror are not
  double forget = 0.995;   // weight of the past per frame, 0 < forget <= 1
  int update = kOnlineIP2;
  double min_power = 0.0;  // frames below this on both channels (sum of |X|^2 over the learned
                           // bins, full scale = 1.0) leave the state alone
  // While the covariances are still an average of every frame seen, that average spans
  // 1 + growth x (frames learned) frames: with growth below 1 the first frames, weighted with
  // matrices that had not separated anything yet, are forgotten as the average grows.
  double growth = 1.0;
  // Shape of the sources' spherical generalized Gaussian model, 0 < shape < 2: a frame weighs
  // norm^(shape - 2) in its source's covariances. Below 1 (the Laplace model) the loudest frames
  // count for less, above it for more.
  double shape = 1.0;
  // The matrices stay as they started until this many frames have been learned (at least two:
  // before that a covariance is of rank one): a start that already separates (null beams) plays
  // while the covariances gather frames, instead of the solutions of a few frames.
  long warmup = 0;
  long frames = 0;         // frames learned since the last reset
  // With find_band the frames' powers until the end of the warm-up find a band at the top of the
  // spectrum that holds no signal (signal_band_top); from then on only bins 1 .. top are learned,
  // counted in the sources' norms and put in order, and the band keeps the matrices it started
  // with. top stays 0 (every bin) until then, and across resets.
  bool find_band = false;
  int top = 0;
  std::vector<double> bin_power;  // [f]: the frames' |x0|^2 + |x1|^2 until the band is found
  // Bands aligned by their envelopes (online_auxiva_align_bands): bins band_from .. N/2 in bands
  // of band_bins, the first one against an anchor of the band_bins bins below band_from; 0 leaves
  // it out. The statistics average the frames learned, then forget band_forget per frame.
  int band_from = 0;
  int band_bins = 16;
  double band_forget = 0.995;
  std::vector<ONLINE_BAND> band;  // [0] the anchor, then the bands upwards; online_auxiva_bands
  long band_frames = 0;           // frames in the bands' statistics
  std::vector<ONLINE_BIN> bin;    // [f - 1], f = 1 .. N/2
  std::vector<signed char> vote;  // [f - 1]: scratch of online_auxiva_solve_doa
  // scratch of online_auxiva_order_bands, [f] for f = 1 .. N/2
  std::vector<double> band_phase[2], band_sines;
  std::vector<signed char> band_exchange;
};

// Bins 1 .. this are learned: top, or all N/2 while no band has been found.
inline int online_auxiva_learned(const ONLINE_AUXIVA& s) { return s.top > 0 ? s.top : s.N / 2; }

// Sizes the state for W_init [bin][output][input] (N bins, 2 x 2) and resets it.
void online_auxiva_init(ONLINE_AUXIVA& s, const C3D& W_init, double forget, int update = kOnlineIP2,
                        double min_power = 0.0);

// Back to W_init with empty covariances; the next frame starts the averages afresh.
void online_auxiva_reset(ONLINE_AUXIVA& s, const C3D& W_init);

// Learns from one frame: x0 and x1 are the spectra of microphones 0 and 1, at least N/2 + 1 bins
// each (all N are usually passed; only 1 .. N/2 are read). 1 when the frame was learned, 0 when
// it was too quiet or its weights were not finite (the state is then unchanged).
int online_auxiva_update(ONLINE_AUXIVA& s, const CVector& x0, const CVector& x1);

// Sets bins from .. N/2 to be aligned in bands of `bins` bins, anchored on the `bins` bins below
// `from`, and empties their statistics; no bands where from - bins < 1 or from > N/2. Allocates:
// call it after online_auxiva_init, before the frames.
void online_auxiva_bands(ONLINE_AUXIVA& s, int from, int bins);

// The model ties the bins of a source only as far as their envelopes move together over the whole
// spectrum, and speech whose high band moves apart from its low band can settle with a whole band
// of bins in the other order (where no direction tells the outputs apart: above spatial
// aliasing). From the anchor upwards, every band whose envelopes correlate (Pearson, over the
// recent frames) with those of the band below in the exchanged order more than in the kept one,
// by more than min_gain in the sum of the two pairs' coefficients, has its rows, covariances and
// statistics exchanged. Returns the bands exchanged.
int online_auxiva_align_bands(ONLINE_AUXIVA& s, double min_gain);

// Which output holds source 0 is left open by IVA, so it is decided here for the whole spectrum
// from the directions of arrival of the outputs (doa.h, from the inverse of each bin's matrix), in
// the bins below spatial aliasing where both are valid. Returns 1 when more of those bins break
// the order rule of k (k.doa_larger_first) than keep it, so that the outputs should change places,
// else 0.
//
// The model's tie between the bins is loose where the mixing is nearly singular (closely spaced
// microphones, low frequencies) and in reverberation: a band of bins can settle with its outputs
// exchanged. Every bin whose two directions differ by at least gap_degrees and whose order
// disagrees with the decision of the whole spectrum has its rows and covariances exchanged, so
// that it learns on with the others. An infinite gap_degrees only decides.
int online_auxiva_solve_doa(ONLINE_AUXIVA& s, const RVector& mic_positions, int sample_rate,
                            const FDICA_CONSTANTS& k, double gap_degrees);

// Above spatial aliasing, where no bin's direction tells the outputs apart, every band of band_hz
// whose outputs fit the phases that the two sources' directions (from the bins below aliasing)
// predict better in the exchanged order than in the kept one has its rows and covariances
// exchanged (DOA_bands_out_of_order, by more than `margin`). Returns the bins exchanged.
int online_auxiva_order_bands(ONLINE_AUXIVA& s, const RVector& mic_positions, int sample_rate, double band_hz,
                              double margin);

// Adds the power of output k's image at microphones 0 and 1 (projection back, tolerance tol) in
// the frame x0, x1 over the learned bins to power[0] and power[1].
void online_auxiva_image_power(const ONLINE_AUXIVA& s, int k, const CVector& x0, const CVector& x1, double tol,
                               double power[2]);
