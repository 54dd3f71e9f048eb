// The online method's frame path: learn from the frame, decide the sources' order, play the
// selected source's projection back of the matrices just updated.
#include "live_auxiva.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "doa.h"
#include "frame_filter.h"
#include "live_state.h"
#include "live_synthesis.h"
#include "projection_back.h"

namespace {

// Frames between two decisions of the sources' order: often enough that the first decision comes
// within the first second, rarely enough that its cost does not matter.
constexpr int kOrderFrames = 16;
// Bins whose two directions are this far apart and in the other order than the whole spectrum's
// are brought into line (online_auxiva_solve_doa).
constexpr double kAlignDegrees = 20.0;
// With the power rule, above spatial aliasing or above kBandsFromHz where that is lower, bands of
// kBandBins bins are kept in line with the bands below them by their envelopes
// (online_auxiva_align_bands, at every decision of the order, once kBandFrames frames have been
// learned, for a gain of kBandGain). On the measured office responses with espeak-ng speech the
// bins above about 4 kHz settled as a block in one order from the beams and in the other from the
// identity, and in either the wrong one for some mixtures. Chosen by measurement: from 1, 2, 3 and
// 4 kHz or spatial aliasing alone, bands of 8, 16 and 32 bins, gains 0.05 to 0.2, 32 to 128 frames.
// With the direction rule the sources' directions below aliasing put the bands above it in order
// instead (online_auxiva_order_bands, once the warm-up is over), which on the same office mixtures
// and with microphones 5 cm apart keeps them in order where the envelopes did not.
constexpr double kBandsFromHz = 3000.0;
constexpr int kBandBins = 16;
constexpr double kBandGain = 0.1;
constexpr long kBandFrames = 64;

// P [bin][microphone][input] = the projection back of the source `source` (0 or 1) for the current
// matrices, as ProjectionBack_eachSource lays it out; bin 0 is left as it is (zero).
void online_projection(const LIVE_ONLINE& L, int source, C3D& P) {
  const int N = L.iva.N;
  const int k = (source == 0 ? 0 : 1) ^ L.order;
  for (int f = 1; f <= N / 2; ++f) {
    COMPLEX p[2][2];
    ProjectionBack_bin(L.iva.bin[f - 1].w, k, kLivesepConstants.pinv_tol, p);
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) P[f][m][i] = p[m][i];
  }
  for (int f = N / 2 + 1; f < N; ++f)
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 2; ++i) P[f][m][i] = c_conj(P[N - f][m][i]);
}

// W_ICA = the selected source's filters for the current matrices.
void online_publish(LIVE_ONLINE& L) {
  L.published_source = g_ICA_out.load();
  online_projection(L, L.published_source, L.P);
  publish_filters(L.P);
  L.since_publish = 0;
}

// The order of the sources in the matrices W_INIT: with the direction rule it is known before
// any frame (the null beams point at two directions), and the first frames would otherwise play
// the other talker until the first decision.
int initial_order(ONLINE_AUXIVA& iva, const OPTION* opt) {
  if (opt->solve_perm != 1) return 0;
  return online_auxiva_solve_doa(iva, opt->mic_pos, opt->sample_freq, kLivesepConstants, HUGE_VAL);
}

}  // namespace

void online_start(LIVE_ONLINE& L, OPTION* opt) {
  const int N = opt->fft_size;
  // A frame is learned when it is louder than the block threshold's share of one frame.
  online_auxiva_init(L.iva, W_INIT, opt->forgetting, kOnlineIP2, opt->block_pow_thres / opt->frames_per_block);
  L.iva.growth = kOnlineGrowth;
  L.iva.shape = kOnlineShape;
  L.iva.warmup = std::lround(kOnlineWarmupSeconds * opt->sample_freq / opt->window_shift);
  // A band without signal at the top (a recording resampled to 48 kHz, say) is found over the
  // warm-up and left out, as batchsep leaves it out.
  L.iva.find_band = true;
  L.band_said = false;
  if (opt->solve_perm == 2) {
    const double bands_hz = std::fmin(DOA_alias_free_hz(opt->mic_pos), kBandsFromHz);
    online_auxiva_bands(L.iva, static_cast<int>(std::ceil(bands_hz * N / opt->sample_freq)), kBandBins);
  }
  L.order = initial_order(L.iva, opt);
  L.since_order = 0;
  L.learned = 0;
  // W_ICA holds W_INIT's filters for it in the order of W_INIT; in the other order the first
  // frame publishes the filters that play.
  L.published_source = g_ICA_out.load();
  // The filters change every frame; W_ICA (the window's view) takes them at every block report,
  // and at least as often as at the default block length.
  const int default_block = frames_in_block(opt, kDefaultBlockLen);
  L.publish_frames = std::max(1, std::min(opt->frames_per_block, default_block));
  L.since_publish = L.order ? L.publish_frames : 0;
  L.power[0] = L.power[1] = 0.0;
  L.P.clear();
  init_3d(L.P, N, opt->out_channels, opt->in_channels);
}

int filtering_online(const std::vector<short>& frame, std::vector<double>& out, const std::vector<double>& window,
                     OPTION* opt, LIVE_ONLINE& L) {
  const int n = opt->in_channels;
  const int N = opt->fft_size;
  FILTER_STATE& s = g_fs;
  size_filter_state(s, n, N, opt->out_channels);
  const int slot = analyse_frame(frame, out, window, opt);
  const CVector& x0 = g_ring_Xst[0][slot];
  const CVector& x1 = g_ring_Xst[1][slot];

  L.learned += online_auxiva_update(L.iva, x0, x1);
  if (opt->solve_perm == 2)
    online_auxiva_image_power(L.iva, L.order, x0, x1, kLivesepConstants.pinv_tol, L.power);
  if (++L.since_order >= kOrderFrames) {
    L.since_order = 0;
    if (opt->solve_perm == 1) {
      L.order = online_auxiva_solve_doa(L.iva, opt->mic_pos, opt->sample_freq, kLivesepConstants, kAlignDegrees);
    } else if (opt->solve_perm == 2) {
      // source 0's image clearly louder at microphone 1: the other output is source 0
      if (L.power[1] > 2.0 * L.power[0]) L.order ^= 1;
      L.power[0] = L.power[1] = 0.0;
    }
    if (opt->solve_perm == 1 && L.iva.frames >= L.iva.warmup)
      online_auxiva_order_bands(L.iva, opt->mic_pos, opt->sample_freq, kDoaBandHz, kDoaBandMargin);
    else if (opt->solve_perm == 2 && L.iva.frames >= kBandFrames)
      online_auxiva_align_bands(L.iva, kBandGain);
  }

  const int sel = g_ICA_out.load();
  if (g_Mode == 3) {
    online_projection(L, sel, L.P);
    if (s.dual.empty()) stft_dual_window(s, window, opt->window_size, opt->window_shift);
    kSynthesisForms[opt->synthesis].frame(s, L.P, sel, slot, out);
    // W_ICA shows the filters that play; a new source plays at once, so it is published at once.
    if (sel != L.published_source) {
      publish_filters(L.P);
      L.published_source = sel;
      L.since_publish = 0;
    }
  } else {
    through_frame(out, sel, n, N);
  }
  return 0;
}

void online_block_report(LIVE_ONLINE& L, OPTION* opt) {
  online_publish(L);
  const int half = L.iva.N / 2;
  if (!opt->quiet && !L.band_said && L.iva.top > 0 && L.iva.top < half) {
    fprintf(stderr, "No signal above %.0f Hz (%d of the %d bins): kept as they started\n",
            static_cast<double>(L.iva.top) * opt->sample_freq / L.iva.N, half - L.iva.top, half);
    L.band_said = true;
  }
  if (!opt->quiet) fprintf(stderr, "AuxIVA update [%3d frames]\n", L.learned);
  L.learned = 0;
}

void online_refresh(LIVE_ONLINE& L) {
  if (++L.since_publish >= L.publish_frames) online_publish(L);
}

void online_user_reset(LIVE_ONLINE& L, OPTION* opt) {
  if (!opt->quiet) fprintf(stderr, "Reset unmixing matrix by user\n");
  online_auxiva_reset(L.iva, W_INIT);
  L.order = initial_order(L.iva, opt);
  L.since_order = 0;
  L.power[0] = L.power[1] = 0.0;
  online_publish(L);
}
