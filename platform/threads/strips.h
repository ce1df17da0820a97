// Private to the platform: one job over a picture's rows (or any run of
// like items) cut into contiguous strips and run at once on the worker pool,
// for the copies of a picture too large for one core to keep up with.
#pragma once

#include <cstddef>

#include "threads/work_pool.h"

namespace dos {

// Strips below this many bytes cost more in hand-over (a worker woken, its
// caches filled from another core's writes) than they gain: a picture under
// two of them is copied on the caller alone.
constexpr size_t MinStripBytes = size_t{1} << 20;

// A copy below this many bytes is made on the caller alone. Such a picture
// (1920 x 1080 in four bytes a pel, 8.3 MB) is copied from and into the
// last-level cache at some 17 GB/s by one core, and copied in strips it is
// spread over the other cores' caches for the next step to fetch back: the
// copies took 1.66 times the processor time a picture there (perf, 4 cores
// against one). A 3840 x 2160 picture does not stay in the cache, and its
// copies in strips take half the time.
constexpr size_t FewestStripJobBytes = size_t{16} << 20;

// A copy is cut into at most this many strips, however many threads the
// pool has. The copies of a 3840 x 2160 picture (33 MB, beyond the caches)
// are bound by the memory's bandwidth: on 8 threads they took 75 to 85
// `perf` samples a picture against 35 on one, on 4 threads 50, on 2 threads
// 41, while 4 kept the rate (296 of 301 pictures at 30/s, 285 with 2).
constexpr size_t MostCopyStrips = 4;

// The strips a job of count items of itemBytes each is cut into on pool: two
// per thread (the caller's included), so that a thread that comes late
// leaves less to the others, at most MostCopyStrips, and none under
// MinStripBytes; 1 without workers.
unsigned StripCount(const WorkPool* pool, size_t count, size_t itemBytes);

// Whether a job of that size is worth a pool at all (FewestStripJobBytes or
// more, and processors to spare), so that small pictures hold no threads.
bool WorthStrips(size_t count, size_t itemBytes);

// Runs strip(context, first, end) for the items [first, end) of every strip
// of [0, count), on pool's threads and the caller, and returns when all have
// run. An exception that leaves a strip is raised again here once all have
// ended: the one of the lowest strip, which is the one a loop over the items
// in order would have met first.
void RunStrips(WorkPool* pool, size_t count, size_t itemBytes, void (*strip)(void* context, size_t first, size_t end),
               void* context);

template <class F>
void RunStrips(WorkPool* pool, size_t count, size_t itemBytes, F&& strip) {
  using Job = std::remove_reference_t<F>;
  RunStrips(
      pool, count, itemBytes,
      [](void* context, size_t first, size_t end) { (*static_cast<Job*>(context))(first, end); },
      const_cast<void*>(static_cast<const void*>(&strip)));
}

}  // namespace dos
