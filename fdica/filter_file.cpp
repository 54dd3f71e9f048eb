// The filter file: R * C * N complex doubles, rows outermost, then columns, then bins.
#include "filter_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mathtool.h"
#include "output_file.h"

namespace {

[[noreturn]] void fail_write(const char* path) {
  std::fprintf(stderr, "Cannot write filter to %s\n", path);
  std::exit(1);
}

[[noreturn]] void fail_read(const char* msg) {
  std::fputs(msg, stderr);
  std::exit(1);
}

[[noreturn]] void fail_load(const char* path) {
  std::fprintf(stderr, "Cannot load initial matrix file: %s\n", path);
  std::exit(1);
}

// Magnitudes the learning can start from. Beyond the largest its first products (an output's
// power) overflow and the bin ends up zero or NaN; below the smallest they underflow, the
// outputs' levels read as zero and the bin never leaves its start.
const double kLargestUsable = 1e150;
const double kSmallestUsable = 1e-150;

// A value that is not finite, or too large to learn from, makes the file unusable; so does a file
// in which every learned bin (1 .. N/2) is zero or too small to learn from, which would give
// silent outputs. Zero bins among usable ones are kept: a beamformer's uncovered band has them.
void check_values(const char* path, const C3D& W, const FDICA_CONSTANTS& k) {
  const size_t bins = W.size();
  bool usable = false;
  for (size_t f = 0; f < bins; ++f)
    for (size_t r = 0; r < W[f].size(); ++r)
      for (size_t c = 0; c < W[f][r].size(); ++c) {
        const COMPLEX v = W[f][r][c];
        for (const double x : {v.real, v.img}) {
          if (!std::isfinite(x) || std::fabs(x) > kLargestUsable) {
            std::fprintf(stderr,
                         "%s: initial matrix file %s holds %g at bin %zu, row %zu, column %zu: %s\n",
                         program_name(k), path, x, f, r + 1, c + 1,
                         std::isfinite(x) ? "too large to learn from (above 1e150)" : "not a finite number");
            std::exit(1);
          }
          if (f >= 1 && f <= bins / 2 && std::fabs(x) >= kSmallestUsable) usable = true;
        }
      }
  if (bins >= 2 && !usable) {
    std::fprintf(stderr,
                 "%s: initial matrix file %s holds no usable matrix: every element of bins 1 to %zu is "
                 "zero or below 1e-150\n",
                 program_name(k), path, bins / 2);
    std::exit(1);
  }
}

}  // namespace

void output_filter(const char* path, const C3D& W) {
  // An earlier file of that name stays as it was unless the new one is complete.
  OUTPUT_FILE out;
  FILE* fp = output_open(&out, path);
  if (!fp) fail_write(path);
  const size_t bins = W.size();
  const size_t rows = bins ? W[0].size() : 0;
  const size_t cols = rows ? W[0][0].size() : 0;
  bool ok = true;
  for (size_t r = 0; r < rows && ok; ++r)
    for (size_t c = 0; c < cols && ok; ++c)
      for (size_t f = 0; f < bins && ok; ++f) {
        const double v[2] = {W[f][r][c].real, W[f][r][c].img};
        ok = std::fwrite(v, sizeof(double), 2, fp) == 2;
      }
  if (output_close(&out, ok) != 0) fail_write(path);
}

void load_init_matrix(const char* path, C3D& W, const FDICA_CONSTANTS& k) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) fail_load(path);
  const size_t bins = W.size();
  const size_t rows = bins ? W[0].size() : 0;
  const size_t cols = rows ? W[0][0].size() : 0;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      for (size_t f = 0; f < bins; ++f) {
        double v[2];
        if (std::fread(v, sizeof(double), 2, fp) < 2) {
          // A folder opens but cannot be read: that is no short file of matrices.
          if (std::ferror(fp)) fail_load(path);
          fail_read(k.msg_too_short);
        }
        W[f][r][c] = c_val(v[0], v[1]);
      }
  // Up to 7 trailing bytes do not make a whole double and are ignored.
  double extra;
  if (std::fread(&extra, sizeof(double), 1, fp) == 1) fail_read(k.msg_too_long);
  if (std::ferror(fp)) fail_load(path);
  std::fclose(fp);
  check_values(path, W, k);
}

void load_init_matrix_identity(C3D& W) {
  for (CMatrix& m : W)
    for (size_t r = 0; r < m.size(); ++r)
      for (size_t c = 0; c < m[r].size(); ++c) m[r][c] = r == c ? c_one() : c_zero();
}
