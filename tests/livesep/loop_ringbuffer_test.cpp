// The audio rings of the streaming loop: wrap by masking, nothing for a non-positive count, and the
// two overlap forms (full scale to sample units for doubles, plain real part for complex input).
#include <gtest/gtest.h>

#include <vector>

#include "fdica_blkwise.h"

namespace {

// A power of two, because masking an index with size - 1 wraps correctly only then; the literal 7
// used as a mask below is kSize - 1 and must change with it.
const int kSize = 8;

std::vector<double> ramp(int n, double first) {
  std::vector<double> v(n);
  for (int i = 0; i < n; i++) v[i] = first + i;
  return v;
}

TEST(LoopRingBuffer, ReadsWrapAroundTheEnd) {
  std::vector<short> sring = {10, 11, 12, 13, 14, 15, 16, 17};
  std::vector<short> sout(5, -1);
  // Arguments run count, start, ring size: five samples from index 6 take slots 6, 7, 0, 1, 2.
  EXPECT_EQ(read_ringbuffer(sring, sout, 5, 6, kSize), 0);
  EXPECT_EQ(sout, (std::vector<short>{16, 17, 10, 11, 12}));

  // A start beyond the ring is masked as well.
  std::vector<double> dring = ramp(kSize, 0.5);
  std::vector<double> dout(3, -1.0);
  // 15 & 7 = 7, so the read begins at the last slot, 7.5, and goes on at slot 0.
  read_ringbuffer(dring, dout, 3, 15, kSize);
  EXPECT_EQ(dout, (std::vector<double>{7.5, 0.5, 1.5}));

  // Both parts start at -1, so the zero imaginary part checked below must have been written by the
  // read.
  CVector cout(3, COMPLEX{-1.0, -1.0});
  read_ringbuffer(dring, cout, 3, 7, kSize);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cout[i].real, dring[(7 + i) & 7]);
    EXPECT_EQ(cout[i].img, 0.0);
  }
}

TEST(LoopRingBuffer, OverlapAccumulatesWithTheRightScale) {
  std::vector<double> ring(kSize, 1.0);
  overlap_ringbuffer(ring, std::vector<double>{1.0, -1.0, 0.5}, 3, 7, kSize);
  overlap_ringbuffer(ring, std::vector<double>{1.0}, 1, 7, kSize);
  // Slot 7 gets 32767 from each call, slot 0 gets -32767 and slot 1 gets 0.5 * 32767 = 16383.5,
  // all on top of the initial 1.0.
  EXPECT_EQ(ring, (std::vector<double>{1.0 - 32767.0, 1.0 + 16383.5, 1, 1, 1, 1, 1, 1.0 + 2 * 32767.0}));

  std::vector<double> cring(kSize, 0.0);
  CVector in = {COMPLEX{100.0, 7.0}, COMPLEX{-3.0, 9.0}};
  overlap_ringbuffer(cring, in, 2, 3, kSize);
  overlap_ringbuffer(cring, in, 2, 3, kSize);
  // Two passes double the real parts, 100 and -3; the imaginary parts 7 and 9 leave no trace.
  EXPECT_EQ(cring, (std::vector<double>{0, 0, 0, 200.0, -6.0, 0, 0, 0}));
}

TEST(LoopRingBuffer, NonPositiveCountTouchesNothing) {
  for (int count : {0, -1, -100}) {
    // Rings hold 5 and the other buffers 9, so a stray copy or addition in either direction would
    // show.
    std::vector<short> sring(kSize, 5), sout(2, 9);
    std::vector<double> dring(kSize, 5.0), dout(2, 9.0);
    CVector cout(2, COMPLEX{9.0, 9.0});
    EXPECT_EQ(read_ringbuffer(sring, sout, count, 3, kSize), 0);
    EXPECT_EQ(read_ringbuffer(dring, dout, count, 3, kSize), 0);
    EXPECT_EQ(read_ringbuffer(dring, cout, count, 3, kSize), 0);
    EXPECT_EQ(overlap_ringbuffer(dring, dout, count, 3, kSize), 0);
    EXPECT_EQ(overlap_ringbuffer(dring, cout, count, 3, kSize), 0);
    EXPECT_EQ(sout, std::vector<short>(2, 9));
    EXPECT_EQ(dout, std::vector<double>(2, 9.0));
    EXPECT_EQ(cout[0].real, 9.0);
    EXPECT_EQ(dring, std::vector<double>(kSize, 5.0)) << "count " << count;
  }
}

}  // namespace
