// sepview: the PNGs it writes (read back with cairo: valid, of the stated size, not blank), what
// it reports about them, and its refusals.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "raw16.h"
#include "run.h"

using namespace velora_test;
using tools_test::q;

namespace {

// Runs the sepview program as a child process and judges it by its exit status, its two output
// streams and the files it leaves behind. The suite setup writes signals and has nullgen write
// filter files into a temporary folder, which then serves as sepview's working directory, so
// arguments and expected messages can use bare file names. One table of cases draws pictures and
// reads them back with cairo; another lists refusals. The test that risks its own inputs works on
// copies in a second folder.
const double kPi = 3.14159265358979323846;

// The peak of 8000 stays well inside a short, and the cast cuts fractions toward zero. At 1000 Hz
// and fs 16000 a period is 16 samples, with the crest at t = 4.
std::vector<short> tone(int len, double freq, int fs) {
  std::vector<short> x(len);
  for (int t = 0; t < len; ++t) x[t] = static_cast<short>(8000 * std::sin(2 * kPi * freq * t / fs));
  return x;
}

// Appends v low byte first, as RIFF wants, whatever the byte order of the host: 16 becomes the
// bytes 10 00 00 00 in hex.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A canonical 44-byte header, then interleaved 16-bit samples.
void write_wav(const std::string& path, const std::vector<short>& interleaved, int channels, int rate) {
  const uint32_t data = static_cast<uint32_t>(2 * interleaved.size());
  std::string s = "RIFF";
  // The RIFF size leaves out its own 8-byte chunk head, so it is 44 - 8 = 36 plus the samples:
  // 16036 for the 16000 bytes of stereo.wav.
  put32(s, 36 + data);
  s += "WAVEfmt ";
  put32(s, 16);
  // Two 16-bit header fields go out as one 32-bit word, the first in the low half: two channels
  // give the bytes 01 00 02 00. The block align and bits below are packed the same way.
  put32(s, 1 | (channels << 16));                // PCM, channels
  put32(s, rate);
  put32(s, rate * channels * 2);                 // bytes per second
  put32(s, (channels * 2) | (16 << 16));         // block align, bits
  s += "data";
  put32(s, data);
  for (short v : interleaved) {
    // Masking the promoted int keeps the two's complement bytes of negative samples: -2 is written
    // as fe ff.
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  }
  write_file(path, s);
}

class Sepview : public ::testing::Test {
 protected:
  // googletest runs this once for the Sepview suite and again for SepviewPictures, which inherits
  // it, so the two suites draw from separate folders.
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir("sepview"));
    const std::string& d = *dir_;
    write16(d + "/tone.raw", tone(16000, 1000, 16000));
    // 512 samples longer than tone.raw: with -delay 512 exactly 16000 remain, which the report
    // must show as 1.00 s.
    write16(d + "/late.raw", tone(16512, 2000, 16000));
    write_file(d + "/empty.raw", "");
    std::vector<short> stereo;
    const std::vector<short> a = tone(4000, 500, 8000), b = tone(4000, 1500, 8000);
    // The comma keeps both pushes in the loop body, so left and right alternate; 4000 pairs at
    // 8000 Hz last 0.50 s.
    for (int t = 0; t < 4000; ++t) stereo.push_back(a[t]), stereo.push_back(b[t]);
    write_wav(d + "/stereo.wav", stereo, 2, 8000);
    // Run inside the folder, so the bare -o names land beside the signals. The results are not
    // looked at here; SetUp checks that W.dat exists.
    for (const char* args : {"-q -d1 30 -d2 -40 -o W.dat", "-q -fft 512 -d1 30 -d2 -40 -o W512.dat",
                             "-q -d1 30 -d2 -40 -m2 0.05 -o W5.dat"})
      run_command(q(bin("nullgen/nullgen")) + " " + args, "", d);
  }
  // Frees the string, not the folder it names; the setup of a following suite assigns a new one.
  static void TearDownTestSuite() { delete dir_; }
  // A fatal failure here keeps the test body from running, so a missing program or fixture is
  // reported as such and not as a wrong picture.
  void SetUp() override {
    ASSERT_TRUE(file_exists(bin("tools/sepview")));
    ASSERT_TRUE(file_exists(*dir_ + "/W.dat")) << "nullgen did not write the fixture";
  }
  static RunResult sepview(const std::string& args) { return run_command(q(bin("tools/sepview")) + " " + args, "", *dir_); }
  static std::string* dir_;
};
std::string* Sepview::dir_ = nullptr;

struct PictureCase {
  const char* name;
  const char* args;
  // Must agree with the -o in args, or with sepview's default name where args has none.
  const char* png;  // written by the run
  int width, height;
  std::vector<std::string> report;  // lines of standard output
};

// googletest finds this by argument-dependent lookup and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class SepviewPictures : public Sepview, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(SepviewPictures, PngHasTheStatedSizeAndIsDrawn) {
  const PictureCase& c = GetParam();
  const std::string png = *dir_ + "/" + c.png;
  // Several runs share the folder, so a picture left from an earlier one must not pass for the
  // output of this one.
  std::remove(png.c_str());
  const RunResult r = sepview(c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The added newline makes the text reach the end of a line, so a report that goes on after it
  // fails; the text may still begin in mid-line.
  for (const std::string& line : c.report) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;

  // On failure cairo returns a surface in an error state rather than null, hence the status check
  // before anything is read from it.
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << cairo_status_to_string(cairo_surface_status(s));
  EXPECT_EQ(cairo_image_surface_get_width(s), c.width);
  EXPECT_EQ(cairo_image_surface_get_height(s), c.height);
  // Heat maps, labels and a colour bar make hundreds of colours; a blank or single-colour picture
  // has one or two.
  std::set<uint32_t> colours;
  const unsigned char* data = cairo_image_surface_get_data(s);
  // The stride counts bytes and may exceed 4 * width, so rows are stepped in bytes and only then
  // read as 32-bit pixels.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < cairo_image_surface_get_height(s); y += 2)
    for (int x = 0; x < cairo_image_surface_get_width(s); x += 2)
      colours.insert(reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] & 0xffffff);
  EXPECT_GT(colours.size(), 200u);
  cairo_surface_destroy(s);
}

// Half the FFT size bounds the bins: 512 for 1024, 256 for 512. The wide array stops earlier: with
// 0.05 m between microphones and sound at about 340 m/s, aliasing starts near 340 / 0.1 = 3400 Hz,
// and at 15.625 Hz per bin that is 217.6, hence bin 217. Spectrogram heights follow 100 + 200 per
// signal: 300, 500 and 900. The stereo case passes -fs 44100 to show that the header's 8000 Hz
// wins.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SepviewPictures,
    ::testing::Values(
        PictureCase{"PatternAtItsDefaultSize", "-filter W.dat -o p.png", "p.png", 1000, 480,
                    {"p.png: directivity pattern of W.dat (FFT size 1024, 16000 Hz, microphones at 0 and 0.021 m), "
                     "1000 x 480",
                     "output 1: deepest null at -40.0 degrees (median over bins 1 ... 512)",
                     "output 2: deepest null at 30.0 degrees (median over bins 1 ... 512)"}},
        PictureCase{"PatternOfALivesepSizedFileNamedByDefault", "-filter W512.dat -width 320 -height 200", "pattern.png",
                    320, 200, {"output 1: deepest null at -40.0 degrees (median over bins 1 ... 256)"}},
        PictureCase{"WideArrayReportsTheAliasFreeBins", "-filter W5.dat -m2 0.05 -absolute -o wide.png", "wide.png",
                    1000, 480, {"output 1: deepest null at -40.0 degrees (median over bins 1 ... 217)"}},
        PictureCase{"OneRawSignal", "-spec tone.raw -o s1.png", "s1.png", 1000, 300,
                    {"s1.png: spectrograms of 1 signal, 1000 x 300", "tone.raw: 1.00 s at 16000 Hz"}},
        PictureCase{"FourSignalsNamedByDefault", "-spec tone.raw tone.raw late.raw tone.raw", "spec.png", 1000, 900,
                    {"spec.png: spectrograms of 4 signals, 1000 x 900"}},
        PictureCase{"StereoWavIsTwoSignalsAtItsOwnRate", "-spec stereo.wav -fs 44100 -o s2.png", "s2.png", 1000, 500,
                    {"stereo.wav, channel 1: 0.50 s at 8000 Hz", "stereo.wav, channel 2: 0.50 s at 8000 Hz"}},
        PictureCase{"DelayAppliesToTheFilesAfterIt", "-spec tone.raw -delay 512 late.raw -width 640 -o s3.png",
                    "s3.png", 640, 500,
                    {"tone.raw: 1.00 s at 16000 Hz", "late.raw (512 samples of delay removed): 1.00 s at 16000 Hz"}}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// Every refusal is one line on standard error with status 1, and no picture.
TEST_F(Sepview, RefusalsNameTheProblemAndWriteNothing) {
  struct Case {
    const char* args;
    const char* message;
  };
  // The signal limit counts channels, not files: three raw files and a stereo WAV make 5. The
  // 32000 bytes are the 16000 samples of tone.raw at 2 bytes each.
  const Case cases[] = {
      {"-filter missing.dat", "sepview: cannot open missing.dat: No such file or directory"},
      {"-filter tone.raw", "sepview: tone.raw: 32000 bytes is not the size of a filter file"},
      {"-filter W.dat -spec tone.raw", "sepview: give either -filter FILE or -spec FILE ..."},
      {"tone.raw", "sepview: tone.raw: a signal file without -spec"},
      {"-spec", "sepview: -spec names no signal file"},
      {"-spec tone.raw tone.raw tone.raw stereo.wav", "sepview: 5 signals given, at most 4 fit one picture"},
      {"-spec tone.raw -width 100", "sepview: width 100 is not a whole number of 160 ... 10000 pixels"},
      {"-spec tone.raw -height 120.5", "sepview: height 120.5 is not a whole number of 160 ... 10000 pixels"},
      {"-spec tone.raw -fft 1000", "sepview: spectrogram frame length 1000 is not a power of two of 16 ... 65536"},
      {"-spec tone.raw -fs 0", "sepview: sample rate 0 is not a whole number of 1 ... 10000000 Hz"},
      {"-spec tone.raw -fs 16k", "sepview: -fs 16k: not a number"},
      {"-spec -delay 16000 tone.raw", "sepview: tone.raw: a delay of 16000 samples leaves nothing of its 16000 samples"},
      {"-spec -delay -5 tone.raw", "sepview: delay -5 is not a whole number of samples of 0 or more"},
      {"-spec empty.raw", "sepview: empty.raw holds no samples"},
      {"-spec tone.raw -range -3", "sepview: range -3 dB is not positive"},
      {"-spec tone.raw -range 0", "sepview: range 0 dB is not positive"},
      {"-spec tone.raw -width 0", "sepview: width 0 is not a whole number of 160 ... 10000 pixels"},
      {"-spec tone.raw -frobnicate 1", "sepview: unknown option -frobnicate (try -h)"},
      {"-spec tone.raw -width", "sepview: option -width needs a value (try -h)"},
  };
  for (const Case& c : cases) {
    const std::string png = *dir_ + "/refused.png";
    std::remove(png.c_str());
    // The -o goes in front because one case needs its bare -width to be the last word of the
    // command line.
    const RunResult r = sepview("-o refused.png " + std::string(c.args));
    EXPECT_EQ(r.status, 1) << c.args;
    // rfind at position 0 is a starts-with test, so a message may carry more text after the
    // expected part; the newline count below still holds it to one line.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_FALSE(file_exists(png)) << c.args;
  }
  // A folder that is not there: cairo's own words, and the system's.
  const RunResult r = sepview("-spec tone.raw -o no/such/folder/s.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("sepview: cannot write no/such/folder/s.png: ", 0), 0u) << r.err;
  // Without arguments the usage text is an error: status 1 on standard error, where -h gives
  // status 0 on standard output.
  const RunResult none = sepview("");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("usage: sepview -filter FILE"), std::string::npos);
}

// A picture named like a file it is drawn from is refused; one that cannot be written completely (a
// file-size limit standing for a full disk) leaves the earlier picture as it was and no temporary.
TEST_F(Sepview, OutputsNeverDestroyAnInputOrAnEarlierPicture) {
  // A folder of its own, since a failure here would overwrite W.dat or tone.raw, which other tests
  // read.
  const std::string d = make_temp_dir("sepview-outputs");
  for (const char* f : {"W.dat", "tone.raw"}) write_file(d + "/" + f, read_file(*dir_ + "/" + f));
  write_file(d + "/old.png", std::string(300, 'p'));
  // Every file of the folder with its bytes: nothing may change, and no temporary may stay.
  const auto listing = [&] {
    // ls -A also lists names that begin with a dot, so a hidden temporary file would show up.
    std::map<std::string, std::string> files;
    std::istringstream names(run_command("ls -A", "", d).out);
    for (std::string f; std::getline(names, f);) files[f] = read_file(d + "/" + f);
    return files;
  };
  const auto before = listing();
  const struct {
    const char* args;
    const char* err;
  } cases[] = {
      {"-filter W.dat -o W.dat", "sepview: output file W.dat is the input file W.dat; nothing was written\n"},
      {"-spec tone.raw -o ./tone.raw", "sepview: output file ./tone.raw is the input file tone.raw; nothing was written\n"},
      {"-filter W.dat -o old.png", "sepview: cannot write old.png: error while writing to output stream: File too large\n"},
  };
  // An ignored signal stays ignored in a child process. Were it ignored here, the write would fail
  // without a signal, and sepview's own handling would go untested.
  signal(SIGXFSZ, SIG_DFL);  // sepview itself turns the limit's signal into a failed write
  for (const auto& c : cases) {
    // The limit binds the child's writes, not its reads: the 32000 bytes of tone.raw still load,
    // but the picture cannot grow past 4096 bytes.
    const RunResult r = run_command("prlimit --fsize=4096 " + q(bin("tools/sepview")) + " -q " + c.args, "", d);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    const auto after = listing();
    EXPECT_TRUE(after == before) << c.args << ": " << after.size() << " files, " << before.size() << " before";
  }
}

TEST_F(Sepview, HelpNamesEveryOptionAndTheSizes) {
  const RunResult r = sepview("-h");
  EXPECT_EQ(r.status, 0);
  // The sizes in this list are those the picture cases measure, so a changed default has to be
  // changed in both places.
  for (const char* word : {"-filter FILE", "-spec FILE", "-o FILE", "-fs HZ", "-m1 M -m2 M", "-range DB",
                           "-width PX -height PX", "-fft N", "-delay N", "-absolute", "-q", "-h",
                           "1000 x 480", "H = 100 + 200 per signal", "-delay 512"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
