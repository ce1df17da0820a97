#include "windows/signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio/pause.h"
#include "rtl.h"
#include "runtime/signal_table.h"

namespace {

constexpr int Caught = sig::Count(sig::Action::Stop) + sig::Count(sig::Action::PauseAndHalt) +
                       sig::Count(sig::Action::TogglePause) + sig::Count(sig::Action::Resume);
struct sigaction Previous[Caught];

std::atomic<HWND> Target{NULLHANDLE};
std::atomic<int> WakeFd{-1};
std::atomic<int> Pending{0};
std::atomic<uint64_t> Ever{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The forced stop's timer: a real-time signal of its own, so that a signal
// from outside (SIGALRM included) never passes for it.
timer_t ForcedTimer{};
bool HaveTimer = false;
int TimerSignal = 0;
std::atomic<bool> StopArmed{false};
char ForcedText[512];  // made before any stop can come, written from the timer's handler
size_t ForcedLength = 0;

bool IsCaught(sig::Action a) {
  return a == sig::Action::Stop || a == sig::Action::PauseAndHalt || a == sig::Action::TogglePause ||
         a == sig::Action::Resume;
}

// The exit itself as the raw system call: a sanitizer's _exit first writes
// its reports, which took a second more. The same signal sent by someone
// else has its default action.
void OnForcedStop(int signo, siginfo_t* info, void*) {
  if (info == nullptr || info->si_code != SI_TIMER) {
    ::signal(signo, SIG_DFL);
    raise(signo);
    return;
  }
  ssize_t n = write(STDERR_FILENO, ForcedText, ForcedLength);
  (void)n;
  syscall(SYS_exit_group, 1);
}

// Only async-signal-safe work: atomic counts, writes to eventfds, the
// forced stop's timer, and the pause's requests.
void OnSignal(int signo) {
  int saved = errno;
  sig::Action does = sig::Action::Default;
  for (const sig::Rule& r : sig::Table)
    if (r.Signal == signo) does = r.Does;
  switch (does) {
    case sig::Action::Stop: {
      pm::ArmForcedStop();
      Pending.fetch_add(1);
      Ever.fetch_add(1);
      int fd = WakeFd.load();
      if (fd >= 0) {
        uint64_t one = 1;
        WriteAll(fd, &one, sizeof one);
      }
      break;
    }
    case sig::Action::PauseAndHalt: mci::PauseAndHalt(); break;
    case sig::Action::TogglePause: mci::TogglePause(); break;
    case sig::Action::Resume: mci::Resume(); break;
    case sig::Action::Ignore:
    case sig::Action::Default: break;
  }
  errno = saved;
}

}  // namespace

namespace pm {

void ArmForcedStop() {
  if (!HaveTimer || StopArmed.exchange(true)) return;
  itimerspec t{};
  t.it_value.tv_sec = ForcedStopMs / 1000;
  t.it_value.tv_nsec = ForcedStopMs % 1000 * 1'000'000;
  timer_settime(ForcedTimer, 0, &t, nullptr);
}

void CatchSignals(int wakeFd) {
  if (!HaveTimer) {
    int n = std::snprintf(ForcedText, sizeof ForcedText,
                          "\n%s: stopped by force: the recording did not end within %.1f s of the stop request; "
                          "its files are as a kill leaves them (readable, up to about a second lost)\n",
                          program_invocation_short_name, ForcedStopMs / 1000.0);
    ForcedLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof ForcedText - 1) : 0;
    // Kept to the end of the process: a teardown that blocks is covered too.
    TimerSignal = SIGRTMAX;
    struct sigaction timer {};
    timer.sa_sigaction = OnForcedStop;
    timer.sa_flags = SA_SIGINFO;
    sigemptyset(&timer.sa_mask);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = TimerSignal;
    // Without a timer a stop is not forced; it still stops.
    HaveTimer = ForcedLength > 0 && sigaction(TimerSignal, &timer, nullptr) == 0 &&
                timer_create(CLOCK_MONOTONIC, &ev, &ForcedTimer) == 0;
  }
  WakeFd.store(wakeFd);
  Pending.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  int i = 0;
  for (const sig::Rule& r : sig::Table)
    if (IsCaught(r.Does)) sigaction(r.Signal, &sa, &Previous[i++]);
}

void StopCatchingSignals() {
  int i = 0;
  for (const sig::Rule& r : sig::Table)
    if (IsCaught(r.Does)) sigaction(r.Signal, &Previous[i++], nullptr);
  WakeFd.store(-1);
  Target.store(NULLHANDLE);
}

int TakeSignals() { return Pending.exchange(0); }

int PendingSignals() { return Pending.load(); }

uint64_t SignalsReceived() { return Ever.load(); }

void SetSignalTarget(HWND client) { Target.store(client); }

HWND SignalTarget() { return Target.load(); }

}  // namespace pm
