// nullgen: designs a null beamformer for two directions and two microphone positions and writes it
// as a filter file, to seed batchsep or livesep.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter_file.h"
#include "host.h"
#include "output_file.h"
#include "nbf.h"

namespace {

// show_banner prints these three numbers and kBuild as one line, "Velora ver 0.0.2 built for
// release".
const int kVersionMajor = 0, kVersionMinor = 0, kVersionPatch = 2;
const char* const kBuild = "release";
// Carries its own line end, because fputs adds none.
const char* const kDescription =
    "Generate null beamformer (NBF) for init matrix based on inversion of steering vector. \n";

// Built-in settings; --default and --help show these, not the parsed ones.
const int kDefaultSampleFreq = 16000;
const int kDefaultFftSize = 1024;
// One direction per column of the steering matrix; two equal ones would make that matrix singular
// in each bin.
const double kDefaultNullDir[2] = {-45.0, 45.0};  // degrees
const double kDefaultMicPos[2] = {0.0, 0.021};    // metres
const double kSoundSpeed = 340.0;                 // m/s
const char* const kDefaultOutFile = "NBF.dat";

// The longest name that fits is therefore 4095 bytes.
const size_t kTextField = 4096;  // bytes of a text setting, terminator included

}  // namespace

// out_file is an array inside the struct, so sizeof gives its full capacity. nbfinfo has to point
// at a live NBFINFO before set_default_option or parse_cmdline runs, as both write through it.
struct OPTION {
  int quiet;                  // 1 = silent mode
  char out_file[kTextField];  // filter file written
  NBFINFO* nbfinfo;           // design parameters, owned by main
};

static void show_banner() {
  std::fprintf(stderr, "Velora ver %d.%d.%d built for %s\n", kVersionMajor, kVersionMinor,
               kVersionPatch, kBuild);
  std::fputs(kDescription, stderr);
}

// Reads the first two entries of null_dir and mic_pos without a check, so both must be filled. The
// listing goes to stderr and shows the parsed values, not the built-in ones.
void show_options(OPTION* option) {
  const NBFINFO* info = option->nbfinfo;
  std::fprintf(stderr, "=== OPTIONS ===\n");
  std::fprintf(stderr, "Output filename    = %s\n", option->out_file);
  std::fprintf(stderr, "Sampling frequency = %d\n", info->sample_freq);
  std::fprintf(stderr, "FFT size           = %d\n", info->fft_size);
  std::fprintf(stderr, "Null directions    = %10.5f, %10.5f\n", info->null_dir[0], info->null_dir[1]);
  std::fprintf(stderr, "Micpos             = %10.5f, %10.5f\n", info->mic_pos[0], info->mic_pos[1]);
  if (info->use_pinv) std::fprintf(stderr, "Using pseudo inverse matrix\n");
  std::fprintf(stderr, "\n");
}

// Does not return: --default ends the program with status 0, and the words after it are not read.
void show_defaults() {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "=== Default parameters ===\n");
  std::fprintf(stderr, "Sampling frequency = %d\n", kDefaultSampleFreq);
  std::fprintf(stderr, "FFT size           = %d\n", kDefaultFftSize);
  std::fprintf(stderr, "Null directions    = %10.5f, %10.5f\n", kDefaultNullDir[0], kDefaultNullDir[1]);
  std::fprintf(stderr, "Micpos             = %10.5f, %10.5f\n", kDefaultMicPos[0], kDefaultMicPos[1]);
  std::exit(0);
}

void show_help() {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "  -fs,   --sample-freq:   Sampling freqency [%d]\n", kDefaultSampleFreq);
  std::fprintf(stderr, "  -fft,  --fftsize:       FFT size. [%d]\n", kDefaultFftSize);
  std::fprintf(stderr, "  -o,    --output:        Output filename [%s]\n", kDefaultOutFile);
  std::fprintf(stderr,
               "  -p,    --pinv:          Using pseudo inverse for constructing null beamformer "
               "[no set]\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr,
               "  -m1, -m2:               microphone positions for DOA based permutation solver "
               "[%g,%g]\n",
               kDefaultMicPos[0], kDefaultMicPos[1]);
  std::fprintf(stderr, "  -d1, -d2:               Null Directions [%g,%g]\n", kDefaultNullDir[0],
               kDefaultNullDir[1]);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "  -q, --quiet:   silent mode\n");
  std::fprintf(stderr, "  -h, --help:    show this help.\n");
  std::fprintf(stderr, "  -v, --version: show version.\n");
  std::exit(0);
}

// Ends the program with status 1, where the overload without a message ends with 0. value_of
// relies on this not returning.
void show_help(const char* msg) {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "%s\n", msg);
  std::exit(1);
}

void show_version() {
  std::fprintf(stderr, "\n");
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Written and maintained by the Velora developers.\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Try '--help' for run time options.\n");
  std::fprintf(stderr, "\n");
  std::exit(0);
}

// Must run before parse_cmdline, which assigns to null_dir[0], null_dir[1] and the two mic_pos
// entries by index and so needs the vectors to have their two elements already.
void set_default_option(OPTION* option) {
  NBFINFO* info = option->nbfinfo;
  info->sample_freq = kDefaultSampleFreq;
  info->fft_size = kDefaultFftSize;
  info->mic_count = 2;
  info->channels = 2;
  info->null_dir.assign(kDefaultNullDir, kDefaultNullDir + 2);
  info->mic_pos.assign(kDefaultMicPos, kDefaultMicPos + 2);
  // Two microphones over two channels make one design group, which needs a lower and an upper
  // limit: two entries, the same number as mic_count.
  info->band.resize(info->mic_count);
  info->band[0] = 0.0;
  info->band[1] = info->sample_freq / 2;
  info->sound_speed = kSoundSpeed;
  info->use_pinv = 0;
  option->quiet = 0;
  std::snprintf(option->out_file, sizeof option->out_file, "%s", kDefaultOutFile);
}

namespace {

// Exact, case-sensitive match. long_form may be null for an option with a single spelling, as
// --default has.
bool is_word(const char* w, const char* short_form, const char* long_form) {
  return std::strcmp(w, short_form) == 0 || (long_form && std::strcmp(w, long_form) == 0);
}

// The word after option i; a missing one ends the program with msg.
const char* value_of(int argc, char** argv, int* i, const char* msg) {
  // show_help exits here, so the read below stays inside argv.
  if (*i + 1 >= argc) show_help(msg);
  // Moves the caller's index onto the value, so the loop does not take it for an option. The word
  // is used whatever it looks like: "-fs -q" reads "-q" as the rate, which to_int turns into 0.
  return argv[++*i];
}

// Base 10 without checks, like atoi, but a value beyond the int range saturates instead of being
// undefined.
int to_int(const char* s) {
  // Text without leading digits gives 0 and trailing text is dropped: "abc" is 0, "512x" is 512.
  // NBF_settings_error rejects 0 both as a rate and as an FFT size.
  const long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Text that is no number gives 0. strtod also accepts "nan" and "inf", which NBF_settings_error
// turns away later.
double to_double(const char* s) { return std::strtod(s, nullptr); }

// A name that does not fit would otherwise be cut to another, existing file's name.
void copy_text(char* field, const char* value, const char* what) {
  const size_t n = std::strlen(value);
  // The terminator needs a byte too, so a length equal to kTextField is already one too many.
  if (n >= kTextField) {
    std::fprintf(stderr, "nullgen: %s is too long (%zu bytes, at most %zu)\n", what, n,
                 kTextField - 1);
    std::exit(1);
  }
  std::memcpy(field, value, n + 1);
}

}  // namespace

// Goes through the words from left to right, so the last of several settings of one option holds.
// Errors end the program instead of returning, which is why the result is 0 whenever there is one.
int parse_cmdline(OPTION* option, int argc, char** argv) {
  if (argc <= 1) show_version();
  NBFINFO* info = option->nbfinfo;
  static const char* const kDirMsg = "Error in option: null direction.";
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (is_word(w, "-v", "--version")) {
      show_version();
    } else if (is_word(w, "-h", "--help")) {
      show_help();
    } else if (is_word(w, "-fs", "--sample-freq")) {
      info->sample_freq = to_int(value_of(argc, argv, &i, "Error in option: Sampling frequnecy"));
    } else if (is_word(w, "-fft", "--fftsize")) {
      info->fft_size = to_int(value_of(argc, argv, &i, "Error in option: FFT size"));
    } else if (is_word(w, "-q", "--quiet")) {
      option->quiet = 1;
    } else if (is_word(w, "-p", "--pinv")) {
      info->use_pinv = 1;
    } else if (is_word(w, "-d1", "--null-direction1")) {
      info->null_dir[0] = to_double(value_of(argc, argv, &i, kDirMsg));
    } else if (is_word(w, "-d2", "--null-direction2")) {
      info->null_dir[1] = to_double(value_of(argc, argv, &i, kDirMsg));
    } else if (is_word(w, "-m1", "--micpos1")) {
      info->mic_pos[0] = to_double(value_of(argc, argv, &i, kDirMsg));
    } else if (is_word(w, "-m2", "--micpos2")) {
      info->mic_pos[1] = to_double(value_of(argc, argv, &i, kDirMsg));
    } else if (is_word(w, "-o", "--output")) {
      copy_text(option->out_file, value_of(argc, argv, &i, "Error in option: output filename."),
                "output filename");
    } else if (is_word(w, "--default", nullptr)) {
      show_defaults();
    } else {
      // Reached for a stray word as well as for a misspelt option, as there are no positional
      // arguments.
      std::fprintf(stderr, "ERROR:[%s] %s: %s\n", "parse_cmdline", "Unknown option", w);
      std::fprintf(stderr, "\n");
      std::fprintf(stderr, "Try '--help' for run time options.\n");
      std::fprintf(stderr, "\n");
      std::exit(1);
    }
  }
  return 0;
}

// Defaults, command line, band, check, design, check, file: both checks return 1 before
// output_filter is called, so refused settings or a design that is not finite do not reach the
// file.
int main(int argc, char** argv) {
  end_on_allocation_failure("nullgen", output_abandon_all);
  output_abandon_on_signals();
  NBFINFO nbfinfo;
  OPTION option;
  option.nbfinfo = &nbfinfo;

  set_default_option(&option);
  parse_cmdline(&option, argc, argv);

  // The band follows the final sampling frequency, so -fs moves its upper limit.
  nbfinfo.band[0] = 0.0;
  // Integer half: 11025 Hz gives 5512, which band_bins recognises and extends to bin N / 2.
  nbfinfo.band[1] = nbfinfo.sample_freq / 2;

  // Rejected before anything is shown, computed or written.
  const std::string why = NBF_settings_error(&nbfinfo);
  if (!why.empty()) {
    std::fprintf(stderr, "nullgen: %s\n", why.c_str());
    return 1;
  }

  // Comes after the check, so the listing shows only settings that can be designed from.
  if (!option.quiet) show_options(&option);
  if (!option.quiet) std::fprintf(stderr, "Generate NBF\n");

  C3D W;  // [bin][output][microphone]
  // The result can be ignored: makeNBF returns 1 only for settings that NBF_settings_error has
  // just accepted. W is still empty, as makeNBF requires.
  makeNBF(W, &nbfinfo);
  // A file of NaN would only be refused later by the separator that reads it.
  const std::string bad = NBF_design_error(W, &nbfinfo);
  if (!bad.empty()) {
    std::fprintf(stderr, "nullgen: %s\n", bad.c_str());
    return 1;
  }
  output_filter(option.out_file, W);
  return 0;
}
