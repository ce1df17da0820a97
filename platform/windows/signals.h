// Private to the window services: SIGINT, SIGTERM and SIGHUP while a message
// queue exists. Each is counted and wakes the queue, which turns it into
// WM_CLOSE for the signal target, as if the user had closed that window.
#pragma once

#include <cstdint>

#include "os2def.h"

namespace pm {

// Catches the three signals from now on; each one makes wakeFd (an eventfd)
// readable. The handlers in place before are kept for StopCatchingSignals.
void CatchSignals(int wakeFd);
// Puts the handlers back that were in place before CatchSignals, and forgets
// the wake-up and the target.
void StopCatchingSignals();

// How many signals have come since the last call.
int TakeSignals();
// How many have come that no TakeSignals has taken yet: a stop asked for
// that nothing has acted on.
int PendingSignals();
// How many have come while they were caught, ever: a message box ends when
// this grows.
uint64_t SignalsReceived();

// A stop was asked for (a signal, or the user closing a window): unless the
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
