#include "progress.h"

#include <unistd.h>

#include <cstdio>

PROGRESS::~PROGRESS() { progress_end(this); }

bool progress_terminal() { return isatty(STDERR_FILENO) == 1; }

void progress_begin(PROGRESS* p, const std::string& label, bool quiet) {
  progress_end(p);
  p->shown = !quiet && progress_terminal();
  p->label = label;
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
