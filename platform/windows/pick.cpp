// A window picked with the mouse: the pointer and the keyboard grabbed on a
// connection of its own (the anchor's events stay where they are), a cross
// for the pointer, and the press over a window the enumeration shows.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "rtl.h"
#include "windows/signals.h"
#include "windows/windows.h"
#include "x11/xconn.h"

namespace {

constexpr uint32_t KeyEscape = 0xff1b;
// The cursor font's crosshair glyph and its mask (the glyph after it).
constexpr uint16_t CrosshairGlyph = 34;
// A grab that another client holds may be let go a moment later (a menu
// closing, a key still down from the command line): tried this long, ms.
constexpr uint64_t GrabPatienceMs = 1000;
// A signal taken by another thread is seen within this, ms.
constexpr int SignalLookMs = 100;

const char* GrabStatusText(uint8_t status) {
  switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED: return "another program holds it (AlreadyGrabbed)";
    case XCB_GRAB_STATUS_INVALID_TIME: return "InvalidTime";
    case XCB_GRAB_STATUS_NOT_VIEWABLE: return "the screen is not viewable (GrabNotViewable)";
    case XCB_GRAB_STATUS_FROZEN: return "another program froze it (GrabFrozen)";
    default: return "refused";
  }
}

// True when w is one of the windows the enumeration of the desktop shows
// and not one of this program's.
bool Pickable(HWND w) {
  bool shown = false;
  HENUM all = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND h = WinGetNextWindow(all)) shown = shown || h == w;
  WinEndEnumWindows(all);
  if (!shown) return false;
  pm::OwnWindow own;
  if (pm::FindOwnWindow(w, own)) return false;
  HENUM one = WinBeginEnumWindows(w);
  HWND client = WinGetNextWindow(one);
  WinEndEnumWindows(one);
  return client == NULLHANDLE || !pm::FindOwnWindow(client, own);
}

uint64_t NowMs() { return MonotonicNs() / 1'000'000u; }

}  // namespace

ULONG WinPickWindow(HAB hab, PCSZ note, ULONG timeoutMs, PHWND picked) {
  if (picked != nullptr) *picked = NULLHANDLE;
  if (hab == nullptr || hab != pm::CurrentAnchor() || picked == nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "WinPickWindow: no anchor or no place for the window");
    return PICK_ERROR;
  }
  pm::XConn x;
  std::string why;
  if (!pm::OpenX(hab->Display, x, why)) {
    pm::SetLastError(PMERR_NO_DISPLAY, why);
    return PICK_ERROR;
  }
  xcb_connection_t* c = x.Conn;
  const xcb_window_t root = x.Screen->root;
  xcb_font_t font = xcb_generate_id(c);
  xcb_cursor_t cursor = XCB_NONE;
  if (xcb_generic_error_t* e = xcb_request_check(c, xcb_open_font_checked(c, font, 6, "cursor"))) {
    std::free(e);  // no cursor font: the pick works with the pointer as it is
  } else {
    cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, cursor, font, font, CrosshairGlyph, CrosshairGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_close_font(c, font);
  }

  // A stop counts from the call on, also one while the grabs are made.
  const uint64_t signalsBefore = pm::SignalsReceived();
  // Both grabs, each retried for a moment while another client holds it;
  // the keyboard first, so that once the pointer shows the cross, Escape
  // comes here too.
  std::string refused;
  const uint64_t grabUntil = NowMs() + GrabPatienceMs;
  bool pointer = false, keyboard = false;
  while (!(pointer && keyboard)) {
    if (!keyboard) {
      xcb_grab_keyboard_reply_t* g = xcb_grab_keyboard_reply(
          c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
      keyboard = g != nullptr && g->status == XCB_GRAB_STATUS_SUCCESS;
      if (!keyboard) refused = std::string("the keyboard cannot be grabbed: ") + GrabStatusText(g ? g->status : 255);
      std::free(g);
    }
    if (keyboard && !pointer) {
      xcb_grab_pointer_reply_t* g = xcb_grab_pointer_reply(
          c,
          xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                           XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor, XCB_CURRENT_TIME),
          nullptr);
      pointer = g != nullptr && g->status == XCB_GRAB_STATUS_SUCCESS;
      if (!pointer) refused = std::string("the pointer cannot be grabbed: ") + GrabStatusText(g ? g->status : 255);
      std::free(g);
    }
    if ((pointer && keyboard) || NowMs() >= grabUntil || xcb_connection_has_error(c) != 0 ||
        pm::SignalsReceived() != signalsBefore)
      break;
    poll(nullptr, 0, 20);
  }
  ULONG result = PICK_ERROR;
  if (pm::SignalsReceived() != signalsBefore) {
    result = PICK_STOP;
  } else if (!(pointer && keyboard)) {
    pm::SetLastError(PMERR_RESOURCE,
                     xcb_connection_has_error(c) != 0 ? pm::ConnectionErrorText(xcb_connection_has_error(c)) : refused);
  } else {
    if (note != nullptr) WriteStdErr(note);
    // Keysyms of the keycodes, to tell Escape.
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_get_keyboard_mapping_reply_t* km = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    const uint64_t until = NowMs() + timeoutMs;
    HWND pressed = NULLHANDLE;  // pressed over it; picked when let go
    for (;;) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c);
      if (ev == nullptr) {
        if (xcb_connection_has_error(c) != 0) {
          pm::SetLastError(PMERR_DISPLAY_LOST, pm::ConnectionErrorText(xcb_connection_has_error(c)));
          break;
        }
        if (pm::SignalsReceived() != signalsBefore) {
          result = PICK_STOP;
          break;
        }
        const uint64_t now = NowMs();
        if (now >= until) {
          result = PICK_TIMEOUT;
          break;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<uint64_t>(until - now, SignalLookMs)));
        continue;
      }
      const uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_KEY_PRESS && km != nullptr) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        int index = (k->detail - setup->min_keycode) * km->keysyms_per_keycode;
        if (index >= 0 && index < xcb_get_keyboard_mapping_keysyms_length(km) &&
            xcb_get_keyboard_mapping_keysyms(km)[index] == KeyEscape)
          result = PICK_ESCAPE;
      } else if (type == XCB_BUTTON_PRESS) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        pressed = b->child != XCB_NONE && Pickable(b->child) ? b->child : NULLHANDLE;
      } else if (type == XCB_BUTTON_RELEASE && pressed != NULLHANDLE) {
        *picked = pressed;
        result = PICK_WINDOW;
      }
      std::free(ev);
      if (result != PICK_ERROR) break;
    }
    std::free(km);
  }
  if (result != PICK_ERROR) pm::ClearLastError();
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  if (cursor != XCB_NONE) xcb_free_cursor(c, cursor);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the grabs let go before the close
  pm::CloseX(x);
  return result;
}
