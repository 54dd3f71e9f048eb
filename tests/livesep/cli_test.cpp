// livesep's command line run as a user runs it: texts, streams and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run.h"
#include "xdisplay.h"

using velora_test::RunResult;

namespace {

// Starts the livesep program as a child process and compares its standard error, standard output
// and exit status with fixed texts. The small helpers build the command line and the repeated
// parts of the expected messages, and the tests feed them option words from tables or single
// calls. Runs meant to get past the option checks name the device /nonexistent/dsp, so they stop
// at opening it and need no sound card. Together the tests pin an order: options are parsed,
// settings checked, the listing printed, the device opened. Nearly everything is compared byte for
// byte, so blank lines and trailing spaces count.
const std::string kBanner = "Velora ver 0.0.2 built for release\n";
const std::string kRealtime = "Frequency-domain ICA (FDICA) by real-time (block-wise) alogorithm\n";
const std::string kTryHelp = "Try '--help' for run time options.\n";

// Puts the display setting in front of the quoted program path, then appends args as it stands.
// Since args is not quoted here, one string can carry several options, and a caller passing a path
// with unusual characters must quote it first, as the regular file test does. An empty display
// prefix records a failure but does not stop the run, so the comparisons that follow may fail as
// well.
RunResult livesep(const std::string& args) {
  const std::string& display = velora_test::XDisplay::env_prefix();
  EXPECT_FALSE(display.empty()) << "no X display for livesep";
  return velora_test::run_command(display + velora_test::shell_quote(velora_test::bin("livesep/livesep")) + " " + args);
}

// The text for an option that lacks its value: both heading lines, a blank line, then msg. One
// newline is added after msg, so a msg that already ends in a newline, such as the one for -d,
// expects a blank line at the end. That difference between the options is part of the comparison.
std::string missing_value(const std::string& msg) { return kBanner + kRealtime + "\n" + msg + "\n"; }

// Unlike a missing value, an unknown word is reported without the banner. The word is expected
// exactly as typed, followed by a blank line, the hint and another blank line.
std::string unknown(const std::string& word) {
  return "ERROR:[parse_cmdline] Unknown option: " + word + "\n\n" + kTryHelp + "\n";
}

// Built from kBanner and kRealtime while the program's globals are initialized, which happens in
// order of definition within a file, so it must stay below both. The raw string opens with a
// newline, which gives the blank line between the heading and the first group of options.
const std::string kHelp = kBanner + kRealtime + R"(
Analysis options [default]
  -fs,   --sample-freq:   Sampling freqency [16000]
  -fft,  --fftsize:       FFT size. [512]

ICA options [default]
  -init, --init-matrix:     initial matrix for ICA [IDENTITY]
  -mu,   --stepsize:        stepsize parameter [0.01]
  -m1, -m2, ...:            microphone positions for DOA based permutation solver [0,0.021]
  -b,    --block-len:       one block size for ICA in second(s) [1.5].
  -bt,   --block-pow-thres: block power threshold for ignoring that block [50].
  -rb,   --reset-block:     reset matrix every specified blocks [20].
  --solve-perm-doa:         solving permutation by DOA based method.
  --solve-perm-power:       solving permutation by power based method.
  --no-solve-perm:          no solving permutation [default]
  -alg,  --algorithm:       learning method: infomax (block-wise) or auxiva (online) [infomax].
  -ff,   --forgetting:      forgetting factor per frame of auxiva [0.995].
  -synth, --synthesis:      resynthesis of auxiva: stft (per bin) or fir (filters) [stft].
                            auxiva starts from null beams at +-45 degrees unless -init is given.
                            Above the frequency where their delays part by half a period, the
                            beams narrow to stay that far apart. Without -fft (and -init FILE)
                            auxiva takes the longest windows of at most 16 ms: FFT 512 at 16 kHz,
                            1024 at 44.1 and 48 kHz.
  -wpe:                     removes late reverberation from the frames first, each bin
                            predicted from this many earlier frames of both microphones
                            (0: none, up to 24; learned after the first second)
                            [16 for auxiva where a hop is 8 ms (16 kHz, FFT 512), else 0]
  -wpe-delay:               frames from a frame to the newest one predicting it [2]
  -dry:                     while that prediction would take less than this per cent of
                            the energy (the last seconds), the room is dry and it takes
                            nothing, all it would from twice that, a share between
                            (0: always all) [5]

Others:
  -d, --device:  audio device[/dev/dsp]
  -q, --quiet:   silent mode
  -h, --help:    show this help.
  -v, --version: show version.

Audio devices (-d):
  pulse, pulse:SOURCE:SINK:        sound server (PulseAudio, PipeWire); an empty name is its default
  alsa:PCM, alsa:CAPTURE:PLAYBACK: ALSA PCMs such as default, hw:1,0, plughw:1, pulse
  any other word:                  path of an OSS device
)";

// The text begins on the same line as the opening of the raw string, so no blank line follows the
// banner, and its second line names the batch algorithm where the help has kRealtime. The spaces
// after 0.01 and 50 are part of the expected output; an editor that strips trailing blanks would
// break the test.
const std::string kDefaults = kBanner + R"(Frequency-domain ICA (FDICA) by block wise batch algorithm

=== Default parameters ===
Sampling frequency = 16000
FFT size           = 512
Window size        = 256
Window shift size  = 128

ICA stepsize              = 0.01 
ICA block size            = 1.5 seconds.
ICA block power threshold = 50 
ICA algorithm             = infomax
ICA forgetting factor     = 0.995 (auxiva)
ICA synthesis             = stft (auxiva)
ICA prediction taps       = 16 (auxiva), 0 (infomax), delay 2
ICA dry-room share        = 5 %

Input channels     = 2 [fixed]
Output channels    = 2 [fixed]

Mic. positions     = 0, 0.021
)";

// One run and its complete expected result on standard error. Two tables share this type: in the
// first the arguments end the program by themselves, in the second the loop appends a device. Both
// loops also require standard output to be empty.
struct TextCase {
  std::string args;
  std::string err;  // the whole of standard error
  int status;
};

// Everything that prints to standard error and ends before the device: nothing on standard output.
TEST(LivesepCli, InformationalAndErrorTexts) {
  // No row gives -d a value, so each run has to end during parsing. The row with -fs 8000 before
  // --default still expects 16000, because that text shows the built-in defaults and not what was
  // parsed so far. Microphone options run from -m1 to -m9: -m9 asks for its value, while -m0 and
  // -m10 are unknown words. Method and synthesis names are case sensitive, hence the refusal of
  // AuxIVA and FIR, and -dry must be a number to its last character, so 5% fails.
  const std::vector<TextCase> cases = {
      {"-h", kHelp, 0},
      {"--help", kHelp, 0},
      {"--default", kDefaults, 0},
      {"--name velora -h", kHelp, 0},  // the toolkit takes its own options before the parser runs
      {"-fs 8000 --default", kDefaults, 0},
      {"-fs", missing_value("Error in option: Sampling frequnecy"), 1},
      {"--sample-freq", missing_value("Error in option: Sampling frequnecy"), 1},
      {"--fftsize", missing_value("Error in option: FFT size"), 1},
      {"-fft", missing_value("Error in option: FFT size"), 1},
      {"-mu", missing_value("Error in option: stepsize parameter for ICA"), 1},
      {"--stepsize", missing_value("Error in option: stepsize parameter for ICA"), 1},
      {"-d", missing_value("Error in option: audio device\n"), 1},
      {"--device", missing_value("Error in option: audio device\n"), 1},
      {"-b", missing_value("Error in option: block length\n"), 1},
      {"--block-len", missing_value("Error in option: block length\n"), 1},
      {"-bt", missing_value("Error in option: block power thredhold\n"), 1},
      {"--block-power-thres", missing_value("Error in option: block power thredhold\n"), 1},
      {"--reset-blocks", missing_value("Error in option: reset blocks\n"), 1},
      {"-rb", missing_value("Error in option: reset blocks\n"), 1},
      {"-init", missing_value("Error in option: --init-matrix requires filename"), 1},
      {"--with-gui --init-matrix", missing_value("Error in option: --init-matrix requires filename"), 1},
      {"-q -m3", missing_value("Error in option: microphone position is required"), 1},
      {"-alg", missing_value("Error in option: algorithm name (infomax or auxiva)"), 1},
      {"--algorithm", missing_value("Error in option: algorithm name (infomax or auxiva)"), 1},
      {"-ff", missing_value("Error in option: forgetting factor"), 1},
      {"--forgetting", missing_value("Error in option: forgetting factor"), 1},
      {"-synth", missing_value("Error in option: synthesis form (stft or fir)"), 1},
      {"--synthesis", missing_value("Error in option: synthesis form (stft or fir)"), 1},
      {"-wpe", missing_value("Error in option: prediction taps"), 1},
      {"-wpe-delay", missing_value("Error in option: prediction delay"), 1},
      {"-wpe 16 -dry", missing_value("Error in option: dry-room share"), 1},
      {"-wpe 16 -dry five", "livesep: -dry five is not a number (per cent)\n", 1},
      {"-wpe 16 -dry 5%", "livesep: -dry 5% is not a number (per cent)\n", 1},
      {"-synth FIR", "livesep: unknown synthesis form 'FIR' (stft or fir)\n", 1},
      {"-alg AuxIVA", "livesep: unknown learning method 'AuxIVA' (infomax or auxiva)\n", 1},
      {"--algorithm ica", "livesep: unknown learning method 'ica' (infomax or auxiva)\n", 1},
      {"-m9", missing_value("Error in option: microphone position is required"), 1},
      {"--block-pow-thres 10", unknown("--block-pow-thres"), 1},
      {"--reset-block 5", unknown("--reset-block"), 1},
      {"-m0 0.1", unknown("-m0"), 1},
      {"-m10 0.1", unknown("-m10"), 1},
      {"-mx 0.1", unknown("-mx"), 1},
      {"-fs 8000 extra", unknown("extra"), 1},
      {"-H", unknown("-H"), 1},
      // -fs takes the next word as its value, whatever it looks like
      {"-fs -h -x", unknown("-x"), 1},
  };
  // The checks are non-fatal and print the arguments, so one run reports every row that differs
  // instead of stopping at the first.
  for (const TextCase& c : cases) {
    const RunResult r = livesep(c.args);
    EXPECT_EQ(r.err, c.err) << "livesep " << c.args;
    EXPECT_EQ(r.out, "") << "livesep " << c.args;
    EXPECT_EQ(r.status, c.status) << "livesep " << c.args;
  }
}

// Running with no arguments prints the version text and succeeds; it does not start a session with
// default settings. The last row shows that -v still works after another option has been parsed.
TEST(LivesepCli, VersionWhenBareOrAsked) {
  for (const std::string args : {"", "-v", "--version", "-fs 8000 -v"}) {
    const RunResult r = livesep(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, "") << args;
    // The notice between head and tail is not pinned, so its wording can change without touching
    // this test. The two newlines that open tail are the end of the notice line and the blank line
    // after it.
    const std::string head = "\n" + kBanner + kRealtime + "\n";
    const std::string tail = "\n\n" + kTryHelp + "\n";
    // Must be fatal: the sizes are unsigned, so for a shorter text the subtractions below would
    // wrap around and substr would throw or cut the wrong part. The strict comparison also demands
    // a notice of at least one character.
    ASSERT_GT(r.err.size(), head.size() + tail.size()) << args;
    EXPECT_EQ(r.err.substr(0, head.size()), head) << args;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << args;
    // What remains after cutting off head and tail. A newline in here would mean that the notice
    // has grown to several lines, or that extra output has slipped in around it.
    const std::string notice = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
    EXPECT_EQ(notice.find('\n'), std::string::npos) << "the notice is one line: " << notice;
  }
}

// The figures depend on each other. The window is half the FFT size and the shift half the window.
// A block of 1.5 s at 16000 Hz is 24000 samples; 24000 / 128 - 1 = 186.5, listed as 186 frames,
// and the spectrum ring holds 16 blocks, 186 * 16 = 2976. The sample ring is 16 reads, 16 * 256 =
// 4096, and byte counts are twice the sample counts.
const char* kListingDefaults = R"(=== Specified options ===
Sampling frequency = 16000
FFT size           = 512
Window size        = 256
Window shift size  = 128

ICA stepsize       = 0.010000
ICA blok length    = 1.5 sec.
ICA blok pow thres = 50 
ICA frame/block    = 186
ICA frame/ring     = 2976
Audio device       = /nonexistent/dsp
Read size          = 256
Read size bytes    = 512
Ring size          = 4096
Ring size bytes    = 8192

Init matrix        = IDENTITY

Without solving permutation
Microphone position 1   = 0
Microphone position 2   = 0.021


)";

// Doubling the FFT size doubles the window, shift, read and ring sizes but roughly halves the
// frames: 24000 / 256 - 1 = 92.75, listed as 92, and 92 * 16 = 1472 for the ring.
const char* kListingFft1024 = R"(=== Specified options ===
Sampling frequency = 16000
FFT size           = 1024
Window size        = 512
Window shift size  = 256

ICA stepsize       = 0.010000
ICA blok length    = 1.5 sec.
ICA blok pow thres = 50 
ICA frame/block    = 92
ICA frame/ring     = 1472
Audio device       = /nonexistent/dsp
Read size          = 512
Read size bytes    = 1024
Ring size          = 8192
Ring size bytes    = 16384

Init matrix        = IDENTITY

Without solving permutation
Microphone position 1   = 0
Microphone position 2   = 0.021


)";

// A device that cannot be opened ends the run with status 1 after the settings listing.
TEST(LivesepCli, SettingsListingThenDeviceFailure) {
  // The part after the colon is the system's text for a path that does not exist. It goes to
  // standard error while the listing goes to standard output, so the two can be compared
  // separately.
  const std::string no_device = "Open deivce: No such file or directory\n";
  RunResult r = livesep("-d /nonexistent/dsp");
  EXPECT_EQ(r.out, kListingDefaults);
  EXPECT_EQ(r.err, no_device);
  EXPECT_EQ(r.status, 1);

  r = livesep("-fft 1024 -d /nonexistent/dsp");
  EXPECT_EQ(r.out, kListingFft1024);
  EXPECT_EQ(r.err, no_device);
  EXPECT_EQ(r.status, 1);

  // Quiet mode drops the listing but keeps the error and the status, so a script using -q can
  // still tell that the run failed.
  r = livesep("-q -d /nonexistent/dsp");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_device);
  EXPECT_EQ(r.status, 1);
}

// A file that is not a sound device opens, but has no capabilities to report.
TEST(LivesepCli, RegularFileIsNotADuplexDevice) {
  // A plain file opens without error, so this run gets one step further than a missing path and
  // fails at the first sound request instead.
  const std::string dir = velora_test::make_temp_dir("livesep-cli");
  velora_test::write_file(dir + "/dsp", "not a sound card");
  const RunResult r = livesep("-q -d " + velora_test::shell_quote(dir + "/dsp"));
  // The second label carries whatever errno holds after the first message was written.
  const std::string first = "ioctl(SNDCTRL_DSP_GETCAPS): Inappropriate ioctl for device\nOpen deivce: ";
  // Just the beginning is compared, because the reason after the second label can vary. The count
  // of two newlines below makes up for that: each message must be a single line and nothing may
  // follow them.
  EXPECT_EQ(r.err.substr(0, first.size()), first) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(r.status, 1);
}

// The entries are searched for as substrings, so their ends matter. A closing newline fixes the
// whole value, so that 0.5 cannot match 0.55, and a closing blank line proves that nothing
// follows: with -wpe 0 the synthesis line ends its group, so no prediction lines were printed.
struct ListingCase {
  std::string args;
  std::vector<std::string> lines;  // each must appear in the listing
};

// When an option or its long form is repeated the last one wins, as with -fs 8000 -fs 22050, and
// the order of different options does not matter, as with -wpe 0 before or after -alg auxiva. Of
// three microphone positions the listing shows the first two.
TEST(LivesepCli, SettingsReachTheListing) {
  // The chosen FFT sizes follow from the window being half the FFT. At 48000 Hz a window of 512
  // samples lasts 10.7 ms and one of 1024 would last 21.3 ms, so the FFT is 1024; at 8000 Hz 128
  // samples are exactly 16 ms, so it is 256. The default prediction depends on the shift: 64
  // samples at 8000 Hz are 8 ms and give 16 taps, while 256 samples are 5.3 ms at 48000 Hz and 16
  // ms at 16000 Hz and give none.
  const std::vector<ListingCase> cases = {
      {"-fs 8000", {"Sampling frequency = 8000\n", "ICA frame/block    = 92\n", "ICA frame/ring     = 1472\n"}},
      {"-fs 8000 -fs 22050", {"Sampling frequency = 22050\n"}},
      {"--sample-freq 44100 -b 0.5", {"ICA blok length    = 0.5 sec.\n", "ICA frame/block    = 171\n"}},
      {"-mu 0.05 --stepsize 0.2", {"ICA stepsize       = 0.200000\n"}},
      {"-bt 12.5", {"ICA blok pow thres = 12.5 \n"}},
      {"--block-power-thres 7", {"ICA blok pow thres = 7 \n"}},
      {"-m1 0.01 -m2 0.05 -m3 0.09", {"Microphone position 1   = 0.01\nMicrophone position 2   = 0.05\n\n\n"}},
      {"-fft 256", {"Window size        = 128\n", "Window shift size  = 64\n", "ICA frame/block    = 374\n",
                    "Read size bytes    = 256\n"}},
      {"--solve-perm-doa", {"Solving permutation by DOA based method.\n"}},
      {"--solve-perm-power", {"Solving permutation by power based method.\n"}},
      {"--solve-perm-power --no-solve-perm", {"Without solving permutation\n"}},
      {"-init NBF.dat -gui -rb 3", {"Init matrix        = NBF.dat\n\n"}},
      {"--init-matrix identity", {"Init matrix        = identity\n\n"}},
      // the online method's lines follow the ring sizes, infomax has none; the online method
      // predicts the late reverberation unless -wpe 0, infomax only when asked
      {"-alg auxiva",
       {"Ring size bytes    = 8192\nICA algorithm      = auxiva\nICA forgetting     = 0.995\nICA synthesis      = stft\n"
        "ICA prediction     = 16 frames from 2 back\nICA dry-room share = 5 %\n\n"}},
      {"-alg auxiva -wpe 0", {"ICA synthesis      = stft\n\n"}},
      {"-wpe 0 -alg auxiva", {"ICA synthesis      = stft\n\n"}},
      {"-alg infomax", {"Ring size bytes    = 8192\n\n"}},
      // without -fft the online method's windows are the longest of at most 16 ms; infomax's and
      // a filter file's FFT size stay as they are
      {"-alg auxiva -fs 48000", {"FFT size           = 1024\nWindow size        = 512\nWindow shift size  = 256\n"}},
      {"-alg auxiva -fs 44100", {"FFT size           = 1024\n"}},
      {"-alg auxiva -fs 96000", {"FFT size           = 2048\n"}},
      {"-alg auxiva -fs 22050", {"FFT size           = 512\n"}},
      {"-alg auxiva -fs 8000", {"FFT size           = 256\n"}},
      {"-alg auxiva -fs 48000 -fft 512", {"FFT size           = 512\n"}},
      {"-alg auxiva -fs 48000 -init NBF.dat", {"FFT size           = 512\n"}},
      {"-fs 48000", {"FFT size           = 512\n"}},
      {"-fft 1024 -alg auxiva", {"FFT size           = 1024\n"}},
      // by default only at the 8 ms hop it was measured at
      {"-alg auxiva -fs 8000 -fft 256", {"ICA prediction     = 16 frames from 2 back\n"}},
      {"-alg auxiva -fs 48000", {"ICA synthesis      = stft\n\n"}},
      {"-alg auxiva -fft 1024", {"ICA synthesis      = stft\n\n"}},
      {"-alg auxiva -fs 48000 -wpe 16", {"ICA prediction     = 16 frames from 2 back\n"}},
      {"-alg auxiva --synthesis fir -synth stft -synth fir", {"ICA synthesis      = fir\n"}},
      {"--algorithm auxiva -ff 0.98 -alg infomax -alg auxiva", {"ICA forgetting     = 0.98\n"}},
      {"-alg auxiva -wpe 16",
       {"ICA synthesis      = stft\nICA prediction     = 16 frames from 2 back\nICA dry-room share = 5 %\n\n"}},
      {"-alg auxiva -wpe 3 -wpe-delay 4 -dry 0", {"ICA prediction     = 3 frames from 4 back\nICA dry-room share = 0 %\n"}},
      {"-alg auxiva -dry -0", {"ICA dry-room share = 0 %\n"}},
      {"-wpe 16 -dry 7.5", {"Ring size bytes    = 8192\nICA prediction     = 16 frames from 2 back\nICA dry-room share = 7.5 %\n\n"}},
  };
  for (const ListingCase& c : cases) {
    // The device comes last and cannot be opened, so each run prints its listing and then ends.
    // Status 1 is therefore the expected result here, not a sign that the settings were refused;
    // the listing found below tells the two apart.
    const RunResult r = livesep(c.args + " -d /nonexistent/dsp");
    EXPECT_EQ(r.status, 1) << c.args;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << c.args << ": " << line;
  }
}

// Settings the rings and the block protocol cannot work with are refused before anything is sized.
TEST(LivesepCli, UnusableSizesAreRefused) {
  // Frames per block are rate * length / shift - 1, checked before rounding. For -b 0.01 that is
  // 160 / 128 - 1 = 0.25, below 1; for -b -2 it is -250 - 1 = -251. Text that is no number reads
  // as 0 for -fft and -fs, so -fs abc gives 0 - 1 = -1, whereas -wpe and -wpe-delay quote the word
  // as typed and refuse 16.5 and 2x. The forgetting factor is checked even with infomax, which
  // does not use it.
  const std::vector<TextCase> cases = {
      {"-fft 1000", "livesep: FFT size 1000 is not a power of two from 4 to 1048576\n", 1},
      {"-fft 2", "livesep: FFT size 2 is not a power of two from 4 to 1048576\n", 1},
      {"-fft 0", "livesep: FFT size 0 is not a power of two from 4 to 1048576\n", 1},
      {"-fft -512", "livesep: FFT size -512 is not a power of two from 4 to 1048576\n", 1},
      {"-fft abc", "livesep: FFT size 0 is not a power of two from 4 to 1048576\n", 1},
      {"-fft 2097152", "livesep: FFT size 2097152 is not a power of two from 4 to 1048576\n", 1},
      {"-b 0.01", "livesep: block length 0.01 s at 16000 Hz gives 0.25 frames per block (1 to 134217726 allowed)\n",
       1},
      {"-fs abc", "livesep: block length 1.5 s at 0 Hz gives -1 frames per block (1 to 134217726 allowed)\n", 1},
      {"-b -2", "livesep: block length -2 s at 16000 Hz gives -251 frames per block (1 to 134217726 allowed)\n", 1},
      {"-b nan", "livesep: block length nan s at 16000 Hz gives nan frames per block (1 to 134217726 allowed)\n", 1},
      {"-b 1e300", "livesep: block length 1e+300 s at 16000 Hz gives 1.25e+302 frames per block (1 to 134217726 allowed)\n", 1},
      {"-mu nan", "livesep: step size nan is not a finite number\n", 1},
      {"--stepsize -inf", "livesep: step size -inf is not a finite number\n", 1},
      {"--solve-perm-doa -m1 0.02 -m2 0.02",
       "livesep: --solve-perm-doa cannot find directions with microphone positions 0.02 and 0.02 (-m1, -m2): they "
       "must be two different finite numbers\n",
       1},
      {"--solve-perm-doa -m2 nan",
       "livesep: --solve-perm-doa cannot find directions with microphone positions 0 and nan (-m1, -m2): they must "
       "be two different finite numbers\n",
       1},
      {"-ff 0", "livesep: forgetting factor 0 is not above 0 and at most 1\n", 1},
      {"-ff 1.01", "livesep: forgetting factor 1.01 is not above 0 and at most 1\n", 1},
      {"-alg infomax -ff nan", "livesep: forgetting factor nan is not above 0 and at most 1\n", 1},
      {"-alg auxiva -wpe 25", "livesep: -wpe 25 is not 0 to 24 frames\n", 1},
      {"-alg auxiva -wpe -1", "livesep: -wpe -1 is not 0 to 24 frames\n", 1},
      {"-alg auxiva -wpe 16 -wpe-delay 0", "livesep: -wpe-delay 0 is not 1 to 64 frames\n", 1},
      {"-alg auxiva -wpe-delay 65", "livesep: -wpe-delay 65 is not 1 to 64 frames\n", 1},
      {"-alg auxiva -wpe sixteen", "livesep: -wpe sixteen is not 0 to 24 frames\n", 1},
      {"-alg auxiva -wpe 16.5", "livesep: -wpe 16.5 is not 0 to 24 frames\n", 1},
      {"-alg auxiva -wpe-delay 2x", "livesep: -wpe-delay 2x is not 1 to 64 frames\n", 1},
      {"-alg auxiva -wpe 16 -dry -1", "livesep: -dry -1 is not 0 to 100 per cent\n", 1},
      {"-alg auxiva -wpe 16 -dry nan", "livesep: -dry nan is not 0 to 100 per cent\n", 1},
      {"-alg auxiva -wpe 16 -dry 101", "livesep: -dry 101 is not 0 to 100 per cent\n", 1},
  };
  // The device is appended so that a setting wrongly accepted would show up as the listing and a
  // device error. The empty standard output proves that the refusal comes before the listing,
  // since these runs are not quiet.
  for (const TextCase& c : cases) {
    const RunResult r = livesep(c.args + " -d /nonexistent/dsp");
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  // The smallest block that still holds a frame is accepted, and equal positions without the DOA
  // solver are nobody's concern.
  RunResult r = livesep("-q -fs 256 -b 1 -m2 0 -d /nonexistent/dsp");
  // One second at 256 Hz is 256 samples, and 256 / 128 - 1 is exactly 1 frame, the lower limit.
  // Reaching the device error shows that the settings passed.
  EXPECT_EQ(r.err, "Open deivce: No such file or directory\n");
  // Blocks whose spectrum ring (16 blocks of every frame's spectra) would take terabytes: refused
  // with the need and what the machine has, instead of taking all memory until the kernel steps in.
  for (const char* args : {"-b 100000", "-fs 2000000000"}) {
    // Both lengths pass the range check and must be stopped by the memory check. 100000 s at 16000
    // Hz gives 12499999 frames per block and 1.5 s at 2000000000 Hz gives 23437499, each below the
    // limit of 134217726.
    r = livesep(std::string(args) + " -d /nonexistent/dsp");
    // The second character tells the two argument strings apart. The text stops before the amount
    // needed, and what the machine has is not compared either, because that differs from one
    // computer to another.
    const std::string head = args[1] == 'b' ? "livesep: block length 100000 s at 16000 Hz needs "
                                            : "livesep: block length 1.5 s at 2000000000 Hz needs ";
    // Finding head at position 0 means that the message starts with it; rfind with that limit
    // looks nowhere else.
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" TB for the spectrum ring, more than the "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // The online method has no worker and no ring of blocks: its block length is only the interval
  // of its report line, and needs no memory.
  r = livesep("-q -alg auxiva -b 100000 -d /nonexistent/dsp");
  // The same block length was refused above for infomax. Getting as far as the device shows that
  // the memory check does not apply to auxiva.
  EXPECT_EQ(r.err, "Open deivce: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

// A name longer than its 4096-byte field is refused, not cut to something else.
TEST(LivesepCli, OverlongTextsAreRefused) {
  // The field needs one byte for the terminating zero, so 4095 characters are the longest name
  // that fits and 4096 the shortest that does not. Testing both sides catches a limit that is off
  // by one.
  const std::string fits(4095, 'a'), too_long(4096, 'a');
  RunResult r = livesep("-q -d " + too_long);
  EXPECT_EQ(r.err, "livesep: audio device path of 4096 bytes is longer than the 4095 bytes allowed\n");
  EXPECT_EQ(r.status, 1);
  r = livesep("-q -init " + too_long + " -d /nonexistent/dsp");
  EXPECT_EQ(r.err, "livesep: initial matrix file name of 4096 bytes is longer than the 4095 bytes allowed\n");
  EXPECT_EQ(r.status, 1);
  // Here both names pass the program's own check, and it is the system that refuses to open so
  // long a path. That the device error is the whole of standard error also shows that the matrix
  // file is not missed before the device is opened.
  r = livesep("-d " + fits + " -init " + fits);
  EXPECT_EQ(r.err, "Open deivce: File name too long\n");
  // The listing must show the names in full, which proves that nothing was cut on the way from the
  // command line to the settings.
  EXPECT_NE(r.out.find("Audio device       = " + fits + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Init matrix        = " + fits + "\n"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

// Without a display the texts still answer; a run is refused before the device is touched.
TEST(LivesepCli, TextsNeedNoDisplay) {
  // Built by hand because the livesep() helper would supply a display. Removing the variable in
  // the child leaves the environment of the test program itself unchanged.
  const std::string bare = "env -u DISPLAY " + velora_test::shell_quote(velora_test::bin("livesep/livesep"));
  RunResult r = velora_test::run_command(bare + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(kBanner + kRealtime + "\nAnalysis options [default]\n", 0), 0u) << r.err;
  // A faulty option is reported as usual, so parsing has to come before the display is looked for.
  r = velora_test::run_command(bare + " -fs");
  EXPECT_EQ(r.err, missing_value("Error in option: Sampling frequnecy"));
  EXPECT_EQ(r.status, 1);
  // The device is missing too, yet the display is the sole complaint. This fixes the order of the
  // two steps: were the device opened first, its error would appear here.
  r = velora_test::run_command(bare + " -q -d /nonexistent/dsp");
  EXPECT_EQ(r.err, "livesep: cannot open the X display '' for the control window\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
