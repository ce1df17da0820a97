#include "windows/signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

std::atomic<bool> StopArmed{false};
char ForcedText[512];  // made before any stop can come, written from the alarm
size_t ForcedLength = 0;

// The exit itself as the raw system call: a sanitizer's _exit first writes
// its reports, which took a second more.
void OnForcedStop(int) {
  ssize_t n = write(STDERR_FILENO, ForcedText, ForcedLength);
  (void)n;
  syscall(SYS_exit_group, 1);
}

// Only async-signal-safe work: atomic counts, a write to the eventfd, and
// the forced stop's timer.
void OnSignal(int) {
  int saved = errno;
  pm::ArmForcedStop();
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

void ArmForcedStop() {
  if (ForcedLength == 0 || StopArmed.exchange(true)) return;
  itimerval t{};
  t.it_value.tv_sec = ForcedStopMs / 1000;
  t.it_value.tv_usec = ForcedStopMs % 1000 * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void CatchSignals(int wakeFd) {
  if (ForcedLength == 0) {
    int n = std::snprintf(ForcedText, sizeof ForcedText,
                          "\n%s: stopped by force: the recording did not end within %.1f s of the stop request; "
                          "its files are as a kill leaves them (readable, up to about a second lost)\n",
                          program_invocation_short_name, ForcedStopMs / 1000.0);
    ForcedLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof ForcedText - 1) : 0;
    // Kept to the end of the process: a teardown that blocks is covered too.
    struct sigaction alarm {};
    alarm.sa_handler = OnForcedStop;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, nullptr);
  }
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

int TakeSignals() { return Pending.exchange(0); }

int PendingSignals() { return Pending.load(); }

uint64_t SignalsReceived() { return Ever.load(); }

void SetSignalTarget(HWND client) { Target.store(client); }

HWND SignalTarget() { return Target.load(); }

}  // namespace pm
