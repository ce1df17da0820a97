// Private: whether anything can hide a part of a window on the screen, so
// that a window nothing covers can be read where the screen shows it and
// needs no pixmap of its own (Composite redirection makes the server copy
// every drawing into the screen once more).
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "x11/xconn.h"

namespace pm {

// An override-redirect window of the recorded window's own client (a menu,
// a drop-down list, a tooltip) over it: its outer edges and the origin of
// its inside, root coordinates.
struct CoverMenu {
  xcb_window_t Win = 0;
  int32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int32_t InsideX = 0, InsideY = 0;
  uint8_t Depth = 0;
};

struct CoverWatch {
  XConn X;  // its own connection: the root's structure events alone
  xcb_window_t Win = 0;
  // The window's client, and the client of the window inside it where it is
  // a window manager's frame (else the same): the id bits above the
  // server's resource mask.
  uint32_t Owner = 0, InnerOwner = 0, OwnerMask = 0;
  bool Known = false;            // State, the window's place and Menus hold as of the last root event
  int State = 0;                 // a Covering
  int32_t WinX0 = 0, WinY0 = 0;  // the window's outer top-left corner, root coordinates
  // Its client's menus that overlap it, bottom to top (the topmost
  // MaxMenus where there are more).
  static constexpr int MaxMenus = 8;
  int Menus = 0;
  CoverMenu Menu[MaxMenus];
};

// Starts following the top-level windows (the root's structure: map, unmap,
// configure, stacking, reparenting, destruction). False, with why, when the
// display cannot be opened or the root cannot be watched.
bool WatchCover(const std::string& display, xcb_window_t w, CoverWatch& watch, std::string& why);

enum class Covering {
  Nothing,  // viewable, wholly on the screen, no window above it overlaps it
  Some,     // a viewable window that may draw (not InputOnly), stacked above
            // its top-level window, overlaps it, or a part is off the screen
  Hidden,   // not viewable
  Unknown,  // the server's answer was incomplete (a change under way)
};

// What covers window w now. Takes in the root's events first and asks the
// server again only after one came (or the last answer was incomplete), so
// a call with nothing new costs no round trip.
Covering WhatCovers(CoverWatch& watch);

void StopWatchingCover(CoverWatch& watch);

}  // namespace pm
