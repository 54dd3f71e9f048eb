// batchsep's command line as a user meets it: every text, stream and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

namespace {

using velora_test::bin;
using velora_test::run_command;
using velora_test::shell_quote;

// The version, help, defaults and missing-value texts below are all built on this one, so a new
// version number is changed here once. It has to be defined before them: constants of one source
// file are initialised in the order they stand.
const std::string kBanner =
    "Velora ver 0.0.2 built for release\nFrequency-domain ICA (FDICA) by batch algorithm\n";
// Opens with an empty line in front of the banner, which the help text does not. It is expected
// for -v and also for an empty command line, and "--version -h" gives it too, because the first of
// the two words ends the program.
const std::string kVersion = "\n" + kBanner +
                             "\nWritten and maintained by the Velora developers.\n\n"
                             "Try '--help' for run time options.\n\n";
// Compared byte for byte with stderr, so a change of wording, padding or a default in the
// program's help has to be repeated here. The sample counts follow from the window lengths: 80,
// 108 and 128 ms at 16000 Hz are 1280, 1728 and 2048 samples, and the next power of two that holds
// any of them is 2048.
const std::string kHelp = kBanner +
                          "\n"
                          "Filename options\n"
                          "  -in1: channel-1 filename\n"
                          "  -in2: channel-2 filename\n"
                          "  -out: prefix for separated signal filename\n"
                          "  -mat, --matrices: output optimized filter filename\n"
                          "  -in:  one sound file whose first two channels are the microphones\n"
                          "  -float: 32-bit float WAV outputs [16-bit]\n"
                          "  Sound files (WAV, FLAC, ...) give WAV outputs <prefix><mic><source>.wav at their\n"
                          "  own rate, aligned with the input; files without a header are raw 16-bit PCM.\n"
                          "\n"
                          "Analysis options [default]\n"
                          "  -ic,    --input-channel: the number of input channel[2]\n"
                          "  -fs,    --sample-freq:   Sampling freqency [16000]\n"
                          "  -fft,   --fftsize:       fft size. [1024]\n"
                          "  -wsize, --window-size:   window size. [1024]\n"
                          "  -shift:                  samples from a frame to the next, 1 to the window size\n"
                          "                           [half the window; another needs -synth stft]\n"
                          "  Without -fft, -wsize:    windows of 80 ms (auxiva), 108 ms (ilrma), 128 ms (auxiva-t,\n"
                          "                           ilrma-t) in FFTs of the next power of two (ilrma-t's window the\n"
                          "                           whole FFT), shift half the window\n"
                          "                           [1280, 1728, 2048 samples at 16000 Hz, FFT size 2048]\n"
                          "\n"
                          "ICA options [default]\n"
                          "  -init,  --init-matrix: initial matrix for ICA [IDENTITY]\n"
                          "  -mu,    --stepsize:    stepsize parameter [0.01]\n"
                          "  -it,    --iteration:   the number of iteration [50]\n"
                          "  -m1, -m2, ...:         microphone positions [0,0.021]\n"
                          "  --solve-perm-doa:      DOA-based permuation solver\n"
                          "  --no-solve-perm:       no solving permutation\n"
                          "  -alg,   --algorithm:   learning method: infomax, auxiva or ilrma [infomax]\n"
                          "                         auxiva, ilrma: -it defaults to 2, 15; -mu does not apply;\n"
                          "                         IDENTITY starts them from null beams at +-45 degrees\n"
                          "  -nb,    --bases:       bases per source of ilrma [4]\n"
                          "  -alg auxiva-t, ilrma-t: auxiva, ilrma that also remove late reverberation, each\n"
                          "                         frame predicted from earlier ones; -it defaults to 20, 30.\n"
                          "                         -mat writes the matrices alone: a filter file cannot\n"
                          "                         hold the prediction taps\n"
                          "  -delay:                frames from a frame to the newest one predicting it [1]\n"
                          "  -taps:                 frames predicting each frame (0: none) [3]\n"
                          "  -wpe:                  removes late reverberation from the inputs first: each bin of\n"
                          "                         64 ms frames (hop 16 ms; where 64 ms is not a power of two of\n"
                          "                         samples, the power of two above it: 85 ms at 48 kHz)\n"
                          "                         predicted from this many earlier frames of both\n"
                          "                         microphones (0: none, up to 40) [16 for auxiva-t, ilrma-t,\n"
                          "                         3 for auxiva, 0 for the others]\n"
                          "  -wpe-delay:            its short frames from a frame to the newest predicting it [2]\n"
                          "  -dry:                  auxiva-t, ilrma-t: where that prediction would remove less than\n"
                          "                         this per cent of the energy, the recording is dry and auxiva,\n"
                          "                         ilrma separate it at their own settings (0: never; not with\n"
                          "                         -init FILE or -wpe 0) [0.4]\n"
                          "  -synth, --synthesis:   stft or fir [fir for infomax, fir for auxiva, fir for ilrma, stft for auxiva-t, stft for ilrma-t]\n"
                          "                         stft: each bin's filter on the analysis frames, overlap-added\n"
                          "                         with the dual window; fir: each bin's filter as FFT-size taps,\n"
                          "                         convolved (wraps round where a filter's response is longer)\n"
                          "                         Both: WAV outputs aligned with the input and as long; raw ones\n"
                          "                         late by FFT size / 2, frames x shift + 2 x FFT size long\n"
                          "  -back:                 each output's images at the microphones: pinv, through the\n"
                          "                         inverse of its bin's matrix, so at the microphones as the\n"
                          "                         synthesis sees them (dereverberated where a prediction ran), or\n"
                          "                         ls, those images fitted to the recorded microphones by least\n"
                          "                         squares over each bin's frames [pinv for infomax, pinv for auxiva, pinv for ilrma, ls for auxiva-t, ls for ilrma-t]\n"
                          "  -threads, --threads:   threads, 1 to 1024; the same outputs for every count;\n"
                          "                         VELORA_THREADS when not given [usable cores, learning at most 8]\n"
                          "\n"
                          "Others:\n"
                          "  -q, --quiet:   silent mode\n"
                          "  -h, --help:    show this help.\n"
                          "  -v, --version: show version.\n";
// The case that expects this gives -fs 8000 and -fft 64 in front of --default, yet 16000 and 1024
// stand here: the text shows the built-in settings, not the parsed ones. The line for the matrices
// output ends in a space after the equals sign, because its default name is empty, and that space
// is part of the comparison.
const std::string kDefaults = kBanner +
                              "\n"
                              "=== Default parameters ===\n"
                              "Separated signal prefix   = y\n"
                              "Optimized matrices output = \n"
                              "WAV output samples        = 16-bit\n"
                              "\n"
                              "Sampling frequency = 16000\n"
                              "FFT size           = 1024\n"
                              "Window size        = 1024\n"
                              "Window type        = Hanning\n"
                              "Window shift size  = 512\n"
                              "\n"
                              "ICA iterations     = 50\n"
                              "ICA stepsize       = 0.010000\n"
                              "\n"
                              "Input channels     = 2\n"
                              "Output channels    = 2\n"
                              "\n"
                              "Mic. positions     = 0, 0.021\n"
                              "\n"
                              "ICA algorithm      = infomax\n"
                              "AuxIVA iterations  = 2\n"
                              "ILRMA iterations   = 15\n"
                              "ILRMA bases        = 4\n"
                              "AuxIVA-T iterations = 20\n"
                              "ILRMA-T iterations = 30\n"
                              "Prediction delay   = 1\n"
                              "Prediction taps    = 3\n"
                              "Short-frame prediction taps  = 16 (auxiva-t, ilrma-t), 3 (auxiva), 0 (the others)\n"
                              "Short-frame prediction delay = 2 hops of a quarter frame (16 ms at 16 kHz)\n"
                              "Dry-room share     = 0.4 % (auxiva-t, ilrma-t: below it, auxiva, ilrma)\n"
                              "Threads            = usable cores (learning: at most 8), or VELORA_THREADS\n"
                              "Synthesis          = fir (infomax), fir (auxiva), fir (ilrma), stft (auxiva-t), stft (ilrma-t)\n"
                              "Projection back    = pinv (infomax), pinv (auxiva), pinv (ilrma), ls (auxiva-t), ls (ilrma-t)\n"
                              "IVA windows        = 80 ms (auxiva), 108 ms (ilrma) without -fft, -wsize; shift half\n";
// Expected for -m and --multi-input with no banner in front. In "--multi-input -fs" the second
// option lacks its value, but no message about it may follow, so the program has to stop at the
// first word.
const std::string kMulti =
    "********************************************\n"
    "Now, multi-channel input is not implemented.\n"
    "********************************************\n";
// Expected for -ic 1 and -ic 0 while the command line is still being read: "-ic 0 -fs" does not
// get as far as the missing rate. A count of 3 passes this point and is refused later with a
// different text.
const std::string kChannel =
    "**************************************\n"
    "Inpupt channel must be greater than 2.\n"
    "**************************************\n";
// Unlike the two notices above, this one does not end the program: the run goes on and its later
// messages follow on the same stream. It appears before the option's value is looked for, so a
// bare -oc gives the notice and then the missing-value text, and -q does not suppress it.
const std::string kOutNotice =
    "***************************************************************\n"
    "Now, option --output-channels is not enabled.\n"
    "Output channels is set to be equal to input channels, forcedly.\n"
    "***************************************************************\n";

// What stderr holds when an option stands last without its value: the banner, an empty line and
// the message. The program then ends with status 1.
std::string missing(const std::string& msg) { return kBanner + "\n" + msg + "\n"; }
// Has no banner, unlike missing(). The word comes back as it was typed, also after -q: "-q bogus"
// still names bogus.
std::string unknown(const std::string& word) {
  return "ERROR:[parse_cmdline] Unknown option: " + word + "\n\nTry '--help' for run time options.\n\n";
}

// The settings listing, from the defaults with the fields a case changes.
struct Listing {
  // The listing of a plain infomax run. Setting algorithm does not adjust these numbers, so a case
  // that names a method also writes its iterations and frame sizes by hand: -alg auxiva needs it =
  // 2, fft = 2048, wsize = 1280 and shift = 640. That keeps the expected values independent of the
  // program's own arithmetic.
  int fs = 16000, fft = 1024, wsize = 1024, shift = 512, it = 50;
  // mu is kept as text because the program prints it with six decimals: -mu 0.5 is listed as
  // 0.500000. An empty mat drops its line, while empty input names keep theirs.
  std::string mu = "0.010000", init = "IDENTITY", in1, in2, prefix = "y", mat;
  std::string algorithm;  // empty for infomax, which adds no line
  std::string synthesis;  // empty: not listed (infomax with fir)
  std::string back;       // empty: the method's own (listed unless infomax)
  // These reach the text only for methods that use them: bases for ilrma and ilrma-t, delay and
  // taps for auxiva-t and ilrma-t.
  int bases = 4, delay = 1, taps = 3;
  // Zero is a count that a user can give, and it removes both short-frame lines, so "not given"
  // needs a value below zero.
  int wpe = -1, wpe_delay = 2;
  // Text, so that a case states the exact spelling that the listing shows, such as 1.5.
  std::string dry = "0.4";  // per cent, listed for the dereverberating methods  // -1: the method's own count (16 for the dereverberating ones, 3 for auxiva)
  int threads = 0;  // 0: not given, no line
  // doa chooses between two lines of which one is printed in either case; float_output adds a line
  // only when set.
  bool doa = false, float_output = false;
  // Text for the same reason as the share above: the listing shows 0 and 0.021 without padding
  // zeros.
  std::string m1 = "0", m2 = "0.021";
  // Builds the block that the program writes to stdout before it starts work; the progress and
  // error lines go to stderr and are expected separately. Lines are added in the order of the real
  // listing, so a new setting has to be inserted at its place and not at the end.
  std::string text() const {
    std::string s = "=== OPTIONS ===\n";
    s += "Sampling frequency = " + std::to_string(fs) + "\n";
    s += "FFT size           = " + std::to_string(fft) + "\n";
    s += "Window size        = " + std::to_string(wsize) + "\n";
    // The second line end makes the empty line that closes the block of frame settings.
    s += "Window shift size  = " + std::to_string(shift) + "\n\n";
    s += "ICA iterations     = " + std::to_string(it) + "\n";
    s += "ICA stepsize       = " + mu + "\n";
    // Naming infomax counts as naming no method: "-alg ilrma -alg infomax" has to give the same
    // text as a command line without -alg, frame sizes and iterations included.
    if (!algorithm.empty()) s += "ICA algorithm      = " + algorithm + "\n";
    if (algorithm == "ilrma" || algorithm == "ilrma-t") s += "ILRMA bases        = " + std::to_string(bases) + "\n";
    // Only the two methods that predict late reverberation list these three. With ilrma, a -taps
    // value of 99 is not even checked against its limit.
    if (algorithm == "auxiva-t" || algorithm == "ilrma-t") {
      s += "Prediction delay   = " + std::to_string(delay) + "\n";
      s += "Prediction taps    = " + std::to_string(taps) + "\n";
      s += "Dry-room share     = " + dry + " %\n";
    }
    // A given count wins over the method's own. Thus ilrma-t lists 16 by default and nothing after
    // -wpe 0, while ilrma, which has none of its own, lists 8 after -wpe 8.
    const int short_taps = wpe >= 0                                          ? wpe
                           : (algorithm == "auxiva-t" || algorithm == "ilrma-t") ? 16
                           : algorithm == "auxiva"                               ? 3
                                                                                 : 0;
    // The delay has no meaning without taps, so the two lines come and go together.
    if (short_taps > 0) {
      s += "Short-frame prediction taps  = " + std::to_string(short_taps) + "\n";
      s += "Short-frame prediction delay = " + std::to_string(wpe_delay) + "\n";
    }
    if (threads > 0) s += "Threads            = " + std::to_string(threads) + "\n";
    // Infomax lists its synthesis only when a case sets the field, as for -synth stft; a named
    // method lists it in any case, with its own form where none was given: fir for auxiva and
    // ilrma, stft for the other two.
    if (!algorithm.empty() || !synthesis.empty())
      s += "Synthesis          = " +
           (!synthesis.empty() ? synthesis : std::string(algorithm == "ilrma" || algorithm == "auxiva" ? "fir" : "stft")) + "\n";
    // The dereverberating methods fit their images by least squares unless told otherwise; the
    // rest go through the pseudo-inverse.
    const std::string own = algorithm == "auxiva-t" || algorithm == "ilrma-t" ? "ls" : "pinv";
    // A named method lists this line even when the value is its own. Infomax lists it only when it
    // differs from pinv, so -back pinv leaves the plain listing and -back ls adds a line.
    if (!algorithm.empty() || (!back.empty() && back != "pinv"))
      s += "Projection back    = " + (back.empty() ? own : back) + "\n";
    s += "\n";
    s += "Init matrix        = " + init + "\n\n";
    // Both names are listed even when empty, which leaves a space at the end of the line. With -in
    // the same file stands in both, so such a case sets in1 and in2 alike.
    s += "Input filename 1   = " + in1 + "\n";
    s += "Input filename 2   = " + in2 + "\n\n";
    s += "Separated signal prefix   = " + prefix + "\n";
    if (!mat.empty()) s += "Optimized matrices output = " + mat + "\n";
    if (float_output) s += "WAV output samples        = 32-bit float\n";
    s += "\n";
    // The later of two contradicting options holds: "--solve-perm-doa --no-solve-perm" expects the
    // second text.
    s += doa ? "DOA-based permutation solver\n" : "Without solving permutation\n";
    s += "\n";
    // Only two positions are listed. A value for -m9 is accepted by the parser but leaves no trace
    // here.
    s += "Microphone position 1   = " + m1 + "\n";
    s += "Microphone position 2   = " + m2 + "\n\n";
    return s;
  }
};

// Lets a row of the table state just the fields it changes, as an expression. Each call starts
// from a fresh Listing, so rows cannot influence one another. The parameter is a plain function
// pointer, which a lambda converts to only if it captures nothing; a row that needs a local
// variable such as long_name cannot use it inside the lambda.
Listing with(void (*edit)(Listing&)) {
  Listing l;
  edit(l);
  return l;
}

// Appears on stderr once the settings are accepted, and not under -q. Runs refused for their
// settings or for the initial matrix show at most the first of the two lines, because loading the
// input signals comes after those checks.
const std::string kStart = "=== Start FDICA ===\nLoading input signals ... \n";

// One run of the program: the words after its name, then the complete expected text of both
// streams and the exit status.
struct Case {
  // Goes to the shell unquoted, so spaces separate the words; a name with a space or a shell
  // character would need its own quoting here.
  std::string args;
  // Empty for runs that stop during parsing and for quiet ones, as the settings listing is what
  // this stream carries in these cases.
  std::string out;
  std::string err;
  // 0 for the version, help and defaults texts, 1 for the other cases, since none of them finds
  // its input.
  int status;
};

// Runs in an empty folder, so a case that reaches the pipeline fails on its missing input files.
TEST(BatchsepCli, TextsAndStatuses) {
  // One folder serves the whole table. It must not come to hold files such as a.raw, mix.wav or
  // W.dat, or the cases that name them would get past the error they expect.
  const std::string dir = velora_test::make_temp_dir("batchsep-cli");
  // One byte more than a text field can hold beside its terminator, so it is refused. Its
  // substr(1) is 4095 bytes, the longest that fits, and has to come back complete in the message
  // about the file that cannot be opened.
  const std::string long_name(4096, 'a');
  // The rows cover parsing first, then the pipeline's checks and the options of each method. Where
  // a row has several words, their order is often the point of it, as in "--version -h" or "-it 9
  // --algorithm ilrma", so they should not be rearranged.
  const std::vector<Case> cases = {
      {"", "", kVersion, 0},
      {"-v", "", kVersion, 0},
      {"--version -h", "", kVersion, 0},
      {"-h", "", kHelp, 0},
      {"--help", "", kHelp, 0},
      {"-fs 8000 -fft 64 --default", "", kDefaults, 0},
      {"-fs", "", missing("Error in option: Sampling frequnecy"), 1},
      {"--fftsize", "", missing("Error in option: FFT size"), 1},
      {"-wsize", "", missing("Error in option: Window size"), 1},
      {"-it", "", missing("Error in option: iteration for ICA"), 1},
      {"-mu", "", missing("Error in option: stepsize parameter for ICA"), 1},
      {"-init", "", missing("Error in option: --init-matrix requires filename"), 1},
      {"-out", "", missing("Error in option: -out requires filename"), 1},
      {"-mat", "", missing("Error in option: -mat requires filename"), 1},
      {"-ic", "", missing("Error in option: input channels"), 1},
      {"-oc", "", kOutNotice + missing("Error in option: input channels"), 1},
      {"-in9", "", missing("Error in option: input file name is required"), 1},
      {"-m1", "", missing("Error in option: microphone position is required"), 1},
      {"--matrices w.dat", "", unknown("--matrices"), 1},
      {"--input-channel 2", "", unknown("--input-channel"), 1},
      {"-in0 a.raw", "", unknown("-in0"), 1},
      {"-in10 a.raw", "", unknown("-in10"), 1},
      {"-inx a.raw", "", unknown("-inx"), 1},
      {"-m0 1", "", unknown("-m0"), 1},
      {"-mx 1", "", unknown("-mx"), 1},
      {"-q bogus", "", unknown("bogus"), 1},
      {"-m", "", kMulti, 1},
      {"--multi-input -fs", "", kMulti, 1},
      {"-ic 1", "", kChannel, 1},
      {"-ic 0 -fs", "", kChannel, 1},
      // Reaching the pipeline: the listing on stdout, then the missing input.
      {"-in1 a.raw -in2 b.raw", with([](Listing& l) { l.in1 = "a.raw"; l.in2 = "b.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-wsize 1001 -fft 2048 -fs abc -it 3 -mu 0.5 -init NBF.dat -out o/sep_ -mat m.dat "
       "--solve-perm-doa -m2 0.05 -m9 3 -in9 z.raw",
       with([](Listing& l) {
         // The rate "abc" reads as 0 and is still listed before it is refused. The shift follows
         // the odd window by integer division: 1001 / 2 = 500.
         l.fs = 0, l.fft = 2048, l.wsize = 1001, l.shift = 500, l.it = 3;
         // The initial matrix is not opened in this run: NBF.dat does not exist either, but the
         // complaint about the rate comes first.
         l.mu = "0.500000", l.init = "NBF.dat", l.prefix = "o/sep_", l.mat = "m.dat";
         // Finding directions is what makes the zero rate an error here, so this row needs the
         // solver switched on.
         l.doa = true, l.m2 = "0.05";
       }).text(),
       "=== Start FDICA ===\nbatchsep: --solve-perm-doa cannot find directions at sampling frequency 0 (-fs): it "
       "must be positive\n",
       1},
      // The long forms set the same fields as the short ones.
      {"--sample-freq 8000 --window-size 512 --fftsize 512 --iteration 7 --stepsize 0.25 "
       "--init-matrix W.dat --input-channels 2 --output-channels 5",
       with([](Listing& l) {
         // No -shift is given, so it follows the new window: 512 / 2 = 256. The output channel
         // count of 5 has no field in the listing; it shows only as the notice on stderr.
         l.fs = 8000, l.wsize = 512, l.shift = 256, l.fft = 512, l.it = 7;
         // W.dat is looked for before the input signals, so the run ends on that name and the
         // "Loading" line does not appear, although the input names are empty too.
         l.mu = "0.250000", l.init = "W.dat";
       }).text(),
       kOutNotice + "=== Start FDICA ===\nCannot load initial matrix file: W.dat\n", 1},
      {"--quiet -in1 a.raw", "", "Cannot open input file a.raw\n", 1},
      // One multichannel file for all microphones; -float is listed only when given.
      {"-in", "", missing("Error in option: input file name is required"), 1},
      {"-in mix.wav -float", with([](Listing& l) { l.in1 = l.in2 = "mix.wav"; l.float_output = true; }).text(),
       kStart + "Cannot open input file mix.wav\n", 1},
      {"-q -in mix.wav -in2 b.raw", "",
       "batchsep: -in mix.wav takes the place of -in1 ... -in9, but -in2 b.raw is given too\n", 1},
      {"--solve-perm-doa --no-solve-perm -fft 512", with([](Listing& l) { l.fft = 512; }).text(),
       "=== Start FDICA ===\nbatchsep: window size 1024 is larger than the FFT size 512\n", 1},
      {"-ic 2 -oc 7 -q -in1 a.raw", "", kOutNotice + "Cannot open input file a.raw\n", 1},
      {"-init identity -q", "", "Cannot load initial matrix file: identity\n", 1},
      // Settings the pipeline cannot run with: one line, before any file is touched.
      {"-q -ic 3", "", "batchsep: input channels 3 is not supported (the separation is written for 2)\n", 1},
      {"-q -fft 1000", "", "batchsep: FFT size 1000 is not a power of two of at least 2\n", 1},
      {"-q -fft 1 -wsize 1", "", "batchsep: FFT size 1 is not a power of two of at least 2\n", 1},
      {"-q -wsize 2048", "", "batchsep: window size 2048 is larger than the FFT size 1024\n", 1},
      {"-q -wsize 1", "", "batchsep: window shift 0 is below 1 (window size 1)\n", 1},
      {"-q -wsize -4", "", "batchsep: window shift -2 is below 1 (window size -4)\n", 1},
      // A given shift stays whatever -wsize or the method's frame length says, within 1 .. window.
      {"-shift 300 -wsize 512 -synth stft -in1 a.raw",
       with([](Listing& l) { l.wsize = 512, l.shift = 300, l.synthesis = "stft", l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-q -shift 256", "", "batchsep: window shift 256 needs synthesis stft (synthesis fir takes half the window, 512)\n", 1},
      {"-alg ilrma-t -shift 512 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma-t", l.it = 30, l.fft = l.wsize = 2048, l.shift = 512, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-shift", "", missing("Error in option: -shift requires a number"), 1},
      {"-q -shift 0", "", "batchsep: window shift 0 is below 1 (window size 1024)\n", 1},
      {"-q -shift 1025 -synth stft", "", "batchsep: window shift 1025 is above the window size 1024\n", 1},
      // Text settings that do not fit their field are refused, not cut.
      {"-out " + long_name, "", "batchsep: separated signal prefix is too long (4096 bytes, at most 4095)\n", 1},
      {"-in2 " + long_name, "", "batchsep: input file name is too long (4096 bytes, at most 4095)\n", 1},
      {"-q -in1 " + long_name.substr(1), "", "Cannot open input file " + long_name.substr(1) + "\n", 1},
      // The learning method: its own iteration count unless -it is given, wherever -it stands.
      {"-alg", "", missing("Error in option: --algorithm requires a name"), 1},
      {"-nb", "", missing("Error in option: --bases requires a number"), 1},
      {"--algorithm fastica -in1 a.raw", "", "batchsep: algorithm fastica is not known (infomax, auxiva, ilrma, auxiva-t or ilrma-t)\n", 1},
      {"-alg AuxIVA", "", "batchsep: algorithm AuxIVA is not known (infomax, auxiva, ilrma, auxiva-t or ilrma-t)\n", 1},
      // Unless -fft or -wsize is given their windows last 80 and 108 ms, the FFT size the next
      // power of two, the shift half the window: 1280, 1728 samples in 2048 at 16 kHz, 3840 and 5184
      // in 4096 and 8192 at 48 kHz, 441.04 kept even (442) at 5513 Hz.
      {"-alg auxiva -in1 a.raw",
       with([](Listing& l) { l.algorithm = "auxiva", l.it = 2, l.in1 = "a.raw", l.fft = 2048, l.wsize = 1280, l.shift = 640; })
           .text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-it 9 --algorithm ilrma --bases 3 -in1 a.raw",
       with([](Listing& l) {
         // The count of 9 stands before the method's name and still holds, so choosing a method
         // must not overwrite a given -it. The frame is the method's own: 108 ms at 16000 Hz is
         // 1728 samples, in an FFT of 2048 with a shift of 864.
         l.algorithm = "ilrma", l.it = 9, l.bases = 3, l.in1 = "a.raw", l.fft = 2048, l.wsize = 1728, l.shift = 864;
       }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg ilrma -fs 48000 -in1 a.raw",
       with([](Listing& l) {
         // At 48000 Hz 108 ms is 5184 samples, which no longer fits in 4096, so the FFT size goes
         // up to 8192. The shift is half the window, 2592, not half the FFT size.
         l.algorithm = "ilrma", l.it = 15, l.in1 = "a.raw", l.fs = 48000, l.fft = 8192, l.wsize = 5184, l.shift = 2592;
       }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg auxiva -fs 48000 -in1 a.raw",
       with([](Listing& l) {
         // The shorter window of 80 ms is 3840 samples at the same rate and still fits in 4096, so
         // the two methods differ in FFT size here.
         l.algorithm = "auxiva", l.it = 2, l.in1 = "a.raw", l.fs = 48000, l.fft = 4096, l.wsize = 3840, l.shift = 1920;
       }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg auxiva -fs 5513 -in1 a.raw",
       with([](Listing& l) {
         // A rate that does not divide evenly: 80 ms is 441.04 samples. An even window of 442
         // gives a whole half of 221 as the shift, and 512 is the next power of two above it.
         l.algorithm = "auxiva", l.it = 2, l.in1 = "a.raw", l.fs = 5513, l.fft = 512, l.wsize = 442, l.shift = 221;
       }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg ilrma -fft 1024 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma", l.it = 15, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-q -alg auxiva -fft 512", "", "batchsep: window size 1024 is larger than the FFT size 512\n", 1},
      {"-alg ilrma -alg infomax -in1 a.raw", with([](Listing& l) { l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-q -alg ilrma -nb 0", "", "batchsep: bases per source 0 is below 1\n", 1},
      {"-q -nb 0 -in1 a.raw", "", "Cannot open input file a.raw\n", 1},  // infomax has no bases
      // The dereverberating methods: their prediction settings, listed and bounded.
      {"-alg ilrma-t -taps 5 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma-t", l.it = 30, l.taps = 5, l.fft = l.wsize = 2048, l.shift = 1024, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-delay", "", missing("Error in option: -delay requires a number"), 1},
      {"-taps", "", missing("Error in option: -taps requires a number"), 1},
      {"-q -alg ilrma-t -delay 0", "", "batchsep: prediction delay 0 (-delay) is not between 1 and 64 frames\n", 1},
      {"-q -alg auxiva-t -delay 65", "", "batchsep: prediction delay 65 (-delay) is not between 1 and 64 frames\n", 1},
      {"-q -alg auxiva-t -taps -1", "", "batchsep: prediction taps -1 (-taps) is not between 0 and 40\n", 1},
      {"-q -alg ilrma-t -taps 41", "", "batchsep: prediction taps 41 (-taps) is not between 0 and 40\n", 1},
      {"-q -alg ilrma-t -nb 0", "", "batchsep: bases per source 0 is below 1\n", 1},
      {"-q -alg ilrma -taps 99 -in1 a.raw", "", "Cannot open input file a.raw\n", 1},  // ilrma has no taps
      // The short-frame prediction in front: the dereverberating methods' own, any method's on request.
      {"-alg ilrma-t -wpe 0 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma-t", l.it = 30, l.wpe = 0, l.fft = l.wsize = 2048, l.shift = 1024, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg ilrma -wpe 8 -wpe-delay 4 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma", l.it = 15, l.wpe = 8, l.wpe_delay = 4, l.fft = 2048, l.wsize = 1728, l.shift = 864, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-wpe", "", missing("Error in option: -wpe requires a number"), 1},
      {"-wpe-delay", "", missing("Error in option: -wpe-delay requires a number"), 1},
      {"-q -wpe -1", "", "batchsep: short-frame prediction taps -1 (-wpe) is not between 0 and 40\n", 1},
      {"-q -alg auxiva-t -wpe 41", "", "batchsep: short-frame prediction taps 41 (-wpe) is not between 0 and 40\n", 1},
      {"-q -alg ilrma-t -wpe-delay 0", "",
       "batchsep: short-frame prediction delay 0 (-wpe-delay) is not between 1 and 64 frames\n", 1},
      {"-q -wpe 4 -wpe-delay 65", "",
       "batchsep: short-frame prediction delay 65 (-wpe-delay) is not between 1 and 64 frames\n", 1},
      {"-q -alg ilrma-t -fs 0 -fft 1024", "",
       "batchsep: short-frame prediction (-wpe 16) cannot take its frames at sampling frequency 0 (-fs): it must be positive\n", 1},
      // Below the share the recording is dry; it is listed, bounded and must be a number.
      {"-alg auxiva-t -dry 1.5 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "auxiva-t", l.it = 20, l.dry = "1.5", l.fft = l.wsize = 2048, l.shift = 1024, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-dry", "", missing("Error in option: -dry requires a number"), 1},
      {"-q -alg ilrma-t -dry some", "", "batchsep: -dry some is not a number (per cent)\n", 1},
      {"-q -alg ilrma-t -dry 0.5%", "", "batchsep: -dry 0.5% is not a number (per cent)\n", 1},
      {"-q -alg ilrma-t -dry -1", "", "batchsep: dry-room share -1 (-dry) is not between 0 and 100 per cent\n", 1},
      {"-q -alg ilrma-t -dry 101", "", "batchsep: dry-room share 101 (-dry) is not between 0 and 100 per cent\n", 1},
      {"-q -alg ilrma-t -dry nan", "", "batchsep: dry-room share nan (-dry) is not between 0 and 100 per cent\n", 1},
      {"-q -alg ilrma-t -synth fir", "",
       "batchsep: synthesis fir does not fit -alg ilrma-t, whose outputs need synthesis stft\n", 1},
      // Their windows are 128 ms unless -fft or -wsize is given, in the power of two above (the
      // whole of it for ilrma-t).
      {"-alg auxiva-t -fs 48000 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "auxiva-t", l.it = 20, l.fs = 48000, l.fft = 8192, l.wsize = 6144, l.shift = 3072, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg ilrma-t -fs 48000 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma-t", l.it = 30, l.fs = 48000, l.fft = l.wsize = 8192, l.shift = 4096, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg auxiva-t -wsize 512 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "auxiva-t", l.it = 20, l.wsize = 512, l.shift = 256, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      // The thread count is listed only when given; the environment's is in threads_test.
      {"-threads 3 -alg auxiva -in1 a.raw",
       with([](Listing& l) {
         // The thread line comes after the short-frame lines, which auxiva adds with its own 3
         // taps and delay of 2, and before the synthesis line. The rest equals the plain auxiva
         // case at 16000 Hz.
         l.algorithm = "auxiva", l.it = 2, l.threads = 3, l.in1 = "a.raw", l.fft = 2048, l.wsize = 1280, l.shift = 640;
       }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      // The synthesis form: the method's own unless -synth is given.
      {"-synth", "", missing("Error in option: --synthesis requires a name"), 1},
      {"--synthesis wola -in1 a.raw", "", "batchsep: synthesis wola is not known (stft or fir)\n", 1},
      {"-synth STFT", "", "batchsep: synthesis STFT is not known (stft or fir)\n", 1},
      {"-synth stft -in1 a.raw", with([](Listing& l) { l.synthesis = "stft", l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg auxiva --synthesis fir -wsize 1024 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "auxiva", l.synthesis = "fir", l.it = 2, l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      // The projection back: the method's own unless -back is given; infomax lists it only when
      // it is not the pseudo-inverse.
      {"-back", "", missing("Error in option: -back requires a name"), 1},
      {"-back LS -in1 a.raw", "", "batchsep: projection back LS is not known (pinv or ls)\n", 1},
      {"-back pinv -in1 a.raw", with([](Listing& l) { l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-back ls -in1 a.raw", with([](Listing& l) { l.back = "ls", l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
      {"-alg ilrma-t -back pinv -fft 1024 -in1 a.raw",
       with([](Listing& l) { l.algorithm = "ilrma-t", l.it = 30, l.back = "pinv", l.in1 = "a.raw"; }).text(),
       kStart + "Cannot open input file a.raw\n", 1},
  };
  // Starts a new process for each row, so no parsed state carries over from one to the next.
  for (const Case& c : cases) {
    // Names the row in a failure report. The cut to 80 characters keeps the rows with names of
    // about 4096 bytes readable.
    SCOPED_TRACE("batchsep " + c.args.substr(0, 80));
    // Only the program's path is quoted. Quoting the arguments as well would hand them over as a
    // single word, and the parser would see one unknown option.
    const auto r = run_command(shell_quote(bin("batchsep/batchsep")) + " " + c.args, "", dir);
    // Compares whole strings, so an extra line or a lost space at a line's end fails the row.
    // EXPECT lets the run go on after a mismatch: the other stream, the status and the remaining
    // rows are still checked.
    EXPECT_EQ(r.out, c.out);
    // Kept apart from stdout, so a message that moves from one stream to the other fails even if
    // its text stays the same.
    EXPECT_EQ(r.err, c.err);
    // Checked in addition to the texts, because scripts that call the program go by the status: a
    // refused setting with the right message but status 0 would look like success to them.
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
