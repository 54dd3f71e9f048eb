// The operator's keyboard on a pseudo-terminal and on a pipe put in place of standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "inkey.h"

namespace {

// Puts fd on descriptor 0 for the life of the object, then the original back.
class StdinSwap {
 public:
  explicit StdinSwap(int fd) : saved_(dup(0)) { dup2(fd, 0); }
  ~StdinSwap() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

// A pseudo-terminal hands bytes to the slave side asynchronously; wait (bounded) until one is there.
bool wait_for_key() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kbhit()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(InkeyTerminal, RawModeDeliversSingleBytesWithoutEchoOrSignalsAndIsUndone) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal is line-buffered";
  {
    StdinSwap swap(slave);
    init_keyboard();
    termios raw;
    tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    termios expected = before;
    expected.c_lflag &= ~(ICANON | ECHO | ISIG);
    EXPECT_TRUE(same_settings(raw, expected)) << "only the three local flags may change";

    EXPECT_EQ(kbhit(), 0);
    // No newline follows: in line-buffered mode none of these would be readable. Ctrl-C must come
    // through as a byte (the test would die of SIGINT otherwise) and 255 must not turn negative.
    const unsigned char keys[] = {'q', 0x03, 0xff};
    for (unsigned char k : keys) {
      ASSERT_EQ(write(master, &k, 1), 1);
      ASSERT_TRUE(wait_for_key()) << "key " << int(k);
      EXPECT_EQ(inkey(), int(k));
    }
    EXPECT_EQ(kbhit(), 0);

    fcntl(master, F_SETFL, O_NONBLOCK);
    char echo[16];
    EXPECT_LT(read(master, echo, sizeof echo), 1) << "keys were echoed";

    EXPECT_EQ(close_keyboard(), 0);
    termios after;
    tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(after, before));
  }
  close(master);
  close(slave);
}

// The emergency restore (a failed allocation ends the program at once) undoes raw mode, and only
// while raw mode is in force: before init_keyboard it must not apply settings never read.
TEST(InkeyTerminal, EmergencyRestoreUndoesOnlyRawMode) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  {
    StdinSwap swap(slave);
    init_keyboard();
    restore_keyboard_now();
    termios now;
    tcgetattr(slave, &now);
    EXPECT_TRUE(same_settings(now, before));
    close_keyboard();
    // Changed by someone else after the loop: not touched any more.
    termios other = before;
    other.c_lflag &= ~ECHO;
    tcsetattr(slave, TCSANOW, &other);
    restore_keyboard_now();
    tcgetattr(slave, &now);
    EXPECT_TRUE(same_settings(now, other));
  }
  close(master);
  close(slave);
}

TEST(InkeyTerminal, PipeInsteadOfTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    StdinSwap swap(p[0]);
    init_keyboard();  // no terminal: has no effect and must not fail loudly
    EXPECT_EQ(kbhit(), 0) << "an open, empty pipe has nothing ready";
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(inkey(), 'a');
    EXPECT_EQ(inkey(), 'b');
    close(p[1]);
    // At the end of the input a byte is always "ready" and reads as 0.
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(kbhit(), 1);
      EXPECT_EQ(inkey(), 0);
    }
    EXPECT_NE(close_keyboard(), 0);
  }
  close(p[0]);
}

}  // namespace
