// Raw-mode keyboard on standard input (descriptor 0).
#include "inkey.h"

#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

// The settings in force before init_keyboard; close_keyboard puts them back.
static struct termios init_tio;
// Set while the raw settings are in force, so that an emergency ending knows whether to undo them.
static volatile sig_atomic_t g_raw = 0;
// Set by inkey when standard input has ended (or failed for good); cleared by init_keyboard.
static int g_input_ended = 0;

void init_keyboard() {
  g_input_ended = 0;
  tcgetattr(0, &init_tio);
  struct termios raw = init_tio;
  // ISIG off too: the operator stops with q (or Ctrl-C, which then arrives as byte 3), and a
  // Ctrl-C must not kill the program with the terminal left in raw mode.
  raw.c_lflag &= ~(ICANON | ECHO | ISIG);
  g_raw = 1;
  tcsetattr(0, TCSANOW, &raw);
}

int close_keyboard() {
  g_raw = 0;
  return tcsetattr(0, TCSANOW, &init_tio);
}

void restore_keyboard_now() {
  if (g_raw) tcsetattr(0, TCSANOW, &init_tio);
}

int kbhit() {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(0, &set);
  struct timeval zero = {0, 0};
  return select(1, &set, nullptr, nullptr, &zero) > 0 ? 1 : 0;
}

int inkey() {
  unsigned char c = 0;
  const ssize_t got = read(0, &c, 1);
  if (got == 1) return c;
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) g_input_ended = 1;
  return 0;
}

int input_ended() { return g_input_ended;
}
