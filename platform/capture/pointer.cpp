// The mouse pointer as the X server shows it (XFixes: its image, premultiplied
// ARGB, and where its hot spot is), placed on a window's presentation space,
// for a recorder that draws it into its pictures.
#include <xcb/xfixes.h>

#include <cstdlib>

#include "capture/ps.h"
#include "pmgpi.h"

namespace {

// XFixes 1.0 gives the cursor image; asked for once on the space's connection
// (a client that has not asked is served as of version 0).
bool PointerUsable(PmPresentationSpace* ps) {
  if (ps->PointerChecked) return ps->PointerUsable;
  ps->PointerChecked = true;
  xcb_connection_t* c = ps->X.Conn;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) {
    ps->PointerWhy = "the display has no XFixes extension";
    return false;
  }
  // The highest version the other users of this connection ask for
  // (DAMAGE's regions need 2.0), so that asking here lowers nothing.
  xcb_xfixes_query_version_reply_t* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 6, 0), nullptr);
  ps->PointerUsable = v != nullptr && v->major_version >= 1;
  if (!ps->PointerUsable) ps->PointerWhy = "the display's XFixes extension does not give the pointer's image";
  std::free(v);
  return ps->PointerUsable;
}

}  // namespace

BOOL WinQueryPointerImage(HPS hps, PPOINTERIMAGE image) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Window || image == nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "WinQueryPointerImage: not a window's presentation space");
    return FALSE;
  }
  *image = POINTERIMAGE{};
  if (!PointerUsable(hps)) {
    pm::SetLastError(PMERR_RESOURCE, "WinQueryPointerImage: " + hps->PointerWhy);
    return FALSE;
  }
  // The image and the window's place asked together: one round trip.
  xcb_connection_t* c = hps->X.Conn;
  xcb_xfixes_get_cursor_image_cookie_t ck = xcb_xfixes_get_cursor_image(c);
  xcb_translate_coordinates_cookie_t tk = xcb_translate_coordinates(c, hps->Win, hps->X.Screen->root, 0, 0);
  xcb_generic_error_t* e = nullptr;
  xcb_xfixes_get_cursor_image_reply_t* r = xcb_xfixes_get_cursor_image_reply(c, ck, &e);
  xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(c, tk, nullptr);
  std::free(hps->PointerReply);  // the pels handed out last time
  hps->PointerReply = r;
  if (r == nullptr || t == nullptr) {
    pm::SetLastError(PMERR_RESOURCE,
                     "WinQueryPointerImage: " + (r == nullptr ? pm::XErrorText(e) : std::string("the window is gone")));
    std::free(e);
    std::free(t);
    return FALSE;
  }
  image->ulSerial = r->cursor_serial;
  const LONG w = r->width, h = r->height;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r);
  const auto count = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (!t->same_screen || static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r)) < count) {
    std::free(t);
    return TRUE;  // on another screen: nothing over the window
  }
  // A pointer the application hid is an image with no pel to show.
  bool shows = false;
  for (size_t i = 0; i < count && !shows; ++i) shows = (argb[i] >> 24) != 0;
  if (shows) {
    // From the window's outer corner, as its pictures are.
    image->x = r->x - r->xhot - t->dst_x + hps->Border;
    image->y = r->y - r->yhot - t->dst_y + hps->Border;
    image->cx = w;
    image->cy = h;
    image->pulArgb = argb;
  }
  std::free(t);
  return TRUE;
}
