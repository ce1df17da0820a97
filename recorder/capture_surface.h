// The capture surface: the recording thread's off-screen copy of the
// recorded window (a memory device context, its presentation space and a
// bitmap in the display's format) and the three frame buffers.
#pragma once

#include "doscalls.h"
#include "os2def.h"
#include "pmgpi.h"
#include "pmwin.h"

struct CaptureSurface {
  HDC MemoryDC;
  HPS MemoryPS;
  HBITMAP CaptureBitmap;
  HBITMAP PreviousBitmap;
  HPS WindowPS;
  POINTL BlitPoints[3];  // target lower-left, target upper-right, source lower-left
  LONG SourceStride;     // bytes per row as the bits query returns them (padded to 4)
  LONG PackedStride;     // bytes per row with no padding
  LONG SourceSize;       // SourceStride * CaptureHeight
  LONG PackedSize;       // PackedStride * CaptureHeight
  PBYTE SourceBits;      // SourceSize bytes, bottom row first
  PBYTE PackedFrame;     // PackedSize bytes
  // The codec's output: at least PackedSize bytes, and at least the most
  // the movie's codec can write for one picture of this size (which, for a
  // window of a few pels, is more than the raw picture).
  LONG CompressedSize;
  PBYTE CompressedFrame;  // CompressedSize bytes
  // Runs the row copy of a picture in strips at once on several processors
  // where the picture is large enough to gain from it.
  HSTRIPS RowStrips;
  // The format wanted from the bits query: the 16-byte header form, room
  // behind it for the full header and one colour entry.
  BITMAPINFO2 BitsInfo;
  // With /C: the pointer as the last grab found it (cx 0: none over the
  // picture), and the one the packed picture holds.
  POINTERIMAGE Pointer;
  POINTERIMAGE DrawnPointer;
};

// The strides of a row of width pels at bitCount bits per pel.
LONG SourceStrideOf(LONG bitCount, LONG width);
LONG PackedStrideOf(LONG bitCount, LONG width);

// Builds the surface for CaptureWindow (CaptureWidth by CaptureHeight pels)
// and sets BitCount; CompressedFrame is sized for the codec of the settings.
// Each window and graphics call is checked (RaiseCaptureFailure). Raises ERangeError for a bit count outside 0..65535
// and EOutOfMemory when the buffers cannot be had.
CaptureSurface CreateCaptureSurface();
// Raises Exception for a failed call of the capture (set-up or bits query):
// the message names the call, the reason is the window system's own.
[[noreturn]] void RaiseCaptureFailure(const char* call);
// Copies the window's pels as they are now into the surface's bitmap.
void GrabPicture(CaptureSurface& surface);
void ReleaseCaptureSurface(CaptureSurface& surface);
