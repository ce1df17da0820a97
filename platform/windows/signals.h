// Private to the window services: what each signal does to the program
// (the table in signals.cpp). While a message queue exists, SIGINT, SIGTERM
// and SIGHUP are counted and wake the queue, which turns each into WM_CLOSE
// for the signal target, as if the user had closed that window; SIGTSTP,
// SIGUSR1 and SIGCONT pause and resume the recording.
#pragma once

#include <cstdint>

#include "os2def.h"

namespace pm {

// Catches the signals of the table from now on; each stop makes wakeFd (an
// eventfd) readable. The handlers in place before are kept for
// StopCatchingSignals.
void CatchSignals(int wakeFd);
// Puts the handlers back that were in place before CatchSignals, and forgets
// the wake-up and the target.
void StopCatchingSignals();

// How many stop signals have come since the last call.
int TakeSignals();
// How many have come that no TakeSignals has taken yet: a stop asked for
// that nothing has acted on.
int PendingSignals();
// How many have come while they were caught, ever: a message box ends when
// this grows.
uint64_t SignalsReceived();

// A stop was asked for (a stop signal, or the user closing a window), and
// only then: unless the
// process has ended ForcedStopMs later (a recording thread that a stopped X
// server, sound server or device holds; a teardown that blocks), it ends
// then with exit code 1, saying so on standard error, its files as a kill
// leaves them. Safe in a signal handler; only the first call counts. The
// 2 s promised leave 0.5 s for the forced exit itself: under a thread
// checker on a loaded two-core machine it took up to 0.3 s.
constexpr long ForcedStopMs = 1500;
void ArmForcedStop();

// The client that the signals close (the last standard window created).
void SetSignalTarget(HWND client);
HWND SignalTarget();

}  // namespace pm
