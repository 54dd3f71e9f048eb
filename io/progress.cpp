#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

PROGRESS::~PROGRESS() { progress_end(this); }

bool progress_terminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

// A line wider than the terminal wraps, and "\r" then returns only to its last row, so the label
// keeps its end (the file name) and loses its start to fit.
std::string fitted(const std::string& label) {
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return label;
  const size_t room = ws.ws_col > 9 ? ws.ws_col - 6u : 3u;  // " 100%" and the cursor's column
  if (label.size() <= room) return label;
  return room > 3 ? "..." + label.substr(label.size() - (room - 3)) : label.substr(label.size() - room);
}

}  // namespace

void progress_begin(PROGRESS* p, const std::string& label, bool quiet) {
  progress_end(p);
  p->shown = !quiet && progress_terminal();
  p->label = p->shown ? fitted(label) : label;
  p->percent = -1;
  progress_update(p, 0, 1);
}

void progress_update(PROGRESS* p, double done, double total) {
  if (!p->shown) return;
  double f = total > 0 ? done / total : 0.0;
  if (!(f > 0)) f = 0;  // NaN as well
  if (f > 1) f = 1;
  const int percent = static_cast<int>(f * 100.0);
  if (percent == p->percent) return;
  p->percent = percent;
  const int n = std::fprintf(stderr, "\r%s %3d%%", p->label.c_str(), percent);
  std::fflush(stderr);
  if (n > 1 && static_cast<size_t>(n - 1) > p->width) p->width = static_cast<size_t>(n - 1);
}

void progress_end(PROGRESS* p) {
  if (!p->shown) return;
  if (p->width > 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(p->width), "");
  std::fflush(stderr);
  p->shown = false;
  p->width = 0;
}
