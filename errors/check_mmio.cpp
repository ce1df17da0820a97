#include <cstdio>

#include "checks.h"
#include "mmio.h"
#include "output_files.h"

void CheckMmio(std::string_view where, LONG code) {
  if (code == 0) return;
  if (code == MMIO_ERROR) code = static_cast<LONG>(mmioGetLastError(MovieFile));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(static_cast<ULONG>(code)));
  Raise<Exception>("MMIO Error: " + std::to_string(int64_t{code} - 6500) + " (" + hex + "h) in " + std::string(where));
}
