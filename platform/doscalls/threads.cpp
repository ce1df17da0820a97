/*
 * Starts, joins and prioritises threads on top of pthread, tracking them in a fixed table guarded
 * by TableLock. Creation fills a free slot, from which the new thread copies its work. The slot
 * stays taken after the thread ends, until a wait joins the thread and clears it, so a program
 * that never waits runs out of slots.
 */
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "doscalls.h"
#include "rtl.h"

namespace {

// Sanitizers put red zones and shadow frames on the stack; give their builds
// room so that a stack sized for the plain build does not overflow there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t StackFactor = 8;
#else
constexpr size_t StackFactor = 1;
#endif

struct ThreadSlot {
  TID Id = 0;
  pthread_t Handle{};
  PFNTHREAD Proc = nullptr;
  ULONG Param = 0;
  bool Joinable = false;
};

constexpr size_t MaxThreads = 64;
std::mutex TableLock;
ThreadSlot Table[MaxThreads];
TID NextId = 2;  // 1 is the main thread
// Stays 0 in threads that did not come through ThreadStart, the main thread included.
thread_local TID CurrentId = 0;

void* ThreadStart(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  PFNTHREAD proc;
  ULONG param;
  {
    // DosCreateThread holds this lock until the slot is complete and the identifier handed out, so
    // proc cannot run before then.
    std::lock_guard<std::mutex> g(TableLock);
    proc = slot->Proc;
    param = slot->Param;
    CurrentId = slot->Id;
  }
  RunOutermost([&] { proc(param); });
  return nullptr;
}

}  // namespace

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flags, ULONG cbStack) {
  (void)flags;
  if (ptid == nullptr || pfn == nullptr) return ERROR_INVALID_PARAMETER;
  *ptid = 0;
  std::lock_guard<std::mutex> g(TableLock);
  ThreadSlot* slot = nullptr;
  for (auto& s : Table)
    if (s.Id == 0) {
      slot = &s;
      break;
    }
  if (slot == nullptr) return ERROR_MAX_THRDS_REACHED;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  size_t stack = std::max<size_t>(static_cast<size_t>(cbStack), PTHREAD_STACK_MIN) * StackFactor;
  pthread_attr_setstacksize(&attr, stack);
  slot->Id = NextId++;
  slot->Proc = pfn;
  slot->Param = param;
  int rc = pthread_create(&slot->Handle, &attr, ThreadStart, slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    *slot = ThreadSlot{};
    return rc == EAGAIN ? ERROR_MAX_THRDS_REACHED : ERROR_NOT_ENOUGH_MEMORY;
  }
  slot->Joinable = true;
  *ptid = slot->Id;
  return NO_ERROR;
}

APIRET DosWaitThread(PTID ptid, ULONG option) {
  if (ptid == nullptr || *ptid == 0) return ERROR_INVALID_THREADID;
  pthread_t handle;
  ThreadSlot* found = nullptr;
  {
    std::lock_guard<std::mutex> g(TableLock);
    for (auto& s : Table)
      if (s.Id == *ptid && s.Joinable) found = &s;
    if (found == nullptr) return ERROR_INVALID_THREADID;
    handle = found->Handle;
    if (option == DCWW_NOWAIT) {
      int rc = pthread_tryjoin_np(handle, nullptr);
      if (rc == EBUSY) return ERROR_SEM_BUSY;  // still running
      *found = ThreadSlot{};
      return NO_ERROR;
    }
    found->Joinable = false;  // only one waiter joins
  }
  // Joined outside the lock so that other threads can use the table meanwhile; the slot keeps its
  // Id, so no new thread can take it.
  pthread_join(handle, nullptr);
  std::lock_guard<std::mutex> g(TableLock);
  *found = ThreadSlot{};
  return NO_ERROR;
}

// A delta of 25 at nice 0 gives -2; one from -9 to 9 changes nothing, as the division drops the
// fraction.
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id) {
  (void)priorityClass;
  if (scope != PRTYS_THREAD || id != 0) return ERROR_INVALID_PARAMETER;
  // On Linux a nice value belongs to a single thread, so the kernel's thread id goes where a
  // process id is named.
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno tells a failure.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return ERROR_INVALID_PARAMETER;
  // 31 levels a class; ten levels make one step of nice, higher is more urgent.
  int wanted = std::clamp(nice - delta / 10, -20, 19);
  if (setpriority(PRIO_PROCESS, tid, wanted) != 0) return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

TID DosCurrentThreadId() { return CurrentId; }
