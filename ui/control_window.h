// The control window: finds the window to record when it is created, starts
// the recording thread, and stops and waits for it when it is closed.
#pragma once

#include <string>

#include "os2def.h"
#include "pmwin.h"

MRESULT EXPENTRY ControlWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// The first top-level window, in the enumeration's order (topmost first),
// whose text (as UTF-8) equals title (UTF-8) exactly; at most 255
// characters of each window's text take part. NULLHANDLE when none does.
// With matches, every window is looked at and their number stored there.
HWND FindTargetFrame(const std::string& title, int* matches = nullptr);

// The child of frame with the identifier FID_CLIENT; NULLHANDLE when none.
HWND FindClientWindow(HWND frame);

// Sets TargetFrame, CaptureWindow, CaptureWidth and CaptureHeight from the
// settings' TargetTitle (in the user's locale's encoding) and
// RecordWholeFrame. Raises Exception, naming the title, when there is no
// such window or nothing of it to record.
// When several windows bear the title, says on standard error how many and
// which one is recorded.
void LookUpCaptureWindow();

// Prints on standard output one line for each top-level window the lookup
// would look at, in its order: the application window's identifier, its
// client size (width x height in pels) and its title, escaped and quoted.
void ListTargetFrames();
