// Output files that appear complete or not at all, and the questions asked before writing them:
// whether two names are one file, and how much memory a run may fill.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// A regular file, or a name not yet taken, is written under a temporary name in its own folder
// and renamed over the target only once complete: a write that fails (a full disk, a file-size
// limit) leaves the earlier file as it was and no partial file behind; an earlier file in a folder
// that takes no new file is refused, never rewritten in place. Other targets (/dev/null,
// /dev/full, a FIFO, a terminal) are written directly, and a name of one of the program's open
// descriptors (/dev/stdout, /dev/fd/3) through that descriptor, wherever it leads.
struct OUTPUT_FILE {
  std::string path;  // the target
  std::string temp;  // the temporary beside the target; empty when written directly
  FILE* fp = nullptr;

  OUTPUT_FILE() = default;
  OUTPUT_FILE(const OUTPUT_FILE&) = delete;
  OUTPUT_FILE& operator=(const OUTPUT_FILE&) = delete;
  ~OUTPUT_FILE();  // an output still open is abandoned: its temporary is removed
};

// Opens the file that will become `path`; the stream, or nullptr with errno set.
FILE* output_open(OUTPUT_FILE* f, const char* path);

// Ends the write: closes the stream and, when `ok` and the close succeeded, puts the temporary in
// place of the target. Otherwise the temporary is removed and the target keeps its earlier
// contents. Returns 0 when the complete file is in place, else -1 with errno set.
int output_close(OUTPUT_FILE* f, bool ok);

// Why output_open would fail on `path`, as one phrase that names the folder or the file and the
// reason (a missing or read-only folder, a folder that takes no new file beside an earlier file
// that is only ever replaced whole), or empty when nothing stands in its way as far as can be told
// without writing (a full disk shows only then). Creates nothing.
std::string output_problem(const char* path);

// Removes the temporaries of every output still being written, for a program that must end at
// once (a failed allocation): no partial file is left behind. Allocates nothing and takes no lock.
void output_abandon_all();

// From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C, a kill, a closed terminal) first remove the
// temporaries of the outputs being written, then end the program as the signal does, however many
// of them arrive and on whichever thread. Outputs are opened and closed on the thread that calls
// this. A signal that is ignored (nohup) stays ignored. A write beyond the file-size limit fails (EFBIG) instead of
// ending the program.
void output_abandon_on_signals();

// Whether two names are one file: device and inode for names that exist, the folder's device and
// inode and the last name for names that do not (for a link that leads nowhere yet, of the name it
// leads to). A name that exists is never the same as one that does not.
bool same_file(const char* a, const char* b);

// Whether `path` is a regular file, or names nothing yet (a file a write would create).
bool regular_or_missing(const char* path);

// Writes v[0 .. n-1] to the stream as 16-bit little-endian samples; false when a write fails.
bool write_raw16(FILE* fp, const short* v, size_t n);
