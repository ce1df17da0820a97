/*
 * Defines the shared values and the state they hold before their owners write them.
 */
#include "globals.h"

HWND ClientWindow = NULLHANDLE;
HWND TargetFrame = NULLHANDLE;
HWND CaptureWindow = NULLHANDLE;
LONG CaptureWidth = 0;
LONG CaptureHeight = 0;
TID CaptureThreadId = 0;
std::atomic<bool> StopRequested{false};

LONG BitCount = 0;
LONG TotalFrames = 0;
LONG FileIndex = 1;
LONG BlockAlign = 0;
