// Private to the platform: one process-wide pool of worker threads that runs
// the pieces of one job at once, the calling thread taking pieces too, for
// work on a picture that one core cannot keep up with (its compression, its
// copies).
//
//   dos::WorkPool* pool = dos::AcquireWorkPool();   // at set-up
//   dos::RunPieces(pool, strips, [&](unsigned i) { ... strip i ... });
//   dos::ReleaseWorkPool(pool);                     // at close
//
// Workers wait on a condition variable between jobs: a pool with nothing to
// do costs no processor time.
#pragma once

#include <string>
#include <type_traits>

namespace dos {

struct WorkPool;  // opaque

// The processors the process may run on (its affinity mask, which `taskset`
// sets), at least 1.
unsigned AllowedProcessors();

// A reference to the process-wide pool, made with its threads by the first
// reference and ended (threads joined) with the last. It has one worker for
// each allowed processor but one, which is left to the caller; so 0 workers
// on a single processor, and every job then runs on its caller. A worker
// that cannot be started leaves the pool smaller (WorkPoolStartError says
// why); the pool still runs every job. Never null.
WorkPool* AcquireWorkPool();
// Gives the reference back; null is ignored. Jobs of other holders go on.
void ReleaseWorkPool(WorkPool* pool);

// Workers started (not counting the caller).
unsigned WorkPoolWorkers(const WorkPool* pool);
// Why a worker could not be started ("" when all were).
std::string WorkPoolStartError(const WorkPool* pool);

// The number of workers the next pool is made with, in place of the
// processors allowed less one; -1 restores that. A pool already made keeps
// its size. For tests and benchmarks that must run a given number of threads
// whatever the machine has.
void SetWorkPoolWorkers(int workers);

// Runs job(context, i) for every i in [0, pieces), on the pool's workers and
// on the calling thread, and returns when every piece has run. Pieces are
// handed out in order as threads come free, so a piece should be a fraction
// of the job (a few per thread evens out pieces of uneven cost). Several
// threads may run jobs on one pool at once. A null pool runs every piece on
// the caller. An exception that leaves a piece is raised again here, on the
// caller, once every piece has ended (the first one; the others are lost).
// Workers run a job's pieces at the calling thread's nice value, where the
// process may set it.
void RunPieces(WorkPool* pool, unsigned pieces, void (*job)(void* context, unsigned piece), void* context);

template <class F>
void RunPieces(WorkPool* pool, unsigned pieces, F&& job) {
  using Job = std::remove_reference_t<F>;
  RunPieces(
      pool, pieces, [](void* context, unsigned piece) { (*static_cast<Job*>(context))(piece); },
      const_cast<void*>(static_cast<const void*>(&job)));
}

}  // namespace dos
