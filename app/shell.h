// The application shell: window system, control window and message loop.
#pragma once

#include "os2def.h"
#include "pmwin.h"

extern HAB AnchorBlock;   // the main thread's anchor block; the recording thread uses it too
extern HMQ MessageQueue;  // the main thread's message queue
extern HWND FrameWindow;  // the control window's frame

// Runs the window system from its start to its teardown; returns when the
// control window has been closed and the recording thread has ended. A
// window system that cannot start or a control window that cannot be made
// raises Exception with the reason.
void RunShell();
