#include "threads/strips.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "doscalls.h"

namespace dos {

unsigned StripCount(const WorkPool* pool, size_t count, size_t itemBytes) {
  const size_t threads = size_t{WorkPoolWorkers(pool)} + 1;
  if (threads == 1) return 1;
  const size_t bySize = itemBytes == 0 ? 1 : count * itemBytes / MinStripBytes;
  const size_t strips = std::min({threads * 2, bySize, count, MostCopyStrips});
  return static_cast<unsigned>(std::max<size_t>(strips, 1));
}

bool WorthStrips(size_t count, size_t itemBytes) {
  return AllowedProcessors() > 1 && count > 1 && count * itemBytes >= FewestStripJobBytes;
}

void RunStrips(WorkPool* pool, size_t count, size_t itemBytes, void (*strip)(void* context, size_t first, size_t end),
               void* context) {
  if (count == 0) return;
  const unsigned strips = pool ? StripCount(pool, count, itemBytes) : 1;
  if (strips == 1) {
    strip(context, 0, count);
    return;
  }
  // Each strip keeps its own failure: which one ended first is the
  // scheduler's business, which one a loop in order meets first is not.
  std::vector<std::exception_ptr> errors(strips);
  RunPieces(pool, strips, [&](unsigned i) {
    const size_t first = count * i / strips, end = count * (i + 1) / strips;
    try {
      strip(context, first, end);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace dos

// The program's side: a runner made once for jobs of one size.
struct DosStripRunner {
  dos::WorkPool* Pool = nullptr;  // null: every job on the caller, in one strip
  ULONG Count = 0;
  ULONG ItemBytes = 0;
};

APIRET DosCreateStripRunner(PHSTRIPS phs, ULONG count, ULONG itemBytes) {
  if (phs == nullptr) return ERROR_INVALID_PARAMETER;
  *phs = nullptr;
  auto* r = new (std::nothrow) DosStripRunner;
  if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  r->Count = count;
  r->ItemBytes = itemBytes;
  if (dos::WorthStrips(count, itemBytes)) r->Pool = dos::AcquireWorkPool();
  *phs = r;
  return NO_ERROR;
}

APIRET DosRunStrips(HSTRIPS hs, ULONG count, PFNSTRIP pfn, PVOID context) {
  if (pfn == nullptr) return ERROR_INVALID_PARAMETER;
  // A runner that could not be made, or a job of another size: the caller
  // does it all, in one strip.
  dos::WorkPool* pool = hs != nullptr && count == hs->Count ? hs->Pool : nullptr;
  const ULONG itemBytes = hs != nullptr ? hs->ItemBytes : 0;
  dos::RunStrips(pool, count, itemBytes, [pfn, context](size_t first, size_t end) {
    pfn(context, static_cast<ULONG>(first), static_cast<ULONG>(end));
  });
  return NO_ERROR;
}

ULONG DosQueryStrips(HSTRIPS hs) {
  return hs == nullptr || hs->Pool == nullptr ? 1 : dos::StripCount(hs->Pool, hs->Count, hs->ItemBytes);
}

APIRET DosCloseStripRunner(HSTRIPS hs) {
  if (hs == nullptr) return NO_ERROR;
  dos::ReleaseWorkPool(hs->Pool);
  delete hs;
  return NO_ERROR;
}
