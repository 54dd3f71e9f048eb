// One line on the terminal that tells how far a long piece of work has come, redrawn in place
// ("\r<label> 42%") as it advances and cleared when the work ends. It is for a person watching:
// when standard error is not a terminal (a log file, a pipe, a job under a scheduler) or the
// program is quiet, nothing at all is written, so logs hold only the messages they held before.
//
// Used from one thread: the one that does, or waits for, the work it reports.
#pragma once

#include <cstddef>
#include <string>

struct PROGRESS {
  bool shown = false;  // drawing at all: a terminal, not quiet
  std::string label;
  int percent = -1;    // last drawn; the line is redrawn only when this changes
  size_t width = 0;    // characters of the drawn line, blanked when it is cleared

  PROGRESS() = default;
  PROGRESS(const PROGRESS&) = delete;
  PROGRESS& operator=(const PROGRESS&) = delete;
  ~PROGRESS();  // clears a line still drawn, so that an early return leaves none behind
};

// True when standard error is a terminal: the only place a progress line is drawn.
bool progress_terminal();

// Starts reporting the work called `label` ("reading mix.wav"); nothing is drawn when quiet or
// when standard error is not a terminal. A line of earlier work still drawn is cleared first.
void progress_begin(PROGRESS* p, const std::string& label, bool quiet = false);

// done of total units finished (any unit; total 0 or less counts as nothing finished).
void progress_update(PROGRESS* p, double done, double total);

// Blanks the line and returns the cursor to its start, for the next message.
void progress_end(PROGRESS* p);
