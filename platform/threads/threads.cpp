/*
 * Starts threads for the program, waits for them and shifts their priority, tracking them in a
 * fixed table under TableLock. A slot is taken when a thread starts and freed when a wait joins
 * it, so an ended thread nobody has waited for still counts towards MaxThreads.
 */
#include <pthread.h>

#include <cerrno>
#include <mutex>

#include "doscalls.h"
#include "threads/thread_start.h"

namespace {

struct ThreadSlot {
  // 0 marks a free slot.
  TID Id = 0;
  pthread_t Handle{};
  bool Joinable = false;
};

constexpr size_t MaxThreads = 64;
std::mutex TableLock;
ThreadSlot Table[MaxThreads];
TID NextId = 2;  // 1 is the main thread
thread_local TID CurrentId = 0;

}  // namespace

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flags, ULONG cbStack) {
  (void)flags;
  if (ptid == nullptr || pfn == nullptr) return ERROR_INVALID_PARAMETER;
  *ptid = 0;
  // Held across the start: a waiter cannot see the slot until its handle and id are both stored.
  std::lock_guard<std::mutex> g(TableLock);
  ThreadSlot* slot = nullptr;
  for (auto& s : Table)
    if (s.Id == 0) {
      slot = &s;
      break;
    }
  if (slot == nullptr) return ERROR_MAX_THRDS_REACHED;

  TID id = NextId++;
  dos::ThreadOptions options;
  options.StackBytes = cbStack;
  options.BlockSignals = false;  // the program's threads keep the mask of their creator
  int rc = dos::StartThread(
      options,
      [id, pfn, param] {
        // The id comes by value, since the thread may run before the slot is filled in.
        CurrentId = id;
        pfn(param);
      },
      &slot->Handle);
  if (rc != 0) {
    *slot = ThreadSlot{};
    return rc == EAGAIN ? ERROR_MAX_THRDS_REACHED : ERROR_NOT_ENOUGH_MEMORY;
  }
  slot->Id = id;
  slot->Joinable = true;
  *ptid = id;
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
      // Does not block, so it can run under TableLock.
      int rc = pthread_tryjoin_np(handle, nullptr);
      if (rc == EBUSY) return ERROR_SEM_BUSY;  // still running
      *found = ThreadSlot{};
      return NO_ERROR;
    }
    found->Joinable = false;  // only one waiter joins
  }
  // Joined without TableLock, so other threads can be started and waited for meanwhile. The slot's
  // Id stays set, which keeps the slot from being reused and found valid.
  int rc = dos::JoinThread(handle);
  std::lock_guard<std::mutex> g(TableLock);
  if (rc != 0) {
    found->Joinable = true;  // a thread waiting for itself (EDEADLK): the thread stays
    return ERROR_INVALID_THREADID;
  }
  *found = ThreadSlot{};
  return NO_ERROR;
}

APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id) {
  (void)priorityClass;
  // Only the calling thread can be changed. The division below truncates: delta 25 takes nice from
  // 0 to -2, and -9 to 9 moves nothing.
  if (scope != PRTYS_THREAD || id != 0) return ERROR_INVALID_PARAMETER;
  // 31 levels a class; ten levels make one step of nice, higher is more urgent.
  return dos::ChangeThreadNice(static_cast<int>(delta / 10)) == 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

TID DosCurrentThreadId() { return CurrentId; }
