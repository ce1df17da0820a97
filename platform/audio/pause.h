// Private to the platform: the recording's pause. Signals ask for it (their
// handlers call only the async-signal-safe entry points below); the mixer
// thread takes it into effect and ends it, and counts the time paused.
#pragma once

#include <cstdint>

namespace mci {

// From signal handlers. TogglePause: paused if running, running if paused
// (SIGUSR1). PauseAndHalt: paused, and once the pause has taken effect the
// process stops as job control expects (SIGTSTP); with no recording running
// it stops at once. Resume: running again (SIGCONT), from the moment of the
// call: the sound delivered before it is dropped.
void TogglePause();
void PauseAndHalt();
void Resume();

// For the mixer thread, while it runs a recording. wakeFd (an eventfd)
// becomes readable whenever the pause is asked for or ended.
void TakePauses(int wakeFd);
// No longer: a stop owed to job control is made now.
void StopTakingPauses();
bool PauseWanted();
// The pause has taken effect at nowNs (no sound or picture goes into the
// files from here): counted, and a stop owed to job control is made here.
void PauseTookEffect(uint64_t nowNs);
// The pause has ended; the sound of the next buffer counts from the moment
// of the resume, which this gives (monotonic ns).
uint64_t PauseEnded();
// The first buffer after the pause has been handed over.
void FirstBufferAfterPause();

struct PauseFacts {
  bool Paused = false;    // in effect now
  uint32_t Resumes = 0;   // first buffers handed over after a pause
  uint64_t PausedNs = 0;  // time paused, the current pause included
};
PauseFacts QueryPause();
// Forgets the counts: a new recording begins.
void ResetPauses();

}  // namespace mci
