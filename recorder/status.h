// What a user sees while recording: a status line on standard error,
// refreshed about once a second when it is a terminal, and one summary line
// at the end.
#pragma once

#include "pmwin.h"

// Notes the start of the recording.
void StartProgress();
// Notes the end of the recording loop (the time the recording took ends
// here, not after the files are closed).
void EndProgress();
// Refreshes the status line when a second has passed (terminal only); no
// allocation, so the recording loop may call it every pass.
void ReportProgress();
// The summary: files written, time, frame periods, pictures, unchanged
// periods, repeats; and when the recording ran slow, the time it took and
// what that cost.
void ReportSummary();
// Says on standard error, on a line of its own, when the recorded window
// (the source windowPS of the pictures) went away, destroyed, unmapped or
// minimized, and when it is back, at the recording time of the pass; the
// status line says so meanwhile. Called once a pass, after the picture is
// taken; no allocation.
void ReportWindowShown(HPS windowPS);
