// A device double for the streaming loop: COSS on one end of a sequenced-packet socket pair, a
// feeder thread that plays an interleaved input into it and a drainer thread that collects what
// the loop writes. Packet boundaries survive the socket, so a hop sent in pieces is read back in
// exactly those pieces: the loop sees short reads deterministically.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fdica_blkwise.h"
#include "live_fixture.h"
#include "livesep.h"
#include "oss.h"
#include "xdisplay.h"

namespace loop_test {

// The record as livesep's command line leaves it for -fft `fft` and -b `block_len`.
inline void fill_options(OPTION& o, int fft = 512, double block_len = 1.5) {
  velora_test::make_option(o, fft, static_cast<int>(16000 * block_len / (fft / 2 * 0.5) - 1));
  o.block_len = block_len;
}

// Interleaved two-channel noise, uniform over `amplitude`, the full 16-bit range by default.
inline std::vector<short> noise(int hops, const OPTION& o, unsigned seed, int amplitude = 32768) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude - 1);
  std::vector<short> v(static_cast<size_t>(hops) * o.read_size);
  for (short& s : v) s = static_cast<short>(d(gen));
  return v;
}

struct Feed {
  int hops = 0;             // whole hops the device delivers
  int extra_bytes = 0;      // then this much of one more hop
  std::vector<int> pieces;  // bytes per packet within a hop (empty: the hop in one packet)
  bool eof = true;          // after the input a read returns 0; else reads fail (a 200 ms time-out)
  // Hop i is sent only after the loop has written hop i - 3 and the worker has taken every
  // request posted so far, so every cycle but the last is complete and acknowledged in turn.
  bool lockstep = false;
  int drain_hops = -1;      // the device refuses output after this many hops (writes fail)
  std::string keys;         // bytes waiting on standard input (a pipe kept open during the run)
  int stdin_fd = -1;        // or this descriptor as standard input instead
  std::function<void(int)> on_output;  // drainer thread, after each complete output hop
  std::function<void(int)> before_hop;  // feeder thread, before it sends hop i
};

struct Result {
  int status = -1;
  std::vector<short> out;  // every sample the loop wrote, interleaved
  long sent_bytes = 0;     // input the device handed out or queued
  long unread_bytes = 0;   // of that, what the loop never read
  std::string err;         // standard error during the run
  int out_hops(const OPTION& o) const { return static_cast<int>(out.size()) / o.read_size; }
  // Hops the loop took from the device.
  long read_hops(const OPTION& o) const { return (sent_bytes - unread_bytes) / o.read_bytes; }
};

// The toolkit needs a display: the caller's, or a private Xvfb for this test process. Without
// either every test that runs the loop is skipped.
inline bool display_ready() {
  static const bool ready = [] {
    const std::string& prefix = velora_test::XDisplay::env_prefix();  // "DISPLAY=:n "
    const size_t eq = prefix.find('='), end = prefix.find(' ');
    if (eq == std::string::npos || end == std::string::npos) return false;
    setenv("DISPLAY", prefix.substr(eq + 1, end - eq - 1).c_str(), 1);
    return bool(gtk_init_check(nullptr, nullptr));
  }();
  return ready;
}

inline bool wait_until(const std::function<bool()>& cond, const std::atomic<bool>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (give_up || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

inline Result run_loop(OPTION& opt, const std::vector<short>& input, const Feed& s) {
  Result r;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return r;
  if (!s.eof) {
    timeval tv = {0, 200000};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  COSS dev;
  dev.fd = sv[0];
  const int peer = sv[1];
  const int hop = opt.read_bytes;

  std::atomic<bool> done(false), fed(false);
  std::atomic<int> out_hops(0);
  std::atomic<long> sent(0);
  std::vector<char> out_bytes;

  std::thread drainer([&] {
    std::vector<char> buf(4 * hop);
    if (s.drain_hops == 0) shutdown(peer, SHUT_RD);
    for (bool refuse = s.drain_hops == 0; !refuse;) {
      const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      out_bytes.insert(out_bytes.end(), buf.begin(), buf.begin() + n);
      const int complete = static_cast<int>(out_bytes.size()) / hop;
      // Refused before the hop is counted: a lockstep feeder then lets the loop go on only
      // into a failing write.
      refuse = s.drain_hops >= 0 && complete >= s.drain_hops;
      if (refuse) shutdown(peer, SHUT_RD);
      for (int k = out_hops + 1; k <= complete; k++) {
        out_hops = k;
        if (s.on_output) s.on_output(k);
      }
    }
  });

  std::thread feeder([&] {
    const char* p = reinterpret_cast<const char*>(input.data());
    auto settled = [&](int written) {
      return wait_until([&] { return out_hops >= written; }, done) &&
             wait_until([&] { return opt.ica_state != STATE_NEXT_BLOCK && opt.ica_state != STATE_RESET; }, done);
    };
    auto send_bytes = [&](const char* q, int n) {
      if (send(peer, q, n, MSG_NOSIGNAL) == n) sent += n;
    };
    for (int i = 0; i < s.hops; i++) {
      if (s.lockstep && i >= 4 && !settled(i - 3)) break;
      if (s.before_hop) s.before_hop(i);
      const char* h = p + static_cast<size_t>(i) * hop;
      if (s.pieces.empty()) {
        send_bytes(h, hop);
      } else {
        int at = 0;
        for (int piece : s.pieces) {
          send_bytes(h + at, piece);
          at += piece;
        }
      }
    }
    if (s.extra_bytes > 0) send_bytes(p + static_cast<size_t>(s.hops) * hop, s.extra_bytes);
    if (s.lockstep) settled(s.hops - 3);
    if (s.eof) shutdown(peer, SHUT_WR);
    fed = true;
  });

  int keys_in[2] = {-1, -1};
  int stdin_fd = s.stdin_fd;
  if (stdin_fd < 0) {
    if (pipe(keys_in) != 0) return r;
    if (!s.keys.empty() && write(keys_in[1], s.keys.data(), s.keys.size()) < 0) return r;
    stdin_fd = keys_in[0];
  }
  const int saved_stdin = dup(0);
  dup2(stdin_fd, 0);

  // Reads that time out end the input, so the whole input is queued before the loop starts: a
  // feeder held back by a busy machine must not look like the end.
  if (!s.eof && !s.lockstep) wait_until([&] { return fed.load(); }, done);

  testing::internal::CaptureStderr();
  r.status = fdica_blkbatch(&dev, &opt);
  r.err = testing::internal::GetCapturedStderr();
  done = true;

  dup2(saved_stdin, 0);
  close(saved_stdin);
  if (keys_in[0] >= 0) {
    close(keys_in[0]);
    close(keys_in[1]);
  }

  // Whatever is still queued towards the loop was never read; the feeder may still be sending.
  std::vector<char> buf(4 * hop);
  for (;;) {
    const bool finished = fed;
    const ssize_t n = recv(dev.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      r.unread_bytes += n;
      continue;
    }
    if (n == 0 || finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  feeder.join();
  dev.close();
  drainer.join();
  close(peer);
  r.sent_bytes = sent;
  r.out.resize(out_bytes.size() / 2);
  if (!r.out.empty()) memcpy(r.out.data(), out_bytes.data(), r.out.size() * 2);
  return r;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// "Stop ICA thread .." with at least one more dot per 10 ms pass, then " OK". The worker keeps
// talking until it sees the request, so whole lines of its own may come between the dots.
inline bool stopped_cleanly(const std::string& err) {
  const std::string head = "Stop ICA thread ..";
  const size_t at = err.find(head);
  if (at == std::string::npos) return false;
  size_t dots = 0;
  for (size_t k = at + head.size(); k < err.size();) {
    if (err[k] == '.') {
      k++, dots++;
    } else if (err.compare(k, 4, " OK\n") == 0) {
      return dots >= 1;
    } else {
      const size_t eol = err.find('\n', k);
      if (eol == std::string::npos) return false;
      k = eol + 1;
    }
  }
  return false;
}

// Each test starts from the state a fresh program has.
class LoopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_ready()) GTEST_SKIP() << "no X display and no Xvfb";
    g_Mode = 0;
    g_ICA_out = 0;
    fill_options(opt);
  }
  OPTION opt;
};

}  // namespace loop_test
