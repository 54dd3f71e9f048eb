// Complete-or-nothing output files: a temporary in the target's folder, renamed over the target.
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The temporaries being written at this moment (at most a few: one per thread that writes), for
// output_abandon_all. A slot points into an OUTPUT_FILE's `temp`, which does not change while the
// slot holds it.
std::atomic<const char*> g_open_temps[16];

void remember_temp(const std::string& temp) {
  for (std::atomic<const char*>& slot : g_open_temps) {
    const char* none = nullptr;
    if (slot.compare_exchange_strong(none, temp.c_str())) return;
  }
}

void forget_temp(const std::string& temp) {
  for (std::atomic<const char*>& slot : g_open_temps) {
    const char* mine = temp.c_str();
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string last_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor of this process that `name` stands for (/dev/fd/1, /proc/self/fd/1), else -1.
int own_descriptor(const std::string& name) {
  const std::string folder = folder_of(name);
  if (folder != "/dev/fd" && folder != "/proc/self/fd" && folder != "/proc/thread-self/fd" &&
      folder != "/proc/" + std::to_string(getpid()) + "/fd")
    return -1;
  const std::string number = last_name(name);
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(number.c_str());
}

// The name a write to `path` creates or replaces: the symbolic links of the last name followed,
// each relative to its own folder, a dangling one too. *fd is set to the descriptor when the
// chain reaches one of this process's descriptors (/dev/stdout leads to /proc/self/fd/1), whose
// link names the open file only for show.
std::string link_target(const std::string& path, int* fd) {
  std::string name = path;
  *fd = -1;
  for (int hops = 0; hops < 40; ++hops) {
    *fd = own_descriptor(name);
    if (*fd >= 0) return name;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(name.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return name;
    const std::string to(buf.data(), static_cast<size_t>(n));
    name = to[0] == '/' ? to : folder_of(name) + "/" + to;
  }
  return name;
}

// What a newly created file gets from open(O_CREAT, 0666): the umask is read once, before any
// thread of the program writes a file.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The temporary, created beside `target` with the mode the finished file should have (the
// earlier file's, or a new file's). -1 with errno when the folder takes no new file.
int create_temp(const std::string& target, const struct stat* earlier, std::string* temp) {
  // The dot and the random suffix must not take a name near the longest a folder takes beyond it.
  const std::string last = last_name(target).substr(0, NAME_MAX - 8);
  std::string name = folder_of(target) + "/." + last + ".XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  temp->assign(buf.data());
  // The earlier file's owner and group too, as far as this user may give them (root any, others
  // a group of their own), so that rewriting a shared file leaves its owner able to write it.
  // Should any of this fail, the file merely belongs to the writer: no reason to fail the write.
  if (earlier && fchown(fd, earlier->st_uid, earlier->st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), earlier->st_gid);
  fchmod(fd, earlier ? (earlier->st_mode & 07777) : new_file_mode());
  return fd;
}

// The thread that installed the handlers. Every output is opened and closed on it, so its
// handler can never run between a temporary's creation and its slot (those steps hold the ending
// signals, see HELD_SIGNALS), and a signal that another thread takes is passed to it.
pthread_t g_signal_thread;

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The ending signals held back on this thread for one step that must not be cut in two (a
// temporary created but not yet remembered, or forgotten but not yet renamed or removed).
struct HELD_SIGNALS {
  sigset_t old;
  HELD_SIGNALS() {
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~HELD_SIGNALS() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// The handler stays installed while it runs, and the other ending signals are blocked on its
// thread: a second signal (timeout signals the process and then its group; a user presses Ctrl-C
// twice) waits instead of ending the program with a temporary still on disk. Only once the
// temporaries are gone does the signal get its own action back and end the program with it.
void abandon_and_end(int sig) {
  if (!pthread_equal(pthread_self(), g_signal_thread)) {
    pthread_kill(g_signal_thread, sig);
    return;
  }
  output_abandon_all();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  raise(sig);
}

}  // namespace

OUTPUT_FILE::~OUTPUT_FILE() {
  if (fp) output_close(this, false);
}

FILE* output_open(OUTPUT_FILE* f, const char* path) {
  f->path = path;
  f->temp.clear();
  f->fp = nullptr;
  int own = -1;
  const std::string target = link_target(path, &own);
  if (own >= 0) {
    // Already open (a redirection), perhaps onto a regular file: written where the descriptor
    // stands, after what the program has written there, so that >> appends and nothing is lost.
    std::fflush(nullptr);
    const int fd = fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    f->fp = fdopen(fd, "wb");
    if (!f->fp) {
      const int e = errno;
      close(fd);
      errno = e;
    }
    return f->fp;
  }
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, a FIFO or a folder: written (or refused) as the name itself says.
    f->fp = std::fopen(path, "wb");
    return f->fp;
  }
  // A rename would replace a file that the user may not write, which opening it would refuse.
  if (exists && access(path, W_OK) != 0) return nullptr;
  // A link stays; the file it leads to is the one replaced, or created when it leads nowhere yet.
  HELD_SIGNALS held;
  const int fd = create_temp(target, exists ? &st : nullptr, &f->temp);
  if (fd < 0) {
    f->temp.clear();
    // Where there is no earlier file there is nothing to keep (a name too long for a temporary
    // beside it). An earlier file is never rewritten in place, not even where the folder takes no
    // new file but the file itself may be written: a kill or a full disk would leave a fragment.
    if (!exists) f->fp = std::fopen(path, "wb");
    return f->fp;
  }
  f->path = target;
  f->fp = fdopen(fd, "wb");
  if (!f->fp) {
    const int e = errno;
    close(fd);
    unlink(f->temp.c_str());
    f->temp.clear();
    errno = e;
  } else {
    remember_temp(f->temp);
  }
  return f->fp;
}

int output_close(OUTPUT_FILE* f, bool ok) {
  int err = 0;
  if (f->fp) {
    if (std::ferror(f->fp)) ok = false;
    // A full disk often shows only when the last buffer is flushed by the close.
    if (std::fclose(f->fp) != 0) {
      err = errno;
      ok = false;
    }
    f->fp = nullptr;
  } else {
    ok = false;
  }
  if (!f->temp.empty()) {
    HELD_SIGNALS held;
    forget_temp(f->temp);
    if (ok && std::rename(f->temp.c_str(), f->path.c_str()) != 0) {
      err = errno;
      ok = false;
    }
    if (!ok) unlink(f->temp.c_str());
    f->temp.clear();
  }
  if (ok) return 0;
  errno = err ? err : EIO;
  return -1;
}

bool same_file(const char* path_a, const char* path_b) {
  struct stat sa, sb;
  const bool ea = stat(path_a, &sa) == 0, eb = stat(path_b, &sb) == 0;
  if (ea || eb) return ea && eb && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A link that leads nowhere yet is the name the write will create.
  int fd;
  const std::string a = link_target(path_a, &fd), b = link_target(path_b, &fd);
  if (last_name(a) != last_name(b)) return false;
  const std::string fa = folder_of(a), fb = folder_of(b);
  if (stat(fa.c_str(), &sa) == 0 && stat(fb.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return fa == fb;
}

void output_abandon_all() {
  for (std::atomic<const char*>& slot : g_open_temps) {
    const char* temp = slot.exchange(nullptr);
    if (temp) unlink(temp);
  }
}

void output_abandon_on_signals() {
  g_signal_thread = pthread_self();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = abandon_and_end;
    sa.sa_mask = ending_signals();
    sigaction(sig, &sa, nullptr);
  }
  // Past a file-size limit (ulimit -f) the write fails with EFBIG and is reported like a full
  // disk, instead of the signal ending the program with its temporaries left behind.
  signal(SIGXFSZ, SIG_IGN);
}

std::string output_problem(const char* path) {
  int own = -1;
  const std::string target = link_target(path, &own);
  if (own >= 0) return std::string();
  const std::string name = path;
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return name + " is a folder";
  if (exists && access(path, W_OK) != 0) return name + ": " + std::strerror(errno);
  if (exists && !S_ISREG(st.st_mode)) return std::string();  // a device or a FIFO, written directly
  const std::string folder = folder_of(target);
  if (stat(folder.c_str(), &st) != 0) return "folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    const std::string why = std::strerror(errno);
    if (exists)
      return "folder " + folder + " takes no new file (" + why + "), and the earlier " + name +
             " is only ever replaced whole, so it is kept as it is";
    return "folder " + folder + " takes no new file (" + why + ")";
  }
  return std::string();
}

bool regular_or_missing(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

bool write_raw16(FILE* fp, const short* v, size_t n) {
  // Bytes formed explicitly so the file is little-endian whatever the host.
  const size_t kChunk = 8192;
  unsigned char buf[2 * kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t m = n - i < kChunk ? n - i : kChunk;
    for (size_t j = 0; j < m; ++j) {
      const unsigned short u = static_cast<unsigned short>(v[i + j]);
      buf[2 * j] = static_cast<unsigned char>(u & 0xff);
      buf[2 * j + 1] = static_cast<unsigned char>(u >> 8);
    }
    if (std::fwrite(buf, 2, m, fp) != m) return false;
  }
  return true;
}
