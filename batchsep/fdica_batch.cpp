// The offline separation of batchsep: spectra of the whole recording, infomax, optional DOA
// permutation solving, then per source projection back, resynthesis and one file per microphone.
#include "fdica_batch.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "doa.h"
#include "fft.h"
#include "filter_file.h"
#include "host.h"
#include "infomax.h"
#include "projection_back.h"
#include "sigpro.h"

const FDICA_CONSTANTS kBatchsepConstants = {
    1.0,   // asin limit
    1,     // DOA sort: the larger angle goes to output 0
    1e-6,  // pseudo-inverse tolerance of projection back
    "Error in initial matrix: it may be FFT size is different from the initial matrix\n",
    "Error in initial matrix: it may FFT size is different from the initial matrix\n",
    "batchsep",
};

namespace {

// Above this a second source lane (its outputs and the resynthesis' copy of the inputs) is not
// worth its memory: about two minutes of two-channel 16 kHz input.
const size_t kConcurrentLaneBytes = size_t(64) << 20;

const size_t kHeapBlockMax = size_t(32) << 20;  // glibc's largest block kept on the heap
// Spectra, outputs and the resynthesis' copies of about 10 s of two-channel input.
const size_t kPreparedHeapBytes = kHeapBlockMax - (size_t(2) << 20);

bool is_power_of_two(int n) { return n >= 2 && (n & (n - 1)) == 0; }

// Xc [frame][bin] becomes the T spectra of the Hann-windowed frames of x, zero-padded to n.
// Xc is sized here, by the thread that fills it: first touching the pages costs about as much as
// the transforms, and threads touch their own pages concurrently.
void analyse_channel(const RVector& x, const RVector& w, int window_size, int shift, int T, int n,
                     CMatrix& Xc) {
  Xc.assign(static_cast<size_t>(T), CVector(static_cast<size_t>(n), COMPLEX{0.0, 0.0}));
  CVector frame(n, COMPLEX{0.0, 0.0});
  for (size_t t = 0; t < Xc.size(); ++t) {
    const double* src = x.data() + t * static_cast<size_t>(shift);
    for (int k = 0; k < window_size; ++k) frame[k] = COMPLEX{src[k] * w[k], 0.0};
    // Entries window_size .. n-1 stay zero from the construction: zero padding.
    fft(n, frame, Xc[t]);
  }
}

void release(RVector& v) { RVector().swap(v); }

}  // namespace

// Every 4 KB page the pipeline touches for the first time costs a fault, and for a short
// recording those faults take as long as the transforms. So the heap that will hold the spectra
// and the outputs is grown once, in huge pages where the kernel grants them, and kept: blocks up
// to the heap's limit stay on it, freed blocks are reused instead of returned, and every thread
// allocates from it. No computed value depends on any of this.
void prepare_heap() {
  const size_t bytes = kPreparedHeapBytes;
  const size_t kHuge = size_t(2) << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);
  char* p = static_cast<char*>(std::malloc(bytes));
  if (!p) return;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
  std::free(p);
}

short pcm16_of(double v) {
  const double s = v * 32768.0;
  if (!(s > -32768.0)) return std::isnan(s) ? 0 : -32768;
  if (s >= 32767.0) return 32767;
  return static_cast<short>(s);  // truncation toward zero
}

int write_pcm16(const char* path, const double* v, size_t n) {
  FILE* fp = std::fopen(path, "wb");
  if (!fp) return 1;
  // Bytes formed explicitly so the file is little-endian whatever the host.
  const size_t kChunk = 8192;
  unsigned char buf[2 * kChunk];
  int failed = 0;
  for (size_t i = 0; i < n && !failed; i += kChunk) {
    const size_t m = n - i < kChunk ? n - i : kChunk;
    for (size_t j = 0; j < m; ++j) {
      const unsigned short u = static_cast<unsigned short>(pcm16_of(v[i + j]));
      buf[2 * j] = static_cast<unsigned char>(u & 0xff);
      buf[2 * j + 1] = static_cast<unsigned char>(u >> 8);
    }
    if (std::fwrite(buf, 2, m, fp) != m) failed = 1;
  }
  if (std::fclose(fp) != 0) failed = 1;
  return failed;
}

template <>
int rawread<short>(RVector& x, const char* path) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) return 1;
  std::vector<unsigned char> bytes;
  struct stat st;
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
  unsigned char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  // A directory opens but cannot be read; an I/O error is no shorter recording either.
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) return 1;
  const size_t n = (bytes.size() + 1) / 2;
  bytes.push_back(0);  // high byte of a final odd byte
  x.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<short>(static_cast<unsigned short>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    x[i] = v / 32768.0;
  }
  return 0;
}

int check_settings(const OPTION* o) {
  if (o->in_channels != 2) {
    std::fprintf(stderr, "batchsep: input channels %d is not supported (the separation is written for 2)\n",
                 o->in_channels);
    return 1;
  }
  if (!is_power_of_two(o->fft_size)) {
    std::fprintf(stderr, "batchsep: FFT size %d is not a power of two of at least 2\n", o->fft_size);
    return 1;
  }
  if (o->fft_size > kMaxFftSize) {
    std::fprintf(stderr, "batchsep: FFT size %d is above the largest supported %d\n", o->fft_size, kMaxFftSize);
    return 1;
  }
  if (o->window_size > o->fft_size) {
    std::fprintf(stderr, "batchsep: window size %d is larger than the FFT size %d\n", o->window_size,
                 o->fft_size);
    return 1;
  }
  if (o->window_shift < 1) {
    std::fprintf(stderr, "batchsep: window shift %d is below 1 (window size %d)\n", o->window_shift,
                 o->window_size);
    return 1;
  }
  if (!std::isfinite(o->stepsize)) {
    std::fprintf(stderr, "batchsep: step size %g is not a finite number\n", o->stepsize);
    return 1;
  }
  // Equal or non-finite positions make every direction NaN or infinite: the solver would do nothing.
  if (o->solve_perm == 1) {
    const double d0 = o->mic_pos[0], d1 = o->mic_pos[1];
    if (!std::isfinite(d0 - d1) || d0 == d1) {
      std::fprintf(stderr,
                   "batchsep: --solve-perm-doa cannot find directions with microphone positions %g and %g "
                   "(-m1, -m2): they must be two different finite numbers\n",
                   d0, d1);
      return 1;
    }
  }
  return 0;
}

int check_memory(const OPTION* o, long samples) {
  const size_t M = static_cast<size_t>(o->in_channels), N = static_cast<size_t>(o->fft_size);
  const double frames = static_cast<double>((samples - o->window_size) / o->window_shift + 1);
  const double out_len = frames * o->window_shift + 2.0 * N;
  // Spectra, the input signals while they are analysed, and per source lane its outputs and the
  // resynthesis' copy of the inputs.
  const double need = M * frames * N * sizeof(COMPLEX) + M * static_cast<double>(samples) * sizeof(double) +
                      2 * 2 * M * out_len * sizeof(double);
  const double have = static_cast<double>(memory_limit_bytes());
  if (frames > INT_MAX || need > have) {
    std::fprintf(stderr,
                 "batchsep: FFT size %d with window shift %d gives %.0f frames of channel 1, whose spectra and "
                 "outputs need %s, more than the %s of memory available to this process\n",
                 o->fft_size, o->window_shift, frames, format_bytes(need).c_str(), format_bytes(have).c_str());
    return 1;
  }
  return 0;
}

int FDICA(OPTION* option) {
  if (check_settings(option) != 0) return 1;
  const int N = option->fft_size;
  const int M = option->in_channels;
  const int S = option->out_channels;
  const int wsize = option->window_size;
  const int shift = option->window_shift;
  const int cores = usable_cores();

  C3D W;  // [bin][output][input]
  init_3d(W, N, S, M);
  if (std::strcmp(option->init_matrix, "IDENTITY") == 0) load_init_matrix_identity(W);
  else load_init_matrix(option->init_matrix, W, kBatchsepConstants);

  std::vector<RVector> x(M);  // [channel][sample], full scale = 1.0
  if (!option->quiet) std::fprintf(stderr, "Loading input signals ... \n");
  for (int c = 0; c < M; ++c) {
    if (option->in_file[c][0] == '\0') {
      std::fprintf(stderr, "batchsep: no input file for channel %d (give it with -in%d)\n", c + 1, c + 1);
      return 1;
    }
    if (rawread<short>(x[c], option->in_file[c]) != 0) {
      std::fprintf(stderr, "Cannot open input file %s\n", option->in_file[c]);
      return 1;
    }
  }

  const long N1 = static_cast<long>(x[0].size());
  if (N1 < wsize) {
    std::fprintf(stderr, "batchsep: channel 1 (%s) has %ld samples, fewer than the window size %d\n",
                 option->in_file[0], N1, wsize);
    return 1;
  }
  if (check_memory(option, N1) != 0) return 1;
  const int T = static_cast<int>((N1 - wsize) / shift + 1);
  const long needed = static_cast<long>(T - 1) * shift + wsize;  // samples the T frames read
  for (int c = 1; c < M; ++c) {
    if (static_cast<long>(x[c].size()) < needed) {
      std::fprintf(stderr,
                   "batchsep: channel %d (%s) has %ld samples, fewer than the %ld that channel 1's %d "
                   "frames need\n",
                   c + 1, option->in_file[c], static_cast<long>(x[c].size()), needed, T);
      return 1;
    }
  }

  RVector w;
  hanning(w, wsize);

  C3D X;  // [channel][frame][bin], M x T x N
  init_3d(X, M, 0, N);
  // The channels are independent; each signal is dropped as soon as its spectra exist.
  {
    std::vector<std::thread> pool;
    for (int c = 0; c < M; ++c) {
      auto job = [&, c] {
        analyse_channel(x[c], w, wsize, shift, T, N, X[c]);
        release(x[c]);
      };
      if (c + 1 < M && c + 1 < cores) {
        try {
          pool.emplace_back(job);
          continue;
        } catch (const std::system_error&) {
          // no thread to be had (a process limit): this one analyses the channel
        }
      }
      job();
    }
    for (auto& th : pool) th.join();
  }

  infomax(W, X, N, option->stepsize, option->iterations, option->quiet,
          cores < kInfomaxMaxThreads ? cores : kInfomaxMaxThreads);
  reset_nonfinite_bins(W, kBatchsepConstants);

  if (option->solve_perm == 1) {
    std::fprintf(stderr, "DOA-based permutation solving\n");
    SolvePerm_by_DOA(W, option->mic_pos, option->sample_freq, kBatchsepConstants);
  }

  if (!option->quiet) std::fprintf(stderr, "Output separated signals ...\n");
  const size_t ylen = static_cast<size_t>(T) * shift + 2 * static_cast<size_t>(N);
  int failed = 0;
  // The sources are independent, so with a second core source k + 1 is projected back and
  // resynthesised while source k is and then written; the files still appear in source order.
  // Each lane costs its own output rows plus the resynthesis' working copy of the inputs; a long
  // recording runs short of memory before time, so it takes the sources one at a time.
  const size_t lane_bytes = 2 * static_cast<size_t>(M) * ylen * sizeof(double);
  const int lanes = cores > 1 && S > 1 && lane_bytes <= kConcurrentLaneBytes ? 2 : 1;
  std::vector<C3D> P(lanes);      // [bin][microphone][input]
  std::vector<RMatrix> y(lanes);  // [microphone][sample], full scale = 1.0
  // Sized inside the lane, so that the lanes touch their pages concurrently.
  auto separate = [&](int k, int l) {
    if (P[l].empty()) {
      init_3d(P[l], N, M, M);
      y[l].resize(M);  // row by row: a prototype row would be one more transient copy
      for (RVector& row : y[l]) row.assign(ylen, 0.0);
    }
    ProjectionBack_eachSource(W, P[l], k, kBatchsepConstants);
    linear_separate(P[l], X, shift, y[l]);
  };
  auto write_source = [&](int k, int l) {
    std::vector<char> name(std::strlen(option->out_prefix) + 32);
    for (int m = 0; m < M; ++m) {
      std::snprintf(name.data(), name.size(), "%s%d%d.raw", option->out_prefix, m + 1, k + 1);
      if (write_pcm16(name.data(), y[l][m].data(), y[l][m].size()) != 0) {
        std::fprintf(stderr, "Cannot write separated signal %s\n", name.data());
        failed = 1;
      }
    }
  };
  for (int k = 0; k < S; k += lanes) {
    if (lanes == 2 && k + 1 < S) {
      std::thread second;
      try {
        second = std::thread(separate, k + 1, 1);
      } catch (const std::system_error&) {
        // no thread to be had: the second source follows on this one
      }
      separate(k, 0);
      write_source(k, 0);
      if (second.joinable()) second.join();
      else separate(k + 1, 1);
      write_source(k + 1, 1);
    } else {
      separate(k, 0);
      write_source(k, 0);
    }
  }
  y.clear();
  P.clear();
  C3D().swap(X);

  if (option->mat_file[0] != '\0') output_filter(option->mat_file, W);
  return failed;
}
