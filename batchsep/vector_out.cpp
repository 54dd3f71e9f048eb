#include "vector_out.h"

#include <cstdio>

namespace {

// Opens path, writes line(fp, i) for every index, closes; a write or close failure counts too.
template <typename Line>
int dump(const char* path, int count, Line line) {
  FILE* fp = std::fopen(path, "w");
  if (!fp) return 1;
  int failed = 0;
  for (int i = 0; i < count && !failed; ++i)
    if (line(fp, i) < 0) failed = 1;
  if (std::fclose(fp) != 0) failed = 1;
  return failed;
}

}  // namespace

// A list knows its length, so a count beyond it is refused instead of read past the end.
int vector_out(const RVector& data, const char* path, int count) {
  if (count > 0 && static_cast<size_t>(count) > data.size()) return 1;
  return dump(path, count, [&](FILE* fp, int i) { return std::fprintf(fp, "%d %g\n", i, data[i]); });
}

int vector_out(const CVector& data, const char* path, int count) {
  if (count > 0 && static_cast<size_t>(count) > data.size()) return 1;
  return dump(path, count, [&](FILE* fp, int i) {
    return std::fprintf(fp, "%d %g  %g\n", i, data[i].real, data[i].img);
  });
}

int vector_out(const double* data, const char* path, int count) {
  return dump(path, count, [&](FILE* fp, int i) { return std::fprintf(fp, "%d %g\n", i, data[i]); });
}

int vector_out(const float* data, const char* path, int count) {
  return dump(path, count, [&](FILE* fp, int i) {
    return std::fprintf(fp, "%d %g\n", i, static_cast<double>(data[i]));
  });
}

int vector_out(const int* data, const char* path, int count) {
  return dump(path, count, [&](FILE* fp, int i) { return std::fprintf(fp, "%d %d\n", i, data[i]); });
}

int vector_out(const short* data, const char* path, int count) {
  return dump(path, count, [&](FILE* fp, int i) { return std::fprintf(fp, "%d %d\n", i, data[i]); });
}

int vector_out(const char* data, const char* path, int count) {
  return dump(path, count, [&](FILE* fp, int i) {
    return std::fprintf(fp, "%d %d\n", i, static_cast<int>(static_cast<signed char>(data[i])));
  });
}
