// The filter file: R * C * N complex doubles, rows outermost, then columns, then bins.
#include "filter_file.h"

#include <cstdio>
#include <cstdlib>

#include "mathtool.h"

namespace {

[[noreturn]] void fail_write(const char* path) {
  std::fprintf(stderr, "Cannot write filter to %s\n", path);
  std::exit(1);
}

[[noreturn]] void fail_read(const char* msg) {
  std::fputs(msg, stderr);
  std::exit(1);
}

}  // namespace

void output_filter(const char* path, const C3D& W) {
  FILE* fp = std::fopen(path, "wb");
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
  // A full disk often shows only when the buffer is flushed by the close.
  if (std::fclose(fp) != 0) ok = false;
  if (!ok) fail_write(path);
}

void load_init_matrix(const char* path, C3D& W, const FDICA_CONSTANTS& k) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) {
    std::fprintf(stderr, "Cannot load initial matrix file: %s\n", path);
    std::exit(1);
  }
  const size_t bins = W.size();
  const size_t rows = bins ? W[0].size() : 0;
  const size_t cols = rows ? W[0][0].size() : 0;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      for (size_t f = 0; f < bins; ++f) {
        double v[2];
        if (std::fread(v, sizeof(double), 2, fp) < 2) fail_read(k.msg_too_short);
        W[f][r][c] = c_val(v[0], v[1]);
      }
  // Up to 7 trailing bytes do not make a whole double and are ignored.
  double extra;
  if (std::fread(&extra, sizeof(double), 1, fp) == 1) fail_read(k.msg_too_long);
  std::fclose(fp);
}

void load_init_matrix_identity(C3D& W) {
  for (CMatrix& m : W)
    for (size_t r = 0; r < m.size(); ++r)
      for (size_t c = 0; c < m[r].size(); ++c) m[r][c] = r == c ? c_one() : c_zero();
}
