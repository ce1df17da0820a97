// A window's presentation space as the source of copies. It holds its own
// connection, follows the window's size and mapping through its events, and
// where Composite exists redirects the window while anything may hide a part
// of it, so that the window's own pixmap (its content even where covered or
// off the screen) is read; a window that nothing covers is read from the
// screen, which costs the server one copy of every drawing less. DAMAGE on
// the window tells whether anything was drawn since the last copy.
#include <xcb/composite.h>
#include <xcb/damage.h>

#include <algorithm>
#include <cstdlib>

#include "capture/blit.h"
#include "capture/ps.h"
#include "rtl.h"

namespace pm {

namespace {

// Damage this long without a structure event behind it is the client's.
constexpr uint64_t PendingAgeNs = 20'000'000;
// A client that drew part of its window after a map and has drawn nothing
// for this long has drawn all it will: a pause of a client drawing the rest
// (a slow or loaded one, in bands) is far shorter.
constexpr uint64_t SettledNs = 1'000'000'000;
// Rectangles kept to tell whether the drawing since a map covers the
// window; beyond them (a client drawing in many small pieces) they are
// taken together as their bounding box.
constexpr size_t MaxDrawnRects = 256;

void AddRect(std::vector<PmDrawnRect>& rects, const PmDrawnRect& r) {
  if (rects.size() < MaxDrawnRects) {
    rects.push_back(r);
    return;
  }
  PmDrawnRect box = r;
  for (const PmDrawnRect& o : rects)
    box = {std::min(box.X0, o.X0), std::min(box.Y0, o.Y0), std::max(box.X1, o.X1), std::max(box.Y1, o.Y1)};
  rects.assign(1, box);
}

void CountDrawing(PmPresentationSpace* ps) {
  for (const PmDrawnRect& r : ps->PendingRects) AddRect(ps->DrawnRects, r);
  ps->PendingRects.clear();
  ps->DrawnSince = true;
  ps->Pending = false;
}

// Whether the rectangles together cover the target: each band between two
// of their edges is covered from the target's left edge to its right.
bool Covers(const std::vector<PmDrawnRect>& rects, const PmDrawnRect& target) {
  if (target.X1 <= target.X0 || target.Y1 <= target.Y0) return true;
  std::vector<LONG> ys{target.Y0, target.Y1};
  for (const PmDrawnRect& r : rects) {
    if (r.Y0 > target.Y0 && r.Y0 < target.Y1) ys.push_back(r.Y0);
    if (r.Y1 > target.Y0 && r.Y1 < target.Y1) ys.push_back(r.Y1);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<std::pair<LONG, LONG>> spans;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    spans.clear();
    for (const PmDrawnRect& r : rects)
      if (r.Y0 <= ys[i] && r.Y1 >= ys[i + 1] && r.X1 > r.X0) spans.emplace_back(r.X0, r.X1);
    std::sort(spans.begin(), spans.end());
    LONG reached = target.X0;
    for (const auto& s : spans) {
      if (s.first > reached) break;
      reached = std::max(reached, s.second);
    }
    if (reached < target.X1) return false;
  }
  return true;
}

// Whether what was drawn since the wait began covers what it waits for.
bool DrawnOver(const PmPresentationSpace* ps) {
  if (ps->AwaitWhole) return Covers(ps->DrawnRects, {0, 0, ps->Width - 2 * ps->Border, ps->Height - 2 * ps->Border});
  for (const PmDrawnRect& e : ps->ExposedRects)
    if (!Covers(ps->DrawnRects, e)) return false;
  return true;
}

}  // namespace

void FollowWindow(PmPresentationSpace* ps) {
  // The server itself damages the window where it copies pels into a new
  // pixmap: as the window is mapped (what lay beneath, before the exposure)
  // and as it is moved or resized (the old content, with the configure event
  // right behind it, at times in a later read). Neither is the client's
  // drawing: damage is counted once the next event other than damage (of
  // any damage object on the window) is not of the window's structure, or
  // when PendingAgeNs have passed without one.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(ps->X.Conn)) {
    uint8_t type = ev->response_type & 0x7F;
    if (ps->Drawn != 0 && type == ps->DamageEvent + XCB_DAMAGE_NOTIFY) {
      auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
      if (d->damage == ps->Drawn && ps->AwaitingDraw && ps->ExposedSinceMap) {
        LONG x0 = d->area.x, y0 = d->area.y;
        const uint64_t now = MonotonicNs();
        if (!ps->Pending) ps->PendingSinceNs = now;
        AddRect(ps->PendingRects, {x0, y0, x0 + d->area.width, y0 + d->area.height});
        ps->Pending = true;
        ps->LastDrawingNs = now;
      }
      std::free(ev);
      continue;
    }
    bool structure = type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                     type == XCB_REPARENT_NOTIFY || type == XCB_DESTROY_NOTIFY;
    if (ps->Pending && !structure) CountDrawing(ps);
    ps->Pending = false;
    ps->PendingRects.clear();
    switch (type) {
      case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (e->window != ps->Win) break;
        ps->Cover.Known = false;  // moved or resized inside its frame
        LONG w = e->width + 2 * e->border_width, h = e->height + 2 * e->border_width;
        if (w != ps->Width || h != ps->Height) ps->NeedName = ps->WholeCopyNeeded = true;
        ps->Width = w;
        ps->Height = h;
        ps->Border = e->border_width;
        break;
      }
      case XCB_EXPOSE: {
        auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
        if (ps->AwaitingDraw) AddRect(ps->ExposedRects, {e->x, e->y, LONG{e->x} + e->width, LONG{e->y} + e->height});
        if (e->count == 0) ps->ExposedSinceMap = true;
        break;
      }
      case XCB_MAP_NOTIFY:
        ps->Mapped = true;
        ps->NeedName = ps->WholeCopyNeeded = true;
        if (ps->Drawn != 0) {
          ps->AwaitingDraw = ps->AwaitWhole = true;
          ps->ExposedSinceMap = ps->DrawnSince = ps->Pending = false;
          ps->DrawnRects.clear();
          ps->PendingRects.clear();
          ps->ExposedRects.clear();
        }
        break;
      case XCB_UNMAP_NOTIFY:
        ps->Mapped = false;  // the named pixmap keeps the last content
        break;
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == ps->Win) ps->Gone = true;
        break;
      default: break;  // errors of unchecked requests
    }
    std::free(ev);
  }
  if (ps->Pending && MonotonicNs() - ps->PendingSinceNs >= PendingAgeNs) CountDrawing(ps);
}

bool ShowsContent(PmPresentationSpace* ps) {
  if (!ps->AwaitingDraw) return true;
  // Drawn when what was drawn since covers what the wait is for, or when
  // the client drew and then nothing for SettledNs (a client that redraws
  // only a part of it). Damage still pending is drawing going on.
  bool whole = ps->DrawnSince && DrawnOver(ps);
  bool settled = ps->DrawnSince && !ps->Pending && MonotonicNs() - ps->LastDrawingNs >= SettledNs;
  if (whole || settled) ps->AwaitingDraw = false;
  return !ps->AwaitingDraw;
}

xcb_drawable_t SourcePixmap(PmPresentationSpace* ps) {
  if (ps->Gone) return 0;
  if (ps->NeedName && ps->Mapped) {
    xcb_connection_t* c = ps->X.Conn;
    if (ps->Pixmap != 0) xcb_free_pixmap(c, ps->Pixmap);
    ps->Pixmap = xcb_generate_id(c);
    xcb_generic_error_t* e = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, ps->Win, ps->Pixmap));
    if (e != nullptr) {
      std::free(e);
      ps->Pixmap = 0;
    }
    ps->NeedName = false;
  }
  return ps->Pixmap;
}

namespace {

// Awaits the client's drawing where switching the form made the server
// expose a part of the window: that part holds what the screen showed there
// (another window), not the window's content; the rest is the window as the
// screen showed it, so only the exposed parts are waited for (a client
// that redraws the whole of a large window on any exposure takes seconds
// when loaded, and the recording would keep the last picture all that time).
void AwaitDrawingIfExposed(PmPresentationSpace* ps) {
  if (ps->Drawn == 0 || !ps->Mapped || ps->AwaitingDraw) return;
  ps->AwaitingDraw = true;
  ps->AwaitWhole = false;
  ps->ExposedSinceMap = ps->DrawnSince = ps->Pending = false;
  ps->DrawnRects.clear();
  ps->PendingRects.clear();
  ps->ExposedRects.clear();
  FollowWindow(ps);  // the switch's own events came before its reply
  if (!ps->ExposedSinceMap) ps->AwaitingDraw = false;
}

}  // namespace

void ChooseForm(PmPresentationSpace* ps) {
  // Not while the window's content is unknown (shown again, not drawn
  // yet): a switch copies pels the server would count as drawn.
  if (!ps->SwitchesForm || ps->Gone || ps->AwaitingDraw) return;
  pm::Covering now = pm::WhatCovers(ps->Cover);
  if (now == pm::Covering::Hidden) return;  // neither form reads it
  bool clear = now == pm::Covering::Nothing;
  if (clear == !ps->Composite) return;
  xcb_connection_t* c = ps->X.Conn;
  FollowWindow(ps);  // what came before the switch, in the old form
  xcb_generic_error_t* e =
      xcb_request_check(c, clear ? xcb_composite_unredirect_window_checked(c, ps->Win, XCB_COMPOSITE_REDIRECT_AUTOMATIC)
                                 : xcb_composite_redirect_window_checked(c, ps->Win, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (e != nullptr) {
    // Stay as it is, for good: redirected, everything is read; read from
    // the screen, what covers the window is recorded and DAMAGE cannot
    // tell its changes.
    std::free(e);
    ps->SwitchesForm = false;
    pm::StopWatchingCover(ps->Cover);
    if (!ps->Composite) {
      ps->Watching = false;
      pm::StopWatching(ps->Watch);
    }
    return;
  }
  // Unredirected, the server puts the pixmap's content back on the screen;
  // redirected, a new pixmap starts as the screen showed the window, and
  // what was hidden of it is exposed for its client to draw.
  if (ps->Pixmap != 0) xcb_free_pixmap(c, ps->Pixmap);
  ps->Pixmap = 0;
  ps->Composite = !clear;
  ps->NeedName = ps->WholeCopyNeeded = true;
  AwaitDrawingIfExposed(ps);
}

HPS OpenWindowSource(HWND hwnd) {
  if (hwnd == NULLHANDLE) {
    pm::SetLastError(PMERR_INVALID_HWND, "WinGetPS: no window");
    return nullptr;
  }
  PmAnchor* hab = pm::CurrentAnchor();
  auto* ps = new PmPresentationSpace;
  ps->Kind = PmPresentationSpace::Window;
  std::string why;
  if (!pm::OpenX(hab != nullptr ? hab->Display : std::string(), ps->X, why)) {
    pm::SetLastError(PMERR_NO_DISPLAY, why);
    delete ps;
    return nullptr;
  }
  xcb_connection_t* c = ps->X.Conn;
  ps->Win = hwnd;
  // Exposure: after a map, what is drawn after it is the client's.
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE;
  xcb_generic_error_t* e =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, hwnd, XCB_CW_EVENT_MASK, &mask));
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, hwnd), nullptr);
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, hwnd), nullptr);
  if (e != nullptr || g == nullptr || a == nullptr) {
    pm::SetLastError(PMERR_INVALID_HWND, "WinGetPS: " + pm::XErrorText(e));
    std::free(e);
    std::free(g);
    std::free(a);
    pm::CloseX(ps->X);
    delete ps;
    return nullptr;
  }
  ps->Width = g->width + 2 * g->border_width;
  ps->Height = g->height + 2 * g->border_width;
  ps->Border = g->border_width;
  ps->Mapped = a->map_state != XCB_MAP_STATE_UNMAPPED;
  std::free(g);
  std::free(a);
  // Raw rectangles: one event per drawing request, nothing to acknowledge.
  const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
  if (dmg != nullptr && dmg->present) {
    xcb_damage_query_version_reply_t* v = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
    if (v != nullptr) {
      ps->Drawn = xcb_generate_id(c);
      e = xcb_request_check(c, xcb_damage_create_checked(c, ps->Drawn, hwnd, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
      if (e != nullptr) ps->Drawn = 0;
      std::free(e);
      ps->DamageEvent = dmg->first_event;
    }
    std::free(v);
  }
  const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
  if (comp != nullptr && comp->present) {
    xcb_composite_query_version_reply_t* v =
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    bool usable = v != nullptr && (v->major_version > 0 || v->minor_version >= 2);
    std::free(v);
    // Redirected at the first copy where anything covers the window then;
    // where what covers it cannot be followed, redirected for good.
    std::string why;
    if (usable && pm::WatchCover(hab != nullptr ? hab->Display : std::string(), hwnd, ps->Cover, why)) {
      ps->SwitchesForm = true;
    } else if (usable) {
      e = xcb_request_check(c, xcb_composite_redirect_window_checked(c, hwnd, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      ps->Composite = e == nullptr;
      std::free(e);
    }
  }
  // Without Composite the screen is read, which other windows may cover
  // and draw on unseen by the window's own DAMAGE: every copy is made. With
  // it, the screen is read only while nothing covers the window.
  std::string unwatched;
  ps->Watching = (ps->Composite || ps->SwitchesForm) && pm::WatchChanges(c, hwnd, ps->Watch, unwatched);
  return ps;
}

bool WindowSourceShown(HPS hps) {
  return hps != nullptr && hps->Kind == PmPresentationSpace::Window && !hps->Gone && hps->Mapped;
}

bool CloseWindowSource(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Window) return false;
  // Closing the connection ends the redirection and frees the pixmap.
  pm::StopWatching(hps->Watch);
  pm::StopWatchingCover(hps->Cover);
  std::free(hps->PointerReply);
  pm::CloseX(hps->X);
  delete hps;
  return true;
}

}  // namespace pm
