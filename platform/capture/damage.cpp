// A DAMAGE object on the recorded window, reporting only whether anything
// was drawn: each look moves what the server gathered into a region and
// fetches the region's extents in the same round trip, so nothing drawn
// between two looks can slip past both.
#include "capture/damage.h"

#include <cstdlib>
#include <cstring>

#include "x11/xconn.h"

namespace pm {

namespace {

std::string ErrorText(const char* what, const xcb_generic_error_t* e) {
  return std::string(what) +
         (e != nullptr ? " failed (X error " + std::to_string(e->error_code) + ")" : " got no reply");
}

bool HasWmState(xcb_connection_t* c, xcb_window_t w) {
  const char* name = "WM_STATE";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = a != nullptr ? a->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(a);
  if (atom == XCB_ATOM_NONE) return false;
  xcb_get_property_reply_t* p =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  bool has = p != nullptr && p->type != XCB_ATOM_NONE;
  std::free(p);
  return has;
}

xcb_window_t RootOf(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  xcb_window_t root = g != nullptr ? g->root : 0;
  std::free(g);
  return root;
}

}  // namespace

bool WatchChanges(xcb_connection_t* c, xcb_window_t w, ChangeWatch& watch, std::string& why) {
  watch = ChangeWatch{};
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (damage == nullptr || !damage->present || fixes == nullptr || !fixes->present) {
    why = "the X server has no DAMAGE or no XFIXES extension";
    return false;
  }
  // Both extensions must be told the version a client speaks before use.
  xcb_xfixes_query_version_reply_t* fv = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr);
  xcb_damage_query_version_reply_t* dv = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
  bool versions = fv != nullptr && fv->major_version >= 2 && dv != nullptr &&
                  (dv->major_version > 1 || (dv->major_version == 1 && dv->minor_version >= 1));
  std::free(fv);
  std::free(dv);
  if (!versions) {
    why = "the X server's DAMAGE is older than 1.1 or its XFIXES older than 2.0";
    return false;
  }
  xcb_window_t root = RootOf(c, w);
  if (root != 0 && WindowManagerRunning(c, root) && !HasWmState(c, w)) {
    why = "the window is a window manager's frame";
    return false;
  }
  ChangeWatch made;
  made.Conn = c;
  made.Parts = xcb_generate_id(c);
  xcb_generic_error_t* e = xcb_request_check(c, xcb_xfixes_create_region_checked(c, made.Parts, 0, nullptr));
  if (e != nullptr) {
    why = ErrorText("XFixesCreateRegion", e);
    std::free(e);
    return false;
  }
  made.Damage = xcb_generate_id(c);
  // One event at most between two looks; the looks do not depend on it.
  e = xcb_request_check(c, xcb_damage_create_checked(c, made.Damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  if (e != nullptr) {
    why = ErrorText("DamageCreate", e);
    std::free(e);
    xcb_xfixes_destroy_region(c, made.Parts);
    xcb_flush(c);
    return false;
  }
  watch = made;
  return true;
}

bool ChangedSinceLastLook(ChangeWatch& watch, DrawnRows* rows) {
  if (rows != nullptr) *rows = DrawnRows{};
  xcb_connection_t* c = watch.Conn;
  if (c == nullptr) return true;
  // The server moves what it gathered into Parts and empties its own, so
  // whatever it draws after this request is gathered for the next look.
  xcb_damage_subtract(c, watch.Damage, XCB_XFIXES_REGION_NONE, watch.Parts);
  xcb_xfixes_fetch_region_reply_t* r =
      xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, watch.Parts), nullptr);
  if (r == nullptr) return true;
  bool changed = r->extents.width > 0 && r->extents.height > 0;
  if (rows != nullptr && changed) *rows = DrawnRows{true, r->extents.y, int32_t{r->extents.y} + r->extents.height};
  std::free(r);
  return changed;
}

void StopWatching(ChangeWatch& watch) {
  if (watch.Conn == nullptr) return;
  xcb_damage_destroy(watch.Conn, watch.Damage);
  xcb_xfixes_destroy_region(watch.Conn, watch.Parts);
  xcb_flush(watch.Conn);
  watch = ChangeWatch{};
}

}  // namespace pm
