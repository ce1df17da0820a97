#include "control_window.h"

#include <cstdio>

#include "capture_thread.h"
#include "doscalls.h"
#include "globals.h"
#include "nls.h"
#include "rtl.h"
#include "settings.h"

namespace {

// Stack of the recording thread, bytes.
constexpr ULONG CaptureThreadStack = 65536;

std::string Quoted(const std::string& title) { return "\"" + title + "\""; }

// Characters of a window's title that take part in the comparison.
constexpr LONG TitleCharacters = 255;

// The bytes of the first most characters of UTF-8 text of length bytes.
LONG FirstCharacters(const CHAR* text, LONG length, LONG most) {
  LONG characters = 0;
  for (LONG i = 0; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters == most) return i;
    ++characters;
  }
  return length;
}

}  // namespace

namespace {

// A top-level window's text as the lookup reads it, in UTF-8: 256
// characters of up to 4 bytes each, of which the first 255 take part.
std::string WindowTitle(HWND hwnd) {
  CHAR text[TitleCharacters * 4 + 1];
  LONG length = FirstCharacters(text, WinQueryWindowText(hwnd, sizeof text, text), TitleCharacters);
  return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
}

}  // namespace

HWND FindTargetFrame(const std::string& title, int* matches) {
  HWND found = NULLHANDLE;
  int count = 0;
  HENUM henum = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND hwnd = WinGetNextWindow(henum)) {
    if (WindowTitle(hwnd) != title) continue;
    if (found == NULLHANDLE) found = hwnd;
    ++count;
    // Only a caller that counts needs the windows after the first.
    if (matches == nullptr) break;
  }
  WinEndEnumWindows(henum);
  if (matches != nullptr) *matches = count;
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
  // Titles are compared as text: the window's in UTF-8, the argument in the
  // encoding of the user's locale.
  const std::string title = NlsTextToUtf8(RecordingSettings.TargetTitle);
  int matches = 0;
  TargetFrame = FindTargetFrame(title, &matches);
  if (TargetFrame == NULLHANDLE) Raise<Exception>("No window titled " + Quoted(title) + " was found");
  CaptureWindow = RecordingSettings.RecordWholeFrame ? TargetFrame : FindClientWindow(TargetFrame);
  if (CaptureWindow == NULLHANDLE)
    Raise<Exception>("The window titled " + Quoted(title) + " has no client area to record");
  SWP swp{};
  WinQueryWindowPos(CaptureWindow, &swp);
  CaptureWidth = swp.cx;
  CaptureHeight = swp.cy;
  if (CaptureWidth <= 0 || CaptureHeight <= 0)
    Raise<Exception>("The window titled " + Quoted(title) + " has no size to record (" + std::to_string(CaptureWidth) +
                     " by " + std::to_string(CaptureHeight) + " pels)");
  if (matches > 1) {
    HWND client = FindClientWindow(TargetFrame);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(client != NULLHANDLE ? client : TargetFrame));
    WriteStdErr("vidloom: " + std::to_string(matches) + " windows are titled " + Quoted(EscapeControls(title)) +
                "; recording the topmost, window " + id + " (" + std::to_string(CaptureWidth) + " x " +
                std::to_string(CaptureHeight) + " pels)\n");
  }
}

void ListTargetFrames() {
  HENUM henum = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND hwnd = WinGetNextWindow(henum)) {
    // The application's own window, as other X tools name it; the client
    // area is what a recording without /W takes.
    HWND client = FindClientWindow(hwnd);
    SWP swp{};
    std::string size = "no client area";
    if (client != NULLHANDLE && WinQueryWindowPos(client, &swp))
      size = std::to_string(swp.cx) + "x" + std::to_string(swp.cy);
    std::printf("0x%08lX %s \"%s\"\n", static_cast<unsigned long>(client != NULLHANDLE ? client : hwnd), size.c_str(),
                EscapeControls(WindowTitle(hwnd)).c_str());
  }
  WinEndEnumWindows(henum);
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
    default: return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}
