// Base services: threads, their priority, event and mutex semaphores.
#pragma once

#include "os2def.h"

typedef ULONG TID;
typedef TID* PTID;
typedef void (*PFNTHREAD)(ULONG param);

struct DosEventSem;
struct DosMutexSem;
typedef DosEventSem* HEV;
typedef HEV* PHEV;
typedef DosMutexSem* HMTX;
typedef HMTX* PHMTX;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_ALREADY_POSTED = 299;
constexpr APIRET ERROR_ALREADY_RESET = 300;
constexpr APIRET ERROR_NOT_OWNER = 288;
constexpr APIRET ERROR_SEM_BUSY = 301;
constexpr APIRET ERROR_INVALID_THREADID = 309;
constexpr APIRET ERROR_MAX_THRDS_REACHED = 164;
constexpr APIRET ERROR_TIMEOUT = 640;

constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;

constexpr ULONG CREATE_READY = 0;
constexpr ULONG STACK_SPARSE = 2;

constexpr ULONG DCWW_WAIT = 0;
constexpr ULONG DCWW_NOWAIT = 1;

constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYS_PROCESSTREE = 1;
constexpr ULONG PRTYS_THREAD = 2;
constexpr ULONG PRTYC_NOCHANGE = 0;

// Starts pfn(param) on a new thread with at least cbStack bytes of stack
// (raised to what the system and the libraries on the thread need). The
// thread's outermost level is the runtime's: an exception that leaves pfn is
// reported and ends the process. On failure *ptid is 0.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flags, ULONG cbStack);
// Waits for the thread to end (DCWW_WAIT) or tests it (DCWW_NOWAIT). A thread
// that has already been waited for, or never existed, gives
// ERROR_INVALID_THREADID at once.
APIRET DosWaitThread(PTID ptid, ULONG option);
// Changes the calling thread's (id 0) priority by delta levels within its
// class; on this system a level is one step of nice value per ten levels,
// raised only where the process may (otherwise refused, nothing changes).
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id);
// The identifier of the calling thread (0 for a thread not started here).
TID DosCurrentThreadId();

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG attributes, BOOL32 posted);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG postCount);
APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs);
APIRET DosQueryEventSem(HEV hev, PULONG postCount);
APIRET DosCloseEventSem(HEV hev);

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG attributes, BOOL32 owned);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Strip runners: a job over count like items (the rows of a picture) cut
// into contiguous strips that run at once on the process's worker threads
// (one per processor it may run on, but one) and on the caller. Made once
// for a job size at set-up; a job too small to gain from more threads than
// the caller's (under 2 MiB in all), or a process allowed one processor,
// gets a runner that holds no threads and runs every job on the caller.
struct DosStripRunner;
typedef DosStripRunner* HSTRIPS;
typedef HSTRIPS* PHSTRIPS;
// Does items [first, end) of a job; strips of one job run at once, so they
// must not write what another strip reads or writes.
typedef void (*PFNSTRIP)(PVOID context, ULONG first, ULONG end);

// A runner for jobs of count items of itemBytes bytes each. On failure
// *phs is null, which DosRunStrips takes as a runner without threads.
APIRET DosCreateStripRunner(PHSTRIPS phs, ULONG count, ULONG itemBytes);
// Runs pfn over [0, count) in strips and returns when every strip has run.
// A count other than the runner's, or a null runner, runs in one strip on
// the caller. An exception that leaves a strip is raised again here once
// every strip has ended: that of the lowest strip, the one that a loop over
// the items in order would have met first.
APIRET DosRunStrips(HSTRIPS hs, ULONG count, PFNSTRIP pfn, PVOID context);
// The strips a job of the runner's size is cut into (1: on the caller alone).
ULONG DosQueryStrips(HSTRIPS hs);
// Ends the runner (its threads when it held the last reference to them).
// A null runner is ignored.
APIRET DosCloseStripRunner(HSTRIPS hs);
