// Private: what the X server's DAMAGE extension tells of a window's
// content, so that a copy of a window that nothing has drawn into since the
// last one can be left out.
#pragma once

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

namespace pm {

struct ChangeWatch {
  xcb_connection_t* Conn = nullptr;  // the connection that follows the window
  xcb_damage_damage_t Damage = 0;
  xcb_xfixes_region_t Parts = 0;  // receives what was drawn since the last look
};

// Starts watching window w on connection c: everything drawn into the window
// or its inferiors from now on is gathered by the server. False, with why,
// where that cannot be known: the server lacks DAMAGE 1.1 or XFixes 2.0, the
// requests fail, or w is a window manager's frame (a top-level window without
// WM_STATE while a manager runs), whose decoration the manager draws.
bool WatchChanges(xcb_connection_t* c, xcb_window_t w, ChangeWatch& watch, std::string& why);

// Whether anything was drawn into the window since the watch began or since
// the last look, and starts gathering afresh. One round trip: whatever the
// server had finished before this call (a drawing client's XSync returned) is
// counted here at the latest, and what comes after it is gathered for the
// next look. True also when the server does not answer. rows, when given:
// the rows of the window (its own coordinates, top row 0) that the drawing
// touched, [Top, Bottom), Known false where the server did not say.
struct DrawnRows {
  bool Known = false;
  int32_t Top = 0, Bottom = 0;
};
bool ChangedSinceLastLook(ChangeWatch& watch, DrawnRows* rows = nullptr);

// Ends the watch (the connection's close would too).
void StopWatching(ChangeWatch& watch);

}  // namespace pm
