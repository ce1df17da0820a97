#include "threads/work_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "threads/thread_start.h"

namespace dos {

namespace {

struct Job {
  void (*Run)(void*, unsigned) = nullptr;
  void* Context = nullptr;
  unsigned Pieces = 0;
  unsigned Next = 0;       // the next piece to hand out
  unsigned Done = 0;       // pieces ended
  int Nice = NiceUnknown;  // the caller's, for the workers that run its pieces
  std::exception_ptr Error;
};

// A piece's own work needs little stack (a JPEG strip, a row copy); the
// sanitizer builds multiply it.
constexpr size_t WorkerStackBytes = size_t{512} * 1024;

}  // namespace

struct WorkPool {
  std::mutex Lock;
  std::condition_variable WorkCame;  // a job was queued, or Stopping
  std::condition_variable PieceEnded;
  std::vector<Job*> Queue;  // jobs with pieces not yet handed out, oldest first
  bool Stopping = false;
  std::vector<pthread_t> Threads;
  std::string StartError;
  unsigned Users = 0;
};

namespace {

std::mutex SharedLock;  // guards Shared and WantedWorkers
WorkPool* Shared = nullptr;
int WantedWorkers = -1;

// Hands out the next piece of the oldest job; the job leaves the queue with
// its last piece. Under pool->Lock.
Job* TakePiece(WorkPool* pool, Job* only, unsigned* piece) {
  auto it = pool->Queue.begin();
  if (only) it = std::find(pool->Queue.begin(), pool->Queue.end(), only);
  if (it == pool->Queue.end()) return nullptr;
  Job* job = *it;
  *piece = job->Next++;
  if (job->Next == job->Pieces) pool->Queue.erase(it);
  return job;
}

// Runs one piece outside the lock and counts it ended under it.
void RunOne(WorkPool* pool, std::unique_lock<std::mutex>& held, Job* job, unsigned piece) {
  held.unlock();
  std::exception_ptr error;
  try {
    job->Run(job->Context, piece);
  } catch (...) {
    error = std::current_exception();
  }
  held.lock();
  if (error && !job->Error) job->Error = error;
  if (++job->Done == job->Pieces) pool->PieceEnded.notify_all();
}

// A worker does its caller's work at its caller's urgency (a recording
// thread raised above the rest would otherwise wait on workers that every
// other process on the machine goes before), as far as the process may
// change it; one system call only when the urgency changes.
void WorkerLoop(WorkPool* pool) {
  int nice = ThreadNice();
  std::unique_lock<std::mutex> held(pool->Lock);
  for (;;) {
    pool->WorkCame.wait(held, [&] { return pool->Stopping || !pool->Queue.empty(); });
    unsigned piece = 0;
    Job* job = TakePiece(pool, nullptr, &piece);
    if (!job) return;  // stopping with nothing queued
    if (job->Nice != NiceUnknown && job->Nice != nice && SetThreadNice(job->Nice) == 0) nice = job->Nice;
    RunOne(pool, held, job, piece);
  }
}

WorkPool* MakePool(int wanted) {
  auto* pool = new WorkPool;
  // Room for the jobs of several callers at once, so that queuing a job
  // allocates nothing.
  pool->Queue.reserve(16);
  const unsigned workers = wanted >= 0 ? static_cast<unsigned>(wanted) : AllowedProcessors() - 1;
  ThreadOptions options;
  options.StackBytes = WorkerStackBytes;
  for (unsigned i = 0; i < workers; ++i) {
    pthread_t thread;
    if (int rc = StartThread(
            options, [pool] { WorkerLoop(pool); }, &thread);
        rc != 0) {
      pool->StartError =
          "cannot start worker " + std::to_string(i + 1) + " of " + std::to_string(workers) + ": " + std::strerror(rc);
      break;
    }
    pool->Threads.push_back(thread);
  }
  return pool;
}

void EndPool(WorkPool* pool) {
  {
    std::lock_guard<std::mutex> held(pool->Lock);
    pool->Stopping = true;
  }
  pool->WorkCame.notify_all();
  for (pthread_t t : pool->Threads) JoinThread(t);
  delete pool;
}

}  // namespace

unsigned AllowedProcessors() {
  // The mask may be wider than the default cpu_set_t on a large machine.
  for (int n = 1024; n <= 1 << 16; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

WorkPool* AcquireWorkPool() {
  std::lock_guard<std::mutex> held(SharedLock);
  if (!Shared) Shared = MakePool(WantedWorkers);
  ++Shared->Users;
  return Shared;
}

void ReleaseWorkPool(WorkPool* pool) {
  if (!pool) return;
  // Ended under SharedLock, so that a pool made by the next Acquire never
  // runs beside the threads of this one.
  std::lock_guard<std::mutex> held(SharedLock);
  if (--pool->Users != 0) return;
  if (Shared == pool) Shared = nullptr;
  EndPool(pool);
}

unsigned WorkPoolWorkers(const WorkPool* pool) { return pool ? static_cast<unsigned>(pool->Threads.size()) : 0; }

std::string WorkPoolStartError(const WorkPool* pool) { return pool ? pool->StartError : std::string(); }

void SetWorkPoolWorkers(int workers) {
  std::lock_guard<std::mutex> held(SharedLock);
  WantedWorkers = workers < 0 ? -1 : workers;
}

void RunPieces(WorkPool* pool, unsigned pieces, void (*run)(void* context, unsigned piece), void* context) {
  if (pieces == 0) return;
  if (!pool || pool->Threads.empty() || pieces == 1) {
    for (unsigned i = 0; i < pieces; ++i) run(context, i);
    return;
  }
  Job job;
  job.Run = run;
  job.Context = context;
  job.Pieces = pieces;
  job.Nice = ThreadNice();
  std::unique_lock<std::mutex> held(pool->Lock);
  pool->Queue.push_back(&job);
  // Wake only as many workers as there are pieces for besides the caller's.
  if (pieces - 1 >= pool->Threads.size()) {
    pool->WorkCame.notify_all();
  } else {
    for (unsigned i = 0; i + 1 < pieces; ++i) pool->WorkCame.notify_one();
  }
  unsigned piece = 0;
  while (Job* mine = TakePiece(pool, &job, &piece)) RunOne(pool, held, mine, piece);
  pool->PieceEnded.wait(held, [&] { return job.Done == job.Pieces; });
  held.unlock();
  if (job.Error) std::rethrow_exception(job.Error);
}

}  // namespace dos
