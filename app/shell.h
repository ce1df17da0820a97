// The application shell: window system, control window and message loop.
#pragma once

#include "os2def.h"

// Runs the window system from its start to its teardown; returns when the
// control window has been closed and the recording thread has ended.
void RunShell();
