#include "capture_surface.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "globals.h"
#include "mmio.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

namespace {

// The most bytes the settings' codec writes for one picture of the capture
// size; 0 when the registry does not know it (the binding of the movie then
// reports that, in its own words).
LONG CodecMaxOutput(USHORT bitCount) {
  CODECINIFILEINFO ini;
  std::memset(&ini, 0, sizeof ini);
  ini.ulStructLen = 404;
  const std::string& module = RecordingSettings.CodecModule;
  const std::string& entry = RecordingSettings.CodecEntryName;
  std::memcpy(ini.szDLLName, module.data(), std::min(module.size(), sizeof ini.szDLLName - 1));
  std::memcpy(ini.szProcName, entry.data(), std::min(entry.size(), sizeof ini.szProcName - 1));
  CODECVIDEOHEADER source;
  std::memset(&source, 0, sizeof source);
  source.ulStructLen = 32;
  source.cx = static_cast<ULONG>(CaptureWidth);
  source.cy = static_cast<ULONG>(CaptureHeight);
  source.cPlanes = 1;
  source.cBitCount = bitCount;
  ULONG most = 0;
  if (mmioQueryCODECMaxOutput(&ini, MMIO_FINDPROC | MMIO_MATCHDLL | MMIO_MATCHPROCEDURENAME, &source, &most) != 0)
    return 0;
  return static_cast<LONG>(std::min<ULONG>(most, 0x7FFFFFFF));
}

}  // namespace

void RaiseCaptureFailure(const char* call) {
  // The window system's own words, on the thread that made the call.
  std::string why = WinGetLastErrorText(AnchorBlock);
  const std::string named = std::string(call) + ": ";
  if (why.rfind(named, 0) == 0) why.erase(0, named.size());
  Raise<Exception>(std::string("The window to record cannot be copied (") + call + ")" +
                   (why.empty() ? std::string() : ": " + why));
}

namespace {

// A set-up that failed part way gives back what it had made, then raises.
[[noreturn]] void FailSetUp(CaptureSurface& s, const char* call) {
  std::string why = WinGetLastErrorText(AnchorBlock);
  // The services' texts may name the call themselves.
  const std::string named = std::string(call) + ": ";
  if (why.rfind(named, 0) == 0) why.erase(0, named.size());
  if (s.WindowPS != NULLHANDLE) WinReleasePS(s.WindowPS);
  if (s.CaptureBitmap != NULLHANDLE) {
    GpiSetBitmap(s.MemoryPS, NULLHANDLE);
    GpiDeleteBitmap(s.CaptureBitmap);
  }
  if (s.MemoryPS != NULLHANDLE) GpiDestroyPS(s.MemoryPS);
  if (s.MemoryDC != NULLHANDLE) DevCloseDC(s.MemoryDC);
  Raise<Exception>(std::string("The window to record cannot be copied (") + call + ")" +
                   (why.empty() ? std::string() : ": " + why));
}

}  // namespace

LONG SourceStrideOf(LONG bitCount, LONG width) { return CheckedAdd32(CheckedMul32(bitCount, width), 31) / 32 * 4; }

LONG PackedStrideOf(LONG bitCount, LONG width) { return CheckedMul32(bitCount, width) / 8; }

CaptureSurface CreateCaptureSurface() {
  CaptureSurface s{};
  DEVOPENSTRUC dop{};
  dop.pszDriverName = const_cast<PSZ>("DISPLAY");
  s.MemoryDC = DevOpenDC(AnchorBlock, OD_MEMORY, "*", 5, reinterpret_cast<PDEVOPENDATA>(&dop), NULLHANDLE);
  if (s.MemoryDC == NULLHANDLE) FailSetUp(s, "DevOpenDC");
  SIZEL page{CaptureWidth, CaptureHeight};
  s.MemoryPS = GpiCreatePS(AnchorBlock, s.MemoryDC, &page, PU_PELS | GPIF_DEFAULT | GPIT_MICRO | GPIA_ASSOC);
  if (s.MemoryPS == NULLHANDLE) FailSetUp(s, "GpiCreatePS");
  LONG formats[2] = {0, 0};
  if (!GpiQueryDeviceBitmapFormats(s.MemoryPS, 2, formats)) FailSetUp(s, "GpiQueryDeviceBitmapFormats");
  BitCount = formats[1];
  USHORT bits = static_cast<USHORT>(RangeCheck(BitCount, 0, 65535, "the display's bits per pel"));

  BITMAPINFOHEADER2 header{};
  header.cbFix = sizeof(BITMAPINFOHEADER2);
  header.cx = static_cast<ULONG>(CaptureWidth);
  header.cy = static_cast<ULONG>(CaptureHeight);
  header.cPlanes = 1;
  header.cBitCount = bits;
  header.ulCompression = 0;
  header.usUnits = 0;
  header.usRecording = 0;
  header.usRendering = 0;
  header.ulColorEncoding = 0;
  s.CaptureBitmap = GpiCreateBitmap(s.MemoryPS, &header, 0, nullptr, nullptr);
  if (s.CaptureBitmap == NULLHANDLE) FailSetUp(s, "GpiCreateBitmap");
  s.PreviousBitmap = GpiSetBitmap(s.MemoryPS, s.CaptureBitmap);
  if (s.PreviousBitmap == HBM_ERROR) FailSetUp(s, "GpiSetBitmap");

  s.BlitPoints[0] = POINTL{0, 0};
  s.BlitPoints[1] = POINTL{CaptureWidth, CaptureHeight};
  s.BlitPoints[2] = POINTL{0, 0};
  s.WindowPS = WinGetPS(CaptureWindow);
  if (s.WindowPS == NULLHANDLE) FailSetUp(s, "WinGetPS");

  s.SourceStride = SourceStrideOf(BitCount, CaptureWidth);
  s.PackedStride = PackedStrideOf(BitCount, CaptureWidth);
  s.PackedSize = CheckedMul32(s.PackedStride, CaptureHeight);
  s.SourceSize = CheckedMul32(s.SourceStride, CaptureHeight);

  s.CompressedSize = std::max(s.PackedSize, CodecMaxOutput(bits));
  // On page boundaries (the kept row copy at 1080p ran ten times slower
  // with the packed picture 16 bytes past the bits within a page), and
  // written once now rather than in the first pictures: every picture
  // writes them whole. The codec's output is not written ahead: a picture
  // fills only a part of it (a Motion JPEG picture of 3840 x 2160 about a
  // twentieth), and written whole it stayed resident, 33 MB at that size.
  s.SourceBits = static_cast<PBYTE>(GetPageMem(static_cast<size_t>(s.SourceSize)));
  s.PackedFrame = static_cast<PBYTE>(GetPageMem(static_cast<size_t>(s.PackedSize)));
  s.CompressedFrame = static_cast<PBYTE>(GetMem(static_cast<size_t>(s.CompressedSize)));
  // Not checked: without a runner the rows are copied on this thread alone.
  DosCreateStripRunner(&s.RowStrips, static_cast<ULONG>(CaptureHeight), static_cast<ULONG>(s.PackedStride));

  s.BitsInfo.cbFix = 16;
  s.BitsInfo.cx = static_cast<ULONG>(CaptureWidth);
  s.BitsInfo.cy = static_cast<ULONG>(CaptureHeight);
  s.BitsInfo.cPlanes = 1;
  s.BitsInfo.cBitCount = bits;
  if (RecordingSettings.DrawPointer) {
    // Refused before anything is recorded where it could not be drawn.
    if (BitCount != 24 && BitCount != 32) {
      ReleaseCaptureSurface(s);
      Raise<Exception>("The pointer (/C) cannot be drawn on a display of " + std::to_string(BitCount) +
                       " bits per pel (24 or 32 only)");
    }
    if (!WinQueryPointerImage(s.WindowPS, &s.Pointer)) {
      std::string why = WinGetLastErrorText(AnchorBlock);
      const std::string named = "WinQueryPointerImage: ";
      if (why.rfind(named, 0) == 0) why.erase(0, named.size());
      ReleaseCaptureSurface(s);
      Raise<Exception>("The pointer (/C) cannot be drawn: " + why);
    }
    s.Pointer = POINTERIMAGE{};
  }
  return s;
}

void GrabPicture(CaptureSurface& surface) {
  GpiBitBlt(surface.MemoryPS, surface.WindowPS, 3, surface.BlitPoints, ROP_SRCCOPY, BBO_IGNORE);
  // Where the pointer is as the picture is taken. A failed query (the
  // window going away) draws none.
  if (RecordingSettings.DrawPointer) {
    POINTERIMAGE& p = surface.Pointer;
    if (!WinQueryPointerImage(surface.WindowPS, &p) || p.x >= CaptureWidth || p.y >= CaptureHeight || p.x + p.cx <= 0 ||
        p.y + p.cy <= 0)
      p = POINTERIMAGE{};
  }
}

void ReleaseCaptureSurface(CaptureSurface& surface) {
  DosCloseStripRunner(surface.RowStrips);
  surface.RowStrips = nullptr;
  FreeMem(surface.PackedFrame);
  FreeMem(surface.SourceBits);
  FreeMem(surface.CompressedFrame);
  surface.PackedFrame = surface.SourceBits = surface.CompressedFrame = nullptr;
  GpiSetBitmap(surface.MemoryPS, surface.PreviousBitmap);
  GpiDeleteBitmap(surface.CaptureBitmap);
  WinReleasePS(surface.WindowPS);
  GpiDestroyPS(surface.MemoryPS);
  DevCloseDC(surface.MemoryDC);
}
