#include "pointer.h"

#include <algorithm>

#include "globals.h"
#include "settings.h"

namespace {

bool SamePointer(const POINTERIMAGE& a, const POINTERIMAGE& b) {
  if (a.cx == 0 || a.cy == 0) return b.cx == 0 || b.cy == 0;
  return a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy && a.ulSerial == b.ulSerial;
}

// The bits' lines (bottom row first) of a pointer's rows within the picture
// joined to [first, first + count); count 0 is no line yet.
void JoinLines(const POINTERIMAGE& p, LONG& first, LONG& count) {
  if (p.cx == 0 || p.cy == 0) return;
  const LONG top = std::max<LONG>(0, p.y), bottom = std::min<LONG>(CaptureHeight, p.y + p.cy);
  if (top >= bottom) return;
  const LONG low = CaptureHeight - bottom, high = CaptureHeight - top;  // [low, high)
  if (count == 0) {
    first = low;
    count = high - low;
    return;
  }
  const LONG from = std::min(first, low), to = std::max(first + count, high);
  first = from;
  count = to - from;
}

// Premultiplied "over": the pointer's channel plus the picture's weighted by
// what the pointer's alpha leaves of it, rounded to the nearest.
inline BYTE Over(ULONG pointer, BYTE under, ULONG leaves) {
  const ULONG v = pointer + (under * leaves + 127) / 255;
  return static_cast<BYTE>(std::min<ULONG>(v, 255));
}

}  // namespace

bool PointerMoved(const CaptureSurface& surface) {
  return RecordingSettings.DrawPointer && !SamePointer(surface.Pointer, surface.DrawnPointer);
}

void DrawPointer(CaptureSurface& surface, bool& known, LONG& firstLine, LONG& lines) {
  if (!RecordingSettings.DrawPointer) return;
  const POINTERIMAGE& p = surface.Pointer;
  if (known && !SamePointer(p, surface.DrawnPointer)) {
    JoinLines(surface.DrawnPointer, firstLine, lines);
    JoinLines(p, firstLine, lines);
  }
  surface.DrawnPointer = p;
  surface.DrawnPointer.pulArgb = nullptr;  // the platform's, valid until the next grab
  if (p.cx == 0 || p.cy == 0 || p.pulArgb == nullptr) return;
  const LONG bytesPerPel = BitCount / 8;
  const LONG x0 = std::max<LONG>(0, p.x), x1 = std::min<LONG>(CaptureWidth, p.x + p.cx);
  const LONG y0 = std::max<LONG>(0, p.y), y1 = std::min<LONG>(CaptureHeight, p.y + p.cy);
  for (LONG y = y0; y < y1; ++y) {
    // The packed rows run top row first unless they keep the bits' order.
    const LONG row = RecordingSettings.KeepRowOrder ? CaptureHeight - 1 - y : y;
    BYTE* pel = surface.PackedFrame + static_cast<size_t>(row) * static_cast<size_t>(surface.PackedStride) +
                static_cast<size_t>(x0) * static_cast<size_t>(bytesPerPel);
    const ULONG* from = p.pulArgb + static_cast<size_t>(y - p.y) * static_cast<size_t>(p.cx) + (x0 - p.x);
    for (LONG x = x0; x < x1; ++x, ++from, pel += bytesPerPel) {
      const ULONG argb = *from, alpha = argb >> 24;
      if (alpha == 0) continue;
      const ULONG leaves = 255 - alpha;
      pel[0] = Over(argb & 0xFF, pel[0], leaves);          // blue
      pel[1] = Over((argb >> 8) & 0xFF, pel[1], leaves);   // green
      pel[2] = Over((argb >> 16) & 0xFF, pel[2], leaves);  // red
    }
  }
}
