// The online method's side of the streaming loop (-alg auxiva).
#pragma once

#include <vector>

#include "livesep.h"
#include "online_auxiva.h"
#include "types.h"

// With the initial matrices left at IDENTITY the online method starts from null beams towards
// +-kOnlineBeamAngle degrees: from the identity the outputs are the microphones themselves, which
// a compact array records nearly alike, and the first second would play the mixture. Above the
// frequency where the two directions' delays part by half a period the beams narrow to stay that
// far apart (iva_beam_start), instead of passing through a near-singular pair above aliasing.
constexpr double kOnlineBeamAngle = 45.0;
// The beams play alone for the first kOnlineWarmupSeconds of learned signal (ONLINE_AUXIVA::warmup),
// and the covariances' early average spans 1 + kOnlineGrowth t of the t frames learned
// (ONLINE_AUXIVA::growth), so that the frames weighted with the beams are forgotten as the
// learning takes over. Chosen by measurement: warm-ups of 2 to 96 frames, growths of 0.25 to 1.
constexpr double kOnlineWarmupSeconds = 0.5;
constexpr double kOnlineGrowth = 0.35;
// The sources' model (ONLINE_AUXIVA::shape): a generalized Gaussian a little flatter than the
// Laplace model, so that the loudest frames, where one talker's reverberation fills the bins, pull
// the covariances less. Chosen by measurement: shapes 1.0 to 1.6; on the measured office responses
// the Laplace model let one mixture's outputs exchange talkers for seconds, 1.2 to 1.4 did not.
constexpr double kOnlineShape = 1.2;

struct LIVE_ONLINE {
  ONLINE_AUXIVA iva;
  int order = 0;                 // 1: source s is learned output 1 - s
  int since_order = 0;           // frames since the order was last decided
  int learned = 0;               // frames learned in the current block
  int published_source = 0;      // the source whose filters W_ICA holds
  int since_publish = 0;         // frames since W_ICA was last published
  int publish_frames = 1;        // frames between two publications at most (the window's view)
  double power[2] = {0.0, 0.0};  // source 0's image at microphones 0 and 1 since then (power rule)
  C3D P;                         // [bin][microphone][input]: the selected source's filters
  bool band_said = false;        // the band without signal has been reported
};

// Sizes L for opt and starts it from W_INIT.
void online_start(LIVE_ONLINE& L, OPTION* opt);

// filtering for the online method: the frame's spectra go to the ring as there, then the frame
// updates the matrices and, in ICA mode, is filtered with the selected source's projection back
// of the updated matrices. The order of the sources is decided anew every few frames by the
// permutation method of opt (by direction of arrival or by power, for the whole spectrum), and
// with either method the bands of bins above 3 kHz are brought into line with the bands below
// them (online_auxiva_align_bands).
int filtering_online(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                     OPTION* opt, LIVE_ONLINE& L);

// At every block: publishes the current filters in W_ICA (as ICA mode does at once when the
// selected source changes) and, unless quiet, prints
// "AuxIVA update [%3d frames]\n" with the frames learned in the block.
void online_block_report(LIVE_ONLINE& L, OPTION* opt);

// Between two block reports: publishes the current filters when publish_frames frames have
// passed since the last publication, so that the window's view follows the filters that play
// however long the report interval (-b) is. No line.
void online_refresh(LIVE_ONLINE& L);

// The key r: back to W_INIT with empty covariances, its filters published.
void online_user_reset(LIVE_ONLINE& L, OPTION* opt);

