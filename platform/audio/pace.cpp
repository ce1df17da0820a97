#include "audio/pace.h"

#include <algorithm>

namespace mci {

namespace {

// A buffer whose sound is all in is handed over at most this much later, so
// that buffers are handed over at a steady pace (see PaceHold): longer
// than the spacing of the portions a sound server hands sound out in (4 ms
// evened out those of a server with 10 ms of latency, not those of one with
// 60 ms).
constexpr int64_t MostHoldNs = 20'000'000;
// The steady pace comes earlier by this share of each buffer's sound (in
// millionths), for a device whose clock runs a little faster than ours.
constexpr int64_t PaceDriftPpm = 200;
// When the last PaceWindow buffers all came earlier than the pace by more
// than they spread among themselves (and by more than PaceDropNs), a late
// one before them (this process stalled, or the server was busy) set the
// pace, and it drops to the latest of them at once, not at PaceDriftPpm.
// Their spread is the spacing of the server's portions, which alone never
// moves it (16 buffers: 0.11 s at 144/s, 0.67 s at 24/s). An excess within
// that spread drops too once PaceRun buffers in a row came earlier than the
// pace by more than PaceDropNs: without it a stall on PipeWire, whose
// portions spread the buffers by a few milliseconds, left the hand-overs
// 0.7 to 2.2 ms later than their sound (all in on time) 1.3 s after it.
// Dropping at the first window instead made the pace follow every peak of
// a server's jitter (at 144/s on PulseAudio, hand-overs 0.3 ms off their
// line, against 0.07 ms).
constexpr int64_t PaceDropNs = 1'000'000;
constexpr size_t PaceRun = 4 * PaceWindow;
// Shorter buffers are not held: a timed wait costs tens of microseconds (a
// timer's slack, a core's wake-up from idle), and once it costs more than a
// buffer lasts, holding falls behind for good. At 100,000 buffers a second
// (10 us each) a recording of 1 s took 3.55 s, and 3.0 to 8.7 s with
// wake-ups 50 us late; pictures are not taken at an even pace to a
// millisecond anyway.
constexpr int64_t LeastHeldBufferNs = 1'000'000;

}  // namespace

int64_t PaceHold(Pace& p, int64_t lateNs, int64_t bufferNs) {
  // Later than the pace, or so much earlier that it is sound catching up
  // (a burst after a stall): a new pace from here, and no hold.
  if (!p.Known || lateNs > p.Ns || p.Ns - lateNs > MostHoldNs) {
    p.Ns = lateNs;
  } else {
    p.Ns -= std::min(bufferNs * PaceDriftPpm / 1'000'000, p.Ns - lateNs);
  }
  p.Known = true;
  p.EarlyRun = p.Ns - lateNs > PaceDropNs ? p.EarlyRun + 1 : 0;
  p.RecentLateNs[p.RecentNext] = lateNs;
  p.RecentNext = (p.RecentNext + 1) % PaceWindow;
  p.RecentCount = std::min(p.RecentCount + 1, PaceWindow);
  if (p.RecentCount == PaceWindow) {
    const auto [earliest, latest] = std::minmax_element(p.RecentLateNs, p.RecentLateNs + PaceWindow);
    const int64_t excess = p.Ns - *latest;
    if (excess > std::max(PaceDropNs, *latest - *earliest) || (p.EarlyRun >= PaceRun && excess > PaceDropNs)) {
      p.Ns = *latest;
      p.EarlyRun = 0;
    }
  }
  return bufferNs < LeastHeldBufferNs ? 0 : p.Ns - lateNs;
}

}  // namespace mci
