// batchsep: separates two microphone recordings into the images of two sources by FDICA.
// Entry, settings record and every informational text; the pipeline is in fdica_batch.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auxiva.h"
#include "dereverb_iva.h"
#include "fdica_batch.h"
#include "host.h"
#include "ilrma.h"
#include "infomax.h"
#include "output_file.h"
#include "synthesis.h"
#include "wpe.h"

namespace {

const int kVersionMajor = 0, kVersionMinor = 0, kVersionPatch = 2;
const char* const kBuild = "release";
const char* const kDescription = "Frequency-domain ICA (FDICA) by batch algorithm\n";

// Built-in settings; --default and --help show these, not the parsed ones.
const int kDefaultChannels = 2;
// At 16000 Hz the default frame of 1024 samples lasts 64 ms, and the default shift of half a
// window, 512 samples, lasts 32 ms.
const int kDefaultSampleFreq = 16000;
const int kDefaultFftSize = 1024;
const int kDefaultWindowSize = 1024;
const double kDefaultStepsize = 0.01;
// This is the count for infomax, the method at index 0. When -it is absent, main replaces it with
// the chosen method's own default, so for other methods it only serves as the figure shown in the
// help texts.
const int kDefaultIterations = kInfomaxDefaultIterations;
// The two microphones lie 2.1 cm apart. These fill the first two entries of mic_pos; the remaining
// ones start at 0.
const double kDefaultMicPos[2] = {0.0, 0.021};  // metres
const char* const kDefaultInit = "IDENTITY";
const char* const kDefaultPrefix = "y";
const int kDefaultBases = kIlrmaDefaultBases;

// Scripts that start many runs at once set the thread count once here; -threads wins over it.
const char* const kThreadsVariable = "VELORA_THREADS";

// Goes to stderr, like every text here except the listing of show_options, so stdout carries
// nothing but that listing.
void show_banner() {
  std::fprintf(stderr, "Velora ver %d.%d.%d built for %s\n", kVersionMajor, kVersionMinor,
               kVersionPatch, kBuild);
  std::fputs(kDescription, stderr);
}

}  // namespace

// Prints the record as it stands when called, so main calls it after parsing and after
// resolve_method_settings. Settings that do not apply to the chosen method, or that were left
// unset, are omitted rather than shown with a meaningless value. The algorithm field is used
// directly as a table index; parse_cmdline ends the program on an unknown name, so a negative
// index does not get this far from the command line.
void show_options(OPTION* option) {
  std::printf("=== OPTIONS ===\n");
  std::printf("Sampling frequency = %d\n", option->sample_freq);
  std::printf("FFT size           = %d\n", option->fft_size);
  std::printf("Window size        = %d\n", option->window_size);
  std::printf("Window shift size  = %d\n", option->window_shift);
  std::printf("\n");
  std::printf("ICA iterations     = %d\n", option->iterations);
  std::printf("ICA stepsize       = %f\n", option->stepsize);
  if (option->algorithm != 0) {
    std::printf("ICA algorithm      = %s\n", kLearningMethods[option->algorithm].name);
    const char* name = kLearningMethods[option->algorithm].name;
    // Methods are told apart by table name, not by index, so the order of the table can change
    // without touching these tests. The two tests overlap on purpose: ilrma-t lists its bases here
    // and its prediction settings below, auxiva-t only the latter, ilrma only the former.
    if (std::strcmp(name, "ilrma") == 0 || std::strcmp(name, "ilrma-t") == 0)
      std::printf("ILRMA bases        = %d\n", option->bases);
    if (std::strcmp(name, "auxiva-t") == 0 || std::strcmp(name, "ilrma-t") == 0) {
      std::printf("Prediction delay   = %d\n", option->delay);
      std::printf("Prediction taps    = %d\n", option->taps);
      std::printf("Dry-room share     = %g %%\n", option->dry_share);
    }
  }
  // Zero taps mean that no short-frame prediction runs, so its delay would say nothing and both
  // lines are dropped.
  if (option->wpe_taps > 0) {
    std::printf("Short-frame prediction taps  = %d\n", option->wpe_taps);
    std::printf("Short-frame prediction delay = %d\n", option->wpe_delay);
  }
  // Zero means that neither -threads nor the environment variable gave a count.
  if (option->threads > 0) std::printf("Threads            = %d\n", option->threads);
  // Listed where it is not infomax with the FIR synthesis, whose listing stays as it always was.
  const char* synthesis = option->synthesis >= 0 ? kResynthesisForms[option->synthesis].name : "fir";
  if (option->algorithm != 0 || std::strcmp(synthesis, "fir") != 0)
    std::printf("Synthesis          = %s\n", synthesis);
  // Listed where it is not infomax through the pseudo-inverse, as with the synthesis.
  const int back = option->back >= 0 ? option->back : kBackPinv;
  // The index into kBackNames must not be negative. An undecided -1 has been turned into kBackPinv
  // just above, so the lookup stays inside the table.
  if (option->algorithm != 0 || back != kBackPinv) std::printf("Projection back    = %s\n", kBackNames[back]);
  std::printf("\n");
  std::printf("Init matrix        = %s\n\n", option->init_matrix);
  // -ic is bounded by the pipeline's own check, not here; the record holds at most 9 names.
  const int channels = option->in_channels < kMaxChannels ? option->in_channels : kMaxChannels;
  // Labels count from 1 as in -in1 and -in2, while input_name takes the index from 0, hence c - 1.
  for (int c = 1; c <= channels; ++c) std::printf("Input filename %d   = %s\n", c, input_name(option, c - 1));
  std::printf("\n");
  std::printf("Separated signal prefix   = %s\n", option->out_prefix);
  // An empty name is the mark for no matrices file; set_default_option leaves it so until -mat is
  // parsed.
  if (option->mat_file[0] != '\0') std::printf("Optimized matrices output = %s\n", option->mat_file);
  if (option->float_output) std::printf("WAV output samples        = 32-bit float\n");
  std::printf("\n");
  std::printf(option->solve_perm == 1 ? "DOA-based permutation solver\n"
                                      : "Without solving permutation\n");
  std::printf("\n");
  // The same clamped count bounds this loop. mic_pos holds kMaxChannels entries, so a larger -ic
  // cannot make it read past the end.
  for (int c = 1; c <= channels; ++c)
    std::printf("Microphone position %d   = %g\n", c, option->mic_pos[c - 1]);
  std::printf("\n");
}

// Reached from inside the option loop, and exits with status 0. Options before --default have no
// effect on what is printed, and those after it are not even looked at.
void show_defaults() {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "=== Default parameters ===\n");
  std::fprintf(stderr, "Separated signal prefix   = %s\n", kDefaultPrefix);
  std::fprintf(stderr, "Optimized matrices output = %s\n", "");
  std::fprintf(stderr, "WAV output samples        = %s\n", "16-bit");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Sampling frequency = %d\n", kDefaultSampleFreq);
  std::fprintf(stderr, "FFT size           = %d\n", kDefaultFftSize);
  std::fprintf(stderr, "Window size        = %d\n", kDefaultWindowSize);
  std::fprintf(stderr, "Window type        = %s\n", "Hanning");
  std::fprintf(stderr, "Window shift size  = %d\n", kDefaultWindowSize / 2);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "ICA iterations     = %d\n", kDefaultIterations);
  std::fprintf(stderr, "ICA stepsize       = %f\n", kDefaultStepsize);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Input channels     = %d\n", kDefaultChannels);
  std::fprintf(stderr, "Output channels    = %d\n", kDefaultChannels);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Mic. positions     = %g, %g\n", kDefaultMicPos[0], kDefaultMicPos[1]);
  std::fprintf(stderr, "\n");
  // Index 0 is the default method because set_default_option stores 0 in the algorithm field.
  // Reordering kLearningMethods would therefore change both this text and the program's behaviour
  // when -alg is absent.
  std::fprintf(stderr, "ICA algorithm      = %s\n", kLearningMethods[0].name);
  std::fprintf(stderr, "AuxIVA iterations  = %d\n", kAuxivaDefaultIterations);
  std::fprintf(stderr, "ILRMA iterations   = %d\n", kIlrmaDefaultIterations);
  std::fprintf(stderr, "ILRMA bases        = %d\n", kDefaultBases);
  std::fprintf(stderr, "AuxIVA-T iterations = %d\n", kAuxivaTDefaultIterations);
  std::fprintf(stderr, "ILRMA-T iterations = %d\n", kIlrmaTDefaultIterations);
  std::fprintf(stderr, "Prediction delay   = %d\n", kDereverbDefaultDelay);
  std::fprintf(stderr, "Prediction taps    = %d\n", kDereverbDefaultTaps);
  std::fprintf(stderr, "Short-frame prediction taps  = %d (auxiva-t, ilrma-t), %d (auxiva), 0 (the others)\n",
               kDereverbDefaultWpeTaps, kAuxivaDefaultWpeTaps);
  // The short frames overlap by three quarters, so one hop is a quarter of kWpeFrameMs. The delay
  // counts such hops, not the frames of the main analysis that -delay counts.
  std::fprintf(stderr, "Short-frame prediction delay = %d hops of a quarter frame (%g ms at 16 kHz)\n", kWpeDefaultDelay,
               kWpeFrameMs / 4);
  std::fprintf(stderr, "Dry-room share     = %g %% (auxiva-t, ilrma-t: below it, auxiva, ilrma)\n", kDefaultDryShare);
  std::fprintf(stderr, "Threads            = usable cores (learning: at most %d), or %s\n",
               static_cast<int>(kInfomaxMaxThreads), kThreadsVariable);
  std::fprintf(stderr, "Synthesis          =");
  // Built from the method table, so a new method shows up here without an edit. The comma is
  // printed before each entry except the first, which leaves none trailing.
  for (int i = 0; i < kLearningMethodCount; ++i)
    std::fprintf(stderr, "%s %s (%s)", i ? "," : "", kLearningMethods[i].synthesis, kLearningMethods[i].name);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Projection back    =");
  // A method's back field is an index into kBackNames, unlike its synthesis field, which already
  // is the name; hence the extra lookup.
  for (int i = 0; i < kLearningMethodCount; ++i)
    std::fprintf(stderr, "%s %s (%s)", i ? "," : "", kBackNames[kLearningMethods[i].back], kLearningMethods[i].name);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "IVA windows        = %g ms (auxiva), %g ms (ilrma) without -fft, -wsize; shift half\n",
               kAuxivaWindowMs, kIlrmaWindowMs);
  std::exit(0);
}

// The help the user asked for, so it exits with status 0. The overload that takes a message
// reports a mistake and exits with 1.
void show_help() {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Filename options\n");
  std::fprintf(stderr, "  -in1: channel-1 filename\n");
  std::fprintf(stderr, "  -in2: channel-2 filename\n");
  std::fprintf(stderr, "  -out: prefix for separated signal filename\n");
  std::fprintf(stderr, "  -mat, --matrices: output optimized filter filename\n");
  std::fprintf(stderr, "  -in:  one sound file whose first two channels are the microphones\n");
  std::fprintf(stderr, "  -float: 32-bit float WAV outputs [16-bit]\n");
  std::fprintf(stderr, "  Sound files (WAV, FLAC, ...) give WAV outputs <prefix><mic><source>.wav at their\n");
  std::fprintf(stderr, "  own rate, aligned with the input; files without a header are raw 16-bit PCM.\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Analysis options [default]\n");
  std::fprintf(stderr, "  -ic,    --input-channel: the number of input channel[%d]\n", kDefaultChannels);
  std::fprintf(stderr, "  -fs,    --sample-freq:   Sampling freqency [%d]\n", kDefaultSampleFreq);
  std::fprintf(stderr, "  -fft,   --fftsize:       fft size. [%d]\n", kDefaultFftSize);
  std::fprintf(stderr, "  -wsize, --window-size:   window size. [%d]\n", kDefaultWindowSize);
  std::fprintf(stderr, "  -shift:                  samples from a frame to the next, 1 to the window size\n");
  std::fprintf(stderr, "                           [half the window; another needs -synth stft]\n");
  {
    // The frames where neither -fft nor -wsize is given, in samples at the default rate.
    const int rate = kDefaultSampleFreq;
    // The FFT length comes first because window_length_of needs it as its last argument. Computing
    // both with the pipeline's helpers instead of writing figures into the text keeps the help in
    // step when a window constant changes.
    const int fa = frame_length_of(kAuxivaWindowMs, rate), fi = frame_length_of(kIlrmaWindowMs, rate);
    const int ft = frame_length_of(kDereverbFrameMs, rate);
    const int wa = window_length_of(kAuxivaWindowMs, rate, fa), wi = window_length_of(kIlrmaWindowMs, rate, fi);
    std::fprintf(stderr, "  Without -fft, -wsize:    windows of %g ms (auxiva), %g ms (ilrma), %g ms (auxiva-t,\n",
                 kAuxivaWindowMs, kIlrmaWindowMs, kDereverbFrameMs);
    std::fprintf(stderr, "                           ilrma-t) in FFTs of the next power of two (ilrma-t's window the\n");
    std::fprintf(stderr, "                           whole FFT), shift half the window\n");
    // One FFT size is enough when the three agree; otherwise each is printed, in the order of the
    // window lengths before them.
    if (fa == fi && fi == ft)
      std::fprintf(stderr, "                           [%d, %d, %d samples at %d Hz, FFT size %d]\n", wa, wi, ft, rate, fa);
    else
      std::fprintf(stderr, "                           [%d, %d, %d samples at %d Hz, FFT sizes %d, %d, %d]\n", wa, wi, ft,
                   rate, fa, fi, ft);
  }
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "ICA options [default]\n");
  std::fprintf(stderr, "  -init,  --init-matrix: initial matrix for ICA [%s]\n", kDefaultInit);
  std::fprintf(stderr, "  -mu,    --stepsize:    stepsize parameter [%g]\n", kDefaultStepsize);
  std::fprintf(stderr, "  -it,    --iteration:   the number of iteration [%d]\n", kDefaultIterations);
  std::fprintf(stderr, "  -m1, -m2, ...:         microphone positions [%g,%g]\n", kDefaultMicPos[0],
               kDefaultMicPos[1]);
  std::fprintf(stderr, "  --solve-perm-doa:      DOA-based permuation solver\n");
  std::fprintf(stderr, "  --no-solve-perm:       no solving permutation\n");
  std::fprintf(stderr, "  -alg,   --algorithm:   learning method: infomax, auxiva or ilrma [%s]\n",
               kLearningMethods[0].name);
  std::fprintf(stderr, "                         auxiva, ilrma: -it defaults to %d, %d; -mu does not apply;\n",
               kAuxivaDefaultIterations, kIlrmaDefaultIterations);
  std::fprintf(stderr, "                         IDENTITY starts them from null beams at +-%g degrees\n",
               kIvaBeamAngle);
  std::fprintf(stderr, "  -nb,    --bases:       bases per source of ilrma [%d]\n", kDefaultBases);
  std::fprintf(stderr, "  -alg auxiva-t, ilrma-t: auxiva, ilrma that also remove late reverberation, each\n");
  std::fprintf(stderr, "                         frame predicted from earlier ones; -it defaults to %d, %d.\n",
               kAuxivaTDefaultIterations, kIlrmaTDefaultIterations);
  std::fprintf(stderr, "                         -mat writes the matrices alone: a filter file cannot\n");
  std::fprintf(stderr, "                         hold the prediction taps\n");
  std::fprintf(stderr, "  -delay:                frames from a frame to the newest one predicting it [%d]\n",
               kDereverbDefaultDelay);
  std::fprintf(stderr, "  -taps:                 frames predicting each frame (0: none) [%d]\n",
               kDereverbDefaultTaps);
  std::fprintf(stderr, "  -wpe:                  removes late reverberation from the inputs first: each bin of\n");
  std::fprintf(stderr, "                         %g ms frames (hop %g ms; where %g ms is not a power of two of\n",
               kWpeFrameMs, kWpeFrameMs / 4, kWpeFrameMs);
  // At 48 kHz a millisecond is 48 samples, so dividing the frame length by 48.0 gives
  // milliseconds, and the rounding keeps the text short. A frame of 1024 samples, for example,
  // would be 21.33 ms and print as 21.
  std::fprintf(stderr, "                         samples, the power of two above it: %g ms at 48 kHz)\n",
               std::round(wpe_frame_length(kWpeFrameMs, 48000) / 48.0));
  std::fprintf(stderr, "                         predicted from this many earlier frames of both\n");
  std::fprintf(stderr, "                         microphones (0: none, up to %d) [%d for auxiva-t, ilrma-t,\n",
               kWpeMaxTaps, kDereverbDefaultWpeTaps);
  std::fprintf(stderr, "                         %d for auxiva, 0 for the others]\n", kAuxivaDefaultWpeTaps);
  std::fprintf(stderr, "  -wpe-delay:            its short frames from a frame to the newest predicting it [%d]\n",
               kWpeDefaultDelay);
  std::fprintf(stderr, "  -dry:                  auxiva-t, ilrma-t: where that prediction would remove less than\n");
  std::fprintf(stderr, "                         this per cent of the energy, the recording is dry and auxiva,\n");
  std::fprintf(stderr, "                         ilrma separate it at their own settings (0: never; not with\n");
  std::fprintf(stderr, "                         -init FILE or -wpe 0) [%g]\n", kDefaultDryShare);
  std::fprintf(stderr, "  -synth, --synthesis:   stft or fir [");
  // Lists each method's default from the same table field as --default does, so the two texts
  // cannot disagree.
  for (int i = 0; i < kLearningMethodCount; ++i)
    std::fprintf(stderr, "%s%s for %s", i ? ", " : "", kLearningMethods[i].synthesis, kLearningMethods[i].name);
  std::fprintf(stderr, "]\n");
  std::fprintf(stderr, "                         stft: each bin's filter on the analysis frames, overlap-added\n");
  std::fprintf(stderr, "                         with the dual window; fir: each bin's filter as FFT-size taps,\n");
  std::fprintf(stderr, "                         convolved (wraps round where a filter's response is longer)\n");
  std::fprintf(stderr, "                         Both: WAV outputs aligned with the input and as long; raw ones\n");
  std::fprintf(stderr, "                         late by FFT size / 2, frames x shift + 2 x FFT size long\n");
  std::fprintf(stderr, "  -back:                 each output's images at the microphones: pinv, through the\n");
  std::fprintf(stderr, "                         inverse of its bin's matrix, so at the microphones as the\n");
  std::fprintf(stderr, "                         synthesis sees them (dereverberated where a prediction ran), or\n");
  std::fprintf(stderr, "                         ls, those images fitted to the recorded microphones by least\n");
  std::fprintf(stderr, "                         squares over each bin's frames [");
  for (int i = 0; i < kLearningMethodCount; ++i)
    std::fprintf(stderr, "%s%s for %s", i ? ", " : "", kBackNames[kLearningMethods[i].back], kLearningMethods[i].name);
  std::fprintf(stderr, "]\n");
  // The cast makes the argument match %d whatever integer type the constant is declared with; a
  // mismatch in a variadic call would be undefined behaviour.
  std::fprintf(stderr, "  -threads, --threads:   threads, 1 to %d; the same outputs for every count;\n",
               static_cast<int>(kMaxThreads));
  std::fprintf(stderr, "                         %s when not given [usable cores, learning at most %d]\n",
               kThreadsVariable, static_cast<int>(kInfomaxMaxThreads));
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Others:\n");
  std::fprintf(stderr, "  -q, --quiet:   silent mode\n");
  std::fprintf(stderr, "  -h, --help:    show this help.\n");
  std::fprintf(stderr, "  -v, --version: show version.\n");
  std::exit(0);
}

// Reports a usage error and does not return. value_of depends on that: it reads the next argument
// straight after this call would have come back.
void show_help(const char* msg) {
  show_banner();
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "%s\n", msg);
  std::exit(1);
}

// Also the answer to a call without any arguments, which is why it ends with the hint about --help
// and exits with status 0.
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

// Must run before parse_cmdline, which overwrites only the fields whose options appear. The fields
// ending in _given record that an option was present, which its value cannot tell: -fft 1024
// stores the same size as no option at all, but sets fft_given.
void set_default_option(OPTION* option) {
  option->in_channels = kDefaultChannels;
  option->out_channels = kDefaultChannels;
  option->sample_freq = kDefaultSampleFreq;
  option->fft_size = kDefaultFftSize;
  option->window_size = kDefaultWindowSize;
  option->window_shift = kDefaultWindowSize / 2;
  // Sized for every channel at once, because -m1 to -m9 write to their entry without growing the
  // vector. The two lines below rely on it as well.
  option->mic_pos.assign(kMaxChannels, 0.0);
  option->mic_pos[0] = kDefaultMicPos[0];
  option->mic_pos[1] = kDefaultMicPos[1];
  option->stepsize = kDefaultStepsize;
  option->iterations = kDefaultIterations;
  option->quiet = 0;
  // An empty name means that no file was given for that channel.
  for (int c = 0; c < kMaxChannels; ++c) option->in_file[c][0] = '\0';
  std::snprintf(option->init_matrix, kTextField, "%s", kDefaultInit);
  std::snprintf(option->out_prefix, kTextField, "%s", kDefaultPrefix);
  option->mat_file[0] = '\0';
  option->solve_perm = 0;
  option->in_all[0] = '\0';
  option->sample_freq_given = 0;
  option->float_output = 0;
  // Index of the default method in kLearningMethods, so the record is usable as an index even if
  // -alg never appears.
  option->algorithm = 0;
  option->iterations_given = 0;
  option->bases = kDefaultBases;
  option->delay = kDereverbDefaultDelay;
  option->taps = kDereverbDefaultTaps;
  // Zero stands for not given. It is distinct from any valid count, which starts at 1, and main
  // looks at the environment variable only while it is still 0.
  option->threads = 0;
  // Negative means undecided, since 0 is already a valid index into the synthesis table; back uses
  // the same mark.
  option->synthesis = -1;
  option->fft_given = 0;
  option->window_given = 0;
  option->shift_given = 0;
  // Starts at 0 although some methods have a default above 0. wpe_given separates this untouched 0
  // from an explicit -wpe 0, which asks for no prediction.
  option->wpe_taps = 0;
  option->wpe_delay = kWpeDefaultDelay;
  option->wpe_given = 0;
  option->synthesis_given = 0;
  option->dry_share = kDefaultDryShare;
  option->back = -1;
  option->back_given = 0;
}

namespace {

// Compares whole words, so -in does not match -in1 and -m does not match -mu. A null long_form
// means that the option has only the one spelling.
bool is_word(const char* w, const char* short_form, const char* long_form) {
  return std::strcmp(w, short_form) == 0 || (long_form && std::strcmp(w, long_form) == 0);
}

// The digit d of "<stem>d" (1 to 9, nothing after it), else 0.
int numbered(const char* w, const char* stem) {
  // With the stem "-in", n is 3. The word -in2 has '2' at index 3 and the end at index 4, giving
  // 2; -in12 fails because index 4 is not the end, -in0 and -init because index 3 is not a digit
  // from 1 to 9.
  const size_t n = std::strlen(stem);
  if (std::strncmp(w, stem, n) != 0) return 0;
  // The order of the tests keeps the reads inside the word: a matching stem proves that w[n]
  // exists, if only as the terminator, and w[n + 1] is read only once w[n] is known to be a digit.
  if (w[n] < '1' || w[n] > '9' || w[n + 1] != '\0') return 0;
  return w[n] - '0';
}

// The word after option i; a missing one ends the program with msg.
const char* value_of(int argc, char** argv, int* i, const char* msg) {
  // The next word is taken as the value whatever it looks like, even with a leading dash, which is
  // what lets a microphone position be negative, as in -m1 -0.05.
  if (*i + 1 >= argc) show_help(msg);
  // Advances the caller's index as well, so the loop's own increment steps past the value instead
  // of parsing it as an option.
  return argv[++*i];
}

// Base 10 without checks, like atoi, but a value beyond the int range saturates instead of being
// undefined.
int to_int(const char* s) {
  // A word without a leading number gives 0, and text after the digits is ignored: 12x gives 12.
  // Where long has 64 bits, 3000000000 is read in full and then cut to INT_MAX; where it has 32,
  // strtol itself saturates to the same value.
  const long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Gives 0.0 for a word that does not start with a number. Options where such a silent 0 would
// matter, like -dry, check the end pointer themselves.
double to_double(const char* s) { return std::strtod(s, nullptr); }

// A name that does not fit would otherwise be cut to another, possibly existing file's name.
void copy_text(char* field, const char* value, const char* what) {
  const size_t n = std::strlen(value);
  // The terminator needs one byte of the field, so a name of exactly kTextField bytes is already
  // too long and kTextField - 1 is the longest accepted.
  if (n >= kTextField) {
    std::fprintf(stderr, "batchsep: %s is too long (%zu bytes, at most %d)\n", what, n,
                 kTextField - 1);
    std::exit(1);
  }
  // n + 1 bytes include the terminator, so the field is a complete string without further work.
  std::memcpy(field, value, n + 1);
}

void stars(int n) {
  for (int i = 0; i < n; ++i) std::fputc('*', stderr);
  std::fputc('\n', stderr);
}

}  // namespace

// Reads the words from left to right, so the last of a repeated option wins. Options that print a
// text, and words it cannot use, end the program from inside the loop; a return therefore means
// that the whole line was parsed. Numbers read through to_int are stored without a range check,
// apart from the channel count.
int parse_cmdline(OPTION* option, int argc, char** argv) {
  if (argc < 2) show_version();
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    int d = 0;
    if (is_word(w, "-v", "--version")) {
      show_version();
    } else if (is_word(w, "-h", "--help")) {
      show_help();
    } else if (is_word(w, "-fs", "--sample-freq")) {
      option->sample_freq = to_int(value_of(argc, argv, &i, "Error in option: Sampling frequnecy"));
      option->sample_freq_given = 1;
    } else if (is_word(w, "-fft", "--fftsize")) {
      option->fft_size = to_int(value_of(argc, argv, &i, "Error in option: FFT size"));
      option->fft_given = 1;
    } else if (is_word(w, "-wsize", "--window-size")) {
      option->window_size = to_int(value_of(argc, argv, &i, "Error in option: Window size"));
      // Keeps the shift at half the window unless the user set one, whichever order the options
      // come in: -wsize 2048 alone gives 1024, while -shift 256 before or after it leaves 256. An
      // odd window rounds down, so 1025 gives 512.
      if (!option->shift_given) option->window_shift = option->window_size / 2;
      option->window_given = 1;
    } else if (is_word(w, "-shift", nullptr)) {
      option->window_shift = to_int(value_of(argc, argv, &i, "Error in option: -shift requires a number"));
      option->shift_given = 1;
    } else if (is_word(w, "-it", "--iteration")) {
      option->iterations = to_int(value_of(argc, argv, &i, "Error in option: iteration for ICA"));
      option->iterations_given = 1;
    } else if (is_word(w, "-mu", "--stepsize")) {
      option->stepsize =
          to_double(value_of(argc, argv, &i, "Error in option: stepsize parameter for ICA"));
    } else if (is_word(w, "-q", "--quiet")) {
      option->quiet = 1;
    } else if (is_word(w, "-m", "--multi-input")) {
      // Only the bare -m ends here. -m1 to -m9 are different words for is_word and are picked up
      // further down by numbered.
      stars(44);
      std::fprintf(stderr, "Now, multi-channel input is not implemented.\n");
      stars(44);
      std::exit(1);
    } else if (is_word(w, "-init", "--init-matrix")) {
      copy_text(option->init_matrix,
                value_of(argc, argv, &i, "Error in option: --init-matrix requires filename"),
                "initial matrix file name");
    } else if (is_word(w, "-out", nullptr)) {
      copy_text(option->out_prefix,
                value_of(argc, argv, &i, "Error in option: -out requires filename"),
                "separated signal prefix");
    } else if (is_word(w, "-mat", nullptr)) {
      copy_text(option->mat_file, value_of(argc, argv, &i, "Error in option: -mat requires filename"),
                "optimized matrices file name");
    } else if (is_word(w, "--solve-perm-doa", nullptr)) {
      option->solve_perm = 1;
    } else if (is_word(w, "--no-solve-perm", nullptr)) {
      option->solve_perm = 0;
    } else if (is_word(w, "-ic", "--input-channels")) {
      const int v = to_int(value_of(argc, argv, &i, "Error in option: input channels"));
      // One value sets both counts, because the program separates into as many outputs as it has
      // inputs.
      option->in_channels = v;
      option->out_channels = v;
      if (v < 2) {
        stars(38);
        std::fprintf(stderr, "Inpupt channel must be greater than 2.\n");
        stars(38);
        std::exit(1);
      }
    } else if (is_word(w, "-oc", "--output-channels")) {
      stars(63);
      std::fprintf(stderr, "Now, option --output-channels is not enabled.\n");
      std::fprintf(stderr, "Output channels is set to be equal to input channels, forcedly.\n");
      stars(63);
      // Called only to step over the option's value, which is not used. Without it the number
      // would be read as the next option and rejected as unknown.
      value_of(argc, argv, &i, "Error in option: input channels");
      option->out_channels = option->in_channels;
    } else if (is_word(w, "--default", nullptr)) {
      show_defaults();
    } else if (is_word(w, "-alg", "--algorithm")) {
      const char* name = value_of(argc, argv, &i, "Error in option: --algorithm requires a name");
      option->algorithm = find_learning_method(name);
      // Ends the run here so that the later uses of algorithm as an index, in main and
      // show_options, need no check of their own.
      if (option->algorithm < 0) {
        std::fprintf(stderr, "batchsep: algorithm %s is not known (infomax, auxiva, ilrma, auxiva-t or ilrma-t)\n",
                     name);
        std::exit(1);
      }
    } else if (is_word(w, "-synth", "--synthesis")) {
      const char* name = value_of(argc, argv, &i, "Error in option: --synthesis requires a name");
      option->synthesis = find_resynthesis(name);
      option->synthesis_given = 1;
      // The stored -1 of an unknown name would otherwise look the same as the mark for no choice
      // made, and a misspelt name would pass silently.
      if (option->synthesis < 0) {
        std::fprintf(stderr, "batchsep: synthesis %s is not known (stft or fir)\n", name);
        std::exit(1);
      }
    } else if (is_word(w, "-back", nullptr)) {
      const char* name = value_of(argc, argv, &i, "Error in option: -back requires a name");
      option->back = find_back(name);
      option->back_given = 1;
      if (option->back < 0) {
        std::fprintf(stderr, "batchsep: projection back %s is not known (pinv or ls)\n", name);
        std::exit(1);
      }
    } else if (is_word(w, "-nb", "--bases")) {
      option->bases = to_int(value_of(argc, argv, &i, "Error in option: --bases requires a number"));
    } else if (is_word(w, "-delay", nullptr)) {
      option->delay = to_int(value_of(argc, argv, &i, "Error in option: -delay requires a number"));
    } else if (is_word(w, "-taps", nullptr)) {
      option->taps = to_int(value_of(argc, argv, &i, "Error in option: -taps requires a number"));
    } else if (is_word(w, "-wpe", nullptr)) {
      option->wpe_taps = to_int(value_of(argc, argv, &i, "Error in option: -wpe requires a number"));
      option->wpe_given = 1;
    } else if (is_word(w, "-wpe-delay", nullptr)) {
      option->wpe_delay = to_int(value_of(argc, argv, &i, "Error in option: -wpe-delay requires a number"));
    } else if (is_word(w, "-dry", nullptr)) {
      const char* v = value_of(argc, argv, &i, "Error in option: -dry requires a number");
      char* end = nullptr;
      option->dry_share = std::strtod(v, &end);
      // Stricter than to_double: the first test catches a word with no number in it, the second
      // anything left after one, so 5% is refused. A mistyped value that became 0 would have a
      // meaning of its own here, since 0 switches the dry-room decision off.
      if (end == v || *end != '\0') {
        std::fprintf(stderr, "batchsep: -dry %s is not a number (per cent)\n", v);
        std::exit(1);
      }
    } else if (is_word(w, "-threads", "--threads")) {
      const char* v = value_of(argc, argv, &i, "Error in option: --threads requires a number");
      option->threads = parse_threads(v);
      // parse_threads returns 0 for what it cannot accept. Ending here keeps 0 in the record
      // reserved for not given; otherwise main would go on to the environment variable as if
      // -threads were absent.
      if (option->threads == 0) {
        std::fprintf(stderr, "batchsep: -threads %s is not a whole number from 1 to %d\n", v,
                     static_cast<int>(kMaxThreads));
        std::exit(1);
      }
    } else if ((d = numbered(w, "-in")) != 0) {
      // numbered yields 1 to 9 and the array counts from 0, so -in2 fills in_file[1].
      copy_text(option->in_file[d - 1],
                value_of(argc, argv, &i, "Error in option: input file name is required"),
                "input file name");
    } else if ((d = numbered(w, "-m")) != 0) {
      // -m2 0.05 stores 0.05 in mic_pos[1]. The index stays within the entries that
      // set_default_option created.
      option->mic_pos[d - 1] =
          to_double(value_of(argc, argv, &i, "Error in option: microphone position is required"));
    } else if (is_word(w, "-in", nullptr)) {
      copy_text(option->in_all,
                value_of(argc, argv, &i, "Error in option: input file name is required"),
                "input file name");
    } else if (is_word(w, "-float", nullptr)) {
      option->float_output = 1;
    } else {
      // Words without a dash land here too: input files are accepted only as the value of an
      // option.
      std::fprintf(stderr, "ERROR:[%s] %s: %s\n", "parse_cmdline", "Unknown option", w);
      std::fprintf(stderr, "\n");
      std::fprintf(stderr, "Try '--help' for run time options.\n");
      std::fprintf(stderr, "\n");
      std::exit(1);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  // Installed before the first allocation in main, so that even a failure to create the record is
  // covered. It is handed output_abandon_all to call, and the signal hook follows at once, before
  // any output can have been opened.
  end_on_allocation_failure("batchsep", output_abandon_all);
  output_abandon_on_signals();
  OPTION* option = new OPTION();
  set_default_option(option);
  parse_cmdline(option, argc, argv);
  const char* threads = std::getenv(kThreadsVariable);
  // A count from the command line skips the variable altogether, so a bad value in the environment
  // does not stop a run that gives -threads. A variable that is set but empty counts as unset.
  if (option->threads == 0 && threads && *threads) {
    option->threads = parse_threads(threads);
    if (option->threads == 0) {
      std::fprintf(stderr, "batchsep: %s=%s is not a whole number from 1 to %d\n", kThreadsVariable, threads,
                   static_cast<int>(kMaxThreads));
      return 1;
    }
  }
  // Has to wait until the whole line is parsed, because -it and -alg may come in either order: -it
  // 50 -alg auxiva keeps 50, and -alg auxiva alone takes the table's default.
  if (!option->iterations_given) option->iterations = kLearningMethods[option->algorithm].default_iterations;
  if (!option->quiet) probe_sample_freq(option);
  // Needed in quiet runs too, since FDICA works from the same record. It stands before the listing
  // so that show_options prints the values the pipeline is given, and after the iteration default
  // so that it sees the final count.
  resolve_method_settings(option);
  if (!option->quiet) {
    show_options(option);
    // A redirected stdout is buffered while stderr is not. Without the flush, the start line could
    // appear ahead of the settings when both go to one log.
    std::fflush(stdout);
    std::fprintf(stderr, "=== Start FDICA ===\n");
  }
  prepare_heap();
  // A failed run (unusable input, an output not written) must not look like success.
  const int status = FDICA(option) == 0 ? 0 : 1;
  delete option;
  // Just 0 or 1, whatever FDICA returned. POSIX systems pass on only the low 8 bits of an exit
  // status, so a raw 256 would arrive as 0 and read as success.
  return status;
}
