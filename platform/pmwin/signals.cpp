/*
 * Turns SIGINT, SIGTERM and SIGHUP into a count and a wake-up on a descriptor, so ordinary code
 * can act on them outside the handler. CatchSignals must run first, as it saves the actions that
 * StopCatchingSignals restores.
 */
#include "pmwin/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rtl.h"

namespace {

constexpr int Signals[3] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction Previous[3];

std::atomic<HWND> Target{NULLHANDLE};
std::atomic<int> WakeFd{-1};
std::atomic<int> Pending{0};
std::atomic<uint64_t> Ever{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Only async-signal-safe work: atomic counts and a write to the eventfd.
void OnSignal(int) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  Pending.fetch_add(1);
  Ever.fetch_add(1);
  int fd = WakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    WriteAll(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

namespace pm {

void CatchSignals(int wakeFd) {
  // Set before the handlers go in, so that even the first signal wakes the reader.
  WakeFd.store(wakeFd);
  Pending.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(Signals[i], &sa, &Previous[i]);
}

void StopCatchingSignals() {
  for (int i = 0; i < 3; ++i) sigaction(Signals[i], &Previous[i], nullptr);
  WakeFd.store(-1);
  Target.store(NULLHANDLE);
}

// Reads and clears in one step, so no signal between is lost: after two signals it returns 2, then
// 0.
int TakeSignals() { return Pending.exchange(0); }

uint64_t SignalsReceived() { return Ever.load(); }

void SetSignalTarget(HWND client) { Target.store(client); }

HWND SignalTarget() { return Target.load(); }

}  // namespace pm
