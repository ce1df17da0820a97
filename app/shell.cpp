#include "shell.h"

#include <string>

#include "control_window.h"
#include "globals.h"
#include "rtl.h"

HAB AnchorBlock = NULLHANDLE;
HMQ MessageQueue = NULLHANDLE;
HWND FrameWindow = NULLHANDLE;

namespace {

[[noreturn]] void RaiseWindowFailure(const char* what) {
  std::string why = WinGetLastErrorText(AnchorBlock);
  Raise<Exception>(std::string(what) + (why.empty() ? std::string() : ": " + why));
}

}  // namespace

void RunShell() {
  AnchorBlock = WinInitialize(0);
  if (AnchorBlock == NULLHANDLE) Raise<Exception>(WinGetLastErrorText(NULLHANDLE));
  MessageQueue = WinCreateMsgQueue(AnchorBlock, 0);
  if (MessageQueue == NULLHANDLE) RaiseWindowFailure("The message queue cannot be created");
  if (!WinRegisterClass(AnchorBlock, "vidloom", ControlWindowProc, CS_SIZEREDRAW, 0))
    RaiseWindowFailure("The window class cannot be registered");

  ULONG frameFlags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_SHELLPOSITION | FCF_TASKLIST;
  FrameWindow = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &frameFlags, "vidloom", "Vidloom", WS_CLIPCHILDREN,
                                   NULLHANDLE, 100, &ClientWindow);
  if (FrameWindow == NULLHANDLE) {
    // A recording thread that was already started must not run on alone.
    if (CaptureThreadId != 0) {
      StopRequested = true;
      DosWaitThread(&CaptureThreadId, DCWW_WAIT);
    }
    RaiseWindowFailure("The control window cannot be created");
  }
  WinSetWindowPos(FrameWindow, NULLHANDLE, 0, 0, 100, 100, SWP_SIZE);

  QMSG message{};
  while (WinGetMsg(AnchorBlock, &message, NULLHANDLE, 0, 0)) WinDispatchMsg(AnchorBlock, &message);
  // The X server went away under the recording: the recording thread has
  // completed the files, but the recording did not end as asked.
  if (WinGetLastError(AnchorBlock) == PMERR_DISPLAY_LOST) RaiseWindowFailure("The recording ended early");

  WinDestroyWindow(FrameWindow);
  WinDestroyMsgQueue(MessageQueue);
  WinTerminate(AnchorBlock);
}
