// Helpers shared by the tests: run a program and capture what a user would see, temporary folders,
// whole-file reads and writes. Header-only so that every test folder can use it.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace velora_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when the program was killed
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline long file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

inline bool file_exists(const std::string& path) { return file_size(path) >= 0; }

// Headerless 16-bit little-endian samples, as every raw file and device stream of Velora holds them.
inline std::vector<short> read16(const std::string& path) {
  const std::string b = read_file(path);
  std::vector<short> x(b.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<short>(static_cast<unsigned char>(b[2 * i]) | (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  return x;
}

inline void write16(const std::string& path, const std::vector<short>& x) {
  std::string b(2 * x.size(), '\0');
  for (size_t i = 0; i < x.size(); ++i) {
    const unsigned short u = static_cast<unsigned short>(x[i]);
    b[2 * i] = static_cast<char>(u & 0xff);
    b[2 * i + 1] = static_cast<char>(u >> 8);
  }
  write_file(path, b);
}

// Removes the folders of make_temp_dir once their owner has passed: a test's own when the test ends,
// those made in a suite's set-up when the suite ends. A failing test, or a suite with one, keeps
// them for a look at its files; a process that exits inside a test (a death test's child) removes
// that test's.
class TempDirCleaner : public ::testing::EmptyTestEventListener {
 public:
  static TempDirCleaner& instance() {
    static TempDirCleaner* const cleaner = [] {
      auto* c = new TempDirCleaner;  // owned by gtest's listener list from here on
      ::testing::UnitTest::GetInstance()->listeners().Append(c);
      // A death test's child that runs the test afresh up to the statement exits there, so its test
      // never ends: what it made itself goes at its exit (a forked child leaves its parent's alone).
      std::atexit([] { instance().remove(instance().test_dirs_, false, true); });
      return c;
    }();
    return *cleaner;
  }

  void add(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    (::testing::UnitTest::GetInstance()->current_test_info() ? test_dirs_ : suite_dirs_).push_back({dir, getpid()});
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    remove(test_dirs_, info.result()->Failed());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { remove(suite_dirs_, suite.Failed()); }

 private:
  TempDirCleaner() = default;

  struct Dir {
    std::string path;
    pid_t maker;
  };

  // Removes those of `dirs` this process made (all of them unless only_own), unless keep; forgets
  // them all.
  void remove(std::vector<Dir>& dirs, bool keep, bool only_own = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Dir& d : dirs) {
      std::error_code ec;
      if (!keep && (!only_own || d.maker == getpid())) std::filesystem::remove_all(d.path, ec);
    }
    dirs.clear();
  }

  std::mutex mutex_;
  std::vector<Dir> test_dirs_, suite_dirs_;
};

// A fresh folder under $TMPDIR (or /tmp), or "" when none can be made; the caller removes it.
inline std::string make_own_temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

// A fresh folder under $TMPDIR (or /tmp), removed when its test (or suite) has passed; a failing
// one leaves its files.
inline std::string make_temp_dir(const std::string& tag = "velora") {
  const std::string dir = make_own_temp_dir(tag);
  if (!dir.empty()) TempDirCleaner::instance().add(dir);
  return dir;
}

// Single-quotes a word for /bin/sh.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Path of a built target, relative to the build tree: bin("batchsep/batchsep").
inline std::string bin(const std::string& rel) { return std::string(VELORA_BIN_DIR) + "/" + rel; }

// Runs `cmd` through /bin/sh in `cwd` (if given), with `input` on standard input.
inline RunResult run_command(const std::string& cmd, const std::string& input = std::string(),
                             const std::string& cwd = std::string()) {
  RunResult r;
  const std::string dir = make_own_temp_dir("velora-run");  // emptied and removed below
  const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
  write_file(in, input);
  std::string full = "";
  if (!cwd.empty()) full += "cd " + shell_quote(cwd) + " && ";
  full += "( " + cmd + " ) <" + shell_quote(in) + " >" + shell_quote(out) + " 2>" + shell_quote(err);
  const int st = std::system(full.c_str());
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (st != -1 && WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace velora_test
