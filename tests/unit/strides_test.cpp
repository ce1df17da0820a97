// Row strides of the capture surface: the display's rows padded to 4 bytes,
// the packed rows without padding.
#include <gtest/gtest.h>

#include "capture_surface.h"
#include "capture_thread.h"

// The capture surface's globals live beside the control window, which names
// the recording thread's procedure: these tests start none.
void CaptureThread(ULONG) {}

namespace {

TEST(CaptureStrides, RowsArePaddedToFourBytesAndPackedWithout) {
  struct StrideCase {
    LONG Bits, Width, Source, Packed;
  };
  for (StrideCase c : {StrideCase{32, 1001, 4004, 4004},
                       {24, 101, 304, 303},
                       {16, 641, 1284, 1282},
                       {4, 3, 4, 1},
                       {24, 640, 1920, 1920},
                       {16, 101, 204, 202}}) {
    EXPECT_EQ(SourceStrideOf(c.Bits, c.Width), c.Source) << c.Bits << " bits, " << c.Width << " pels";
    EXPECT_EQ(PackedStrideOf(c.Bits, c.Width), c.Packed) << c.Bits << " bits, " << c.Width << " pels";
  }
  EXPECT_EQ(SourceStrideOf(24, 640) * 480, 921600);
}

}  // namespace
