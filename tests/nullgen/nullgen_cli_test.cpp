// The nullgen program as a user runs it: texts, statuses and the file it writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "nbf.h"
#include "nbf_settings.h"
#include "run.h"

using velora_test::RunResult;

namespace {

const std::string kBanner =
    "Velora ver 0.0.2 built for release\n"
    "Generate null beamformer (NBF) for init matrix based on inversion of steering vector. \n";

const std::string kHelp = kBanner +
    "\n"
    "  -fs,   --sample-freq:   Sampling freqency [16000]\n"
    "  -fft,  --fftsize:       FFT size. [1024]\n"
    "  -o,    --output:        Output filename [NBF.dat]\n"
    "  -p,    --pinv:          Using pseudo inverse for constructing null beamformer [no set]\n"
    "\n"
    "  -m1, -m2:               microphone positions for DOA based permutation solver [0,0.021]\n"
    "  -d1, -d2:               Null Directions [-45,45]\n"
    "\n"
    "  -q, --quiet:   silent mode\n"
    "  -h, --help:    show this help.\n"
    "  -v, --version: show version.\n";

const std::string kDefaults = kBanner +
    "\n"
    "=== Default parameters ===\n"
    "Sampling frequency = 16000\n"
    "FFT size           = 1024\n"
    "Null directions    =  -45.00000,   45.00000\n"
    "Micpos             =    0.00000,    0.02100\n";

// The option listing that a run without -q prints before designing. It carries no banner, and dirs
// and mics arrive already formatted because their padding is part of the compared text.
std::string listing(const std::string& file, int fs, int fft, const std::string& dirs,
                    const std::string& mics, bool pinv) {
  // The pseudo-inverse line appears only with -p, while the blank line before "Generate NBF" is
  // there either way.
  return "=== OPTIONS ===\n"
         "Output filename    = " + file + "\n"
         "Sampling frequency = " + std::to_string(fs) + "\n"
         "FFT size           = " + std::to_string(fft) + "\n"
         "Null directions    = " + dirs + "\n"
         "Micpos             = " + mics + "\n" +
         (pinv ? "Using pseudo inverse matrix\n" : "") + "\n"
         "Generate NBF\n";
}

// Each number is right-aligned to ten characters with five decimals, and a comma and a space
// separate the two.
const std::string kDefaultDirs = " -45.00000,   45.00000";
const std::string kDefaultMics = "   0.00000,    0.02100";

// An option whose value is absent is reported under the banner, unlike an unknown option, which
// gets no banner.
std::string missing(const std::string& msg) { return kBanner + "\n" + msg + "\n"; }

std::string unknown(const std::string& word) {
  return "ERROR:[parse_cmdline] Unknown option: " + word + "\n\nTry '--help' for run time options.\n\n";
}

std::string nullgen() { return velora_test::bin("nullgen/nullgen"); }

// args goes into the shell command unquoted so that it splits into words; a caller whose value
// holds a space or other special character must quote it itself.
RunResult run_in(const std::string& dir, const std::string& args) {
  return velora_test::run_command(velora_test::shell_quote(nullgen()) + " " + args, "", dir);
}

class NullgenCli : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs with a
  // missing binary or an empty directory name.
  void SetUp() override {
    ASSERT_TRUE(velora_test::file_exists(nullgen())) << "build the nullgen target first";
    dir_ = velora_test::make_temp_dir("nullgen-cli");
    ASSERT_FALSE(dir_.empty());
  }
  std::string dir_;
};

struct Case {
  std::string args;
  std::string err;   // whole standard error
  // A nonzero status also makes the test plant an earlier NBF.dat that has to survive the run.
  int status;
  long nbf_bytes;    // size of <dir>/NBF.dat afterwards; -1 = not written (an earlier one unchanged)
};

}  // namespace

// Each size is FFT size * 4 matrix entries * 16 bytes per complex value: 512 bins give 32768. A
// repeated option takes its last value, so "-fft 512 -fft 256" gives 16384. Help and default
// requests end the parsing, which is why the -x after --help goes unreported.
TEST_F(NullgenCli, TextsStatusesAndFileSizes) {
  const std::string dirs_p = "  30.00000,  -40.00000", mics_p = "   0.01000,    0.05000";
  const std::vector<Case> cases = {
      {"-fs", missing("Error in option: Sampling frequnecy"), 1, -1},
      {"--sample-freq", missing("Error in option: Sampling frequnecy"), 1, -1},
      {"-fft", missing("Error in option: FFT size"), 1, -1},
      {"-q --fftsize", missing("Error in option: FFT size"), 1, -1},
      {"-d1", missing("Error in option: null direction."), 1, -1},
      {"--null-direction2", missing("Error in option: null direction."), 1, -1},
      {"-m1", missing("Error in option: null direction."), 1, -1},
      {"-d1 10 --micpos2", missing("Error in option: null direction."), 1, -1},
      {"-o", missing("Error in option: output filename."), 1, -1},
      {"-h", kHelp, 0, -1},
      {"-fft 512 --help -x", kHelp, 0, -1},
      {"--default", kDefaults, 0, -1},
      {"-fs 8000 -d1 3 --default", kDefaults, 0, -1},
      {"-x", unknown("-x"), 1, -1},
      {"-q fs", unknown("fs"), 1, -1},
      {"--Default", unknown("--Default"), 1, -1},
      {"-d", unknown("-d"), 1, -1},
      {"-q", "", 0, 65536},
      {"--quiet -fft 512", "", 0, 32768},
      {"-q -fft 512 -fft 256", "", 0, 16384},
      {"-fft 512", listing("NBF.dat", 16000, 512, kDefaultDirs, kDefaultMics, false), 0, 32768},
      {"-p", listing("NBF.dat", 16000, 1024, kDefaultDirs, kDefaultMics, true), 0, 65536},
      {"--pinv -fs 8000 -d1 30 -d2 -40 -m1 0.01 -m2 0.05",
       listing("NBF.dat", 8000, 1024, dirs_p, mics_p, true), 0, 65536},
      // A word that is not a number counts as 0, silently.
      {"-d1 abc -d2 x -fs 8k", listing("NBF.dat", 8, 1024, "   0.00000,    0.00000", kDefaultMics, false), 0,
       65536},
      {"-q -fs 11025", "", 0, 65536},
      {"-q -fft 1",
       "nullgen: sampling frequency 16000 Hz and FFT size 1 leave no frequency bin above DC in the band 0 to 8000 "
       "Hz\n",
       1, -1},
      {"-q -fs 1",
       "nullgen: sampling frequency 1 Hz and FFT size 1024 leave no frequency bin above DC in the band 0 to 0 Hz\n",
       1, -1},
      // Settings the design cannot handle: one line, nothing written.
      {"-q -fft 1000", "nullgen: FFT size 1000 is not a power of two\n", 1, -1},
      {"-fft 0", "nullgen: FFT size 0 is not a power of two\n", 1, -1},
      {"-fft -512", "nullgen: FFT size -512 is not a power of two\n", 1, -1},
      {"-fft 4194304", "nullgen: FFT size 4194304 is larger than 1048576\n", 1, -1},
      {"-fs 0", "nullgen: sampling frequency 0 is not positive\n", 1, -1},
      {"-fs -16000", "nullgen: sampling frequency -16000 is not positive\n", 1, -1},
      {"-d1 nan", "nullgen: null direction 1 nan is not a finite number\n", 1, -1},
      {"-m2 -inf", "nullgen: microphone position 2 -inf is not a finite number\n", 1, -1},
      // Finite settings whose steering phase overflows: no file of NaN.
      {"-q -m2 1e307",
       "nullgen: directions -45 and 45 degrees with microphones at 0 and 1e+307 m give no finite design (bin 89 is "
       "not finite)\n",
       1, -1},
      {"-q -d1 1.7e308",
       "nullgen: directions 1.7e+308 and 45 degrees with microphones at 0 and 0.021 m give no finite design (bin 1 "
       "is not finite)\n",
       1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nullgen " + c.args);
    // A fresh directory for each case keeps a file written by one case from satisfying the size
    // check of the next.
    const std::string dir = velora_test::make_temp_dir("nullgen-case");
    const std::string earlier = "an earlier design";
    if (c.status != 0) velora_test::write_file(dir + "/NBF.dat", earlier);
    const RunResult r = run_in(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Failed runs are judged by the planted file's content, not by nbf_bytes. Successful runs
    // start without a file, so the -1 of the help and default cases means that none appeared.
    if (c.status != 0)
      EXPECT_EQ(velora_test::read_file(dir + "/NBF.dat"), earlier);
    else
      EXPECT_EQ(velora_test::file_size(dir + "/NBF.dat"), c.nbf_bytes);
  }
}

TEST_F(NullgenCli, NoArgumentOrVersionOptionPrintsTheVersionText) {
  // The last entry shows that -v ends the parsing: the unknown -x behind it is not reported.
  for (const char* args : {"", "-v", "--version", "-fft 512 -v -x"}) {
    SCOPED_TRACE(std::string("nullgen ") + args);
    const RunResult r = run_in(dir_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Fatal on mismatch, because the offsets below count from the end of this fixed part: a
    // newline, the banner and another newline.
    ASSERT_EQ(r.err.compare(0, 1 + kBanner.size() + 1, "\n" + kBanner + "\n"), 0) << r.err;
    EXPECT_NE(r.err.find('\n', kBanner.size() + 2), std::string::npos);
    const std::string tail = "\n\nTry '--help' for run time options.\n\n";
    // Strictly greater, so at least one character is left for the notice and the unsigned
    // subtractions below cannot wrap around.
    ASSERT_GT(r.err.size(), kBanner.size() + 2 + tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // exactly one notice line between the two fixed parts
    const std::string notice = r.err.substr(kBanner.size() + 2, r.err.size() - tail.size() - kBanner.size() - 2);
    EXPECT_FALSE(notice.empty());
    EXPECT_EQ(notice.find('\n'), std::string::npos) << notice;
  }
  // One check after the loop is enough, since all the runs share dir_.
  EXPECT_FALSE(velora_test::file_exists(dir_ + "/NBF.dat"));
}

TEST_F(NullgenCli, OutputOptionNamesTheFile) {
  const RunResult r = run_in(dir_, "-fft 64 --output 'with space.dat' -o other.dat");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, listing("other.dat", 16000, 64, kDefaultDirs, kDefaultMics, false));
  // 64 bins * 64 bytes per bin. The last output option wins, so the first name must not appear.
  EXPECT_EQ(velora_test::file_size(dir_ + "/other.dat"), 64 * 64);
  EXPECT_FALSE(velora_test::file_exists(dir_ + "/with space.dat"));
  EXPECT_FALSE(velora_test::file_exists(dir_ + "/NBF.dat"));
}

// The file holds exactly the design for the settings given on the command line, in the filter-file
// layout: entry (row r, column c, bin f) at byte ((r * 2 + c) * N + f) * 16, real part first.
TEST_F(NullgenCli, FileHoldsTheDesignForTheGivenSettings) {
  const RunResult r = run_in(dir_, "-q -fs 8000 -fft 256 -d1 30 -d2 -40 -m1 0.01 -m2 0.05 -p");
  ASSERT_EQ(r.status, 0) << r.err;
  // Must repeat the command line above value for value; the final 1 stands for -p.
  const NBFINFO info = nbf_settings(8000, 256, 30.0, -40.0, 0.01, 0.05, 1);
  C3D W;
  ASSERT_EQ(makeNBF(W, &info), 0);
  const std::string bytes = velora_test::read_file(dir_ + "/NBF.dat");
  // Fatal, because the loop below copies from offsets up to this size without checking.
  ASSERT_EQ(bytes.size(), 256u * 4 * 16);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 2; ++col)
      for (int f = 0; f < 256; ++f) {
        double v[2];
        // Copied rather than cast, since the offset into a char buffer carries no alignment
        // promise for double. Row 1, column 0, bin 5 lies at (2 * 256 + 5) * 16 = 8272.
        std::memcpy(v, bytes.data() + ((row * 2 + col) * 256 + f) * 16, sizeof v);
        // Exact equality is intended: the file stores the doubles in binary, so no rounding
        // through text is involved. The matrix is indexed by bin first, the file by row and column
        // first.
        ASSERT_EQ(v[0], W[f][row][col].real) << row << col << " bin " << f;
        ASSERT_EQ(v[1], W[f][row][col].img) << row << col << " bin " << f;
      }
}

TEST_F(NullgenCli, WriteFailuresAndOverlongNamesAreErrors) {
  struct Failure {
    std::string path;
    std::string err;
  };
  // The first path lacks its parent directories, the second is itself a directory.
  std::vector<Failure> failures = {
      {dir_ + "/no/such/dir/NBF.dat", "Cannot write filter to " + dir_ + "/no/such/dir/NBF.dat\n"},
      {dir_, "Cannot write filter to " + dir_ + "\n"},
  };
  // A full disk: the data do not fit, although the file opens.
  if (velora_test::file_exists("/dev/full")) failures.push_back({"/dev/full", "Cannot write filter to /dev/full\n"});
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path);
    const RunResult r = run_in(dir_, "-q -o " + velora_test::shell_quote(f.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
  }

  // A disk that fills up during the write (a file-size limit) leaves the earlier file whole and
  // no partial file beside it.
  const std::string earlier(512, 'e');
  // A directory of its own, so that the entry count below is not disturbed by the other runs.
  mkdir((dir_ + "/keep").c_str(), 0755);
  velora_test::write_file(dir_ + "/keep/NBF.dat", earlier);
  // An ignored signal stays ignored across exec, so a test process started that way would hide
  // whether nullgen copes with the signal itself.
  signal(SIGXFSZ, SIG_DFL);  // nullgen itself turns the limit's signal into a failed write
  // The default design takes 65536 bytes, so the 40000-byte limit strikes partway through the
  // data.
  const RunResult full = velora_test::run_command("prlimit --fsize=40000 " +
                                                  velora_test::shell_quote(nullgen()) + " -q",
                                                  "", dir_ + "/keep");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Cannot write filter to NBF.dat\n");
  EXPECT_EQ(velora_test::read_file(dir_ + "/keep/NBF.dat"), earlier);
  // Counting the entries finds a leftover partial file whatever its name.
  DIR* d = opendir((dir_ + "/keep").c_str());
  int entries = 0;
  while (readdir(d)) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 3);  // ., .. and NBF.dat

  // "././…/NBF.dat": 4095 bytes fit the field and name NBF.dat; two more would be cut to "NBF.d".
  std::string dots;
  // 2044 * 2 + 7 = 4095 bytes. With one more "./" the name has 4097, and its first 4095 would be
  // 2045 * 2 bytes of dots and slashes plus "NBF.d".
  for (int i = 0; i < 2044; ++i) dots += "./";
  const std::string fits = dots + "NBF.dat", too_long = "./" + fits;
  ASSERT_EQ(fits.size(), 4095u);
  RunResult r = run_in(dir_, "-q -fft 8 -o " + fits);
  EXPECT_EQ(r.status, 0) << r.err;
  // No earlier run in this test wrote NBF.dat directly in dir_, so its 512 bytes come from the run
  // with the longest accepted name.
  EXPECT_EQ(velora_test::file_size(dir_ + "/NBF.dat"), 8 * 64);
  r = run_in(dir_, "-q -fft 8 -o " + too_long);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nullgen: output filename is too long (4097 bytes, at most 4095)\n");
  // The overlong name has to be refused, not shortened to a different file.
  EXPECT_FALSE(velora_test::file_exists(dir_ + "/NBF.d"));
}
