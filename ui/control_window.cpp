#include "control_window.h"

#include <cstdio>

#include "capture_thread.h"
#include "doscalls.h"
#include "globals.h"
#include "nls.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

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

namespace {

// How long a pick waits for the click, ms.
constexpr ULONG PickTimeoutMs = 30000;
// Titles offered when none equals the asked one.
constexpr size_t MostSimilarTitles = 5;

std::string IdText(HWND hwnd) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(hwnd));
  return id;
}

std::string AsciiUpperText(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

// The report of a title that no window bears: the titles that contain it
// whatever the case of its ASCII letters, topmost first, or where to look.
[[noreturn]] void RaiseNoSuchTitle(const std::string& title) {
  Exception e("No window titled " + Quoted(title) + " was found");
  const std::string wanted = AsciiUpperText(title);
  std::string similar;
  size_t count = 0;
  HENUM henum = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND hwnd = WinGetNextWindow(henum)) {
    if (count == MostSimilarTitles) break;
    std::string other = WindowTitle(hwnd);
    if (AsciiUpperText(other).find(wanted) == std::string::npos) continue;
    similar += (count++ == 0 ? "" : ", ") + Quoted(other);
  }
  WinEndEnumWindows(henum);
  e.Reason =
      count > 0 ? "Titles that contain it, case aside: " + similar : "vidloom --list shows the windows it can record";
  RaiseObject(e);
}

// The top-level window that an id stands for: the frame around it, as the
// enumeration yields it; the desktop stands for itself. NULLHANDLE when the
// id names no window.
HWND TopLevelWindowOf(HWND hwnd) {
  for (;;) {
    HWND parent = WinQueryWindow(hwnd, QW_PARENT);
    if (parent == HWND_DESKTOP) return hwnd;
    if (parent == NULLHANDLE) return WinGetLastError(AnchorBlock) == PMERR_OK ? hwnd : NULLHANDLE;
    hwnd = parent;
  }
}

bool AmongTargetFrames(HWND frame) {
  bool found = false;
  HENUM henum = WinBeginEnumWindows(HWND_DESKTOP);
  while (HWND hwnd = WinGetNextWindow(henum)) found = found || hwnd == frame;
  WinEndEnumWindows(henum);
  return found;
}

// The window the user clicks, or the one the id names: its top-level window.
HWND GivenOrPickedFrame() {
  HWND given = RecordingSettings.TargetWindowId;
  if (RecordingSettings.PickTargetWindow) {
    const std::string seconds = std::to_string(PickTimeoutMs / 1000);
    ULONG result = WinPickWindow(
        AnchorBlock, ("vidloom: click the window to record (Escape or Ctrl-C to cancel; " + seconds + " s)\n").c_str(),
        PickTimeoutMs, &given);
    switch (result) {
      case PICK_WINDOW: break;
      case PICK_ESCAPE: Raise<Exception>("No window was picked: Escape was pressed");
      case PICK_STOP: Raise<Exception>("No window was picked: stopped before a click");
      case PICK_TIMEOUT: Raise<Exception>("No window was picked: no click within " + seconds + " s");
      default: Raise<Exception>(std::string("No window can be picked: ") + WinGetLastErrorText(AnchorBlock));
    }
  }
  HWND frame = TopLevelWindowOf(given);
  if (frame == NULLHANDLE) Raise<Exception>("No window has the id " + IdText(given));
  if (!AmongTargetFrames(frame))
    Raise<Exception>("The window " + IdText(given) +
                     " is not one that vidloom records (not shown, or a menu or the window manager's own); vidloom "
                     "--list shows those it records");
  return frame;
}

}  // namespace

void LookUpCaptureWindow() {
  if (RecordingSettings.PickTargetWindow || RecordingSettings.TargetWindowId != 0) {
    // By id or by a click the title is not looked at; the report names the
    // window by the id that --list gives it.
    TargetFrame = GivenOrPickedFrame();
    CaptureWindow = RecordingSettings.RecordWholeFrame ? TargetFrame : FindClientWindow(TargetFrame);
    HWND client = FindClientWindow(TargetFrame);
    const std::string name = "The window " + IdText(client != NULLHANDLE ? client : TargetFrame);
    if (CaptureWindow == NULLHANDLE) Raise<Exception>(name + " has no client area to record");
    SWP swp{};
    WinQueryWindowPos(CaptureWindow, &swp);
    CaptureWidth = swp.cx;
    CaptureHeight = swp.cy;
    if (CaptureWidth <= 0 || CaptureHeight <= 0)
      Raise<Exception>(name + " has no size to record (" + std::to_string(CaptureWidth) + " by " +
                       std::to_string(CaptureHeight) + " pels)");
    return;
  }
  // Titles are compared as text: the window's in UTF-8, the argument in the
  // encoding of the user's locale.
  const std::string title = NlsTextToUtf8(RecordingSettings.TargetTitle);
  int matches = 0;
  TargetFrame = FindTargetFrame(title, &matches);
  if (TargetFrame == NULLHANDLE) RaiseNoSuchTitle(title);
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
