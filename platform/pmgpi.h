// Graphics services: memory device contexts, presentation spaces, bitmaps in
// the display's own format, bit-block transfer from a window and reading a
// bitmap's bits. Over X11: the display's pixmap format for the root depth,
// MIT-SHM segments where the server offers them, Composite redirection so
// that a window's own content is read even where it is covered.
#pragma once

#include <cstdint>

#include "os2def.h"

typedef PSZ* PDEVOPENDATA;

// Device-open data: the first count fields are read.
struct DEVOPENSTRUC {
  PSZ pszLogAddress;
  PSZ pszDriverName;
  PVOID pdriv;
  PSZ pszDataType;
  PSZ pszComment;
  PSZ pszQueueProcName;
  PSZ pszQueueProcParams;
  PSZ pszSpoolerParams;
  PSZ pszNetworkParams;
};

// The full header is 64 bytes; cbFix tells how much of it a caller filled.
struct BITMAPINFOHEADER2 {
  ULONG cbFix;
  ULONG cx;
  ULONG cy;
  USHORT cPlanes;
  USHORT cBitCount;
  ULONG ulCompression;
  ULONG cbImage;
  ULONG cxResolution;
  ULONG cyResolution;
  ULONG cclrUsed;
  ULONG cclrImportant;
  USHORT usUnits;
  USHORT usReserved;
  USHORT usRecording;
  USHORT usRendering;
  ULONG cSize1;
  ULONG cSize2;
  ULONG ulColorEncoding;
  ULONG ulIdentifier;
};
static_assert(sizeof(BITMAPINFOHEADER2) == 64);

// The header followed by the colour table (one entry here).
struct BITMAPINFO2 : BITMAPINFOHEADER2 {
  RGB2 argbColor[1];
};
static_assert(sizeof(BITMAPINFO2) == 68);

constexpr LONG OD_MEMORY = 8;

constexpr ULONG PU_PELS = 0x0008;
constexpr ULONG GPIF_DEFAULT = 0;
constexpr ULONG GPIT_MICRO = 0x1000;
constexpr ULONG GPIA_ASSOC = 0x4000;

constexpr LONG ROP_SRCCOPY = 0x00CC;
constexpr ULONG BBO_IGNORE = 2;
constexpr ULONG CBM_INIT = 0x0004;

constexpr LONG GPI_ERROR = 0;
constexpr LONG GPI_OK = 1;
constexpr LONG GPI_ALTERROR = -1;
constexpr LONG DEV_ERROR = 0;
constexpr LONG DEV_OK = 1;
inline const HBITMAP HBM_ERROR = reinterpret_cast<HBITMAP>(~static_cast<uintptr_t>(0));

// Opens a device context; only memory contexts (OD_MEMORY) on the display
// exist here. Each opens its own X connection to the anchor's display, so it
// can be used on another thread than the anchor's. NULLHANDLE on failure.
HDC DevOpenDC(HAB hab, LONG type, PCSZ token, LONG count, PDEVOPENDATA data, HDC compatible);
// DEV_OK, or DEV_ERROR for an unknown or still associated context.
LONG DevCloseDC(HDC hdc);

// A presentation space of the given page size in pels, associated with hdc.
HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL size, ULONG options);
BOOL GpiDestroyPS(HPS hps);

// Fills count LONGs with pairs (planes, bits per pel): the display's format
// first, 1 and the bits per pel of its pixmap format for the root depth.
BOOL GpiQueryDeviceBitmapFormats(HPS hps, LONG count, PLONG array);

// A bitmap of cx by cy pels in the display's format (cPlanes 1, cBitCount the
// display's bits per pel; other formats are refused). Options other than 0
// are not served. NULLHANDLE on failure.
HBITMAP GpiCreateBitmap(HPS hps, BITMAPINFOHEADER2* header, ULONG options, PBYTE initData, BITMAPINFO2* info);
// Selects hbm into a memory presentation space (NULLHANDLE deselects);
// returns the bitmap that was selected before (NULLHANDLE if none), or
// HBM_ERROR.
HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm);
BOOL GpiDeleteBitmap(HBITMAP hbm);

// Copies pels from the source presentation space (a window's, WinGetPS) into
// the target's bitmap without stretching: points are target lower-left,
// target upper-right (exclusive) and source lower-left, bottom-up. Only
// ROP_SRCCOPY is served. Parts of the source that do not exist (the window
// is smaller, gone or unmapped) leave the target's pels as they were.
// Where the window's own content is read (Composite) and the server has
// DAMAGE, a copy that finds nothing drawn into the window since the last
// whole copy into the same bitmap at the same points copies nothing: the
// target holds the window as it is. It asks the server in a round trip, so
// whatever a drawing client had finished (its XSync returned) before this
// call is seen. Everywhere else (no Composite or no DAMAGE, a window
// manager's frame, after a change of size or mapping until a copy covers the
// whole target again) every call copies.
// Returns GPI_OK, or GPI_ERROR when nothing could be copied.
LONG GpiBitBlt(HPS target, HPS source, LONG count, PPOINTL points, LONG rop, ULONG options);

// Copies count scan lines from line start (0 = the bottom row) of the bitmap
// selected into hps into buffer, bottom row first, each row padded to a
// multiple of 4 bytes. info->cBitCount must be the bitmap's bits per pel and
// cPlanes 1. Returns the number of lines copied, or GPI_ALTERROR.
LONG GpiQueryBitmapBits(HPS hps, LONG start, LONG count, PBYTE buffer, BITMAPINFO2* info);

// Whether the pels of the bitmap selected into hps are unchanged since all
// its lines were last read (GpiQueryBitmapBits from line 0): TRUE when no
// copy into it since then has copied anything. FALSE before the first such
// read, and for a space without a bitmap.
BOOL GpiQueryBitmapUnchanged(HPS hps);

// Where the pels of the bitmap selected into hps may differ from those of
// the last read of all its lines: *start, *count (lines as for
// GpiQueryBitmapBits, 0 = the bottom row; count 0 when unchanged). TRUE when
// that is known, from what the server said was drawn; FALSE when any line
// may differ (before the first read, where the server cannot tell, after a
// change of size or a copy that failed), and for a space without a bitmap.
BOOL GpiQueryBitmapChangedLines(HPS hps, PLONG start, PLONG count);

// The mouse pointer as the display shows it, placed on the window of a
// presentation space from WinGetPS (XFixes): x, y the image's top-left
// corner in pels from the window's outer top-left corner, rows top first;
// cx by cy pels of premultiplied ARGB (alpha in the high byte), rows top
// first, the platform's until the next query on the space; cx and cy 0
// where no pointer shows (on another screen, or an image with no pel to
// show: a pointer the application hid). ulSerial changes with the image.
struct POINTERIMAGE {
  LONG x, y;
  LONG cx, cy;
  ULONG ulSerial;
  const ULONG* pulArgb;
};
typedef POINTERIMAGE* PPOINTERIMAGE;
// FALSE, with the reason as the last error, where the display cannot tell
// (no XFixes) or the window is gone.
BOOL WinQueryPointerImage(HPS hps, PPOINTERIMAGE image);
