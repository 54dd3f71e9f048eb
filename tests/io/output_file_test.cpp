// Complete-or-nothing output files and the same-file test, called in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "run.h"

namespace {

using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::write_file;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `data` through the mechanism; 0 when the file was put in place.
int put(const std::string& path, const std::string& data) {
  OUTPUT_FILE out;
  FILE* fp = output_open(&out, path.c_str());
  if (!fp) return -1;
  const bool ok = std::fwrite(data.data(), 1, data.size(), fp) == data.size();
  return output_close(&out, ok);
}

// The same under a file-size limit of `limit` bytes, which stands for the full disk.
int put_limited(const std::string& path, const std::string& data, rlim_t limit) {
  struct rlimit old;
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) return -2;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = limit;
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return -2;
  const int result = put(path, data);
  return setrlimit(RLIMIT_FSIZE, &old) == 0 ? result : -2;
}

TEST(OutputFile, ReplacesOnlyWhenCompleteAndLeavesNoTemporary) {
  const std::string dir = make_temp_dir("outfile");
  const std::string target = dir + "/W.dat";
  write_file(target, std::string(4096, 'o'));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  // The write fails partway.
  EXPECT_EQ(put_limited(target, std::string(65536, 'n'), 10000), -1);
  EXPECT_EQ(read_file(target), std::string(4096, 'o'));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"W.dat"});

  // A complete write replaces the file and keeps its permissions.
  EXPECT_EQ(put(target, "new"), 0);
  EXPECT_EQ(read_file(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"W.dat"});

  // So do its owner and group, where the writer may give them (root: anyone's).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    EXPECT_EQ(put(target, "for nobody"), 0);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  // An output abandoned before its close (an early return) leaves the target alone too.
  {
    OUTPUT_FILE out;
    ASSERT_NE(output_open(&out, target.c_str()), nullptr);
    std::fputs("partial", out.fp);
  }
  EXPECT_EQ(read_file(target), geteuid() == 0 ? "for nobody" : "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"W.dat"});
}

// A name up to the longest a folder takes is replaced like any other: its temporary must fit too.
TEST(OutputFile, NamesUpToTheLongestAreReplacedWhenComplete) {
  const std::string dir = make_temp_dir("outfile-long");
  for (const size_t length : {247, 248, 255}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const std::string target = dir + "/" + name;
    EXPECT_EQ(put_limited(target, std::string(65536, 'x'), 10000), -1);  // new: nothing may be left
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    EXPECT_EQ(put(target, "first"), 0);
    EXPECT_EQ(put(target, "second"), 0);
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
}

// Ctrl-C or a kill in the middle of a write: the program ends by that signal, the earlier file
// is as it was and no temporary is left; an ignored signal (nohup) stays ignored.
TEST(OutputFile, SignalsRemoveTemporariesAndEndTheProgram) {
  const std::string dir = make_temp_dir("outfile-signal");
  const std::string target = dir + "/y11.raw";
  write_file(target, "earlier");
  const struct {
    int sig;
    bool ignored;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ignored) signal(c.sig, SIG_IGN);
      output_abandon_on_signals();
      OUTPUT_FILE out;
      if (!output_open(&out, target.c_str()) || std::fputs("partial", out.fp) < 0 || std::fflush(out.fp) != 0)
        _exit(3);
      raise(c.sig);
      _exit(output_close(&out, true) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_file(target), "partial");
      write_file(target, "earlier");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.sig << ": " << status;
      EXPECT_EQ(read_file(target), "earlier") << c.sig;
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"y11.raw"}) << c.sig;
  }
}

// Signals in a burst (timeout signals the process and then its group; Ctrl-C pressed twice) while
// outputs are being opened, written and closed over and over, with a second thread that can take
// them: whatever moment the burst lands on, the program ends by a signal and leaves no temporary.
TEST(OutputFile, NoTemporarySurvivesABurstOfSignals) {
  const std::string dir = make_temp_dir("outfile-burst");
  const std::string target = dir + "/y11.wav";
  const std::string block(1 << 16, 'x');
  const int bursts[][4] = {{SIGTERM, SIGTERM, 0, 0},
                           {SIGINT, SIGTERM, SIGHUP, 0},
                           {SIGHUP, SIGHUP, SIGINT, SIGINT},
                           {SIGTERM, SIGINT, SIGTERM, SIGINT}};
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      output_abandon_on_signals();
      std::thread other([] {
        for (;;) pause();
      });
      other.detach();
      for (long i = 0;; ++i) {
        OUTPUT_FILE out;
        if (!output_open(&out, target.c_str())) _exit(3);
        const bool ok = std::fwrite(block.data(), 1, block.size(), out.fp) == block.size();
        if (output_close(&out, ok) != 0) _exit(4);
        if (i == 0 && write(ready[1], "r", 1) != 1) _exit(5);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(round * 37 % 500));
    for (const int sig : bursts[round % 4])
      if (sig) kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": " << status;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"y11.wav"}) << "round " << round;
    for (const std::string& name : names_in(dir))
      if (name != "y11.wav") unlink((dir + "/" + name).c_str());
  }
}

TEST(OutputFile, LinksStayLinksAndDevicesAreWrittenDirectly) {
  const std::string dir = make_temp_dir("outfile-link");
  write_file(dir + "/real.dat", "old");
  ASSERT_EQ(symlink("real.dat", (dir + "/link.dat").c_str()), 0);
  EXPECT_EQ(put(dir + "/link.dat", "through the link"), 0);
  struct stat st;
  ASSERT_EQ(lstat((dir + "/link.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir + "/real.dat"), "through the link");
  // A link that leads nowhere yet creates the file it names, and stays a link.
  ASSERT_EQ(symlink("later.dat", (dir + "/dangling.dat").c_str()), 0);
  EXPECT_EQ(put(dir + "/dangling.dat", "created"), 0);
  ASSERT_EQ(lstat((dir + "/dangling.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir + "/later.dat"), "created");

  // A descriptor's name (/dev/stdout redirected with >> onto a file) is written where the
  // descriptor stands: the file is appended to, not replaced.
  write_file(dir + "/log.txt", "earlier ");
  const int log = open((dir + "/log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(log, 0);
  for (const std::string& name : {"/dev/fd/" + std::to_string(log), "/proc/self/fd/" + std::to_string(log)})
    EXPECT_EQ(put(name, name + " "), 0) << name;
  close(log);
  EXPECT_EQ(read_file(dir + "/log.txt"),
            "earlier /dev/fd/" + std::to_string(log) + " /proc/self/fd/" + std::to_string(log) + " ");
  ASSERT_EQ(unlink((dir + "/log.txt").c_str()), 0);

  EXPECT_EQ(put("/dev/null", "anything"), 0);
  EXPECT_EQ(put("/dev/full", "anything"), -1);  // the failure shows, as from a plain write
  EXPECT_EQ(put(dir + "/no/such/folder.dat", "x"), -1);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  EXPECT_EQ(put(dir + "/folder", "x"), -1);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"dangling.dat", "folder", "later.dat", "link.dat", "real.dat"}));
}

TEST(OutputFile, SameFileByInodeOrByFolderAndName) {
  const std::string dir = make_temp_dir("samefile");
  write_file(dir + "/a.raw", "a");
  write_file(dir + "/b.raw", "b");
  ASSERT_EQ(link((dir + "/a.raw").c_str(), (dir + "/hard.raw").c_str()), 0);
  ASSERT_EQ(symlink("a.raw", (dir + "/soft.raw").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("new.raw", (dir + "/dangling.raw").c_str()), 0);
  ASSERT_EQ(symlink("../new.raw", (dir + "/sub/up.raw").c_str()), 0);
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir + "/a.raw", dir + "/a.raw", true},
      {dir + "/a.raw", dir + "/./sub/../a.raw", true},
      {dir + "/a.raw", dir + "/hard.raw", true},
      {dir + "/a.raw", dir + "/soft.raw", true},
      {dir + "/a.raw", dir + "/b.raw", false},
      {dir + "/new.raw", dir + "/sub/../new.raw", true},  // neither exists yet
      {dir + "/new.raw", dir + "/sub/new.raw", false},
      {dir + "/new.raw", dir + "/new.wav", false},
      {dir + "/a.raw", dir + "/sub/a.raw", false},  // one exists, the other does not
      {dir + "/dangling.raw", dir + "/new.raw", true},  // the link will create new.raw
      {dir + "/sub/up.raw", dir + "/dangling.raw", true},
      {dir + "/dangling.raw", dir + "/sub/new.raw", false},
      {"no/such/x", "no/such/x", true},
      {"no/such/x", "no/other/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
}

}  // namespace
