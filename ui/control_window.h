// The control window: finds the window to record when it is created, starts
// the recording thread, and stops and waits for it when it is closed.
#pragma once

#include <string>

#include "os2def.h"
#include "pmwin.h"

MRESULT EXPENTRY ControlWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// The first top-level window, in the enumeration's order, whose text equals
// title exactly (at most 255 bytes of each window's text take part);
// NULLHANDLE when none does.
HWND FindTargetFrame(const std::string& title);

// The child of frame with the identifier FID_CLIENT; NULLHANDLE when none.
HWND FindClientWindow(HWND frame);

// Sets TargetFrame, CaptureWindow, CaptureWidth and CaptureHeight from the
// settings' TargetTitle and RecordWholeFrame. Raises Exception, naming the
// title, when there is no such window or nothing of it to record.
void LookUpCaptureWindow();
