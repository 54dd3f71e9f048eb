// livesep: entry, command line, derived sizes and sound device set-up.
#include <gtk/gtk.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_device.h"
#include "fdica_blkwise.h"
#include "host.h"
#include "inkey.h"
#include "live_synthesis.h"
#include "online_wpe.h"
#include "livesep.h"
#include "oss.h"

namespace {

const int kVersion[3] = {0, 0, 2};
const char* const kBuild = "release";
const char* const kRealtimeLine = "Frequency-domain ICA (FDICA) by real-time (block-wise) alogorithm\n";
const int kMaxFftSize = 1 << 20;  // larger sizes overflow the byte counts of the rings
const double kDefaultForgetting = 0.995;
const int kDefaultSynthesis = SYNTH_STFT;
const int kDefaultWpeDelay = 2;
// The online method predicts the late reverberation unless told otherwise, where its hop is the
// 8 ms the taps, the delay and the dry-room share were measured at (16 kHz with FFT size 512, 8 kHz
// with 256, 32 kHz with 1024): elsewhere frames of other lengths take other shares (at 48 kHz
// free field's reach 13 % with FFT size 512 and 21 % with 2048) and it waits to be asked. The
// block-wise infomax does not predict unless asked (its outputs stay as they were).
const int kDefaultAuxivaWpeTaps = 16;
const int kDefaultWpeHopMs = 8;
// Without -fft the online method takes the longest power-of-two window (half the FFT) of at most
// this many milliseconds: FFT size 512 at 16 kHz as infomax, 1024 at 44.1 and 48 kHz, where 512
// would give 5 ms windows (mixgen's talkers and speech at 48 kHz, last 6 s: free field 26 to 32
// dB of SIR against 32 to 47 with 1024, the SDR 3 to 5 dB higher, and no room lower by more than
// 0.3 dB; 2048 separates further still by SIR but loses SDR in free field; bench/README).
const int kAuxivaMaxWindowMs = 16;
// Below this share (per cent) of the energy that the prediction would take the room is dry:
// free field 2.6 to 4.6 %, rooms of RT60 0.3 s and more 10 % and more (bench/README).
const double kDefaultDryShare = 5.0;

// The learning methods by their names on the command line.
struct ALGORITHM_NAME {
  const char* name;
  int algorithm;
};
const ALGORITHM_NAME kAlgorithms[] = {{"infomax", ALG_INFOMAX}, {"auxiva", ALG_AUXIVA}};

const char* algorithm_name(int algorithm) {
  for (const ALGORITHM_NAME& a : kAlgorithms)
    if (a.algorithm == algorithm) return a.name;
  return "?";
}

void print_banner() {
  fprintf(stderr, "Velora ver %d.%d.%d built for %s\n", kVersion[0], kVersion[1], kVersion[2], kBuild);
}

// A text setting is rejected rather than cut: a shortened device or file name would silently
// open something else.
void copy_text(char* field, const char* value, const char* what) {
  const size_t len = strlen(value);
  if (len >= OPTION_TEXT_SIZE) {
    fprintf(stderr, "livesep: %s of %zu bytes is longer than the %d bytes allowed\n", what, len,
            OPTION_TEXT_SIZE - 1);
    exit(1);
  }
  memcpy(field, value, len + 1);
}

// The value of the option at argv[*i]; without one the program ends with the option's message.
const char* option_value(int argc, char** argv, int* i, const char* msg) {
  if (*i + 1 >= argc) show_help(msg);
  ++*i;
  return argv[*i];
}

// "-m" and exactly one digit 1 .. 9; "-mu" and "-m10" are other words.
int mic_option_index(const char* a) {
  if (a[0] == '-' && a[1] == 'm' && a[2] >= '1' && a[2] <= '9' && a[3] == '\0') return a[2] - '1';
  return -1;
}

bool is(const char* a, const char* s1, const char* s2 = nullptr) {
  return strcmp(a, s1) == 0 || (s2 != nullptr && strcmp(a, s2) == 0);
}

}  // namespace

void set_default_option(OPTION* opt) {
  opt->in_channels = 2;
  opt->out_channels = 2;
  opt->sample_freq = 16000;
  opt->fft_size = 512;
  opt->window_size = 256;
  opt->window_shift = 128;
  opt->mic_pos.resize(9);
  opt->mic_pos[0] = 0.0;
  opt->mic_pos[1] = 0.021;
  opt->stepsize = 0.01;
  opt->quiet = 0;
  strcpy(opt->init_matrix, "IDENTITY");
  opt->solve_perm = 0;
  strcpy(opt->device, "/dev/dsp");
  opt->block_len = kDefaultBlockLen;
  opt->block_pow_thres = 50.0;
  opt->reset_blocks = 20;
  opt->with_gui = false;
  opt->ica_state = STATE_IDLE;
  opt->algorithm = ALG_INFOMAX;
  opt->forgetting = kDefaultForgetting;
  opt->synthesis = kDefaultSynthesis;
  opt->wpe_taps = 0;
  opt->wpe_delay = kDefaultWpeDelay;
  opt->dry_share = kDefaultDryShare;
}

// An FFT size n sets the frames: windows of n/2 samples, half a window apart.
void set_fft_size(OPTION* opt, int n) {
  opt->fft_size = n;
  opt->window_size = n / 2;
  opt->window_shift = (n / 2) / 2;
}

// A count of frames for OPTION, lo to hi; text that is not a whole number is refused as the
// range is, so that a slip does not turn the prediction off unseen (range: check_settings).
int frame_count(const char* v, const char* option, int lo, int hi) {
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < INT_MIN || n > INT_MAX) {
    fprintf(stderr, "livesep: %s %s is not %d to %d frames\n", option, v, lo, hi);
    exit(1);
  }
  return static_cast<int>(n);
}

int parse_cmdline(OPTION* opt, int argc, char** argv) {
  if (argc < 2) show_version();
  bool wpe_given = false, fft_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (is(a, "-v", "--version")) {
      show_version();
    } else if (is(a, "-h", "--help")) {
      show_help();
    } else if (is(a, "-fs", "--sample-freq")) {
      opt->sample_freq = static_cast<int>(strtol(option_value(argc, argv, &i, "Error in option: Sampling frequnecy"), nullptr, 10));
    } else if (is(a, "-gui", "--with-gui")) {
      opt->with_gui = true;
    } else if (is(a, "-fft", "--fftsize")) {
      const int n = static_cast<int>(strtol(option_value(argc, argv, &i, "Error in option: FFT size"), nullptr, 10));
      fft_given = true;
      set_fft_size(opt, n);
    } else if (is(a, "-mu", "--stepsize")) {
      opt->stepsize = strtod(option_value(argc, argv, &i, "Error in option: stepsize parameter for ICA"), nullptr);
    } else if (is(a, "-d", "--device")) {
      copy_text(opt->device, option_value(argc, argv, &i, "Error in option: audio device\n"), "audio device path");
    } else if (is(a, "-b", "--block-len")) {
      opt->block_len = strtod(option_value(argc, argv, &i, "Error in option: block length\n"), nullptr);
    } else if (is(a, "-bt", "--block-power-thres")) {
      opt->block_pow_thres = strtod(option_value(argc, argv, &i, "Error in option: block power thredhold\n"), nullptr);
    } else if (is(a, "-rb", "--reset-blocks")) {
      opt->reset_blocks = static_cast<int>(strtol(option_value(argc, argv, &i, "Error in option: reset blocks\n"), nullptr, 10));
    } else if (is(a, "-q", "--quiet")) {
      opt->quiet = 1;
    } else if (is(a, "-init", "--init-matrix")) {
      copy_text(opt->init_matrix, option_value(argc, argv, &i, "Error in option: --init-matrix requires filename"),
                "initial matrix file name");
    } else if (is(a, "--no-solve-perm")) {
      opt->solve_perm = 0;
    } else if (is(a, "--solve-perm-doa")) {
      opt->solve_perm = 1;
    } else if (is(a, "--solve-perm-power")) {
      opt->solve_perm = 2;
    } else if (is(a, "--default")) {
      show_defaults();
    } else if (is(a, "-alg", "--algorithm")) {
      const char* name = option_value(argc, argv, &i, "Error in option: algorithm name (infomax or auxiva)");
      int found = -1;
      for (const ALGORITHM_NAME& alg : kAlgorithms)
        if (strcmp(name, alg.name) == 0) found = alg.algorithm;
      if (found < 0) {
        fprintf(stderr, "livesep: unknown learning method '%s' (infomax or auxiva)\n", name);
        exit(1);
      }
      opt->algorithm = found;
    } else if (is(a, "-synth", "--synthesis")) {
      const char* name = option_value(argc, argv, &i, "Error in option: synthesis form (stft or fir)");
      int found = -1;
      for (int k = 0; k < 2; ++k)
        if (strcmp(name, kSynthesisForms[k].name) == 0) found = k;
      if (found < 0) {
        fprintf(stderr, "livesep: unknown synthesis form '%s' (stft or fir)\n", name);
        exit(1);
      }
      opt->synthesis = found;
    } else if (is(a, "-wpe")) {
      wpe_given = true;
      opt->wpe_taps = frame_count(option_value(argc, argv, &i, "Error in option: prediction taps"), "-wpe",
                                  0, kOnlineWpeMaxTaps);
    } else if (is(a, "-wpe-delay")) {
      opt->wpe_delay = frame_count(option_value(argc, argv, &i, "Error in option: prediction delay"), "-wpe-delay",
                                   1, kOnlineWpeMaxDelay);
    } else if (is(a, "-dry")) {
      const char* v = option_value(argc, argv, &i, "Error in option: dry-room share");
      char* end = nullptr;
      opt->dry_share = strtod(v, &end);
      if (end == v || *end != '\0') {
        fprintf(stderr, "livesep: -dry %s is not a number (per cent)\n", v);
        exit(1);
      }
      opt->dry_share += 0.0;  // -0 lists as 0
    } else if (is(a, "-ff", "--forgetting")) {
      opt->forgetting = strtod(option_value(argc, argv, &i, "Error in option: forgetting factor"), nullptr);
    } else if (mic_option_index(a) >= 0) {
      const int d = mic_option_index(a);
      opt->mic_pos[d] = strtod(option_value(argc, argv, &i, "Error in option: microphone position is required"), nullptr);
    } else {
      fprintf(stderr, "ERROR:[%s] %s: %s\n", "parse_cmdline", "Unknown option", a);
      fprintf(stderr, "\n");
      fprintf(stderr, "Try '--help' for run time options.\n");
      fprintf(stderr, "\n");
      exit(1);
    }
  }
  // A filter file fits one FFT size only, so with -init FILE the default stays.
  if (!fft_given && opt->algorithm == ALG_AUXIVA && strcmp(opt->init_matrix, "IDENTITY") == 0 &&
      opt->sample_freq > 0) {
    const long most = static_cast<long>(kAuxivaMaxWindowMs) * opt->sample_freq;  // window x 1000
    int n = 4;
    while (2 * n <= kMaxFftSize && 1000L * n <= most) n *= 2;
    set_fft_size(opt, n);
  }
  if (!wpe_given) {
    const bool measured_hop = 1000L * opt->window_shift == static_cast<long>(kDefaultWpeHopMs) * opt->sample_freq;
    opt->wpe_taps = opt->algorithm == ALG_AUXIVA && measured_hop ? kDefaultAuxivaWpeTaps : 0;
  }
  return 0;
}

// The rings wrap by masking and the fragment request needs a power-of-two hop, and the block
// size is a modulus of the spectrum ring: settings that break either are refused here, before
// anything is sized from them.
int check_settings(const OPTION* opt) {
  const int n = opt->fft_size;
  if (n < 4 || n > kMaxFftSize || (n & (n - 1)) != 0) {
    fprintf(stderr, "livesep: FFT size %d is not a power of two from 4 to %d\n", n, kMaxFftSize);
    return 1;
  }
  // 1 keeps every frame (a running mean); 0 and below would keep none.
  if (!(opt->forgetting > 0.0 && opt->forgetting <= 1.0)) {
    fprintf(stderr, "livesep: forgetting factor %g is not above 0 and at most 1\n", opt->forgetting);
    return 1;
  }
  if (opt->wpe_taps < 0 || opt->wpe_taps > kOnlineWpeMaxTaps) {
    fprintf(stderr, "livesep: -wpe %d is not 0 to %d frames\n", opt->wpe_taps, kOnlineWpeMaxTaps);
    return 1;
  }
  if (opt->wpe_delay < 1 || opt->wpe_delay > kOnlineWpeMaxDelay) {
    fprintf(stderr, "livesep: -wpe-delay %d is not 1 to %d frames\n", opt->wpe_delay, kOnlineWpeMaxDelay);
    return 1;
  }
  if (!(opt->dry_share >= 0.0 && opt->dry_share <= 100.0)) {
    fprintf(stderr, "livesep: -dry %g is not 0 to 100 per cent\n", opt->dry_share);
    return 1;
  }
  const double frames = opt->sample_freq * opt->block_len / (opt->window_size * 0.5) - 1;
  if (!(frames >= 1.0) || frames >= INT_MAX / 16) {
    fprintf(stderr, "livesep: block length %g s at %d Hz gives %g frames per block (1 to %d allowed)\n",
            opt->block_len, opt->sample_freq, frames, INT_MAX / 16 - 1);
    return 1;
  }
  // The spectrum ring holds 16 blocks of every frame's spectra; the worker copies one block twice
  // over (its output spectra and the gathered frames). Nothing else grows with the block. The
  // online method has no worker and keeps one frame: its block only sets the report interval.
  const double T = static_cast<int>(frames);
  const double block_bytes = opt->in_channels * T * n * sizeof(COMPLEX);
  const double need = 16 * block_bytes + 2 * block_bytes;
  const double have = static_cast<double>(memory_limit_bytes());
  if (opt->algorithm == ALG_INFOMAX && need > have) {
    fprintf(stderr,
            "livesep: block length %g s at %d Hz needs %s for the spectrum ring, more than the %s of memory "
            "available to this process\n",
            opt->block_len, opt->sample_freq, format_bytes(need).c_str(), format_bytes(have).c_str());
    return 1;
  }
  if (!std::isfinite(opt->stepsize)) {
    fprintf(stderr, "livesep: step size %g is not a finite number\n", opt->stepsize);
    return 1;
  }
  // Equal or non-finite positions make every direction NaN or infinite: the solver would do nothing.
  const double d0 = opt->mic_pos[0], d1 = opt->mic_pos[1];
  if (opt->solve_perm == 1 && (!std::isfinite(d0 - d1) || d0 == d1)) {
    fprintf(stderr,
            "livesep: --solve-perm-doa cannot find directions with microphone positions %g and %g (-m1, -m2): "
            "they must be two different finite numbers\n",
            d0, d1);
    return 1;
  }
  return 0;
}

void set_device_params(OPTION* opt) {
  opt->frame_samples = opt->fft_size * opt->in_channels;
  opt->read_size = opt->window_shift * opt->in_channels;
  opt->read_bytes = 2 * opt->read_size;
  opt->ring_size = 16 * opt->read_size;
  opt->ring_bytes = 32 * opt->read_size;
  opt->frames_per_block = frames_in_block(opt, opt->block_len);
  opt->frames_per_ring = 16 * opt->frames_per_block;
}

void show_options(OPTION* opt) {
  printf("=== Specified options ===\n");
  printf("Sampling frequency = %d\n", opt->sample_freq);
  printf("FFT size           = %d\n", opt->fft_size);
  printf("Window size        = %d\n", opt->window_size);
  printf("Window shift size  = %d\n", opt->window_shift);
  printf("\n");
  printf("ICA stepsize       = %f\n", opt->stepsize);
  printf("ICA blok length    = %g sec.\n", opt->block_len);
  printf("ICA blok pow thres = %g \n", opt->block_pow_thres);
  printf("ICA frame/block    = %d\n", opt->frames_per_block);
  printf("ICA frame/ring     = %d\n", opt->frames_per_ring);
  printf("Audio device       = %s\n", opt->device);
  printf("Read size          = %d\n", opt->read_size);
  printf("Read size bytes    = %d\n", opt->read_bytes);
  printf("Ring size          = %d\n", opt->ring_size);
  printf("Ring size bytes    = %d\n", opt->ring_bytes);
  if (opt->algorithm != ALG_INFOMAX) {
    printf("ICA algorithm      = %s\n", algorithm_name(opt->algorithm));
    printf("ICA forgetting     = %g\n", opt->forgetting);
    printf("ICA synthesis      = %s\n", kSynthesisForms[opt->synthesis].name);
  }
  if (opt->wpe_taps > 0) {
    printf("ICA prediction     = %d frames from %d back\n", opt->wpe_taps, opt->wpe_delay);
    printf("ICA dry-room share = %g %%\n", opt->dry_share);
  }
  printf("\n");
  printf("Init matrix        = %s\n\n", opt->init_matrix);
  switch (opt->solve_perm) {
    case 0: printf("Without solving permutation\n"); break;
    case 1: printf("Solving permutation by DOA based method.\n"); break;
    case 2: printf("Solving permutation by power based method.\n"); break;
    default: break;
  }
  for (int i = 1; i <= opt->in_channels; ++i) printf("Microphone position %d   = %g\n", i, opt->mic_pos[i - 1]);
  printf("\n\n");
}

void show_defaults() {
  print_banner();
  fprintf(stderr, "Frequency-domain ICA (FDICA) by block wise batch algorithm\n");
  fprintf(stderr, "\n");
  fprintf(stderr, "=== Default parameters ===\n");
  fprintf(stderr, "Sampling frequency = %d\n", 16000);
  fprintf(stderr, "FFT size           = %d\n", 512);
  fprintf(stderr, "Window size        = %d\n", 256);
  fprintf(stderr, "Window shift size  = %d\n", 128);
  fprintf(stderr, "\n");
  fprintf(stderr, "ICA stepsize              = %g \n", 0.01);
  fprintf(stderr, "ICA block size            = %g seconds.\n", kDefaultBlockLen);
  fprintf(stderr, "ICA block power threshold = %g \n", 50.0);
  fprintf(stderr, "ICA algorithm             = %s\n", algorithm_name(ALG_INFOMAX));
  fprintf(stderr, "ICA forgetting factor     = %g (auxiva)\n", kDefaultForgetting);
  fprintf(stderr, "ICA synthesis             = %s (auxiva)\n", kSynthesisForms[kDefaultSynthesis].name);
  fprintf(stderr, "ICA prediction taps       = %d (auxiva), %d (infomax), delay %d\n", kDefaultAuxivaWpeTaps, 0,
          kDefaultWpeDelay);
  fprintf(stderr, "ICA dry-room share        = %g %%\n", kDefaultDryShare);
  fprintf(stderr, "\n");
  fprintf(stderr, "Input channels     = %d [fixed]\n", 2);
  fprintf(stderr, "Output channels    = %d [fixed]\n", 2);
  fprintf(stderr, "\n");
  fprintf(stderr, "Mic. positions     = %g, %g\n", 0.0, 0.021);
  exit(0);
}

void show_help() {
  print_banner();
  fprintf(stderr, "%s", kRealtimeLine);
  fprintf(stderr, "\n");
  fprintf(stderr, "Analysis options [default]\n");
  fprintf(stderr, "  -fs,   --sample-freq:   Sampling freqency [%d]\n", 16000);
  fprintf(stderr, "  -fft,  --fftsize:       FFT size. [%d]\n", 512);
  fprintf(stderr, "\n");
  fprintf(stderr, "ICA options [default]\n");
  fprintf(stderr, "  -init, --init-matrix:     initial matrix for ICA [%s]\n", "IDENTITY");
  fprintf(stderr, "  -mu,   --stepsize:        stepsize parameter [%g]\n", 0.01);
  fprintf(stderr, "  -m1, -m2, ...:            microphone positions for DOA based permutation solver [%g,%g]\n", 0.0,
          0.021);
  fprintf(stderr, "  -b,    --block-len:       one block size for ICA in second(s) [%g].\n", kDefaultBlockLen);
  fprintf(stderr, "  -bt,   --block-pow-thres: block power threshold for ignoring that block [%g].\n", 50.0);
  fprintf(stderr, "  -rb,   --reset-block:     reset matrix every specified blocks [%d].\n", 20);
  fprintf(stderr, "  --solve-perm-doa:         solving permutation by DOA based method.\n");
  fprintf(stderr, "  --solve-perm-power:       solving permutation by power based method.\n");
  fprintf(stderr, "  --no-solve-perm:          no solving permutation [default]\n");
  fprintf(stderr, "  -alg,  --algorithm:       learning method: infomax (block-wise) or auxiva (online) [%s].\n",
          algorithm_name(ALG_INFOMAX));
  fprintf(stderr, "  -ff,   --forgetting:      forgetting factor per frame of auxiva [%g].\n", kDefaultForgetting);
  fprintf(stderr, "  -synth, --synthesis:      resynthesis of auxiva: stft (per bin) or fir (filters) [%s].\n",
          kSynthesisForms[kDefaultSynthesis].name);
  fprintf(stderr, "                            auxiva starts from null beams at +-%g degrees unless -init is given.\n",
          kOnlineBeamAngle);
  fprintf(stderr, "                            Above the frequency where their delays part by half a period, the\n");
  fprintf(stderr, "                            beams narrow to stay that far apart. Without -fft (and -init FILE)\n");
  fprintf(stderr, "                            auxiva takes the longest windows of at most %d ms: FFT 512 at 16 kHz,\n",
          kAuxivaMaxWindowMs);
  fprintf(stderr, "                            1024 at 44.1 and 48 kHz.\n");
  fprintf(stderr, "  -wpe:                     removes late reverberation from the frames first, each bin\n");
  fprintf(stderr, "                            predicted from this many earlier frames of both microphones\n");
  fprintf(stderr, "                            (0: none, up to %d; learned after the first second)\n",
          kOnlineWpeMaxTaps);
  fprintf(stderr, "                            [%d for auxiva where a hop is %d ms (16 kHz, FFT 512), else 0]\n",
          kDefaultAuxivaWpeTaps, kDefaultWpeHopMs);
  fprintf(stderr, "  -wpe-delay:               frames from a frame to the newest one predicting it [%d]\n",
          kDefaultWpeDelay);
  fprintf(stderr, "  -dry:                     while that prediction would take less than this per cent of\n");
  fprintf(stderr, "                            the energy (the last seconds), the room is dry and it takes\n");
  fprintf(stderr, "                            nothing, all it would from twice that, a share between\n");
  fprintf(stderr, "                            (0: always all) [%g]\n", kDefaultDryShare);
  fprintf(stderr, "\n");
  fprintf(stderr, "Others:\n");
  fprintf(stderr, "  -d, --device:  audio device[%s]\n", "/dev/dsp");
  fprintf(stderr, "  -q, --quiet:   silent mode\n");
  fprintf(stderr, "  -h, --help:    show this help.\n");
  fprintf(stderr, "  -v, --version: show version.\n");
  fprintf(stderr, "\n");
  fprintf(stderr, "Audio devices (-d):\n");
  fprintf(stderr, "  pulse, pulse:SOURCE:SINK:        sound server (PulseAudio, PipeWire); an empty name is its default\n");
  fprintf(stderr, "  alsa:PCM, alsa:CAPTURE:PLAYBACK: ALSA PCMs such as default, hw:1,0, plughw:1, pulse\n");
  fprintf(stderr, "  any other word:                  path of an OSS device\n");
  exit(0);
}

void show_help(const char* msg) {
  print_banner();
  fprintf(stderr, "%s", kRealtimeLine);
  fprintf(stderr, "\n");
  fprintf(stderr, "%s\n", msg);
  exit(1);
}

void show_version() {
  fprintf(stderr, "\n");
  print_banner();
  fprintf(stderr, "%s", kRealtimeLine);
  fprintf(stderr, "\n");
  fprintf(stderr, "Written by the Velora developers; free to use, study and change.\n");
  fprintf(stderr, "\n");
  fprintf(stderr, "Try '--help' for run time options.\n");
  fprintf(stderr, "\n");
  exit(0);
}

void init_device(COSS* dev, OPTION* opt) {
  int e = 2;
  while ((1 << e) < opt->read_bytes) ++e;  // read_bytes is a power of two (check_settings)
  const int request = 0x7FFF0000 | e;
  if (dev->set_fragment_size(request) < 0) {
    fprintf(stderr, "Cannot set fragment size %d\n", request);
    exit(1);
  }
  if (dev->init_dsp(16, opt->sample_freq, opt->in_channels) < 0) {
    fprintf(stderr, "Cannot initialize audio device as duplex mode: AFMT_S16_LE, %d Hz, %dch\n", opt->sample_freq,
            opt->in_channels);
    exit(1);
  }
  const int size = dev->get_fragment_size();
  if (!opt->quiet) fprintf(stderr, "Set fragment size: %d bytes [%d bit]\n", size, e);
}

// The device the -d word names, opened at the settings and, for OSS, configured. nullptr after
// the device's message, with the program's status in *status. This is the only place that knows
// which backend the loop talks to.
static AUDIO_DEVICE* open_device(COSS* oss, OPTION* opt, int* status) {
  const DEVICE_NAME name = parse_device_name(opt->device);
  std::string why;
  AUDIO_DEVICE* dev = nullptr;
  switch (name.kind) {
    case DEVICE_OSS:
      if (oss->open_as_duplex(opt->device) <= 0) {
        perror("Open deivce");
        *status = 1;  // no sound device means nothing was separated: not a success
        return nullptr;
      }
      init_device(oss, opt);
      return oss_device(oss);
    case DEVICE_PULSE:
      dev = open_pulse_device(name, opt->sample_freq, opt->in_channels, opt->window_shift, &why);
      break;
    case DEVICE_ALSA:
      dev = open_alsa_device(name, opt->sample_freq, opt->in_channels, opt->window_shift, &why);
      break;
  }
  if (dev == nullptr) {
    fprintf(stderr, "livesep: audio device %s: %s\n", opt->device, why.c_str());
    *status = 1;
  }
  return dev;
}

int main(int argc, char** argv) {
  end_on_allocation_failure("livesep", restore_keyboard_now);
  OPTION* opt = new OPTION();
  COSS* dev = new COSS();
  set_default_option(opt);
  // The toolkit takes its own options first. Only the control window needs a display: without one
  // the texts, the defaults and the command-line errors still answer, and a run stops here, before
  // the device is touched.
  const bool have_display = gtk_init_check(&argc, &argv);
  parse_cmdline(opt, argc, argv);
  if (check_settings(opt) != 0) {
    delete dev;
    delete opt;
    return 1;
  }
  if (!have_display) {
    const char* name = getenv("DISPLAY");
    fprintf(stderr, "livesep: cannot open the X display '%s' for the control window\n", name ? name : "");
    delete dev;
    delete opt;
    return 1;
  }
  set_device_params(opt);
  if (!opt->quiet) {
    show_options(opt);
    fflush(stdout);
  }
  int status = 0;
  if (AUDIO_DEVICE* audio = open_device(dev, opt, &status)) {
    // A device that failed during the run separated only part of the input: not a success. The
    // end of the input, a q, the Exit button and a stop signal are normal ends (0).
    if (fdica_blkbatch(audio, opt) != 0) status = 1;
    if (!opt->quiet && audio->counts_xruns())
      fprintf(stderr, "Audio device %s: overruns %ld, underruns %ld\n", opt->device, audio->overruns.load(),
              audio->underruns.load());
    audio->close();
    delete audio;
  }
  delete dev;
  delete opt;
  return status;
}
