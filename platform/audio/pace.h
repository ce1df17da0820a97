// Private to the platform: the steady pace at which the mixer hands over
// the buffers whose sound is all in. Sound comes from a sound server in
// portions (every 2.5 ms or so with 10 ms of latency) that fall across the
// buffers' ends, each buffer's last one at another distance from its end.
// Handed over as soon as they are in, the buffers would come as unevenly as
// the portions are spaced, and so would the pictures grabbed when they
// come, which then fall on both sides of a window's own drawing at the same
// rate, and lose its frames. Held until the latest that sound has come in
// lately, against the frames' own time, they come at the pace of the
// sound's frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mci {

constexpr size_t PaceWindow = 16;

struct Pace {
  bool Known = false;
  // The latest that sound has come in lately against its frames' own time
  // (ns): a buffer is handed over when that much time has passed since its
  // frames' time.
  int64_t Ns = 0;
  int64_t RecentLateNs[PaceWindow] = {};  // of the last buffers, in turn
  size_t RecentCount = 0, RecentNext = 0;
  size_t EarlyRun = 0;  // buffers in a row earlier than the pace by more than 1 ms
};

// A buffer of bufferNs of sound whose last frame came in lateNs after its
// time on the sound's own clock (since the capture started): how long from
// now to hold it (ns, 0 to MostHoldNs; 0 for buffers shorter than 1 ms).
// Also moves the pace.
int64_t PaceHold(Pace& p, int64_t lateNs, int64_t bufferNs);

}  // namespace mci
