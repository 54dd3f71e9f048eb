// The progress line of long work as a terminal shows it: drawn in place, counted up to 100% and
// cleared, by batchsep, mixgen and sirscore under a pseudo-terminal; and not a byte of it when
// standard error is a file or batchsep is quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run.h"

namespace {

using velora_test::bin;
using velora_test::make_temp_dir;
using velora_test::run_command;
using velora_test::shell_quote;

// What a terminal receives from `cmd` run in dir (both streams; the terminal turns "\n" into
// "\r\n").
std::string on_terminal(const std::string& dir, const std::string& cmd) {
  const auto r = run_command("script -q -e -c " + shell_quote(cmd) + " /dev/null", "", dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

struct Line {
  std::string name;
  std::string command;              // run in a folder with mixgen's "m" mixture as WAV files
  std::vector<std::string> labels;  // each drawn from 0% to 100%, then cleared
};

TEST(ProgressE2E, OnATerminalOnlyAndClearedAtTheEnd) {
  if (run_command("command -v script").status != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  const std::string dir = make_temp_dir("progress-e2e");
  const std::string mixgen = shell_quote(bin("tools/mixgen")), batchsep = shell_quote(bin("batchsep/batchsep"));
  const std::string sirscore = shell_quote(bin("tools/sirscore"));
  auto r = run_command(mixgen + " -o m -len 2 -wav", "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string separate = batchsep + " -in mmix.wav -alg auxiva --solve-perm-doa -out sep";
  const std::vector<Line> lines = {
      {"batchsep", separate, {"reading mmix.wav", "writing sep11.wav ... sep22.wav"}},
      {"mixgen", mixgen + " -o g -len 2", {"mixgen: rendering g"}},
      {"sirscore", sirscore + " -img m -sep sep", {"sirscore: scoring"}},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.name);
    const std::string shown = on_terminal(dir, l.command);
    for (const std::string& label : l.labels) {
      const size_t first = shown.find("\r" + label + "   0%");
      const size_t last = shown.find("\r" + label + " 100%\r" + std::string(label.size() + 5, ' ') + "\r");
      EXPECT_NE(first, std::string::npos) << label << "\n" << shown;
      EXPECT_NE(last, std::string::npos) << label << "\n" << shown;
      EXPECT_LT(first, last);
      // and at least one step between
      EXPECT_NE(shown.find("\r" + label, first + 1), last) << label;
    }
    // Standard error in a file: the same run without a character of the line.
    r = run_command(l.command, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& label : l.labels) EXPECT_EQ(r.err.find(label), std::string::npos) << r.err;
  }
  // batchsep -q draws nothing either, only the permutation notice that quiet keeps.
  EXPECT_EQ(on_terminal(dir, separate + " -q"), "DOA-based permutation solving\r\n");
  // On a narrow terminal a long label loses its start, so the line never wraps.
  const std::string narrow = on_terminal(dir, "stty cols 30; " + separate + " -out a_long_prefix_of_outputs_");
  EXPECT_NE(narrow.find("\r...fix_of_outputs_22.wav 100%"), std::string::npos) << narrow;
  size_t widest = 0;
  for (size_t at = narrow.find("\r..."); at != std::string::npos; at = narrow.find("\r...", at + 1))
    widest = std::max(widest, narrow.find('\r', at + 1) - at - 1);
  EXPECT_EQ(widest, 29u);
}

}  // namespace
