// Event and mutex semaphores over the standard library's primitives. Timed
// waits run on the monotonic clock, so a change of the wall clock neither
// stretches nor cuts them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "doscalls.h"

struct DosEventSem {
  std::mutex Lock;
  std::condition_variable Posted;
  ULONG PostCount = 0;
};

// Recursive: the owner may request again and releases as often as it
// requested. Ownership is kept here, so that a release by another thread is
// refused (ERROR_NOT_OWNER) and a semaphore still owned or waited for is not
// closed (ERROR_SEM_BUSY).
struct DosMutexSem {
  std::mutex Lock;
  std::condition_variable Freed;
  std::thread::id Owner;
  ULONG Requests = 0;  // by Owner, not yet released
  ULONG Waiters = 0;
};

namespace {

std::chrono::steady_clock::time_point Deadline(ULONG timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG attributes, BOOL32 posted) {
  (void)attributes;
  if (phev == nullptr || name != nullptr) return ERROR_INVALID_PARAMETER;
  auto* sem = new (std::nothrow) DosEventSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  sem->PostCount = posted ? 1 : 0;
  *phev = sem;
  return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  // Notified under the lock: a waiter that then closes the semaphore cannot
  // pull it away under the notification.
  std::lock_guard<std::mutex> g(hev->Lock);
  bool already = hev->PostCount > 0;
  ++hev->PostCount;
  hev->Posted.notify_all();
  return already ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  ULONG count;
  {
    std::lock_guard<std::mutex> g(hev->Lock);
    count = hev->PostCount;
    hev->PostCount = 0;
  }
  if (postCount != nullptr) *postCount = count;
  return count == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> g(hev->Lock);
  auto posted = [hev] { return hev->PostCount > 0; };
  if (timeoutMs == SEM_INDEFINITE_WAIT) {
    hev->Posted.wait(g, posted);
    return NO_ERROR;
  }
  return hev->Posted.wait_until(g, Deadline(timeoutMs), posted) ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosQueryEventSem(HEV hev, PULONG postCount) {
  if (hev == nullptr || postCount == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(hev->Lock);
  *postCount = hev->PostCount;
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  delete hev;
  return NO_ERROR;
}

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG attributes, BOOL32 owned) {
  (void)attributes;
  if (phmtx == nullptr || name != nullptr) return ERROR_INVALID_PARAMETER;
  auto* sem = new (std::nothrow) DosMutexSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (owned) {
    sem->Owner = std::this_thread::get_id();
    sem->Requests = 1;
  }
  *phmtx = sem;
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeoutMs) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(hmtx->Lock);
  if (hmtx->Requests > 0 && hmtx->Owner == self) {
    if (hmtx->Requests == 0xFFFFFFFFu) return ERROR_INVALID_HANDLE;  // the count would wrap
    ++hmtx->Requests;
    return NO_ERROR;
  }
  auto free = [hmtx] { return hmtx->Requests == 0; };
  ++hmtx->Waiters;
  bool got = true;
  if (timeoutMs == SEM_INDEFINITE_WAIT) hmtx->Freed.wait(g, free);
  else got = hmtx->Freed.wait_until(g, Deadline(timeoutMs), free);
  --hmtx->Waiters;
  if (!got) return ERROR_TIMEOUT;
  hmtx->Owner = self;
  hmtx->Requests = 1;
  return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(hmtx->Lock);
  if (hmtx->Requests == 0 || hmtx->Owner != std::this_thread::get_id()) return ERROR_NOT_OWNER;
  if (--hmtx->Requests > 0) return NO_ERROR;
  hmtx->Owner = std::thread::id();
  hmtx->Freed.notify_one();
  return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> g(hmtx->Lock);
    if (hmtx->Requests > 0 || hmtx->Waiters > 0) return ERROR_SEM_BUSY;
  }
  delete hmtx;
  return NO_ERROR;
}
