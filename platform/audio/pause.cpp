#include "audio/pause.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rtl.h"

namespace mci {

namespace {

std::atomic<bool> Wanted{false};
std::atomic<bool> HaltOwed{false};  // SIGTSTP: stop the process once paused
std::atomic<int> WakeFd{-1};
std::atomic<uint64_t> ResumeAtNs{0};

// Written by the mixer thread, read by the recording thread's status.
std::atomic<bool> InEffect{false};
std::atomic<uint64_t> SinceNs{0};  // when the pause in effect began
std::atomic<uint64_t> DoneNs{0};   // the pauses that have ended
std::atomic<uint32_t> Resumes{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

void Wake() {
  int fd = WakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  WriteAll(fd, &one, sizeof one);  // a full counter (EAGAIN) already wakes the thread
}

// The stop that Ctrl-Z asks of a process: SIGSTOP, which (unlike SIGTSTP
// with its default action) no handler can take and no orphaned process
// group discards. Whoever takes the debt first makes it.
void HaltIfOwed() {
  if (HaltOwed.exchange(false)) kill(getpid(), SIGSTOP);
}

}  // namespace

void TogglePause() {
  int saved = errno;
  bool was = Wanted.load();
  while (!Wanted.compare_exchange_weak(was, !was)) {
  }
  if (was) ResumeAtNs.store(MonotonicNs());
  Wake();
  errno = saved;
}

void PauseAndHalt() {
  int saved = errno;
  Wanted.store(true);
  HaltOwed.store(true);
  if (WakeFd.load() < 0) HaltIfOwed();  // nothing to pause: stopped at once
  else Wake();
  errno = saved;
}

void Resume() {
  int saved = errno;
  if (Wanted.exchange(false)) {
    ResumeAtNs.store(MonotonicNs());
    Wake();
  }
  errno = saved;
}

void TakePauses(int wakeFd) { WakeFd.store(wakeFd); }

void StopTakingPauses() {
  WakeFd.store(-1);
  if (InEffect.exchange(false)) DoneNs.fetch_add(MonotonicNs() - SinceNs.load());
  HaltIfOwed();
}

bool PauseWanted() { return Wanted.load(); }

void PauseTookEffect(uint64_t nowNs) {
  if (!InEffect.load()) {
    SinceNs.store(nowNs);
    InEffect.store(true);
  }
  HaltIfOwed();
}

uint64_t PauseEnded() {
  uint64_t at = ResumeAtNs.load();
  if (InEffect.exchange(false)) {
    uint64_t since = SinceNs.load();
    DoneNs.fetch_add(at > since ? at - since : 0);
  }
  return at;
}

void FirstBufferAfterPause() { Resumes.fetch_add(1); }

PauseFacts QueryPause() {
  PauseFacts f;
  f.Paused = InEffect.load();
  f.Resumes = Resumes.load();
  f.PausedNs = DoneNs.load();
  if (f.Paused) {
    uint64_t now = MonotonicNs(), since = SinceNs.load();
    f.PausedNs += now > since ? now - since : 0;
  }
  return f;
}

void ResetPauses() {
  DoneNs.store(0);
  Resumes.store(0);
  InEffect.store(false);
}

}  // namespace mci
