/*
 * Builds event and mutex semaphores on pthread primitives; a handle points to a heap object that
 * the matching close call deletes. An event is a post count guarded by its own lock: posting
 * raises it and wakes the waiters, and it stays posted until a reset, since waiting takes nothing
 * from the count. Timed waits of both kinds turn their milliseconds into one absolute time on the
 * monotonic clock, so setting the wall clock neither stretches nor cuts them.
 */
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "doscalls.h"

struct DosEventSem {
  pthread_mutex_t Lock;
  pthread_cond_t Posted;
  ULONG PostCount;
};

struct DosMutexSem {
  pthread_mutex_t Lock;
};

namespace {

// One carry is enough, as both nanosecond parts are below a second: 2500 ms added at 700000000 ns
// gives 2 s and 1200000000 ns, carried to 3 s and 200000000 ns.
timespec Deadline(ULONG timeoutMs) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  t.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG attributes, BOOL32 posted) {
  (void)attributes;
  if (phev == nullptr || name != nullptr) return ERROR_INVALID_PARAMETER;
  auto* sem = new (std::nothrow) DosEventSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // The condition must use the clock that Deadline reads; by default it would compare the deadline
  // with the realtime clock.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_mutex_init(&sem->Lock, nullptr);
  pthread_cond_init(&sem->Posted, &ca);
  pthread_condattr_destroy(&ca);
  sem->PostCount = posted ? 1 : 0;
  *phev = sem;
  return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  pthread_mutex_lock(&hev->Lock);
  bool already = hev->PostCount > 0;
  ++hev->PostCount;
  pthread_cond_broadcast(&hev->Posted);
  pthread_mutex_unlock(&hev->Lock);
  return already ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  pthread_mutex_lock(&hev->Lock);
  // Read and cleared under one lock, so a simultaneous post lands either in this count or in the
  // next.
  ULONG count = hev->PostCount;
  hev->PostCount = 0;
  pthread_mutex_unlock(&hev->Lock);
  if (postCount != nullptr) *postCount = count;
  return count == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  APIRET rc = NO_ERROR;
  pthread_mutex_lock(&hev->Lock);
  if (timeoutMs == SEM_INDEFINITE_WAIT) {
    while (hev->PostCount == 0) pthread_cond_wait(&hev->Posted, &hev->Lock);
  } else {
    timespec until = Deadline(timeoutMs);
    while (hev->PostCount == 0) {
      if (pthread_cond_timedwait(&hev->Posted, &hev->Lock, &until) == ETIMEDOUT) {
        // A post may come in just as the time runs out; the count decides, so the post wins.
        if (hev->PostCount == 0) rc = ERROR_TIMEOUT;
        break;
      }
    }
  }
  pthread_mutex_unlock(&hev->Lock);
  return rc;
}

APIRET DosQueryEventSem(HEV hev, PULONG postCount) {
  if (hev == nullptr || postCount == nullptr) return ERROR_INVALID_HANDLE;
  pthread_mutex_lock(&hev->Lock);
  *postCount = hev->PostCount;
  pthread_mutex_unlock(&hev->Lock);
  return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) {
  if (hev == nullptr) return ERROR_INVALID_HANDLE;
  pthread_cond_destroy(&hev->Posted);
  pthread_mutex_destroy(&hev->Lock);
  delete hev;
  return NO_ERROR;
}

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG attributes, BOOL32 owned) {
  (void)attributes;
  if (phmtx == nullptr || name != nullptr) return ERROR_INVALID_PARAMETER;
  auto* sem = new (std::nothrow) DosMutexSem;
  if (sem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);  // the owner may request again
  pthread_mutex_init(&sem->Lock, &ma);
  pthread_mutexattr_destroy(&ma);
  if (owned) pthread_mutex_lock(&sem->Lock);
  *phmtx = sem;
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeoutMs) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  if (timeoutMs == SEM_INDEFINITE_WAIT) return pthread_mutex_lock(&hmtx->Lock) == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
  timespec until = Deadline(timeoutMs);
  // A free mutex is taken even when the deadline has passed, so a timeout of 0 works as a try.
  int rc = pthread_mutex_clocklock(&hmtx->Lock, CLOCK_MONOTONIC, &until);
  if (rc == ETIMEDOUT) return ERROR_TIMEOUT;
  return rc == 0 ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  return pthread_mutex_unlock(&hmtx->Lock) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
  if (hmtx == nullptr) return ERROR_INVALID_HANDLE;
  // A mutex still held is not deleted, and its handle stays valid.
  if (pthread_mutex_destroy(&hmtx->Lock) == EBUSY) return ERROR_SEM_BUSY;
  delete hmtx;
  return NO_ERROR;
}
