// Bitmaps in the display's own format: a MIT-SHM segment the server writes
// straight into, or plain memory where MIT-SHM cannot be used. Rows are kept
// top row first, as X delivers them; the bits query turns them.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/blit.h"
#include "capture/ps.h"
#include "rtl.h"
#include "threads/strips.h"

namespace {

// Every page of a bitmap's memory is mapped into this process when the
// bitmap is made. The first read of a page of the segment that the server
// wrote is otherwise a fault here (about 10 us each on a virtual machine):
// 2026 of them for each half at 1920 x 1080 at 32 bits, which made each of a
// recording's first two pictures 20 ms late, more than a period at 60/s.
void MapAhead(uint8_t* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Kernels before 5.14: one write a page, of the zero it holds.
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  volatile uint8_t* v = p;
  for (size_t at = 0; at < bytes; at += page) v[at] = 0;
}

bool AttachShm(PmBitmap* bm) {
  xcb_connection_t* c = bm->Dc->X.Conn;
  int id = shmget(IPC_PRIVATE, 2 * bm->Size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
  // Once both sides are attached the segment needs no name; it goes away
  // when the last one detaches, also if the process ends abruptly.
  shmctl(id, IPC_RMID, nullptr);
  if (e != nullptr) {
    std::free(e);
    shmdt(p);
    return false;
  }
  bm->Bits = bm->Base = static_cast<uint8_t*>(p);
  MapAhead(bm->Base, 2 * bm->Size);
  bm->ShmId = id;
  bm->Seg = seg;
  return true;
}

}  // namespace

HBITMAP GpiCreateBitmap(HPS hps, BITMAPINFOHEADER2* header, ULONG options, PBYTE, BITMAPINFO2*) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || header == nullptr || options != 0) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiCreateBitmap: not a memory presentation space, or options");
    return nullptr;
  }
  PmDeviceContext* dc = hps->Dc;
  if (header->cbFix < 16 || header->cPlanes != 1 || header->cBitCount != dc->BitsPerPel || header->cx == 0 ||
      header->cy == 0 || header->cx > 32767 || header->cy > 32767) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiCreateBitmap: not the display's format, or no pels");
    return nullptr;
  }
  auto* bm = new PmBitmap;
  bm->Dc = dc;
  bm->Width = static_cast<LONG>(header->cx);
  bm->Height = static_cast<LONG>(header->cy);
  bm->BitsPerPel = dc->BitsPerPel;
  LONG pad = dc->ScanlinePad;
  bm->Stride = (bm->Width * bm->BitsPerPel + pad - 1) / pad * pad / 8;
  bm->Size = static_cast<size_t>(bm->Stride) * static_cast<size_t>(bm->Height);
  if (!(dc->HasShm && AttachShm(bm))) {
    bm->Bits = bm->Base = static_cast<uint8_t*>(std::calloc(2, bm->Size));
    if (bm->Bits == nullptr) {
      pm::SetLastError(PMERR_RESOURCE, "GpiCreateBitmap: out of memory");
      delete bm;
      return nullptr;
    }
    MapAhead(bm->Base, 2 * bm->Size);
  }
  if (dos::WorthStrips(static_cast<size_t>(bm->Height), static_cast<size_t>(bm->Stride)))
    bm->Pool = dos::AcquireWorkPool();
  ++dc->Bitmaps;
  return bm;
}

HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiSetBitmap: not a memory presentation space");
    return HBM_ERROR;
  }
  if (hbm != nullptr && ((hbm->SelectedIn != nullptr && hbm->SelectedIn != hps) || hbm->Dc != hps->Dc)) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiSetBitmap: the bitmap is selected elsewhere or of another context");
    return HBM_ERROR;
  }
  PmBitmap* previous = hps->Bitmap;
  if (previous != nullptr) previous->SelectedIn = nullptr;
  hps->Bitmap = hbm;
  if (hbm != nullptr) hbm->SelectedIn = hps;
  return previous;
}

BOOL GpiDeleteBitmap(HBITMAP hbm) {
  if (hbm == nullptr || hbm == HBM_ERROR || hbm->SelectedIn != nullptr) return FALSE;
  if (hbm->ShmId >= 0) {
    pm::DiscardCopy(hbm);
    xcb_shm_detach(hbm->Dc->X.Conn, hbm->Seg);
    xcb_flush(hbm->Dc->X.Conn);
    shmdt(hbm->Base);
  } else {
    std::free(hbm->Base);
  }
  dos::ReleaseWorkPool(hbm->Pool);
  --hbm->Dc->Bitmaps;
  delete hbm;
  return TRUE;
}

LONG GpiQueryBitmapBits(HPS hps, LONG start, LONG count, PBYTE buffer, BITMAPINFO2* info) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || hps->Bitmap == nullptr || buffer == nullptr ||
      info == nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiQueryBitmapBits: no bitmap selected, or no buffer");
    return GPI_ALTERROR;
  }
  PmBitmap* bm = hps->Bitmap;
  pm::FinishCopy(bm);
  if (info->cPlanes != 1 || info->cBitCount != bm->BitsPerPel || start < 0 || count < 0) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiQueryBitmapBits: not the bitmap's format (" +
                                                  std::to_string(bm->BitsPerPel) + " bits per pel), or bad lines");
    return GPI_ALTERROR;
  }
  LONG lines = std::min(count, bm->Height - std::min(start, bm->Height));
  LONG outStride = (bm->BitsPerPel * bm->Width + 31) / 32 * 4;
  size_t row = static_cast<size_t>(std::min(outStride, bm->Stride));
  // Bottom row first: line start + i of the caller is row Height - 1 -
  // (start + i) of the bitmap. A large bitmap's lines go in strips at once.
  const uint8_t* bottom = bm->Bits + static_cast<size_t>(bm->Height - 1 - start) * static_cast<size_t>(bm->Stride);
  // A bitmap beyond the caches is read back from memory by the caller's
  // next step whatever the stores do.
  const bool uncached = bm->Size >= UncachedMoveBytes;
  dos::RunStrips(bm->Pool, static_cast<size_t>(lines), row, [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      uint8_t* to = buffer + i * static_cast<size_t>(outStride);
      const uint8_t* from = bottom - i * static_cast<size_t>(bm->Stride);
      if (uncached) {
        MoveUncached(to, from, row);
      } else {
        std::memcpy(to, from, row);
      }
    }
  });
  if (start == 0 && lines == bm->Height) bm->ChangedSinceRead = false;
  return lines;
}

BOOL GpiQueryBitmapUnchanged(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || hps->Bitmap == nullptr) return FALSE;
  return hps->Bitmap->ChangedSinceRead ? FALSE : TRUE;
}

BOOL GpiQueryBitmapChangedLines(HPS hps, PLONG start, PLONG count) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || hps->Bitmap == nullptr || start == nullptr ||
      count == nullptr)
    return FALSE;
  const PmBitmap* bm = hps->Bitmap;
  *start = 0;
  *count = 0;
  if (!bm->ChangedSinceRead) return TRUE;
  if (!bm->ChangedRowsKnown) return FALSE;
  *start = bm->Height - bm->ChangedBottom;
  *count = bm->ChangedBottom - bm->ChangedTop;
  return TRUE;
}
