// A window's presentation space as the source of copies. It holds its own
// connection, follows the window's size and mapping through its events, and
// where Composite exists redirects the window so that the window's own
// pixmap (its content even where covered or off the screen) is read, and
// DAMAGE on it tells whether anything was drawn since the last copy.
#include <xcb/composite.h>

#include <cstdlib>

#include "pmgpi/blit.h"
#include "pmgpi/ps.h"

namespace pm {

void FollowWindow(PmPresentationSpace* ps) {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(ps->X.Conn)) {
    switch (ev->response_type & 0x7F) {
      case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (e->window != ps->Win) break;
        LONG w = e->width + 2 * e->border_width, h = e->height + 2 * e->border_width;
        if (w != ps->Width || h != ps->Height) ps->NeedName = ps->WholeCopyNeeded = true;
        ps->Width = w;
        ps->Height = h;
        ps->Border = e->border_width;
        break;
      }
      case XCB_MAP_NOTIFY:
        ps->Mapped = true;
        ps->NeedName = ps->WholeCopyNeeded = true;
        break;
      case XCB_UNMAP_NOTIFY:
        ps->Mapped = false;  // the named pixmap keeps the last content
        break;
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == ps->Win) ps->Gone = true;
        break;
      default:
        break;  // errors of unchecked requests
    }
    std::free(ev);
  }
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

HPS OpenWindowSource(HWND hwnd) {
  if (hwnd == NULLHANDLE) return nullptr;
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
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_generic_error_t* e = xcb_request_check(c, xcb_change_window_attributes_checked(c, hwnd, XCB_CW_EVENT_MASK, &mask));
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, hwnd), nullptr);
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, hwnd), nullptr);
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
  const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
  if (comp != nullptr && comp->present) {
    xcb_composite_query_version_reply_t* v =
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    bool usable = v != nullptr && (v->major_version > 0 || v->minor_version >= 2);
    std::free(v);
    if (usable) {
      e = xcb_request_check(c, xcb_composite_redirect_window_checked(c, hwnd, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      ps->Composite = e == nullptr;
      std::free(e);
    }
  }
  // Without Composite the screen is read, which other windows may cover
  // and draw on unseen by the window's own DAMAGE: every copy is made.
  std::string unwatched;
  ps->Watching = ps->Composite && pm::WatchChanges(c, hwnd, ps->Watch, unwatched);
  return ps;
}

bool CloseWindowSource(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Window) return false;
  // Closing the connection ends the redirection and frees the pixmap.
  pm::StopWatching(hps->Watch);
  pm::CloseX(hps->X);
  delete hps;
  return true;
}

}  // namespace pm
