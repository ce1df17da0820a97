// Process-wide values shared between the parts of the program. Each is
// written by one owner only (named beside it); readers on other threads see
// the value because it is written before the recording thread starts, except
// StopRequested, which is atomic.
#pragma once

#include <atomic>

#include "doscalls.h"
#include "os2def.h"

// Control window (written on WM_CREATE, before the recording thread starts).
extern HWND ClientWindow;                // the control window's client
extern HWND TargetFrame;                 // first top-level window with the title, or NULLHANDLE
extern HWND CaptureWindow;               // the window whose pels are recorded
extern LONG CaptureWidth;                // pels, fixed for the run
extern LONG CaptureHeight;               // pels, fixed for the run
extern TID CaptureThreadId;              // the recording thread
extern std::atomic<bool> StopRequested;  // set by the main thread, polled by the recording thread

// Recording thread.
extern LONG BitCount;     // bits per pel of the display's bitmap format
extern LONG TotalFrames;  // frame periods to record
extern LONG FileIndex;    // number of the current file pair, 1 for the first
extern LONG BlockAlign;   // bytes per sample frame: SampleBytes * Channels
