// The checks that turn failed multimedia calls into exceptions.
#pragma once

#include <string>
#include <string_view>

#include "mmio.h"
#include "os2def.h"
#include "rtl.h"

// A failed media control command: ErrorCode is the whole 32-bit result.
class EMCIErr : public Exception {
 public:
  explicit EMCIErr(ULONG result);
  const char* ClassName() const override { return "EMCIErr"; }
  ULONG ErrorCode;
};

// Raises Exception "MMIO Error: ..." unless code is 0; -1 is resolved through
// the movie file's last error. The text is taken as it stands, so a check on
// every picture costs no allocation. The exception's Reason is the services'
// own text of the failure, which names the file.
void CheckMmio(std::string_view where, LONG code);
// The same for a call on file: -1 is resolved through file's last error and
// the reason is file's. A null file stands for a call that concerned no open
// file (an open that failed, the codec lookup, a close): the reason is then
// the calling thread's last failure.
void CheckMmio(std::string_view where, LONG code, HMMIO file);

// Raises EMCIErr unless the low 16 bits of result are 0.
void CheckMci(ULONG result);
