/*
 * Opens and closes the connection to the X server, wraps a few requests that wait for their reply,
 * and keeps the error state of the window services. OpenX fills an XConn whose screen pointer
 * lives only as long as its connection, so CloseX drops both together. The last error is held per
 * thread, while the current anchor is one pointer shared by the whole process. The request helpers
 * turn a missing reply into an empty value, NONE or false and leave the last error alone.
 */
#include "x11/xconn.h"

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pm {

namespace {

thread_local ERRORID ThreadError = PMERR_OK;
thread_local std::string ThreadErrorText;
std::atomic<PmAnchor*> Anchor{nullptr};

}  // namespace

const char* ConnectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection failed (no server there, refused, or broken)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
    default: return "unknown connection error";
  }
}

namespace {

// The table is indexed by the core protocol's error codes, so its order matters: 3 is BadWindow.
// Codes past its end are reported as an extension's.
const char* ErrorName(uint8_t code) {
  static const char* const names[] = {"Success",   "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                      "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                      "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                      "BadName",   "BadLength",  "BadImplementation"};
  return code < sizeof names / sizeof names[0] ? names[code] : "extension error";
}

}  // namespace

// out is written only on success and why only on failure; each failure after connecting closes the
// connection first.
bool OpenX(const std::string& display, XConn& out, std::string& why) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') {
    why = "cannot open the X display: DISPLAY is not set";
    return false;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(name, &screen);
  // xcb_connect reports failure through the connection's state, not a null pointer, and a failed
  // connection must still be disconnected.
  if (int err = xcb_connection_has_error(c); err != 0) {
    why = std::string("cannot open the X display \"") + name + "\": " + ConnectionErrorText(err);
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named by the display: ":0.1" asks for screen 1, one step.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    why = std::string("cannot open the X display \"") + name + "\": it has no screen " + std::to_string(screen);
    xcb_disconnect(c);
    return false;
  }
  out.Conn = c;
  out.Screen = it.data;
  return true;
}

// The reset makes a second call do nothing.
void CloseX(XConn& x) {
  if (x.Conn != nullptr) xcb_disconnect(x.Conn);
  x = XConn{};
}

// Does not free the error; that stays with the caller. Code 3 on request 12, minor 0, reads
// "BadWindow (3), request 12.0".
std::string XErrorText(const xcb_generic_error_t* e) {
  if (e == nullptr) return "no reply from the X server (connection lost)";
  return std::string(ErrorName(e->error_code)) + " (" + std::to_string(e->error_code) + "), request " +
         std::to_string(e->major_code) + "." + std::to_string(e->minor_code);
}

// Creates the atom if the server has none of that name. Each call waits for a reply.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::string GetProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t maxBytes) {
  // The length is in 4-byte units, rounded up: maxBytes 10 asks for 3 units, so up to 12 bytes can
  // come back.
  xcb_get_property_cookie_t ck = xcb_get_property(c, 0, w, prop, type, 0, (maxBytes + 3) / 4);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, ck, nullptr);
  std::string value;
  // On a type mismatch the server names the property's real type but sends no value, and the
  // result is empty, as for an absent property.
  if (r != nullptr && r->type != XCB_ATOM_NONE &&
      (type == static_cast<xcb_atom_t>(XCB_GET_PROPERTY_TYPE_ANY) || r->type == type)) {
    int len = xcb_get_property_value_length(r);
    if (len > 0) value.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(len));
  }
  std::free(r);
  return value;
}

bool WindowManagerRunning(xcb_connection_t* c, xcb_window_t root) {
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
  // Only one client at a time can select this event on the root window, and a window manager has
  // to; the mask read covers all clients.
  bool running = a != nullptr && (a->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
  std::free(a);
  return running;
}

void SetLastError(ERRORID id, std::string text) {
  ThreadError = id;
  ThreadErrorText = std::move(text);
}

void ClearLastError() {
  ThreadError = PMERR_OK;
  ThreadErrorText.clear();
}

ERRORID LastError() { return ThreadError; }
// The pointer holds until the same thread next sets or clears its error.
const char* LastErrorText() { return ThreadErrorText.c_str(); }

PmAnchor* CurrentAnchor() { return Anchor.load(); }
void SetCurrentAnchor(PmAnchor* hab) { Anchor.store(hab); }

}  // namespace pm
