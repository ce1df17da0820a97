// Copying a window's pels into a memory bitmap: one image request into the
// bitmap's own shared segment where the rows line up, nothing else per copy;
// no copy at all where DAMAGE tells that nothing was drawn since the last.
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/blit.h"
#include "capture/ps.h"

namespace {

LONG ImageStride(LONG width, LONG bpp, LONG pad) { return (width * bpp + pad - 1) / pad * pad / 8; }

uint8_t* Scratch(PmBitmap* bm) { return bm->Bits == bm->Base ? bm->Base + bm->Size : bm->Base; }

// Whether a window came over w (or w off the screen) before the server
// answered the request whose reply was just read: the events that came
// before a reply are queued when it is read. Takes in every queued event.
bool CoveredMeanwhile(xcb_connection_t* c, xcb_window_t w) {
  bool covered = false;
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
    if ((ev->response_type & 0x7F) == XCB_VISIBILITY_NOTIFY) {
      auto* v = reinterpret_cast<xcb_visibility_notify_event_t*>(ev);
      if (v->window == w && v->state != XCB_VISIBILITY_UNOBSCURED) covered = true;
    }
    std::free(ev);
  }
  return covered;
}

// A copy into rows [top, bottom) of the bitmap (top-down) that may change
// the pels there alone (known) or anywhere; kept with what the copies since
// the last read may have changed, before the copy marks the bitmap changed.
void NoteChangedRows(PmBitmap* bm, bool known, LONG top, LONG bottom) {
  top = std::max<LONG>(0, top);
  bottom = std::min(bm->Height, bottom);
  if (!known || (bm->ChangedSinceRead && !bm->ChangedRowsKnown)) {
    bm->ChangedRowsKnown = false;
  } else if (!bm->ChangedSinceRead) {
    bm->ChangedRowsKnown = true;
    bm->ChangedTop = top;
    bm->ChangedBottom = std::max(top, bottom);
  } else if (top < bottom) {
    bm->ChangedTop = std::min(bm->ChangedTop, top);
    bm->ChangedBottom = std::max(bm->ChangedBottom, bottom);
  }
}

// Sets to black (pel value 0 in every format served) the target area
// [ax0, ax1) x [ay0, ay1) but the window's part [wx, wx + ww) x [wy, wy + wh),
// both bottom-up.
void Blacken(PmBitmap* bm, LONG ax0, LONG ay0, LONG ax1, LONG ay1, LONG wx, LONG wy, LONG ww, LONG wh) {
  const auto bytesPerPel = static_cast<size_t>(bm->BitsPerPel / 8);
  auto clear = [&](LONG y, LONG x0, LONG x1) {
    if (x1 <= x0) return;
    uint8_t* at = bm->Bits + static_cast<size_t>(bm->Height - 1 - y) * static_cast<size_t>(bm->Stride) +
                  static_cast<size_t>(x0) * bytesPerPel;
    std::memset(at, 0, static_cast<size_t>(x1 - x0) * bytesPerPel);
  };
  for (LONG y = ay0; y < ay1; ++y) {
    if (y < wy || y >= wy + wh) {
      clear(y, ax0, ax1);
    } else {
      clear(y, ax0, std::min(ax1, wx));
      clear(y, std::max(ax0, wx + ww), ax1);
    }
  }
}

// Puts the menus of the window's client (menus, drop-down lists, tooltips:
// override-redirect windows of its own that the server shows over it, while
// the window's own pels are read from its pixmap) over the copy just made,
// in stacking order, where they overlap the window and lie on the screen,
// as points placed the window in the bitmap. Each is read from the server
// now; one gone meanwhile is left out. True when any was put.
bool PutMenus(PmBitmap* bm, PmPresentationSpace* source, const POINTL* points) {
  const pm::CoverWatch& cover = source->Cover;
  PmDeviceContext* dc = bm->Dc;
  xcb_connection_t* c = dc->X.Conn;
  const LONG dx = points[0].x - points[2].x, dy = points[0].y - points[2].y;
  // The window's outer column col and row row (from its top) are the
  // bitmap's column col + dx and row (from its top) row + down.
  const LONG down = bm->Height - source->Height - dy;
  const LONG screenW = dc->X.Screen->width_in_pixels, screenH = dc->X.Screen->height_in_pixels;
  const LONG bytesPerPel = bm->BitsPerPel / 8;
  bool put = false;
  for (int i = 0; i < cover.Menus; ++i) {
    const pm::CoverMenu& m = cover.Menu[i];
    // Only pels of the bitmap's own format: the root's depth, or 32 bits of
    // colour and alpha where the bitmap has 32 bits a pel (alpha dropped).
    if (m.Depth != dc->X.Screen->root_depth && !(m.Depth == 32 && bm->BitsPerPel == 32)) continue;
    // Root coordinates, cut at the screen, the window and the bitmap.
    LONG x0 = std::max<LONG>({m.X0, 0, cover.WinX0, cover.WinX0 - dx});
    LONG y0 = std::max<LONG>({m.Y0, 0, cover.WinY0, cover.WinY0 - down});
    LONG x1 = std::min<LONG>({m.X1, screenW, cover.WinX0 + source->Width, cover.WinX0 - dx + bm->Width});
    LONG y1 = std::min<LONG>({m.Y1, screenH, cover.WinY0 + source->Height, cover.WinY0 - down + bm->Height});
    if (x1 <= x0 || y1 <= y0) continue;
    const LONG w = x1 - x0, h = y1 - y0;
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m.Win, static_cast<int16_t>(x0 - m.InsideX),
                      static_cast<int16_t>(y0 - m.InsideY), static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
        nullptr);
    if (r == nullptr) continue;
    const LONG stride = ImageStride(w, bm->BitsPerPel, dc->ScanlinePad);
    const uint8_t* data = xcb_get_image_data(r);
    const auto have = static_cast<size_t>(xcb_get_image_data_length(r));
    const LONG col = x0 - cover.WinX0 + dx, row = y0 - cover.WinY0 + down;
    for (LONG k = 0; k < h && static_cast<size_t>(k + 1) * static_cast<size_t>(stride) <= have; ++k)
      std::memcpy(bm->Bits + static_cast<size_t>(row + k) * static_cast<size_t>(bm->Stride) +
                      static_cast<size_t>(col * bytesPerPel),
                  data + static_cast<size_t>(k) * static_cast<size_t>(stride),
                  static_cast<size_t>(w) * static_cast<size_t>(bytesPerPel));
    std::free(r);
    put = true;
  }
  return put;
}

// The menus over the copy; the pels may then differ anywhere, and the next
// copy is whole (a menu changes, moves or closes unseen by the window's
// DAMAGE).
void PutMenusOver(PmBitmap* bm, PmPresentationSpace* source, const POINTL* points) {
  if (!PutMenus(bm, source, points)) return;
  bm->ChangedRowsKnown = false;
  bm->ChangedSinceRead = true;
  source->WholeCopyNeeded = true;
}

}  // namespace

namespace pm {

void FinishCopy(PmBitmap* bm) {
  if (!bm->CopyPending) return;
  bm->CopyPending = false;
  xcb_connection_t* c = bm->Dc->X.Conn;
  xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c, bm->PendingCopy, nullptr);
  if (r == nullptr) {  // the window went away meanwhile: keep the pels
    // What the copy was to bring in is still to come: where, unknown, and
    // from a whole copy.
    bm->ChangedRowsKnown = false;
    bm->CopyDropped = true;
    return;
  }
  std::free(r);
  if (CoveredMeanwhile(c, bm->PendingWindow) && bm->PendingOnScreen) {
    bm->CopyDropped = true;  // another window's pels: the last picture stays
    return;
  }
  if (bm->PendingFlip) {
    bm->Bits = Scratch(bm);
    return;
  }
  if (!bm->PendingScratch) return;
  size_t bytesPerPel = static_cast<size_t>(bm->BitsPerPel / 8);
  uint8_t* to =
      bm->Bits + static_cast<size_t>(bm->PendingRow) * bm->Stride + static_cast<size_t>(bm->PendingX) * bytesPerPel;
  const uint8_t* from = Scratch(bm);
  for (LONG i = 0; i < bm->PendingHeight; ++i, to += bm->Stride, from += bm->PendingStride)
    std::memcpy(to, from, static_cast<size_t>(bm->PendingWidth) * bytesPerPel);
}

void DiscardCopy(PmBitmap* bm) {
  if (!bm->CopyPending) return;
  bm->CopyPending = false;
  xcb_discard_reply(bm->Dc->X.Conn, bm->PendingCopy.sequence);
}

}  // namespace pm

LONG GpiBitBlt(HPS target, HPS source, LONG count, PPOINTL points, LONG rop, ULONG) {
  if (target == nullptr || source == nullptr || points == nullptr || count < 3 || rop != ROP_SRCCOPY ||
      target->Kind != PmPresentationSpace::Memory || target->Bitmap == nullptr ||
      source->Kind != PmPresentationSpace::Window)
    return GPI_ERROR;
  PmBitmap* bm = target->Bitmap;
  PmDeviceContext* dc = target->Dc;
  pm::FinishCopy(bm);  // one copy at a time into the segment and its scratch area
  if (source->SwitchesForm && source->VisibilityOn != dc->X.Conn) {
    // Told of every change of the window's visibility from before the look
    // at what covers it (a round trip here), in order with the copies.
    uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE;
    std::free(xcb_request_check(
        dc->X.Conn, xcb_change_window_attributes_checked(dc->X.Conn, source->Win, XCB_CW_EVENT_MASK, &mask)));
    source->VisibilityOn = dc->X.Conn;
    source->Cover.Known = false;
    source->WholeCopyNeeded = true;
  }
  if (bm->CopyDropped) {
    // Something covers the window now: look again, and copy it whole.
    bm->CopyDropped = false;
    source->WholeCopyNeeded = true;
    source->Cover.Known = false;
  }
  // Looked at before the window's events are taken in, so that a change of
  // size or mapping that the server made before the look is known with it.
  pm::DrawnRows drawnRows;
  bool drawn = source->Watching ? pm::ChangedSinceLastLook(source->Watch, &drawnRows) : true;
  pm::FollowWindow(source);
  if (source->Gone) return GPI_ERROR;
  // A window shown again that its client has not drawn into yet: the last
  // picture stays, and a whole copy follows once it has. So too where
  // redirecting it now exposed a part of it.
  if (!pm::ShowsContent(source)) {
    source->WholeCopyNeeded = true;
    return GPI_ERROR;
  }
  pm::ChooseForm(source);
  if (source->AwaitingDraw) return GPI_ERROR;
  // Nothing drawn since a whole copy into this bitmap: it holds the window
  // as it is.
  const bool samePlace =
      source->LastTarget == bm && std::memcmp(source->LastPoints, points, sizeof source->LastPoints) == 0;
  if (!drawn && !source->WholeCopyNeeded && samePlace) return GPI_OK;
  // The pels can differ from the last copy's only where the look saw
  // drawing, when that copy covered the window and this one reads it the same.
  const bool rowsKnown = drawnRows.Known && !source->WholeCopyNeeded && samePlace;
  // What the look reported is spent: until a whole copy lands, copy.
  source->WholeCopyNeeded = true;
  source->LastTarget = bm;
  std::memcpy(source->LastPoints, points, sizeof source->LastPoints);

  // Bottom-up rectangles: target [tx, tx+w) x [ty, ty+h), source from (sx, sy).
  LONG tx = points[0].x, ty = points[0].y, sx = points[2].x, sy = points[2].y;
  LONG w = points[1].x - tx, h = points[1].y - ty;
  // Clip against the bitmap, then against the window as it is now.
  auto clip = [&](LONG& a, LONG& b, LONG& len, LONG limitA, LONG limitB) {
    if (a < 0) {
      b -= a;
      len += a;
      a = 0;
    }
    if (b < 0) {
      a -= b;
      len += b;
      b = 0;
    }
    len = std::min({len, limitA - a, limitB - b});
  };
  // The target area asked for, within the bitmap; what of it the window no
  // longer covers (it shrank) is black, not the pels it showed before.
  const LONG ax0 = std::max<LONG>(0, tx), ay0 = std::max<LONG>(0, ty);
  const LONG ax1 = std::min(bm->Width, tx + w), ay1 = std::min(bm->Height, ty + h);
  clip(tx, sx, w, bm->Width, source->Width);
  clip(ty, sy, h, bm->Height, source->Height);
  if (w <= 0 || h <= 0) return GPI_ERROR;
  const LONG wx = tx, wy = ty, ww = w, wh = h;  // what the window covers of it

  xcb_connection_t* c = dc->X.Conn;
  xcb_drawable_t drawable;
  bool onScreen = false;
  LONG x = sx, y = source->Height - (sy + h);  // top-down, outer coordinates
  if (source->Composite) {
    drawable = pm::SourcePixmap(source);
    if (drawable == 0) return GPI_ERROR;  // unmapped before any content: keep the pels
  } else if (source->SwitchesForm) {
    // Nothing covers it and it lies on the screen: the window itself, whose
    // coordinates start inside its border.
    if (!source->Mapped) return GPI_ERROR;
    drawable = source->Win;
    x -= source->Border;
    y -= source->Border;
    onScreen = true;
  } else {
    // As it is on the screen: read the root at the window's place.
    if (!source->Mapped) return GPI_ERROR;
    xcb_connection_t* sc = source->X.Conn;
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        sc, xcb_translate_coordinates(sc, source->Win, source->X.Screen->root, 0, 0), nullptr);
    if (t == nullptr) return GPI_ERROR;
    x += t->dst_x - source->Border;
    y += t->dst_y - source->Border;
    std::free(t);
    drawable = dc->X.Screen->root;
    // Only what is on the screen can be read there.
    LONG sw = dc->X.Screen->width_in_pixels, sh = dc->X.Screen->height_in_pixels;
    LONG left = std::max<LONG>(0, -x), right = std::max<LONG>(0, x + w - sw);
    LONG top = std::max<LONG>(0, -y), bottom = std::max<LONG>(0, y + h - sh);
    x += left;
    tx += left;
    w -= left + right;
    y += top;
    ty += bottom;
    h -= top + bottom;
    if (w <= 0 || h <= 0) return GPI_ERROR;
  }
  // Where the bitmap holds the window as the last look saw it, the rows
  // drawn since are all that can differ: only those are copied (a line typed
  // into a 1920 x 1080 terminal is 13 rows for the server to copy, not 1080).
  // In the drawable's rows, as the changed rows below: a pixmap's rows start
  // Border above the window's own, and the border counts as drawn.
  bool narrowed = false;
  if (rowsKnown) {
    const LONG from = std::max<LONG>(y, drawnRows.Top);
    const LONG to = std::min<LONG>(y + h, drawnRows.Bottom + 2 * source->Border);
    if (from < to && (from > y || to < y + h)) {
      ty += y + h - to;  // bottom-up: the rows cut off below
      h = to - from;
      y = from;
      narrowed = true;
    }
  }
  const bool whole = tx == 0 && ty == 0 && w == bm->Width && h == bm->Height;
  // The window's pels and black around them make the whole bitmap: a copy
  // of the window as it is, though smaller than the picture. A copy cut by
  // the screen's edge is not.
  const bool complete = !narrowed && tx == wx && ty == wy && w == ww && h == wh && ax0 == 0 && ay0 == 0 &&
                        ax1 == bm->Width && ay1 == bm->Height;
  // Where the last copy was complete, the parts around the window are black
  // already.
  if (!rowsKnown) Blacken(bm, ax0, ay0, ax1, ay1, wx, wy, ww, wh);
  // Rows of the target, top-down.
  LONG row = bm->Height - (ty + h);
  // The drawn rows in the target (used with Composite, where y counts the
  // rows of the window's pixmap, its border included): the window's own rows
  // lie Border below the pixmap's, and the border around them counts as
  // drawn too.
  const LONG changedTop = row + drawnRows.Top - y, changedBottom = row + drawnRows.Bottom + 2 * source->Border - y;
  LONG bytesPerPel = bm->BitsPerPel / 8;
  LONG stride = ImageStride(w, bm->BitsPerPel, dc->ScanlinePad);
  bool direct = tx == 0 && w == bm->Width;  // the image's rows are the bitmap's rows
  // From the screen, into the scratch area: the bitmap's rows stay as they
  // are where the copy does not stand; a whole one replaces them by turning
  // the two areas round, without a copy.
  const bool flip = onScreen && whole;
  if (onScreen && !whole) direct = false;
  if (bm->ShmId >= 0) {
    // Sent now, answered when the pels are read: the server writes the
    // segment (about 0.5 ms at 1920 x 1080) while the caller goes on.
    uint8_t* at = direct && !flip ? bm->Bits + static_cast<size_t>(row) * static_cast<size_t>(bm->Stride) : Scratch(bm);
    auto offset = static_cast<uint32_t>(at - bm->Base);
    bm->PendingCopy =
        xcb_shm_get_image(c, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                          static_cast<uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, bm->Seg, offset);
    xcb_flush(c);
    bm->CopyPending = true;
    bm->PendingScratch = !direct;
    bm->PendingOnScreen = onScreen;
    bm->PendingFlip = flip;
    bm->PendingWindow = source->Win;
    bm->PendingRow = row;
    bm->PendingX = tx;
    bm->PendingWidth = w;
    bm->PendingHeight = h;
    bm->PendingStride = stride;
    NoteChangedRows(bm, rowsKnown, changedTop, changedBottom);
    bm->ChangedSinceRead = true;
    source->WholeCopyNeeded = !complete && !narrowed;
    if (source->Composite && source->Cover.Menus > 0) {
      // The menus go over the window's pels: those are taken in first.
      pm::FinishCopy(bm);
      PutMenusOver(bm, source, points);
    }
    return GPI_OK;
  }
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
      nullptr);
  if (r == nullptr) return GPI_ERROR;
  if (onScreen && CoveredMeanwhile(c, source->Win)) {
    std::free(r);
    source->WholeCopyNeeded = true;
    source->Cover.Known = false;
    return GPI_ERROR;  // another window's pels: the last picture stays
  }
  const uint8_t* data = xcb_get_image_data(r);
  size_t have = static_cast<size_t>(xcb_get_image_data_length(r));
  for (LONG i = 0; i < h && static_cast<size_t>(i + 1) * static_cast<size_t>(stride) <= have; ++i)
    std::memcpy(bm->Bits + static_cast<size_t>(row + i) * bm->Stride + static_cast<size_t>(tx * bytesPerPel),
                data + static_cast<size_t>(i) * stride, static_cast<size_t>(w) * static_cast<size_t>(bytesPerPel));
  std::free(r);
  NoteChangedRows(bm, rowsKnown, changedTop, changedBottom);
  bm->ChangedSinceRead = true;
  source->WholeCopyNeeded = !complete && !narrowed;
  if (source->Composite && source->Cover.Menus > 0) PutMenusOver(bm, source, points);
  return GPI_OK;
}
