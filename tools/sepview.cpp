// sepview: pictures of a separation as PNG files. The directivity pattern of a filter file (what
// each output passes and cancels over direction and frequency) and the spectrograms of up to four
// signals (the mixture against the separated outputs).

#include <cairo.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "directivity.h"
#include "fdica_constants.h"
#include "filter_file.h"
#include "host.h"
#include "pictures.h"
#include "sigpro.h"
#include "tool_io.h"
#include "types.h"

namespace {

// Draws one PNG from either a filter's directivity pattern or a set of spectrograms, and reports
// what it drew. main fills a Settings through parse, has check_settings refuse bad values,
// supplies the default output name and makes sure the output is not an input. One of the two draw
// functions then loads the data, works out levels in dB, paints them on a cairo image surface and
// hands that to write_png. Range and size checks must come before drawing, because the draw
// functions cast the double settings straight to int. The report is printed only after the picture
// is written.
const char* const kProg = "sepview";
const int kMaxSignals = 4;
// 180 degrees in half-degree steps make 360 intervals, so both end points together need 361
// directions.
const int kPatternAngles = 361;  // every half degree
const int kMinSize = 160, kMaxSize = 10000;  // pixels, either side

// The reader's messages, should a file change between the size check and the read.
const FDICA_CONSTANTS kSepviewConstants = {
    1.0, 1, 1e-6,
    "sepview: the filter file ended early\n",
    "sepview: the filter file is longer than its matrices\n",
    "sepview",
};

// Each file keeps the delay that was in force when it was named, so a later -delay leaves it
// alone.
struct SIGNAL_FILE {
  std::string path;
  long delay;  // samples dropped from its start
};

// Every numeric option is a double, even the whole-number ones, because parse stores them all
// through one table of double pointers. Whole-number and range checks follow later, before the
// casts to int.
struct Settings {
  std::string filter;
  bool spec = false;
  std::vector<SIGNAL_FILE> files;
  std::string out;
  double fs = 16000;
  double mic[2] = {0, 0.021};
  // NaN until given: the kind's default.
  double range = std::nan(""), width = std::nan(""), height = std::nan("");
  double fft = 512;
  // A running value during parsing: parse copies it into each signal file as the file is named,
  // and the draw functions read that copy instead.
  double delay = 0;
  bool absolute = false;
  bool quiet = false;
};

// Goes to standard output when help was asked for and to standard error when the program was
// started without arguments. The text is a printf format whose only two conversions are the size
// limits, so a literal percent sign in it would have to be doubled.
void usage(FILE* f) {
  std::fprintf(f,
      "usage: sepview -filter FILE [-o PNG] [options]\n"
      "       sepview -spec FILE ... [-o PNG] [options]\n"
      "Draws pictures of a separation as PNG files.\n"
      "\n"
      "-filter FILE: the directivity pattern of every output of a filter file as nullgen and\n"
      "  batchsep -mat write it (2 x 2 complex matrices per bin; the FFT size is the file size / 64,\n"
      "  so files for livesep work too): one heat map per output, side by side, of the gain for a\n"
      "  plane wave from each direction (-90 ... 90 degrees, 0 broadside, positive towards the\n"
      "  microphone with the larger position, the separators' own convention) at each frequency\n"
      "  bin (0 Hz at the bottom, fs/2 at the top). The gain is in dB relative to the loudest\n"
      "  direction of the same bin (-absolute: as it is). Dots mark the direction of the deepest\n"
      "  null of each bin, a dashed line the median of those over the bins below spatial aliasing\n"
      "  (named in the panel's title); a dashed line across marks the onset of spatial aliasing,\n"
      "  c / (2 spacing), when it lies below fs/2. Default size 1000 x 480; default PNG pattern.png.\n"
      "-spec FILE ...: spectrograms of up to four signals, stacked with one time axis and one colour\n"
      "  scale (dB re full scale), each titled with its file name. A file with a header that\n"
      "  libsndfile recognises (WAV, FLAC, AIFF, ...) is read at its own rate, each of its channels\n"
      "  one signal; any other file is headerless 16-bit little-endian mono at -fs, as batchsep\n"
      "  reads and writes them. Frames of -fft samples, Hann window, every fft/4 samples (more on\n"
      "  long signals, so that there are at most four frames per pixel). Default size 1000 x H with\n"
      "  H = 100 + 200 per signal; default PNG spec.png.\n"
      "  batchsep's raw outputs are late by half its FFT size (512 samples at its defaults): give\n"
      "  -delay 512 before them, and they line up with the mixture. -delay N applies to the files\n"
      "  that follow it, up to the next -delay; sound files written already aligned need none.\n"
      "options:\n"
      "  -o FILE        the PNG to write\n"
      "  -fs HZ         sample rate of the filter's design, and of raw signals (16000)\n"
      "  -m1 M -m2 M    microphone positions in metres, for the pattern (0 and 0.021)\n"
      "  -range DB      colours span this many dB below the top (pattern 40, spectrogram 80)\n"
      "  -width PX -height PX   picture size, %d ... %d each\n"
      "  -fft N         spectrogram frame length, a power of two of 16 ... 65536 (512)\n"
      "  -delay N       samples dropped from the start of the signals named after it (0)\n"
      "  -absolute      pattern: absolute gain, the colours span -range dB below the largest\n"
      "  -q             print nothing on success\n"
      "  -h             this help\n"
      "Unless -q, it prints what it drew on standard output: for a pattern one line per output,\n"
      "\"output N: deepest null at D degrees (median over bins 1 ... B)\", for spectrograms one line\n"
      "per signal with its length and rate. Errors: one line on standard error, status 1, no PNG.\n",
      kMinSize, kMaxSize);
}

// A power of two has a single bit set, so clearing the lowest set bit leaves nothing: 8 & 7 is 0,
// while 12 & 11 is 8. The n > 0 test is needed because 0 would pass the bit test.
bool is_power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

// Accepts a value only if strtod consumes the whole word, so 12x and an empty word are refused.
// Infinity and NaN are refused too; NaN must not get in, since Settings uses it to mean "not
// given". On failure out keeps its old value.
bool number(const char* word, const char* value, double& out) {
  char* end = nullptr;
  const double v = std::strtod(value, &end);
  if (end == value || *end != '\0' || !std::isfinite(v)) {
    std::fprintf(stderr, "%s: %s %s: not a number\n", kProg, word, value);
    return false;
  }
  out = v;
  return true;
}

// Returns 0 to go on, 1 for an error, 2 after the help.
int parse(int argc, char** argv, Settings& s) {
  // Ties each numeric option to the setting it fills, so a new one needs only a row here unless
  // its range has to be checked.
  struct NumberOption {
    const char* name;
    double* value;
  };
  const NumberOption numbers[] = {{"-fs", &s.fs},       {"-m1", &s.mic[0]},     {"-m2", &s.mic[1]},
                                  {"-range", &s.range}, {"-width", &s.width},   {"-height", &s.height},
                                  {"-fft", &s.fft},     {"-delay", &s.delay}};
  // Words are handled strictly from left to right. That order carries meaning: -spec must come
  // before the first signal file, and -delay affects only the files after it.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") return 2;
    // Only switches the mode on. The file names are picked up as plain words at the end of the
    // loop, so other options may stand between them.
    if (word == "-spec") {
      s.spec = true;
      continue;
    }
    if (word == "-absolute") {
      s.absolute = true;
      continue;
    }
    if (word == "-q") {
      s.quiet = true;
      continue;
    }
    // A lone dash is not taken for an option; it falls through and is treated as a signal file
    // name.
    if (word.size() > 1 && word[0] == '-') {
      const bool text = word == "-filter" || word == "-o";
      const NumberOption* num = nullptr;
      for (const NumberOption& o : numbers)
        if (word == o.name) num = &o;
      if (!text && !num) {
        std::fprintf(stderr, "%s: unknown option %s (try -h)\n", kProg, word.c_str());
        return 1;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: option %s needs a value (try -h)\n", kProg, word.c_str());
        return 1;
      }
      // The next word is taken as the value whatever it looks like, so a negative position such as
      // -m1 -0.02 works, and -o -q would name the picture "-q".
      const char* value = argv[++i];
      if (word == "-filter") s.filter = value;
      else if (word == "-o") s.out = value;
      else if (!number(word.c_str(), value, *num->value)) return 1;
      // Checked here and not in check_settings, because the value is copied into the files that
      // follow and a later -delay overwrites it. The upper bound stays well inside the range where
      // a double holds whole numbers exactly.
      if (word == "-delay" && (s.delay < 0 || s.delay != std::floor(s.delay) || s.delay > 1e12)) {
        std::fprintf(stderr, "%s: delay %s is not a whole number of samples of 0 or more\n", kProg, value);
        return 1;
      }
      continue;
    }
    if (!s.spec) {
      std::fprintf(stderr, "%s: %s: a signal file without -spec (try -h)\n", kProg, word.c_str());
      return 1;
    }
    s.files.push_back(SIGNAL_FILE{word, static_cast<long>(s.delay)});
  }
  return 0;
}

// Runs before any setting is cast to int. The range tests are written as "not inside" rather than
// "outside", so a NaN would fail them as well.
bool check_settings(const Settings& s) {
  // True in both wrong cases: with neither option both sides are true, with both options both are
  // false. An empty -filter name counts as none given.
  if (s.filter.empty() == !s.spec) {
    std::fprintf(stderr, "%s: give either -filter FILE or -spec FILE ... (try -h)\n", kProg);
    return false;
  }
  if (s.spec && s.files.empty()) {
    std::fprintf(stderr, "%s: -spec names no signal file\n", kProg);
    return false;
  }
  if (!(s.fs >= 1 && s.fs <= 1e7) || s.fs != std::floor(s.fs)) {
    std::fprintf(stderr, "%s: sample rate %g is not a whole number of 1 ... 10000000 Hz\n", kProg, s.fs);
    return false;
  }
  const double sides[2] = {s.width, s.height};
  const char* names[2] = {"width", "height"};
  // NaN means the side was not given and is skipped; the draw functions choose the default, which
  // depends on the kind of picture.
  for (int i = 0; i < 2; ++i)
    if (!std::isnan(sides[i]) &&
        (!(sides[i] >= kMinSize && sides[i] <= kMaxSize) || sides[i] != std::floor(sides[i]))) {
      std::fprintf(stderr, "%s: %s %g is not a whole number of %d ... %d pixels\n", kProg, names[i], sides[i],
                   kMinSize, kMaxSize);
      return false;
    }
  if (!std::isnan(s.range) && !(s.range > 0)) {
    std::fprintf(stderr, "%s: range %g dB is not positive\n", kProg, s.range);
    return false;
  }
  // The range test comes first, so the cast sees only small values. The cast drops a fraction, so
  // 512.5 would pass as 512 without the floor test at the end.
  if (!(s.fft >= 16 && s.fft <= 65536) || !is_power_of_two(static_cast<long>(s.fft)) || s.fft != std::floor(s.fft)) {
    std::fprintf(stderr, "%s: spectrogram frame length %g is not a power of two of 16 ... 65536\n", kProg, s.fft);
    return false;
  }
  return true;
}

// Called by cairo for each piece of the encoded PNG, with the FILE pointer of write_png as its
// closure. A short write becomes an error status, which cairo hands back to write_png.
cairo_status_t png_bytes(void* closure, const unsigned char* data, unsigned int length) {
  return std::fwrite(data, 1, length, static_cast<FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                            : CAIRO_STATUS_WRITE_ERROR;
}

// Like every output of the programs, the PNG appears complete or not at all: a failed write leaves
// an earlier picture of that name as it was.
bool write_png(cairo_surface_t* surface, const std::string& path) {
  OUTPUT_FILE out;
  FILE* fp = output_open(&out, path.c_str());
  if (!fp) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kProg, path.c_str(), std::strerror(errno));
    return false;
  }
  // Cleared so that a value left over from an earlier call cannot be reported as the cause of a
  // failed write.
  errno = 0;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, png_bytes, fp);
  // Saved at once, because closing the output may change errno before the message is built.
  const int write_errno = errno;
  if (output_close(&out, st == CAIRO_STATUS_SUCCESS) != 0) {
    // cairo only says "error while writing to output stream"; errno says why (a full disk).
    const int e = st != CAIRO_STATUS_SUCCESS ? write_errno : errno;
    // When cairo failed, the message gives its status text, followed by the saved errno text if
    // there was one. When only the close failed, the errno text stands alone.
    std::fprintf(stderr, "%s: cannot write %s: %s%s%s\n", kProg, path.c_str(),
                 st != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(st) : std::strerror(e),
                 st != CAIRO_STATUS_SUCCESS && e ? ": " : "", st != CAIRO_STATUS_SUCCESS && e ? std::strerror(e) : "");
    return false;
  }
  return true;
}

// A picture written over a file it is drawn from would destroy that file.
bool output_is_input(const Settings& s, const std::string& out) {
  // If regular_or_missing says no, the comparison is skipped and the write goes ahead.
  if (!regular_or_missing(out.c_str())) return false;
  std::vector<std::string> inputs;
  if (!s.filter.empty()) inputs.push_back(s.filter);
  for (const SIGNAL_FILE& f : s.files) inputs.push_back(f.path);
  for (const std::string& in : inputs)
    if (same_file(out.c_str(), in.c_str())) {
      std::fprintf(stderr, "%s: output file %s is the input file %s; nothing was written\n", kProg, out.c_str(),
                   in.c_str());
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Directivity pattern

int draw_filter(const Settings& s) {
  struct stat st;
  if (stat(s.filter.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kProg, s.filter.c_str(), std::strerror(errno));
    return 1;
  }
  // At 64 bytes per bin, 32768 bytes give 512 bins. A file of 96 bytes fails the remainder test,
  // 192 bytes give 3 bins, which is no power of two, and 64 bytes give a single bin, which is too
  // few.
  const long bytes = static_cast<long>(st.st_size);
  // 2 x 2 complex entries of 16 bytes per bin, and a power-of-two count of bins.
  if (bytes % 64 != 0 || !is_power_of_two(bytes / 64) || bytes / 64 < 2) {
    std::fprintf(stderr, "%s: %s: %ld bytes is not the size of a filter file (64 bytes per bin, a power of two "
                 "of 2 or more bins)\n", kProg, s.filter.c_str(), bytes);
    return 1;
  }
  // Both the FFT size and the number of matrices in the file, since there is one matrix for every
  // FFT bin, not just for the lower half.
  const int N = static_cast<int>(bytes / 64);
  C3D W;
  init_3d(W, N, 2, 2);
  load_init_matrix(s.filter.c_str(), W, kSepviewConstants);

  const int fs = static_cast<int>(s.fs);
  const RVector mic_pos = {s.mic[0], s.mic[1]};
  const RVector angles = pattern_angles(kPatternAngles);
  R3D gain;
  directivity_pattern(W, mic_pos, fs, angles, gain);
  // Used three times below: to place the aliasing mark, as the limit for the median of the nulls,
  // and as the last bin named in the report.
  const int alias_free = pattern_alias_free_bins(N, fs, mic_pos, 2);

  PATTERN_STYLE style;
  style.sample_rate = fs;
  // -1 stands for no mark, when the alias-free bins reach up to fs/2.
  style.alias_bin = alias_free < N / 2 ? alias_free : -1;
  style.range_db = std::isnan(s.range) ? 40.0 : s.range;
  // Starts at the floor so that the scale has a defined top even if no gain lies above it. The
  // result matters only with -absolute.
  double top = PATTERN_FLOOR_DB;
  for (RMatrix& g : gain) {
    if (!s.absolute) pattern_normalize_bins(g);
    for (size_t k = 1; k < g.size(); ++k)  // bin 0 (DC) is zero in most filters
      for (double v : g[k]) top = std::max(top, v);
  }
  // Rounded up to the next multiple of 10, so a largest gain of 13.2 dB puts the top at 20.
  // Normalised bins have their loudest direction at 0 dB, hence the fixed 0.
  style.top_db = s.absolute ? 10.0 * std::ceil(top / 10.0) : 0.0;
  style.bar_label = s.absolute ? "gain (dB)" : "gain re the loudest direction (dB)";

  const int width = std::isnan(s.width) ? 1000 : static_cast<int>(s.width);
  const int height = std::isnan(s.height) ? 480 : static_cast<int>(s.height);
  style.font = picture_font(width);
  // The panels point into gain instead of copying it, so gain must stay alive and keep its size
  // until the picture is drawn.
  std::vector<PATTERN_PANEL> panels(gain.size());
  for (size_t n = 0; n < gain.size(); ++n) {
    panels[n].title = "output " + std::to_string(n + 1);
    panels[n].gain_db = &gain[n];
    pattern_nulls(gain[n], angles, panels[n].nulls);
    // May be NaN when no bin lies below spatial aliasing; the report tests for that before
    // printing an angle.
    panels[n].deepest_null = pattern_deepest_null(panels[n].nulls, alias_free);
  }

  // cairo returns a surface object even when creation fails. Drawing on it then does nothing and
  // the error comes out as the status of the PNG write, so no separate check is made here.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  draw_pattern_picture(cr, width, height, panels, style);
  cairo_destroy(cr);
  const bool ok = write_png(surface, s.out);
  // Released before the result is looked at, so the failure path frees it too.
  cairo_surface_destroy(surface);
  if (!ok) return 1;

  if (!s.quiet) {
    std::printf("%s: directivity pattern of %s (FFT size %d, %d Hz, microphones at %g and %g m), %d x %d\n",
                s.out.c_str(), s.filter.c_str(), N, fs, s.mic[0], s.mic[1],
                width, height);
    for (size_t n = 0; n < panels.size(); ++n) {
      if (std::isnan(panels[n].deepest_null)) std::printf("output %zu: no bin below spatial aliasing\n", n + 1);
      else
        std::printf("output %zu: deepest null at %.1f degrees (median over bins 1 ... %d)\n", n + 1,
                    panels[n].deepest_null, alias_free);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Spectrograms

struct SIGNAL {
  // The file name, with the channel number added if there are several and a note if a delay was
  // removed.
  std::string title;
  RVector x;  // full scale = 1.0
  int rate;   // Hz
  long delay;
};

// A sound file gives one signal per channel, at its own rate; any other file is raw 16-bit mono.
bool read_signals(const SIGNAL_FILE& file, int raw_rate, std::vector<SIGNAL>& out) {
  tool_io::Signal in;
  if (!tool_io::read_signal(kProg, file.path, 1, 0, &in)) return false;
  // A reference, so the loop below scales the samples in place. 16-bit values map to -1.0 up to
  // just under 1.0: 16384 becomes 0.5.
  std::vector<RVector>& channels = in.ch;
  for (RVector& x : channels)
    for (double& v : x) v /= 32768.0;
  // A headerless file carries no rate, so it takes the one from -fs; a sound file ignores -fs.
  const int rate = in.sound_file ? in.rate : raw_rate;
  for (size_t c = 0; c < channels.size(); ++c) {
    SIGNAL sig;
    sig.title = file.path;
    if (channels.size() > 1) sig.title += ", channel " + std::to_string(c + 1);
    sig.rate = rate;
    sig.delay = file.delay;
    const long len = static_cast<long>(channels[c].size());
    // Equality is refused as well, since a delay as long as the signal leaves no samples. An empty
    // channel with no delay also lands here and gets its own message.
    if (len <= file.delay) {
      if (file.delay == 0) std::fprintf(stderr, "%s: %s holds no samples\n", kProg, sig.title.c_str());
      else
        std::fprintf(stderr, "%s: %s: a delay of %ld samples leaves nothing of its %ld samples\n", kProg,
                     sig.title.c_str(), file.delay, len);
      return false;
    }
    // From here on the signal is only what remains after the delay, so the time axis and the
    // reported length leave the dropped samples out.
    sig.x.assign(channels[c].begin() + file.delay, channels[c].end());
    if (file.delay > 0) sig.title += " (" + std::to_string(file.delay) + " samples of delay removed)";
    out.push_back(std::move(sig));
  }
  return true;
}

int draw_spectrograms(const Settings& s) {
  // All files are read before the limit is checked, because one file may yield several signals:
  // two stereo files fill the picture, a single five-channel file is too much.
  std::vector<SIGNAL> signals;
  for (const SIGNAL_FILE& f : s.files)
    if (!read_signals(f, static_cast<int>(s.fs), signals)) return 1;
  if (static_cast<int>(signals.size()) > kMaxSignals) {
    std::fprintf(stderr, "%s: %zu signals given, at most %d fit one picture\n", kProg, signals.size(), kMaxSignals);
    return 1;
  }
  const int n = static_cast<int>(signals.size());
  const int width = std::isnan(s.width) ? 1000 : static_cast<int>(s.width);
  const int height = std::isnan(s.height) ? 100 + 200 * n : static_cast<int>(s.height);
  const int N = static_cast<int>(s.fft);

  // Sized once up front: the panels keep pointers to its elements, which growing the vector would
  // invalidate.
  std::vector<RMatrix> levels(n);
  std::vector<SPECTROGRAM_PANEL> panels(n);
  double duration = 0.0, top = -200.0;
  for (int i = 0; i < n; ++i) {
    const SIGNAL& sig = signals[i];
    // Sets the frame step. At width 1000 and N 512, ten minutes at 16 kHz are 9,600,000 samples
    // and give a step of 2400, while up to 512,000 samples (32 s) the step stays at N / 4 = 128.
    // The division rounds up to hold the limit of four.
    const long len = static_cast<long>(sig.x.size());
    // At most four frames per pixel: more would not show and would only cost time and memory.
    const long shift = std::max<long>(N / 4, (len + 4L * width - 1) / (4L * width));
    spectrogram(sig.x, N, static_cast<int>(shift), levels[i]);
    for (const RVector& frame : levels[i])
      for (double v : frame) top = std::max(top, v);
    panels[i].title = sig.title;
    panels[i].level_db = &levels[i];
    panels[i].sample_rate = sig.rate;
    // Converted to seconds with the signal's own rate, so signals of different rates line up on
    // the shared time axis.
    panels[i].frame_step = static_cast<double>(shift) / sig.rate;
    // A frame is placed at its middle: with N 512 at 16 kHz the first one sits at 0.016 s.
    panels[i].first_frame = N / 2.0 / sig.rate;
    // The longest signal sets the length of the common time axis.
    duration = std::max(duration, static_cast<double>(len) / sig.rate);
  }
  // Rounds towards the louder side, also below zero: a peak of -13.2 dB gives a top of -10.
  top = 10.0 * std::ceil(top / 10.0);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  const double range = std::isnan(s.range) ? 80.0 : s.range;
  // One top and one range serve all panels, so equal colours mean equal levels across the signals.
  draw_spectrogram_picture(cr, width, height, panels, duration, top, range, picture_font(width));
  cairo_destroy(cr);
  const bool ok = write_png(surface, s.out);
  cairo_surface_destroy(surface);
  if (!ok) return 1;

  if (!s.quiet) {
    std::printf("%s: spectrograms of %d signal%s, %d x %d\n", s.out.c_str(), n, n == 1 ? "" : "s", width, height);
    for (const SIGNAL& sig : signals)
      std::printf("%s: %.2f s at %d Hz\n", sig.title.c_str(), static_cast<double>(sig.x.size()) / sig.rate, sig.rate);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This and the signal setup come first, before any output is opened or any large buffer is
  // allocated.
  end_on_allocation_failure("sepview", output_abandon_all);
  output_abandon_on_signals();
  Settings s;
  const int parsed = parse(argc, argv, s);
  if (parsed == 2) {
    usage(stdout);
    return 0;
  }
  if (parsed != 0) return 1;
  // An empty command line passes parse without error, so it is caught here and gets the full usage
  // text instead of the short complaint of check_settings.
  if (argc == 1) {
    usage(stderr);
    return 1;
  }
  if (!check_settings(s)) return 1;
  // Filled in before the comparison with the inputs, so that a default name is checked too, for
  // instance when spec.png itself is given as a signal.
  if (s.out.empty()) s.out = s.spec ? "spec.png" : "pattern.png";
  if (output_is_input(s, s.out)) return 1;
  return s.spec ? draw_spectrograms(s) : draw_filter(s);
}
