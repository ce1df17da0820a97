// Flushing to the disk on a thread of its own: a writer asks for its file's
// data to go to the disk and goes on at once, so a recording never waits
// for the disk (an fdatasync can take tens of milliseconds, longer than a
// frame period). A failed flush is kept and given to the writer's next ask.
#pragma once

namespace mmio_detail {

// Takes a slot for fd; -1 when none is free (the caller then flushes itself).
int FlusherAttach(int fd);
// Asks for fd's data to go to the disk soon; returns the error number of a
// background flush that failed since the last ask (0 when none).
int FlusherRequest(int slot);
// Waits for a flush of the slot in progress, then frees it.
void FlusherDetach(int slot);

}  // namespace mmio_detail
