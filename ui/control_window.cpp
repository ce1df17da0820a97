#include "control_window.h"

#include "capture_thread.h"
#include "doscalls.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"

namespace {

// Stack of the recording thread, bytes.
constexpr ULONG CaptureThreadStack = 65536;

std::string Quoted(const std::string& title) { return "\"" + title + "\""; }

}  // namespace

HWND FindTargetFrame(const std::string& title) {
  HWND found = NULLHANDLE;
  HENUM henum = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND hwnd = WinGetNextWindow(henum)) {
    CHAR text[256];
    LONG length = WinQueryWindowText(hwnd, sizeof text, text);
    if (static_cast<size_t>(length) == title.size() && title.compare(0, title.size(), text, static_cast<size_t>(length)) == 0) {
      found = hwnd;
      break;
    }
  }
  WinEndEnumWindows(henum);
  return found;
}

HWND FindClientWindow(HWND frame) {
  HWND found = NULLHANDLE;
  HENUM henum = WinBeginEnumWindows(frame);
  while (HWND hwnd = WinGetNextWindow(henum)) {
    if (WinQueryWindowUShort(hwnd, QWS_ID) == FID_CLIENT) {
      found = hwnd;
      break;
    }
  }
  WinEndEnumWindows(henum);
  return found;
}

void LookUpCaptureWindow() {
  const std::string& title = RecordingSettings.TargetTitle;
  TargetFrame = FindTargetFrame(title);
  if (TargetFrame == NULLHANDLE) Raise<Exception>("No window titled " + Quoted(title) + " was found");
  CaptureWindow = RecordingSettings.RecordWholeFrame ? TargetFrame : FindClientWindow(TargetFrame);
  if (CaptureWindow == NULLHANDLE) Raise<Exception>("The window titled " + Quoted(title) + " has no client area to record");
  SWP swp{};
  WinQueryWindowPos(CaptureWindow, &swp);
  CaptureWidth = swp.cx;
  CaptureHeight = swp.cy;
  if (CaptureWidth <= 0 || CaptureHeight <= 0)
    Raise<Exception>("The window titled " + Quoted(title) + " has no size to record (" + std::to_string(CaptureWidth) +
                     " by " + std::to_string(CaptureHeight) + " pels)");
}

MRESULT EXPENTRY ControlWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CREATE: {
      ClientWindow = hwnd;
      StopRequested = false;
      LookUpCaptureWindow();
      APIRET rc = DosCreateThread(&CaptureThreadId, CaptureThread, 0, 0, CaptureThreadStack);
      if (rc != NO_ERROR || CaptureThreadId == 0)
        Raise<Exception>("The recording thread cannot be started (error " + std::to_string(rc) + ")");
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    case WM_PAINT: {
      RECTL rect{};
      HPS hps = WinBeginPaint(ClientWindow, NULLHANDLE, &rect);
      WinFillRect(hps, &rect, SYSCLR_DIALOGBACKGROUND);
      WinEndPaint(hps);
      return nullptr;
    }
    case WM_CLOSE:
      StopRequested = true;
      DosWaitThread(&CaptureThreadId, DCWW_WAIT);
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}
