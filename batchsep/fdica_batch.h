// batchsep's settings record, its constants for the shared FDICA steps, and the offline pipeline.
#pragma once

#include <cstddef>

#include "fdica_constants.h"
#include "types.h"

enum {
  kTextField = 4096,     // bytes of a text setting, terminator included
  kMaxChannels = 9,      // input names and microphone positions the record can hold
  kMaxFftSize = 1 << 20, // the same bound as nullgen's: larger frames are no filter of a room
};

struct OPTION {
  int in_channels;    // microphones = input files
  int out_channels;   // separated sources; always in_channels
  int sample_freq;    // Hz
  int fft_size;       // samples
  int window_size;    // samples
  int window_shift;   // samples between frames
  RVector mic_pos;    // metres, kMaxChannels entries
  double stepsize;    // infomax step size
  int iterations;     // infomax iterations per bin
  int quiet;          // 1 = silent mode
  char in_file[kMaxChannels][kTextField];  // entry c: channel c + 1
  char init_matrix[kTextField];            // filter file name or "IDENTITY"
  char out_prefix[kTextField];             // separated files are <prefix><mic><source>.raw
  char mat_file[kTextField];               // learned matrices; empty = not written
  int solve_perm;     // 0 = none, 1 = by direction of arrival
  char in_all[kTextField];  // "-in": one sound file whose first channels are the microphones;
                            // empty = one file per microphone (in_file)
  int sample_freq_given;    // 1 when -fs was given: a sound file's rate must then be the same
  int float_output;         // 1: WAV outputs hold 32-bit float samples, else 16-bit ("-float")
  int algorithm;        // learning method: index into kLearningMethods (0 = infomax)
  int iterations_given; // 1 when -it was given; otherwise the method's own default count is used
  int bases;            // ilrma: bases per source
  int delay;            // auxiva-t, ilrma-t: frames from a frame to the newest frame predicting it
  int taps;             // auxiva-t, ilrma-t: frames predicting each frame
  int threads;          // threads of the analysis, learning and resynthesis; 0 = as many as
                        // help (one per usable core, at most kInfomaxMaxThreads for the learning)
  int synthesis;        // index into kResynthesisForms; -1 = the learning method's own form
  int fft_given;        // 1 when -fft was given
  int window_given;     // 1 when -wsize was given
  int shift_given;      // 1 when -shift was given: window_shift then stays as given
  int wpe_taps;         // short-frame prediction front end: taps per channel, 0 = none
  int wpe_delay;        // its delay in short frames
  int wpe_given;        // 1 when -wpe was given; otherwise the method's own count is used
  int synthesis_given;  // 1 when -synth was given
  double dry_share;     // per cent: a dereverberating method whose front end would remove less of
                        // the energy separates as its dry_method does (0: never)
  int back;             // projection back: kBackPinv or kBackLeastSquares; -1 = the method's own
  int back_given;       // 1 when -back was given
};

// How each output becomes its images at the microphones ("-back"). pinv: through the pseudo-inverse
// of its bin's matrix, so at the microphones as the spectra the synthesis filters hold them; ls:
// those images fitted by least squares to the recorded microphones (fitted_images.h), which differ
// from those spectra where a prediction removed reverberation.
enum { kBackPinv = 0, kBackLeastSquares = 1 };
extern const char* const kBackNames[2];  // "pinv", "ls"
// Index of the projection back called `name`, or -1.
int find_back(const char* name);

// Largest count "-threads" and VELORA_THREADS accept: beyond it a typing slip would start
// thousands of threads.
enum { kMaxThreads = 1024 };

// Xc [frame][bin] becomes the T spectra of the Hann-windowed frames of x, zero-padded to n
// (window w, its first window_size points, frames `shift` apart).
void analyse_channel(const double* x, const RVector& w, int window_size, int shift, int T, int n, CMatrix& Xc);

// The thread count of `text` (a whole number from 1 to kMaxThreads), else 0.
int parse_threads(const char* text);

// The learning methods batchsep offers, chosen by name.
struct LEARNING_METHOD {
  const char* name;
  int default_iterations;
  // Learns W [bin][output][input] in place from X [channel][frame][bin] with the option's
  // settings, on `threads` threads. A method that changes the signal as well as separating it
  // (one that removes reverberation, say) leaves in X the frame spectra the synthesis is to
  // filter; the others leave X as it was. The IVA methods learn bins 1 .. bins alone (the pipeline
  // keeps the rest at the identity); infomax learns every bin.
  void (*learn)(C3D& W, C3D& X, const OPTION& option, int threads, int bins);
  // 1 (the IVA methods): every output is one source across the spectrum, so DOA ordering is one
  // decision for all bins (then one per band above spatial aliasing, by the directions found
  // below it), and an identity start becomes two null beams; 0: each bin's outputs are ordered by
  // their own DOA.
  int whole_spectrum;
  const char* synthesis;  // the synthesis form where -synth is not given (kResynthesisForms), measured
  int synthesis_fixed;    // 1: the only form the method allows, so -synth naming another is refused
  // Frame length as a duration where neither -fft nor -wsize is given: the smallest power of two
  // of samples at the input's rate holding at least this many milliseconds. 0: the fixed
  // sizes of the settings record.
  double frame_ms;
  // The analysis window's duration within those frames (window_length_of); 0: the window fills
  // the frame.
  double window_ms;
  // Taps of the short-frame prediction that removes reverberation from the inputs before the
  // analysis (wpe.h), where -wpe is not given; 0: none.
  int wpe_taps;
  // The method that separates a dry recording in its place (dry_fallback), or nullptr.
  const char* dry_method;
  int back;  // the projection back where -back is not given (kBackPinv, kBackLeastSquares), measured
};
// The dereverberating methods' frame duration where none is asked for (bench/dereverb_rooms.py).
constexpr double kDereverbFrameMs = 128.0;

enum {
  kLearningMethodCount = 5,
  kInfomaxDefaultIterations = 50,
};
// The IVA methods' analysis windows where no size is asked for, each in frames of the smallest
// power of two of samples holding it and at a hop of half the window, chosen by measurement
// (bench/measured_rooms.sh, bench/separation_table.sh; README, "Choosing an algorithm").
constexpr double kAuxivaWindowMs = 80.0;
constexpr double kIlrmaWindowMs = 108.0;
// auxiva's short-frame prediction taps where -wpe is not given: a few frames back gain 1 to 2 dB in
// every room and take nearly nothing from a dry talker; more taps gain more in rooms but strip part
// of dry speech (16: 1.2 dB of SDR on free-field speech). ilrma loses that SDR from a single tap on.
enum { kAuxivaDefaultWpeTaps = 3 };
// The dereverberating methods' share of the energy (per cent) that their front end must find to
// remove for a recording to count as reverberant. Measured with its 16 taps on espeak-ng speech
// and mixgen's talkers: free field 0.01 to 0.13 %, talkers 0.4 m away at RT60 0.15 s 0.18 to 0.30
// % (where ilrma separates better), 1 m away at RT60 0.15 s 0.50 to 0.73 %, RT60 0.3 s 1.7 % and
// more, the measured office 1.15 % and more.
constexpr double kDefaultDryShare = 0.4;
// Degrees of the two null beams that the IVA methods start from in place of the identity.
constexpr double kIvaBeamAngle = 45.0;
extern const LEARNING_METHOD kLearningMethods[kLearningMethodCount];
// Bins whose learning the method itself found NaN or infinite and reset, for the pipeline's count
// of diverged bins (the methods' table has no result to carry it); the pipeline zeroes it first.
extern int g_learning_resets;

// Index of the method called `name`, or -1.
int find_learning_method(const char* name);

// The samples of a frame of `ms` milliseconds at `rate` Hz: the smallest power of two holding
// them, at least 2 and at most kMaxFftSize.
int frame_length_of(double ms, int rate);

// The samples of a window of `ms` milliseconds at `rate` Hz, rounded to an even count (so that
// half of it is the hop at which the Hann frames add up to a constant), at least 2 and at most
// `frame` (the FFT size).
int window_length_of(double ms, int rate, int frame);

// Where the method's frames are a duration and neither -fft nor -wsize was given: the FFT size
// becomes frame_length_of(frame_ms, sample_freq), the window window_length_of(window_ms, ...) or
// the whole frame where window_ms is 0, and the shift, unless -shift was given, half the window. A sample rate
// below 1 leaves the sizes as they are (the pipeline refuses it where it matters). Then the
// synthesis form, where -synth was not given, becomes the method's own, and so does the count
// of the short-frame prediction's taps where -wpe was not given.
void resolve_method_settings(OPTION* option);

// Where the option's method separates a dry recording by another method and -dry is above 0, and
// the start is IDENTITY (a filter file holds one method's frames): *dry becomes the settings of
// that method, resolved as they would be had it been asked for with the same options (its own
// iterations, frames and synthesis where those were not given), and the result is true.
bool dry_fallback(const OPTION& option, OPTION* dry);

extern const FDICA_CONSTANTS kBatchsepConstants;

// The whole separation. Returns 0 when every output was written; 1 when a setting or an input
// cannot be used (nothing written then) or when a separated file could not be written (the
// others are still written). A filter-file error ends the program with status 1.
int FDICA(OPTION* option);

// Process-wide allocator set-up that makes a short run's first touches of memory cheap; call
// once before FDICA. Changes no result.
void prepare_heap();

// Settings the pipeline cannot run with (prints one line naming the setting); 0 when usable.
// Needs nothing but the record, so it runs before any file is touched.
int check_settings(const OPTION* option);

// The file that microphone c (from 0) is read from.
const char* input_name(const OPTION* option, int c);

// Unless -fs was given, sample_freq becomes the rate of the first input when it is a sound file
// whose header can be read, so that the settings listing shows the rate the run will use. Reads
// nothing from a stream and prints nothing: the pipeline reports what is wrong with an input.
void probe_sample_freq(OPTION* option);

// Samples per channel the separation can hold in memory with these settings: the inputs' readers
// refuse a longer input (an endless stream among them) without reading all of it.
size_t max_input_frames(const OPTION* option);

// x becomes the file's samples, full scale = 1.0; a final odd byte is one more sample (its low
// byte). The file is read as raw PCM whatever it begins with. Returns 1 when the file cannot be
// opened or read, else 0.
template <typename T>
int rawread(RVector& x, const char* path);
template <>
int rawread<short>(RVector& x, const char* path);

// 16-bit value of a sample, full scale = 1.0: truncated toward zero, saturated to the 16-bit
// range (NaN gives 0).
short pcm16_of(double v);

// Writes v[0 .. n-1] as 16-bit little-endian samples; 0 when created, written and closed, else 1
// with errno set to the first failure's.
// A regular file is replaced only when complete (OUTPUT_FILE).
int write_pcm16(const char* path, const double* v, size_t n);
