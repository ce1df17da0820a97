// The anchor block: the process's X connection and the atoms it uses.
#include <cstdlib>
#include <string>

#include "pmwin.h"
#include "rtl.h"
#include "windows/msgbox.h"
#include "x11/xconn.h"

HAB WinInitialize(ULONG) {
  // The runtime's report of an exception nobody catches shows the box; it
  // works even before a connection exists, so plug it in first.
  SetErrorBoxProc(pm::ShowErrorBox);
  if (pm::CurrentAnchor() != nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "the window services are already started");
    return NULLHANDLE;
  }
  auto* hab = new PmAnchor{};
  std::string why;
  if (!pm::OpenX("", hab->X, why)) {
    delete hab;
    pm::SetLastError(PMERR_NO_DISPLAY, why);
    return NULLHANDLE;
  }
  const char* d = std::getenv("DISPLAY");
  hab->Display = d != nullptr ? d : "";
  xcb_connection_t* c = hab->X.Conn;
  hab->WmProtocols = pm::Atom(c, "WM_PROTOCOLS");
  hab->WmDeleteWindow = pm::Atom(c, "WM_DELETE_WINDOW");
  hab->WmState = pm::Atom(c, "WM_STATE");
  hab->NetWmName = pm::Atom(c, "_NET_WM_NAME");
  hab->Utf8String = pm::Atom(c, "UTF8_STRING");
  hab->CompoundText = pm::Atom(c, "COMPOUND_TEXT");
  hab->NetClientListStacking = pm::Atom(c, "_NET_CLIENT_LIST_STACKING");
  hab->MotifWmHints = pm::Atom(c, "_MOTIF_WM_HINTS");
  hab->NetWmWindowType = pm::Atom(c, "_NET_WM_WINDOW_TYPE");
  hab->NetWmWindowTypeNormal = pm::Atom(c, "_NET_WM_WINDOW_TYPE_NORMAL");
  hab->WmName = XCB_ATOM_WM_NAME;
  hab->WmClass = XCB_ATOM_WM_CLASS;
  pm::SetCurrentAnchor(hab);
  pm::ClearLastError();
  return hab;
}

BOOL WinTerminate(HAB hab) {
  if (hab == nullptr || hab != pm::CurrentAnchor()) return FALSE;
  pm::SetCurrentAnchor(nullptr);
  pm::CloseX(hab->X);
  delete hab;
  return TRUE;
}

ERRORID WinGetLastError(HAB) { return pm::LastError(); }
const char* WinGetLastErrorText(HAB) { return pm::LastErrorText(); }
