// Stands in for the recording engine until it is part of the build, so that
// the program says so instead of pretending to record.
#include "capture_thread.h"
#include "rtl.h"

void CaptureThread(ULONG) { Raise<Exception>("The recording engine is not part of this build yet"); }
