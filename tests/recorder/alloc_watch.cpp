// Linked into a test build of the program: counts the C++ allocations that
// the recording thread makes inside its loop and reports them at its end.
// (The C libraries underneath, XCB's replies and the JPEG library's work
// areas, allocate through malloc and are not counted.) With VL_ALLOC_TRACE
// set, the first allocations print their call stacks.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
thread_local bool Watching = false;
std::atomic<long> Count{0};

void* Allocate(std::size_t n) {
  if (Watching && Count.fetch_add(1, std::memory_order_relaxed) < 12 && getenv("VL_ALLOC_TRACE")) {
    Watching = false;
    void* frames[24];
    int k = backtrace(frames, 24);
    backtrace_symbols_fd(frames, k, 2);
    Watching = true;
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (Watching) Count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (Watching) Count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

void AllocationWatchBegin() { Watching = true; }

void AllocationWatchEnd() {
  Watching = false;
  char line[64];
  int n = std::snprintf(line, sizeof line, "allocations in the loop: %ld\n", Count.load());
  if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) return;
}
