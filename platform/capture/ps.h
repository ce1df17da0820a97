// Private to the graphics services and the window services above them: what
// a presentation space, a device context and a bitmap are made of.
#pragma once

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>
#include <vector>

#include "capture/cover.h"
#include "capture/damage.h"
#include "pmgpi.h"
#include "threads/work_pool.h"
#include "x11/xconn.h"

struct PmDeviceContext {
  pm::XConn X;  // the context's own connection, usable on its thread
  bool HasShm = false;
  bool HasComposite = false;
  LONG BitsPerPel = 0;  // of the pixmap format for the root depth
  LONG ScanlinePad = 32;
  PmPresentationSpace* Associated = nullptr;
  int Bitmaps = 0;  // bitmaps made on this context (they use its connection)
};

struct PmBitmap {
  PmDeviceContext* Dc = nullptr;
  LONG Width = 0, Height = 0, BitsPerPel = 0;
  LONG Stride = 0;          // bytes per row, rows top row first as X keeps them
  uint8_t* Base = nullptr;  // two areas of Size bytes
  uint8_t* Bits = nullptr;  // Height rows: one of the two areas; the other is scratch
  size_t Size = 0;          // bytes of one area
  int ShmId = -1;           // MIT-SHM segment, or -1 for plain memory
  xcb_shm_seg_t Seg = 0;
  // A copy into the segment sent and not yet answered: the reply is taken
  // where the pels are next needed (pm::FinishCopy), so the server's copy
  // overlaps whatever the caller does meanwhile.
  bool CopyPending = false;
  xcb_shm_get_image_cookie_t PendingCopy{};
  // Where the image lands when it is not the bitmap's own rows: the scratch
  // area, copied into place once the reply is in (rows top-down).
  bool PendingScratch = false;
  // A copy from the screen: it stands only if nothing covered the window
  // when the server made it (no VisibilityNotify of PendingWindow but
  // Unobscured came before the reply, on this connection); a whole one went
  // to the scratch area, which becomes the bitmap's rows if it stands.
  bool PendingOnScreen = false, PendingFlip = false;
  xcb_window_t PendingWindow = 0;
  bool CopyDropped = false;  // a copy from the screen did not stand
  LONG PendingRow = 0, PendingX = 0, PendingWidth = 0, PendingHeight = 0, PendingStride = 0;
  PmPresentationSpace* SelectedIn = nullptr;
  // A copy has (or may have) changed the pels since all lines were last
  // read (GpiQueryBitmapBits); the pels start undefined, so true at first.
  bool ChangedSinceRead = true;
  // Where they may differ from that read: rows [ChangedTop, ChangedBottom),
  // top-down, when ChangedRowsKnown; anywhere otherwise.
  bool ChangedRowsKnown = false;
  LONG ChangedTop = 0, ChangedBottom = 0;
  // The worker pool that reads a large bitmap's rows out in strips at once;
  // null for a bitmap that one thread reads faster.
  dos::WorkPool* Pool = nullptr;
};

// A rectangle drawn into a window, [X0, X1) x [Y0, Y1), rows top first.
struct PmDrawnRect {
  LONG X0, Y0, X1, Y1;
};

struct PmPresentationSpace {
  enum Kinds { Memory, Window, Paint } Kind = Memory;
  // Memory: the device context and the selected bitmap.
  PmDeviceContext* Dc = nullptr;
  SIZEL Page{};
  PmBitmap* Bitmap = nullptr;
  // Window (the source of a copy): an own connection that follows the
  // window's size and mapping through its events.
  pm::XConn X;
  xcb_window_t Win = 0;
  bool Composite = false;  // redirected: read the window's own pixmap
  // Redirected only while something may hide a part of it: a window nothing
  // covers is read where the screen shows it (the server then need not copy
  // its every drawing from its own pixmap to the screen). Without a watch of
  // what covers it (no Composite, or the watch failed) the form is fixed.
  bool SwitchesForm = false;
  pm::CoverWatch Cover;
  xcb_connection_t* VisibilityOn = nullptr;  // the connection told of its visibility
  xcb_pixmap_t Pixmap = 0;                   // named window pixmap, 0 when none is named
  bool NeedName = true;                      // size or mapping changed: name the pixmap again
  bool Gone = false;                         // destroyed
  bool Mapped = true;
  LONG Width = 0, Height = 0, Border = 0;
  // Whether a copy may be left out: only with Composite, where the window's
  // own pixmap is read and DAMAGE tells what was drawn into it.
  bool Watching = false;
  pm::ChangeWatch Watch;
  PmBitmap* LastTarget = nullptr;  // the bitmap and points of the last copy
  POINTL LastPoints[3]{};
  // The target does not hold the whole window as it is (first copy, size or
  // mapping changed, a copy clipped or failed): copy until one covers it.
  bool WholeCopyNeeded = true;
  // A window shown again (mapped) has content that is undefined until its
  // client draws: black, or what lay beneath it. From the map until the
  // client has drawn, copies leave the last picture. Known through a DAMAGE
  // object of its own, whose raw rectangles come in order with the window's
  // other events (0: the server has none; copies then read at once).
  xcb_damage_damage_t Drawn = 0;
  uint8_t DamageEvent = 0;  // first event code of DAMAGE
  bool AwaitingDraw = false;
  bool ExposedSinceMap = false;  // the exposure that follows the map came
  // What the wait is for: after a map the whole window is undefined; after
  // a switch of form only the parts the server exposed (another window's
  // pels there), the rest holding the window as the screen showed it. The
  // exposed rectangles, inner coordinates, up to MaxDrawnRects.
  bool AwaitWhole = true;
  std::vector<PmDrawnRect> ExposedRects;
  // Since the map: the rectangles the client drew (inner coordinates), up to
  // MaxDrawnRects, and when its last drawing came.
  std::vector<PmDrawnRect> DrawnRects;
  bool DrawnSince = false;
  uint64_t LastDrawingNs = 0;
  // Damage not yet known to be the client's (see FollowWindow): its
  // rectangles and since when.
  bool Pending = false;
  std::vector<PmDrawnRect> PendingRects;
  uint64_t PendingSinceNs = 0;
  // The pointer's image (WinQueryPointerImage): whether XFixes serves it on
  // this connection (asked once), why not, and the last reply, whose pels
  // were handed out.
  bool PointerChecked = false, PointerUsable = false;
  std::string PointerWhy;
  xcb_xfixes_get_cursor_image_reply_t* PointerReply = nullptr;
  // Paint: a window of ours, drawn on the anchor's connection.
  xcb_connection_t* PaintConn = nullptr;
  xcb_window_t PaintWin = 0;
  xcb_gcontext_t Gc = 0;
  LONG PaintHeight = 0;
};

namespace pm {
// A window's presentation space, the source of copies (WinGetPS): its own
// connection to the anchor's display, following the window's size and
// mapping, redirected where Composite exists. Null on failure, with the last
// error set.
HPS OpenWindowSource(HWND hwnd);
// Ends it (WinReleasePS); false for a space that is not a window's.
bool CloseWindowSource(HPS hps);
// Whether its window exists and is mapped, as its events taken in so far
// tell (WinIsPSWindowShown); false for a space that is not a window's.
bool WindowSourceShown(HPS hps);
}  // namespace pm
