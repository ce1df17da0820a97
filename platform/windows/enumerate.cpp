// Other applications' windows: the top-level windows a user sees, in
// stacking order, and their title, identifier and position. A top-level
// handle stands for the window manager's frame (or the window itself where
// there is none); its one child with FID_CLIENT is the application's window,
// the one that carries WM_STATE.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows/title_text.h"
#include "windows/windows.h"
#include "x11/xconn.h"

// Lists the windows on the screen through the X server and answers questions about one window's
// title, identifier, position and parent. WinBeginEnumWindows collects the whole list at once,
// WinGetNextWindow steps through it and WinEndEnumWindows frees it, so a window may already be
// gone when its handle is handed out. The queries need no enumeration; they work on the current
// anchor's connection and atoms. Title and identifier look among this program's own windows first
// and search the X tree or properties only for foreign ones.
struct PmEnumeration {
  std::vector<HWND> Windows;
  size_t Next = 0;
};

namespace {

// Reads zero bytes of the property: the reply's type alone tells whether it exists. A window that
// is gone gives no reply and counts as having none.
bool HasWmState(PmAnchor* hab, xcb_window_t w) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      hab->X.Conn, xcb_get_property(hab->X.Conn, 0, w, hab->WmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  bool has = r != nullptr && r->type != XCB_ATOM_NONE;
  std::free(r);
  return has;
}

// A failed query gives an empty list and parent 0. The root has parent 0 too, so callers cannot
// tell the two apart by it.
std::vector<xcb_window_t> Children(xcb_connection_t* c, xcb_window_t w, xcb_window_t* parent = nullptr) {
  std::vector<xcb_window_t> out;
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  if (t != nullptr) {
    xcb_window_t* ch = xcb_query_tree_children(t);
    out.assign(ch, ch + xcb_query_tree_children_length(t));  // bottom first
    if (parent != nullptr) *parent = t->parent;
  } else if (parent != nullptr) {
    *parent = 0;
  }
  std::free(t);
  return out;
}

// The descendant of w (w included) that carries WM_STATE; 0 when none.
xcb_window_t FindClient(PmAnchor* hab, xcb_window_t w) {
  std::vector<xcb_window_t> level{w};
  // Searches level by level, so a window nearer to w wins over a deeper one. Six rounds cover w
  // and five levels below it; each window looked at without success costs two round trips to the
  // server.
  for (int depth = 0; depth < 6 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t x : level) {
      if (HasWmState(hab, x)) return x;
      auto ch = Children(hab->X.Conn, x);
      // Reversed, so that of several siblings the topmost is tried first.
      next.insert(next.end(), ch.rbegin(), ch.rend());
    }
    level.swap(next);
  }
  return 0;
}

// Climbs until the parent is the root. For a client 0x20 in a frame 0x10, the first pass moves w
// to 0x10 and the second returns it. The result is 0 for the root itself, for a window that is
// gone, and after 16 steps without reaching the root.
xcb_window_t TopLevelOf(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  for (int i = 0; i < 16; ++i) {
    xcb_window_t parent = 0;
    Children(c, w, &parent);
    if (parent == 0) return 0;
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

// Viewable means that the window and all its ancestors are mapped. Override-redirect windows, such
// as menus and tooltips, bypass the window manager and are left out.
bool Viewable(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  bool ok = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect;
  std::free(a);
  return ok;
}

// The application window that a handle's title and client stand for.
xcb_window_t ClientOf(PmAnchor* hab, HWND hwnd, bool wm) {
  pm::OwnWindow own;
  if (pm::FindOwnWindow(hwnd, own)) return own.Frame == hwnd ? own.Client : 0;
  xcb_window_t client = FindClient(hab, hwnd);
  if (client != 0) return client;
  // Under a window manager a window without WM_STATE in its tree is no application's; without one
  // it stands for itself.
  return wm ? 0 : hwnd;
}

}  // namespace

// Null comes back only without an anchor. Otherwise the caller owns the result, even an empty one,
// and hands it to WinEndEnumWindows.
HENUM WinBeginEnumWindows(HWND parent) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (hab == nullptr) return nullptr;
  xcb_connection_t* c = hab->X.Conn;
  xcb_window_t root = hab->X.Screen->root;
  auto* e = new PmEnumeration;
  bool wm = pm::WindowManagerRunning(c, root);
  if (parent == HWND_DESKTOP) {
    // Empty without a window manager or when the property yields nothing; the root's children are
    // then listed instead.
    std::string stacking = wm ? pm::GetProperty(c, root, hab->NetClientListStacking, XCB_ATOM_WINDOW) : std::string();
    if (!stacking.empty()) {
      // Four bytes per window: 12 bytes give three clients, and an incomplete last entry is
      // dropped.
      std::vector<xcb_window_t> clients(stacking.size() / 4);
      std::memcpy(clients.data(), stacking.data(), clients.size() * 4);
      for (auto it = clients.rbegin(); it != clients.rend(); ++it) {  // top first
        xcb_window_t frame = TopLevelOf(c, root, *it);
        if (frame == 0 || !Viewable(c, frame)) continue;
        // Clients can share one frame; it is listed once, at the place of its topmost client.
        if (std::find(e->Windows.begin(), e->Windows.end(), frame) == e->Windows.end()) e->Windows.push_back(frame);
      }
    } else {
      auto top = Children(c, root);
      for (auto it = top.rbegin(); it != top.rend(); ++it) {
        if (!Viewable(c, *it)) continue;
        if (wm && FindClient(hab, *it) == 0) continue;  // the manager's own windows
        e->Windows.push_back(*it);
      }
    }
  } else {
    pm::OwnWindow own;
    if (pm::FindOwnWindow(parent, own)) {
      // The program's own client has no client below it, so its list stays empty.
      if (own.Frame == parent) e->Windows.push_back(own.Client);
    } else if (xcb_window_t client = ClientOf(hab, parent, wm)) {
      e->Windows.push_back(client);
    }
  }
  return e;
}

// NULLHANDLE marks the end, and also answers a null henum, so a loop after a failed begin simply
// does not run.
HWND WinGetNextWindow(HENUM henum) {
  if (henum == nullptr || henum->Next >= henum->Windows.size()) return NULLHANDLE;
  return henum->Windows[henum->Next++];
}

BOOL WinEndEnumWindows(HENUM henum) {
  if (henum == nullptr) return FALSE;
  delete henum;
  return TRUE;
}

namespace {

// Title bytes read at most: far more than any title the lookup compares.
constexpr uint32_t MaxTitleBytes = 65536;

// WM_NAME as UTF-8, by the property's type.
std::string WmName(PmAnchor* hab, xcb_window_t w) {
  xcb_connection_t* c = hab->X.Conn;
  // The length is counted in 32-bit units, hence the division: 65536 bytes are 16384 units.
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, MaxTitleBytes / 4), nullptr);
  std::string title;
  if (r != nullptr && r->type != XCB_ATOM_NONE && r->format == 8) {
    // A view into the reply, which must therefore stay allocated until the title is converted.
    std::string_view bytes(static_cast<const char*>(xcb_get_property_value(r)),
                           static_cast<size_t>(xcb_get_property_value_length(r)));
    pm::TitleType type = r->type == XCB_ATOM_STRING     ? pm::TitleType::Latin1
                         : r->type == hab->Utf8String   ? pm::TitleType::Utf8
                         : r->type == hab->CompoundText ? pm::TitleType::CompoundText
                                                        : pm::TitleType::Other;
    std::string typeName;
    if (type == pm::TitleType::Other) {
      xcb_get_atom_name_reply_t* n = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, r->type), nullptr);
      if (n != nullptr)
        typeName.assign(xcb_get_atom_name_name(n), static_cast<size_t>(xcb_get_atom_name_name_length(n)));
      std::free(n);
    }
    title = pm::TitleToUtf8(bytes, type, typeName);
  }
  std::free(r);
  return title;
}

}  // namespace

// Returns the bytes stored without the closing zero, for which size must leave room. The buffer is
// emptied before the checks that follow, so a later return of 0 leaves a valid empty string.
LONG WinQueryWindowText(HWND hwnd, LONG size, PCHAR text) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (text == nullptr || size <= 0) return 0;
  text[0] = '\0';
  if (hab == nullptr || hwnd == NULLHANDLE) return 0;
  xcb_connection_t* c = hab->X.Conn;
  pm::OwnWindow own;
  xcb_window_t named;
  if (pm::FindOwnWindow(hwnd, own)) {
    named = own.Frame;
  } else {
    named = FindClient(hab, hwnd);
    if (named == 0) named = hwnd;
  }
  // The title as the user sees it: _NET_WM_NAME where the window has one,
  // else WM_NAME in the encoding its type names. Read whole (a title of
  // size bytes of text may take more or fewer bytes in its own encoding),
  // then cut at a character.
  const size_t most = static_cast<size_t>(size - 1);
  std::string title = pm::GetProperty(c, named, hab->NetWmName, hab->Utf8String, MaxTitleBytes);
  if (title.empty()) title = WmName(hab, named);
  // With size 4 and the title "abé", three bytes may be used; the two-byte é does not fit whole,
  // so n is 2.
  size_t n = pm::Utf8Prefix(title, most);
  std::memcpy(text, title.data(), n);
  text[n] = '\0';
  return static_cast<LONG>(n);
}

USHORT WinQueryWindowUShort(HWND hwnd, LONG index) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (hab == nullptr || index != QWS_ID || hwnd == NULLHANDLE) return 0;
  pm::OwnWindow own;
  if (pm::FindOwnWindow(hwnd, own)) return hwnd == own.Client ? FID_CLIENT : own.FrameId;
  // A foreign frame does not carry WM_STATE itself, so under a window manager it gets 0 and only
  // its client gets FID_CLIENT.
  if (HasWmState(hab, hwnd)) return FID_CLIENT;
  // Without a window manager a top-level window stands for its own client.
  xcb_window_t parent = 0;
  Children(hab->X.Conn, hwnd, &parent);
  if (parent == hab->X.Screen->root && !pm::WindowManagerRunning(hab->X.Conn, parent)) return FID_CLIENT;
  return 0;
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP swp) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (swp == nullptr) return FALSE;
  *swp = SWP{};
  if (hab == nullptr || hwnd == NULLHANDLE) return FALSE;
  xcb_connection_t* c = hab->X.Conn;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, hwnd), nullptr);
  if (g == nullptr) {
    pm::SetLastError(PMERR_INVALID_HWND, "no such window");
    return FALSE;
  }
  // The geometry's own position is relative to the parent, which may be a frame, so the origin is
  // translated to the root.
  xcb_translate_coordinates_reply_t* t =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, hwnd, hab->X.Screen->root, 0, 0), nullptr);
  // X leaves the border out of width and height; it is added on both sides. The translated origin
  // lies inside the border, so left and top step back by one border width.
  LONG outerW = g->width + 2 * g->border_width, outerH = g->height + 2 * g->border_width;
  LONG left = (t != nullptr ? t->dst_x : 0) - g->border_width;
  LONG top = (t != nullptr ? t->dst_y : 0) - g->border_width;
  swp->hwnd = hwnd;
  swp->cx = outerW;
  swp->cy = outerH;
  swp->x = left;
  // Positions count from the bottom of the screen to the window's lower edge: on a screen 1080
  // high, top 100 and height 300 give y = 680.
  swp->y = hab->X.Screen->height_in_pixels - (top + outerH);
  std::free(g);
  std::free(t);
  return TRUE;
}

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (hab == nullptr || cmd != QW_PARENT || hwnd == NULLHANDLE || hwnd == HWND_DESKTOP) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "WinQueryWindow: no anchor, or not a window's parent asked for");
    return NULLHANDLE;
  }
  xcb_connection_t* c = hab->X.Conn;
  xcb_generic_error_t* e = nullptr;
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, hwnd), &e);
  if (t == nullptr) {
    pm::SetLastError(PMERR_INVALID_HWND, e != nullptr ? pm::XErrorText(e) : std::string("no such window"));
    std::free(e);
    return NULLHANDLE;
  }
  const xcb_window_t parent = t->parent;
  std::free(t);
  // Cleared so that NULLHANDLE for the root, which has no parent, can be told from a failure.
  pm::ClearLastError();
  if (hwnd == hab->X.Screen->root) return NULLHANDLE;
  return parent == hab->X.Screen->root ? HWND_DESKTOP : parent;
}
