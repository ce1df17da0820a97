// The packing of a picture's rows, alone and in strips on the worker pool:
// the same packed picture, and the same range-check failure, whatever the
// number of threads; and the strip runner under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_surface.h"
#include "capture_thread.h"
#include "doscalls.h"
#include "frame_write.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"
#include "threads/work_pool.h"

// The capture surface's globals live beside the control window, which names
// the recording thread's procedure: these tests start none.
void CaptureThread(ULONG) {}

namespace {

// A surface of w x h pels at bits per pel with its two buffers only (no
// window, no bitmap), the bits numbered byte by byte, and a strip runner
// made with that many workers besides the caller.
struct Rows {
  CaptureSurface S{};
  std::vector<BYTE> Bits, Packed;

  Rows(LONG bits, LONG w, LONG h, int workers) {
    CaptureWidth = w;
    CaptureHeight = h;
    S.SourceStride = SourceStrideOf(bits, w);
    S.PackedStride = PackedStrideOf(bits, w);
    S.SourceSize = S.SourceStride * h;
    S.PackedSize = S.PackedStride * h;
    Bits.resize(static_cast<size_t>(S.SourceSize));
    Packed.assign(static_cast<size_t>(S.PackedSize), 0xEE);
    for (size_t i = 0; i < Bits.size(); ++i) Bits[i] = static_cast<BYTE>(i * 7 + i / 251);
    S.SourceBits = Bits.data();
    S.PackedFrame = Packed.data();
    dos::SetWorkPoolWorkers(workers);
    EXPECT_EQ(DosCreateStripRunner(&S.RowStrips, static_cast<ULONG>(h), static_cast<ULONG>(S.PackedStride)), NO_ERROR);
    dos::SetWorkPoolWorkers(-1);
  }
  ~Rows() { DosCloseStripRunner(S.RowStrips); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // What the packed picture must hold: row d is bits row h - 1 - d (or d
  // with the rows kept), without its padding.
  std::vector<BYTE> Expected(bool keep) const {
    std::vector<BYTE> want(Packed.size());
    for (LONG d = 0; d < CaptureHeight; ++d) {
      LONG from = keep ? d : CaptureHeight - 1 - d;
      std::memcpy(&want[static_cast<size_t>(d) * S.PackedStride], &Bits[static_cast<size_t>(from) * S.SourceStride],
                  static_cast<size_t>(S.PackedStride));
    }
    return want;
  }
};

struct PackCase {
  LONG Bits, Width, Height;
  bool Strips;  // large enough for strips (where the process has processors to spare)
};

TEST(PackRows, StripsGiveThePictureOfOneThreadInBothRowOrders) {
  const bool spare = dos::AllowedProcessors() > 1;
  for (PackCase c : {PackCase{32, 3840, 2160, true}, PackCase{24, 2561, 2203, true}, PackCase{16, 3841, 2203, true},
                     PackCase{32, 1920, 1080, false}, PackCase{24, 1, 1, false}}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + " at " + std::to_string(c.Bits) +
                   (keep ? " bits, rows kept" : " bits, turned"));
      RecordingSettings.KeepRowOrder = keep;
      Rows r(c.Bits, c.Width, c.Height, 3);
      EXPECT_EQ(DosQueryStrips(r.S.RowStrips) > 1, c.Strips && spare);
      PackRows(r.S);
      EXPECT_TRUE(r.Packed == r.Expected(keep));
    }
  }
  RecordingSettings.KeepRowOrder = false;
}

TEST(PackRows, ARowOutsideTheBitsFailsAsTheFirstOneInOrderWould) {
  // The bits one row short: the copy of the last bits row (packed row 0
  // when turned) has no source. Every strip past the middle then finds
  // rows beyond the bits too; the failure is the first row's, as one loop
  // over the rows would meet it.
  for (int workers : {0, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Rows r(32, 3840, 2160, workers);
    r.S.SourceSize = r.S.SourceStride * 1500;  // rows 1500 on are outside
    const int64_t last = int64_t{r.S.SourceSize} - r.S.PackedStride;
    std::string reason;
    try {
      PackRows(r.S);
    } catch (const ERangeError& e) {
      reason = e.Reason;
    }
    EXPECT_EQ(reason, "the row offset into the bits: " + std::to_string(int64_t{1500} * r.S.SourceStride) +
                          " is outside 0 to " + std::to_string(last));
  }
}

TEST(StripRunner, EveryItemOnceInContiguousStripsOnSeveralThreads) {
  dos::SetWorkPoolWorkers(7);
  HSTRIPS hs = nullptr;
  ASSERT_EQ(DosCreateStripRunner(&hs, 2160, 15360), NO_ERROR);
  dos::SetWorkPoolWorkers(-1);
  ASSERT_NE(hs, nullptr);
  const ULONG strips = DosQueryStrips(hs);
  if (dos::AllowedProcessors() > 1) {
    EXPECT_EQ(strips, 4u) << "a copy in at most 4 strips, not two for each of 8 threads";
  }
  struct Seen {
    std::mutex Lock;
    std::vector<std::pair<ULONG, ULONG>> Strips;
    std::set<std::thread::id> Threads;
    std::vector<std::atomic<int>> Items = std::vector<std::atomic<int>>(2160);
  } seen;
  ASSERT_EQ(DosRunStrips(
                hs, 2160,
                [](PVOID context, ULONG first, ULONG end) {
                  auto& s = *static_cast<Seen*>(context);
                  for (ULONG i = first; i < end; ++i) s.Items[i]++;
                  // Long enough for the workers to take strips of their own.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  std::lock_guard<std::mutex> g(s.Lock);
                  s.Strips.emplace_back(first, end);
                  s.Threads.insert(std::this_thread::get_id());
                },
                &seen),
            NO_ERROR);
  for (ULONG i = 0; i < 2160; ++i) ASSERT_EQ(seen.Items[i].load(), 1) << i;
  EXPECT_EQ(seen.Strips.size(), strips);
  if (strips > 1) {
    EXPECT_GT(seen.Threads.size(), 1u);
  }
  // A job of another size, and a runner that could not be made: all of it
  // on the caller, in one strip.
  for (HSTRIPS runner : {hs, static_cast<HSTRIPS>(nullptr)}) {
    std::vector<std::pair<ULONG, ULONG>> calls;
    DosRunStrips(
        runner, 100,
        [](PVOID context, ULONG first, ULONG end) {
          static_cast<std::vector<std::pair<ULONG, ULONG>>*>(context)->emplace_back(first, end);
        },
        &calls);
    EXPECT_EQ(calls, (std::vector<std::pair<ULONG, ULONG>>{{0, 100}}));
  }
  EXPECT_EQ(DosCloseStripRunner(hs), NO_ERROR);
}

TEST(StripRunner, TheLowestFailingStripIsRaisedWhicheverEndsFirst) {
  dos::SetWorkPoolWorkers(3);
  HSTRIPS hs = nullptr;
  ASSERT_EQ(DosCreateStripRunner(&hs, 800, 1 << 20), NO_ERROR);
  dos::SetWorkPoolWorkers(-1);
  // Strips from item 300 on fail; the lower ones later than the higher.
  std::string message;
  try {
    DosRunStrips(
        hs, 800,
        [](PVOID, ULONG first, ULONG end) {
          if (end <= 300) return;
          std::this_thread::sleep_for(std::chrono::milliseconds((800 - first) / 20));
          throw std::runtime_error("strip from " + std::to_string(first));
        },
        nullptr);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const ULONG strips = DosQueryStrips(hs);
  ULONG lowest = 0;
  for (ULONG i = 0; i < strips; ++i)
    if (800 * (i + 1) / strips > 300) {
      lowest = 800 * i / strips;
      break;
    }
  EXPECT_EQ(message, "strip from " + std::to_string(lowest));
  DosCloseStripRunner(hs);
}

}  // namespace
