#include "filter_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

using namespace fdica_test;
using velora_test::file_size;
using velora_test::make_temp_dir;
using velora_test::read_file;
using velora_test::write_file;

namespace {

// Entry (f, r, c) holds a value that names it, so a misplaced entry is seen.
C3D numbered(int N) {
  C3D W = make_3d(N, 2, 2);
  for (int f = 0; f < N; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) W[f][r][c] = c_val(1000.0 * r + 100.0 * c + f + 0.25, -(f + 0.5));
  return W;
}

}  // namespace

TEST(FilterFile, RoundTripIsBitExact) {
  const std::string path = make_temp_dir("fdica-ff") + "/W.dat";
  std::mt19937 rng(3);
  C3D W = make_3d(1024, 2, 2);
  for (CMatrix& m : W)
    for (CVector& row : m)
      for (COMPLEX& v : row) v = laplace(rng);
  output_filter(path.c_str(), W);
  EXPECT_EQ(file_size(path), 65536);

  C3D R = make_3d(1024, 2, 2);
  load_init_matrix(path.c_str(), R, kBatch);
  for (int f = 0; f < 1024; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) ASSERT_TRUE(same_bits(W[f][r][c], R[f][r][c])) << f << r << c;
}

TEST(FilterFile, RowsOutermostBinsInnermost) {
  const std::string path = make_temp_dir("fdica-ff") + "/W.dat";
  const int N = 4;
  const C3D W = numbered(N);
  output_filter(path.c_str(), W);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 256u);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int f = 0; f < N; ++f) {
        double v[2];
        std::memcpy(v, bytes.data() + ((r * 2 + c) * N + f) * 16, 16);
        EXPECT_EQ(v[0], W[f][r][c].real);
        EXPECT_EQ(v[1], W[f][r][c].img);
      }
  double at64;
  std::memcpy(&at64, bytes.data() + 64, 8);
  EXPECT_EQ(at64, W[0][0][1].real);
}

// The reader learns the size from its caller; the file must match it, up to 7 spare bytes.
struct SizeCase {
  const char* name;
  int write_bins;  // 0: an empty file
  int extra_bytes; // added to (or, negative, cut from) the written file
  int read_bins;
  int outcome;     // 0 accepted, 1 too short, 2 too long
};

class FilterFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FilterFileSize, AcceptsOrEndsWithTheProgramsMessage) {
  const SizeCase& sc = GetParam();
  const std::string path = make_temp_dir("fdica-ff") + "/W.dat";
  std::string bytes;
  if (sc.write_bins > 0) {
    output_filter(path.c_str(), numbered(sc.write_bins));
    bytes = read_file(path);
  }
  if (sc.extra_bytes > 0) bytes += std::string(sc.extra_bytes, '\x5a');
  if (sc.extra_bytes < 0) bytes.resize(bytes.size() + sc.extra_bytes);
  write_file(path, bytes);

  for (const FDICA_CONSTANTS* k : {&kBatch, &kLive}) {
    C3D W = make_3d(sc.read_bins, 2, 2);
    if (sc.outcome == 0) {
      load_init_matrix(path.c_str(), W, *k);
      const C3D expected = numbered(sc.read_bins);
      for (int f = 0; f < sc.read_bins; ++f)
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < 2; ++c) EXPECT_TRUE(same_bits(W[f][r][c], expected[f][r][c]));
    } else {
      const char* msg = sc.outcome == 1 ? k->msg_too_short : k->msg_too_long;
      EXPECT_EXIT(load_init_matrix(path.c_str(), W, *k), ::testing::ExitedWithCode(1), exactly(msg));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterFileSize,
    ::testing::Values(SizeCase{"Exact", 8, 0, 8, 0}, SizeCase{"Plus4", 8, 4, 8, 0},
                      SizeCase{"Plus7", 8, 7, 8, 0}, SizeCase{"Plus8", 8, 8, 8, 2},
                      SizeCase{"Minus8", 8, -8, 8, 1}, SizeCase{"Empty", 0, 0, 8, 1},
                      SizeCase{"Fft1024ReadAs512", 1024, 0, 512, 2},
                      SizeCase{"Fft512ReadAs1024", 512, 0, 1024, 1}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// A missing file, and a folder (which opens but cannot be read: no short file of matrices).
TEST(FilterFile, UnloadableFileEndsWithStatus1) {
  const std::string dir = make_temp_dir("fdica-ff");
  for (const std::string& path : {dir + "/identity", dir}) {
    C3D W = make_3d(4, 2, 2);
    EXPECT_EXIT(load_init_matrix(path.c_str(), W, kLive), ::testing::ExitedWithCode(1),
                exactly("Cannot load initial matrix file: " + path + "\n"));
  }
}

// Values the learning can start from: a file with a value that is not finite or beyond 1e150,
// or whose learned bins (1 .. N/2) are all zero or below 1e-150, would give silent outputs and is
// refused with one line naming the file; zero bins among usable ones are kept.
TEST(FilterFile, ValuesThatCannotBeLearnedFromAreRefused) {
  const int N = 8;
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(C3D&)> edit;  // applied to identity matrices
    std::string message;             // after "<program>: initial matrix file <path> "; empty: accepted
  } cases[] = {
      {"identity", [](C3D&) {}, ""},
      {"one zero bin", [](C3D& W) { W[2] = make_3d(1, 2, 2)[0]; }, ""},
      {"tiny but usable", [](C3D& W) { for (auto& m : W) m[0][0] = m[1][1] = c_val(1e-140, 0); }, ""},
      {"largest usable", [](C3D& W) { W[4][1][0] = c_val(-1e150, 1e150); }, ""},
      {"NaN", [&](C3D& W) { W[2][0][1] = c_val(0, nan); }, "holds nan at bin 2, row 1, column 2: not a finite number"},
      {"infinity", [](C3D& W) { W[7][1][1] = c_val(-HUGE_VAL, 0); },
       "holds -inf at bin 7, row 2, column 2: not a finite number"},
      {"too large", [](C3D& W) { W[0][0][0] = c_val(1e151, 0); },
       "holds 1e+151 at bin 0, row 1, column 1: too large to learn from (above 1e150)"},
      {"all zero", [](C3D& W) { W = make_3d(N, 2, 2); },
       "holds no usable matrix: every element of bins 1 to 4 is zero or below 1e-150"},
      {"all 1e-310", [](C3D& W) { for (auto& m : W) for (auto& r : m) for (auto& x : r) x = c_val(1e-310, 1e-310); },
       "holds no usable matrix: every element of bins 1 to 4 is zero or below 1e-150"},
      {"only unlearned bins", [](C3D& W) { for (int f = 1; f <= N / 2; ++f) W[f] = make_3d(1, 2, 2)[0]; },
       "holds no usable matrix: every element of bins 1 to 4 is zero or below 1e-150"},
  };
  const std::string dir = make_temp_dir("fdica-ff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    C3D W = make_3d(N, 2, 2);
    load_init_matrix_identity(W);
    c.edit(W);
    const std::string path = dir + "/W.dat";
    output_filter(path.c_str(), W);
    for (const FDICA_CONSTANTS* k : {&kBatch, &kLive}) {
      C3D R = make_3d(N, 2, 2);
      if (c.message.empty()) {
        load_init_matrix(path.c_str(), R, *k);
        for (int f = 0; f < N; ++f) EXPECT_TRUE(same_bits(R[f][1][0], W[f][1][0])) << f;
      } else {
        EXPECT_EXIT(load_init_matrix(path.c_str(), R, *k), ::testing::ExitedWithCode(1),
                    exactly(std::string(k->program) + ": initial matrix file " + path + " " + c.message + "\n"));
      }
    }
  }
}

TEST(FilterFile, WriterFailuresEndWithStatus1) {
  const std::string dir = make_temp_dir("fdica-ff");
  const C3D W = numbered(512);
  // Not creatable; and creatable but every write fails (a full disk).
  for (std::string path : {dir + "/no/such/folder/W.dat", std::string("/dev/full")}) {
    EXPECT_EXIT(output_filter(path.c_str(), W), ::testing::ExitedWithCode(1),
                exactly("Cannot write filter to " + path + "\n"))
        << path;
  }
}

TEST(FilterFile, IdentityFillsEveryBin) {
  C3D W = numbered(5);
  load_init_matrix_identity(W);
  for (int f = 0; f < 5; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(same_bits(W[f][r][c], r == c ? c_one() : c_zero())) << f << r << c;
}
