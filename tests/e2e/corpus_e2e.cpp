// The two recipes of the README's "Separating many recordings", run as written on a small corpus:
// GNU parallel over a folder, and the Slurm array script run as a plain script, task by task.
// Both must write a mirror of the tree, one line per recording, and name the one that fails.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

using velora_test::bin;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::run_command;
using velora_test::shell_quote;

// The recordings, relative to the corpus folder: nested folders, a name with a space, and one
// file that is no usable recording (a mono WAV file, which -in refuses with status 1).
const char* const kGood[] = {"a/r1.wav", "a/b/two words.wav", "r3.wav"};
const char* const kBad = "a/mono.wav";

// A corpus of one-second generated mixtures under dir/meetings.
void make_corpus(const std::string& dir) {
  const std::string in = dir + "/meetings";
  std::string cmd = "mkdir -p " + shell_quote(in + "/a/b") + " && " + shell_quote(bin("tools/mixgen")) +
                    " -o m -len 1 -wav > /dev/null";
  for (const char* rel : kGood) cmd += " && cp mmix.wav " + shell_quote(in + "/" + rel);
  cmd += " && cp m1.wav " + shell_quote(in + "/" + kBad);
  const auto r = run_command(cmd, "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The fenced block after the README line that holds `marker`.
std::string readme_block(const std::string& marker) {
  const std::string readme = read_file(std::string(VELORA_SOURCE_DIR) + "/README.md");
  const size_t at = readme.find(marker);
  if (at == std::string::npos) return "";
  const size_t open = readme.find("```", at);
  const size_t body = readme.find('\n', open) + 1;
  return readme.substr(body, readme.find("```", body) - body);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// Four outputs for every good recording under out, none for the bad one; a log for each.
void expect_mirror(const std::string& out) {
  for (std::string rel : kGood) {
    const std::string stem = out + "/" + rel.substr(0, rel.size() - 4);
    for (const char* o : {"11", "21", "12", "22"})
      EXPECT_EQ(file_size(stem + "_" + o + ".wav"), 44 + 2 * 16000) << stem << o;
    EXPECT_TRUE(velora_test::file_exists(stem + ".log")) << stem;
  }
  EXPECT_FALSE(velora_test::file_exists(out + "/a/mono_11.wav"));
  EXPECT_NE(read_file(out + "/a/mono.log").find("a/mono.wav has 1 channel"), std::string::npos);
}

const std::string kPath = "PATH=" + shell_quote(bin("batchsep")) + ":\"$PATH\" ";

TEST(CorpusRecipes, GnuParallelOverAFolder) {
  if (run_command("command -v parallel").status != 0) GTEST_SKIP() << "GNU parallel is not installed (setup.sh installs it)";
  const std::string dir = make_temp_dir("corpus-parallel");
  make_corpus(dir);
  const std::string recipe = readme_block("recipe: GNU parallel");
  ASSERT_NE(recipe.find("parallel"), std::string::npos) << "no recipe in README.md";
  velora_test::write_file(dir + "/recipe.sh", recipe);
  const auto r = run_command(kPath + "bash recipe.sh", "", dir);
  EXPECT_EQ(r.err, "");
  // One line per recording in the order they finished, then the failed one again, at the end.
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines.back(), "failed a/mono.wav status 1");
  const std::string log = read_file(dir + "/separated.log");
  for (const char* done : {"done a/r1.wav\n", "done 'a/b/two words.wav'\n", "done r3.wav\n", "failed a/mono.wav status 1\n"})
    EXPECT_NE(log.find(done), std::string::npos) << done << log;
  expect_mirror(dir + "/separated");
}

TEST(CorpusRecipes, SlurmArrayScriptTaskByTask) {
  const std::string dir = make_temp_dir("corpus-slurm");
  make_corpus(dir);
  const std::string script = shell_quote(std::string(VELORA_SOURCE_DIR) + "/tools/batchsep_array.sbatch");
  auto r = run_command("find meetings -name '*.wav' -printf '%P\\n' | sort > list.txt", "", dir);
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> list = lines_of(read_file(dir + "/list.txt"));
  ASSERT_EQ(list.size(), 4u);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i]);
    r = run_command(kPath + "SLURM_ARRAY_TASK_ID=" + std::to_string(i + 1) + " " + script +
                        " list.txt meetings separated -alg auxiva --solve-perm-doa",
                    "", dir);
    const bool bad = list[i] == kBad;
    EXPECT_EQ(r.status, bad ? 1 : 0) << r.err;
    EXPECT_EQ(r.out, (bad ? "failed " + list[i] + " status 1" : "done " + list[i]) + "\n");
  }
  // What the script's comment says to run once the array has ended.
  r = run_command("find separated -name '*.status' -exec cat {} + | sort | grep '^failed'", "", dir);
  EXPECT_EQ(r.out, "failed a/mono.wav status 1\n");
  expect_mirror(dir + "/separated");
  // A task without its index, or beyond the list, says so and writes nothing.
  for (const std::string& task : {std::string("env -u SLURM_ARRAY_TASK_ID "), std::string("SLURM_ARRAY_TASK_ID=5 ")}) {
    r = run_command(kPath + task + script + " list.txt meetings other", "", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("batchsep_array: "), std::string::npos) << r.err;
    EXPECT_FALSE(velora_test::file_exists(dir + "/other"));
  }
}

}  // namespace
