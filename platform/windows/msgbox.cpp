// The message box: a window of its own on a connection of its own, so that
// it works on any thread, also where the rest of the X state is broken.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows/msgbox.h"
#include "windows/signals.h"
#include "windows/windows.h"
#include "x11/xconn.h"

namespace {

constexpr uint32_t KeyReturn = 0xff0d, KeyKpEnter = 0xff8d, KeyEscape = 0xff1b;
constexpr int Margin = 12;                          // pels around the text
constexpr int ButtonWidth = 80, ButtonHeight = 26;  // pels

std::vector<std::string> SplitLines(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r') continue;
    if (*p == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += *p;
    }
  }
  lines.push_back(line);
  return lines;
}

struct Box {
  xcb_connection_t* C;
  xcb_window_t Win;
  xcb_gcontext_t Gc;
  int CharWidth, Ascent, LineHeight;
  int Width, Height;
  std::vector<std::string> Lines;
  xcb_rectangle_t Button;

  void Draw() {
    xcb_clear_area(C, 0, Win, 0, 0, 0, 0);
    int y = Margin + Ascent;
    for (const auto& line : Lines) {
      for (size_t i = 0; i < line.size(); i += 255) {
        std::string part = line.substr(i, 255);
        xcb_image_text_8(C, static_cast<uint8_t>(part.size()), Win, Gc,
                         static_cast<int16_t>(Margin + static_cast<int>(i) * CharWidth), static_cast<int16_t>(y),
                         part.data());
      }
      y += LineHeight;
    }
    xcb_poly_rectangle(C, Win, Gc, 1, &Button);
    int tx = Button.x + (Button.width - 2 * CharWidth) / 2;
    int ty = Button.y + (Button.height + Ascent) / 2 - 1;
    xcb_image_text_8(C, 2, Win, Gc, static_cast<int16_t>(tx), static_cast<int16_t>(ty), "OK");
    xcb_flush(C);
  }
};

}  // namespace

ULONG WinMessageBox(HWND, HWND, PCSZ text, PCSZ title, ULONG, ULONG) {
  // A stop that came before the box and that nothing has acted on (one
  // while the user was to pick a window) ends it as one during it would.
  if (pm::PendingSignals() > 0) return MBID_CANCEL;
  pm::XConn x;
  std::string why;
  if (!pm::OpenX("", x, why)) return MBID_ERROR;
  xcb_connection_t* c = x.Conn;
  xcb_screen_t* s = x.Screen;
  Box box{};
  box.C = c;
  box.Lines = SplitLines(text != nullptr ? text : "");

  xcb_font_t font = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_open_font_checked(c, font, 5, "fixed"));
  box.CharWidth = 6;
  box.Ascent = 11;
  box.LineHeight = 13;
  if (err == nullptr) {
    xcb_query_font_reply_t* q = xcb_query_font_reply(c, xcb_query_font(c, font), nullptr);
    if (q != nullptr) {
      box.CharWidth = std::max<int>(1, q->max_bounds.character_width);
      box.Ascent = q->font_ascent;
      box.LineHeight = q->font_ascent + q->font_descent;
    }
    std::free(q);
  } else {
    std::free(err);
    font = 0;
  }
  size_t longest = 0;
  for (const auto& l : box.Lines) longest = std::max(longest, l.size());
  box.Width = std::clamp<int>(static_cast<int>(longest) * box.CharWidth + 2 * Margin, 240, s->width_in_pixels);
  box.Height = static_cast<int>(box.Lines.size()) * box.LineHeight + 3 * Margin + ButtonHeight;
  box.Height = std::min<int>(box.Height, s->height_in_pixels);
  box.Button = {static_cast<int16_t>((box.Width - ButtonWidth) / 2),
                static_cast<int16_t>(box.Height - Margin - ButtonHeight), ButtonWidth, ButtonHeight};

  box.Win = xcb_generate_id(c);
  uint32_t values[2];
  values[0] = s->white_pixel;
  values[1] = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
              XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  int16_t left = static_cast<int16_t>((s->width_in_pixels - box.Width) / 2);
  int16_t top = static_cast<int16_t>((s->height_in_pixels - box.Height) / 2);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, box.Win, s->root, left, top, static_cast<uint16_t>(box.Width),
                    static_cast<uint16_t>(box.Height), 1, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  std::string t = title != nullptr ? title : "";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(t.size()), t.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, pm::Atom(c, "_NET_WM_NAME"), pm::Atom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(t.size()), t.data());
  // The box belongs to the program: the class the program registered names
  // it for the window manager, as it names the program's windows. Before any
  // class is registered, the name the process was started with stands in.
  std::string cls = pm::ProgramClass();
  if (cls.empty()) cls = program_invocation_short_name;
  std::string wmClass = cls + '\0' + cls + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wmClass.size()), wmClass.data());
  xcb_atom_t protocols = pm::Atom(c, "WM_PROTOCOLS"), del = pm::Atom(c, "WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, protocols, XCB_ATOM_ATOM, 32, 1, &del);
  xcb_atom_t dialog = pm::Atom(c, "_NET_WM_WINDOW_TYPE_DIALOG");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, pm::Atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                      &dialog);
  uint32_t hints[9] = {1 | 2, 1, 1, 0, 0, 0, 0, 0, 0};  // takes input, normal state
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, box.Win, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  box.Gc = xcb_generate_id(c);
  uint32_t gcv[3] = {s->black_pixel, s->white_pixel, font};
  xcb_create_gc(c, box.Gc, box.Win, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | (font != 0 ? XCB_GC_FONT : 0), gcv);

  // Keysyms of the keycodes, to tell Enter and Escape.
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_get_keyboard_mapping_reply_t* km = xcb_get_keyboard_mapping_reply(
      c,
      xcb_get_keyboard_mapping(c, setup->min_keycode,
                               static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  xcb_map_window(c, box.Win);
  xcb_flush(c);

  ULONG result = MBID_ERROR;
  bool pressedInButton = false;
  const uint64_t signalsBefore = pm::SignalsReceived();
  for (;;) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (ev == nullptr) {
      if (xcb_connection_has_error(c)) break;
      if (pm::SignalsReceived() != signalsBefore) {
        result = MBID_CANCEL;
        break;
      }
      // A signal taken by another thread is seen within 100 ms; one taken
      // by this thread ends the wait at once (EINTR).
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&fd, 1, 100);
      continue;
    }
    bool done = false;
    switch (ev->response_type & 0x7F) {
      case XCB_EXPOSE:
        if (reinterpret_cast<xcb_expose_event_t*>(ev)->count == 0) box.Draw();
        break;
      case XCB_MAP_NOTIFY:
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, box.Win, XCB_CURRENT_TIME);
        xcb_flush(c);
        break;
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        if (km != nullptr) {
          int per = km->keysyms_per_keycode;
          int index = (k->detail - setup->min_keycode) * per;
          if (index >= 0 && index < xcb_get_keyboard_mapping_keysyms_length(km)) {
            uint32_t sym = xcb_get_keyboard_mapping_keysyms(km)[index];
            if (sym == KeyReturn || sym == KeyKpEnter || sym == KeyEscape) done = true;
          }
        }
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        bool inside = b->event_x >= box.Button.x && b->event_x < box.Button.x + box.Button.width &&
                      b->event_y >= box.Button.y && b->event_y < box.Button.y + box.Button.height;
        if ((ev->response_type & 0x7F) == XCB_BUTTON_PRESS) pressedInButton = inside;
        else if (inside && pressedInButton) done = true;
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type == protocols && m->data.data32[0] == del) done = true;
        break;
      }
      default: break;
    }
    std::free(ev);
    if (done) {
      result = MBID_OK;
      break;
    }
  }
  std::free(km);
  pm::CloseX(x);
  return result;
}

namespace pm {

void ShowErrorBox(const std::string& title, const std::string& text) {
  // With the connection to the X server lost the report stays on standard
  // error: a box would go to a server that is going away (one that still
  // took the box's connection while it shut down kept the process waiting
  // for an OK that nobody could press), or that dropped us.
  if (PmAnchor* hab = CurrentAnchor();
      hab != nullptr && hab->X.Conn != nullptr && xcb_connection_has_error(hab->X.Conn))
    return;
  // The report's line breaks go to the box as carriage return and line feed.
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, crlf.c_str(), title.c_str(), 0, MB_OK | MB_ERROR | MB_MOVEABLE);
}

}  // namespace pm
