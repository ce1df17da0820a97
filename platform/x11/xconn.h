// Private base of the window and graphics services, which both stand on it:
// X connections, atoms, error texts, the calling thread's last error and the
// anchor block. It knows neither service.
#pragma once

#include <xcb/xcb.h>

#include <string>

#include "os2def.h"

namespace pm {

// An open connection and its default screen.
struct XConn {
  xcb_connection_t* Conn = nullptr;
  xcb_screen_t* Screen = nullptr;
};

// Connects to display (empty: DISPLAY). On failure returns false and sets
// why to "cannot open the X display ...: reason".
bool OpenX(const std::string& display, XConn& out, std::string& why);
void CloseX(XConn& x);

// Text of an X error ("BadWindow (3), request 20").
std::string XErrorText(const xcb_generic_error_t* e);

// Text of a connection error (xcb_connection_has_error).
const char* ConnectionErrorText(int code);

xcb_atom_t Atom(xcb_connection_t* c, const char* name);

// Reads a property as bytes; empty when missing.
std::string GetProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                        uint32_t maxBytes = 1u << 20);

// Whether a window manager runs on the screen of root: some client has
// asked for the root's structure requests (SubstructureRedirect).
bool WindowManagerRunning(xcb_connection_t* c, xcb_window_t root);

// The calling thread's last failure.
void SetLastError(ERRORID id, std::string text);
void ClearLastError();

}  // namespace pm

struct PmAnchor {
  pm::XConn X;
  std::string Display;  // as DISPLAY named it, for the connections of other threads
  xcb_atom_t WmProtocols, WmDeleteWindow, WmState, NetWmName, Utf8String, CompoundText, NetClientListStacking,
      MotifWmHints, NetWmWindowType, NetWmWindowTypeNormal, WmName, WmClass;
};

namespace pm {
// The process's anchor (one at a time); null before WinInitialize.
PmAnchor* CurrentAnchor();
void SetCurrentAnchor(PmAnchor* hab);
// The calling thread's last failure and its text.
ERRORID LastError();
const char* LastErrorText();
}  // namespace pm
