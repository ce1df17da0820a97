// Private to the window services: the registry of our own windows and the
// message queue they post to.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "pmwin.h"
#include "x11/xconn.h"

namespace pm {

struct OwnWindow {
  HWND Frame = NULLHANDLE;   // the top-level X window
  HWND Client = NULLHANDLE;  // its child, identifier FID_CLIENT
  PFNWP Proc = nullptr;      // the client's class procedure
  USHORT FrameId = 0;
  LONG Width = 0, Height = 0;  // current frame size, pels
  // Area to repaint, X coordinates (top-down), valid when Invalid is set.
  bool Invalid = false;
  bool PaintPosted = false;
  int16_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
};

// The name of the first class registered, the program's own (WM_CLASS of
// its windows); empty before one is registered.
std::string ProgramClass();

// Looks up our window (frame or client) and copies its record; false for a
// window that is not ours.
bool FindOwnWindow(HWND hwnd, OwnWindow& out);

// Turns one X event on the anchor's connection into at most one message.
bool TranslateEvent(PmAnchor* hab, xcb_generic_event_t* ev, QMSG& out);

}  // namespace pm
