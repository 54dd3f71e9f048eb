// An X server for the tests that run livesep: the program initialises its window toolkit before it
// reads its command line, so even --help needs a display.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velora_test {

class XDisplay {
 public:
  // "DISPLAY=:n " for a command line: the caller's display if it has one, else a private Xvfb
  // started on first use and stopped when the test process ends.
  static const std::string& env_prefix() {
    static XDisplay d;
    return d.prefix_;
  }

 private:
  XDisplay() {
    const char* have = std::getenv("DISPLAY");
    if (have && *have) {
      prefix_ = std::string("DISPLAY=") + have + " ";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies without its static destructors (a sanitizer halt, an abort) must not leave
      // the server behind holding its output open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(0);
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      freopen("/dev/null", "w", stderr);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) prefix_ = "DISPLAY=:" + number + " ";
  }
  ~XDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid_ = -1;
  std::string prefix_;
};

}  // namespace velora_test
