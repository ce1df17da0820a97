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

#include "pmgpi/blit.h"
#include "pmgpi/ps.h"
#include "rtl.h"

namespace pm {

namespace {

// Damage this long without a structure event behind it is the client's.
constexpr uint64_t PendingAgeNs = 20'000'000;

void CountDrawing(PmPresentationSpace* ps) {
  if (!ps->DrawnSince) {
    ps->DrawnX0 = ps->PendingX0, ps->DrawnY0 = ps->PendingY0, ps->DrawnX1 = ps->PendingX1, ps->DrawnY1 = ps->PendingY1;
  } else {
    ps->DrawnX0 = std::min(ps->DrawnX0, ps->PendingX0), ps->DrawnY0 = std::min(ps->DrawnY0, ps->PendingY0);
    ps->DrawnX1 = std::max(ps->DrawnX1, ps->PendingX1), ps->DrawnY1 = std::max(ps->DrawnY1, ps->PendingY1);
  }
  ps->DrawnSince = true;
  ps->DrawingGoesOn = true;
  ps->Pending = false;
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
        LONG x0 = d->area.x, y0 = d->area.y, x1 = x0 + d->area.width, y1 = y0 + d->area.height;
        if (!ps->Pending) {
          ps->PendingX0 = x0, ps->PendingY0 = y0, ps->PendingX1 = x1, ps->PendingY1 = y1;
          ps->PendingSinceNs = MonotonicNs();
        } else {
          ps->PendingX0 = std::min(ps->PendingX0, x0), ps->PendingY0 = std::min(ps->PendingY0, y0);
          ps->PendingX1 = std::max(ps->PendingX1, x1), ps->PendingY1 = std::max(ps->PendingY1, y1);
        }
        ps->Pending = true;
      }
      std::free(ev);
      continue;
    }
    bool structure = type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                     type == XCB_REPARENT_NOTIFY || type == XCB_DESTROY_NOTIFY;
    if (ps->Pending && !structure) CountDrawing(ps);
    ps->Pending = false;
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
      case XCB_EXPOSE:
        if (reinterpret_cast<xcb_expose_event_t*>(ev)->count == 0) ps->ExposedSinceMap = true;
        break;
      case XCB_MAP_NOTIFY:
        ps->Mapped = true;
        ps->NeedName = ps->WholeCopyNeeded = true;
        if (ps->Drawn != 0) {
          ps->AwaitingDraw = true;
          ps->ExposedSinceMap = ps->DrawnSince = ps->DrawingGoesOn = ps->Pending = false;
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
  // Drawn when what was drawn since the map spans the whole window, or when
  // the client drew and has stopped since the last copy (a client that
  // redraws only a part of it).
  bool whole = ps->DrawnSince && ps->DrawnX0 <= 0 && ps->DrawnY0 <= 0 && ps->DrawnX1 >= ps->Width - 2 * ps->Border &&
               ps->DrawnY1 >= ps->Height - 2 * ps->Border;
  bool settled = ps->DrawnSince && !ps->DrawingGoesOn;
  ps->DrawingGoesOn = false;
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

// Awaits the client's drawing as after a map where switching the form made
// the server expose a part of the window: that part holds what the screen
// showed there (another window), not the window's content.
void AwaitDrawingIfExposed(PmPresentationSpace* ps) {
  if (ps->Drawn == 0 || !ps->Mapped || ps->AwaitingDraw) return;
  ps->AwaitingDraw = true;
  ps->ExposedSinceMap = ps->DrawnSince = ps->DrawingGoesOn = ps->Pending = false;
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

bool CloseWindowSource(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Window) return false;
  // Closing the connection ends the redirection and frees the pixmap.
  pm::StopWatching(hps->Watch);
  pm::StopWatchingCover(hps->Cover);
  pm::CloseX(hps->X);
  delete hps;
  return true;
}

}  // namespace pm
