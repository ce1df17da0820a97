#include <cstdio>

#include "checks.h"
#include "mmio.h"
#include "output_files.h"

namespace {

// The services' text of the last failure of file, or of the calling thread's
// last failure that concerned no open file (a failed open or codec lookup, a
// close) when file is null.
std::string LastErrorText(HMMIO file) {
  char text[512];
  ULONG length = mmioGetLastErrorText(file, text, sizeof text);
  if (length < sizeof text) return text;
  std::string whole(length + 1, '\0');
  mmioGetLastErrorText(file, whole.data(), length + 1);
  whole.resize(length);
  return whole;
}

}  // namespace

void CheckMmio(std::string_view where, LONG code) { CheckMmio(where, code, MovieFile); }

void CheckMmio(std::string_view where, LONG code, HMMIO file) {
  if (code == 0) return;
  if (code == MMIO_ERROR) code = static_cast<LONG>(mmioGetLastError(file));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(static_cast<ULONG>(code)));
  Exception e("MMIO Error: " + std::to_string(int64_t{code} - 6500) + " (" + hex + "h) in " + std::string(where));
  e.Reason = LastErrorText(file);
  RaiseObject(std::move(e));
}
