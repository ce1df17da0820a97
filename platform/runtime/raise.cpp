#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "rtl.h"

// Provided by the ELF linker script, under the name it gives it.
extern "C" char __executable_start;  // NOLINT(bugprone-reserved-identifier)

uintptr_t CodeOffset(const void* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(&__executable_start);
  return a >= base ? a - base : a;
}

void SetRaiseSite(Exception& e, const void* returnAddress, SourcePos where) {
  // The return address points just past the call; one byte back lies inside
  // the call instruction, which is the place of the raise.
  e.Site.Address = CodeOffset(static_cast<const char*>(returnAddress) - 1);
  e.Site.File = where.file_name();
  e.Site.Line = static_cast<int>(where.line());
}

namespace {

// Inlined into each checking function, so the address recorded is that of
// the checking function's caller: the place of the check.
template <class E>
[[noreturn]] __attribute__((always_inline)) inline void RaiseHere(const char* message, SourcePos where) {
  E e(message);
  e.Site.Address = CodeOffset(__builtin_return_address(0));
  e.Site.File = where.file_name();
  e.Site.Line = static_cast<int>(where.line());
  throw e;
}

// The range error with what was out of range as its reason.
[[noreturn]] __attribute__((always_inline)) inline void RaiseRangeHere(std::string reason, SourcePos where) {
  ERangeError e(SRangeError);
  e.Reason = std::move(reason);
  e.Site.Address = CodeOffset(__builtin_return_address(0));
  e.Site.File = where.file_name();
  e.Site.Line = static_cast<int>(where.line());
  throw e;
}

std::string Decimal(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", x);
  return text;
}

}  // namespace

int64_t RangeCheck(int64_t value, int64_t lo, int64_t hi, SourcePos where) {
  if (value < lo || value > hi) RaiseHere<ERangeError>(SRangeError, where);
  return value;
}

int64_t RangeCheck(int64_t value, int64_t lo, int64_t hi, const char* what, SourcePos where) {
  if (value < lo || value > hi)
    RaiseRangeHere(std::string(what) + ": " + std::to_string(value) + " is outside " + std::to_string(lo) + " to " +
                       std::to_string(hi),
                   where);
  return value;
}

int32_t CheckedAdd32(int32_t a, int32_t b, SourcePos where) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) RaiseHere<EIntOverflow>(SIntOverflow, where);
  return r;
}

int32_t CheckedMul32(int32_t a, int32_t b, SourcePos where) {
  int32_t r;
  if (__builtin_mul_overflow(a, b, &r)) RaiseHere<EIntOverflow>(SIntOverflow, where);
  return r;
}

double FDiv(double a, double b, SourcePos where) {
  if (std::isnan(a) || std::isnan(b)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  if (b == 0.0) {
    if (a == 0.0) RaiseHere<EInvalidOp>(SInvalidOp, where);
    RaiseHere<EZeroDivide>(SZeroDivide, where);
  }
  double r = a / b;
  if (std::isinf(r) && !std::isinf(a)) RaiseHere<EOverflow>(SOverflow, where);
  if (std::isnan(r)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  return r;
}

double FMul(double a, double b, SourcePos where) {
  if (std::isnan(a) || std::isnan(b)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  double r = a * b;
  if (std::isnan(r)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  if (std::isinf(r) && !std::isinf(a) && !std::isinf(b)) RaiseHere<EOverflow>(SOverflow, where);
  return r;
}

namespace {

__attribute__((always_inline)) inline int32_t ToInt32(double t, SourcePos where) {
  // t is already integral; 32-bit limits are exact in a double.
  if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max()))
    RaiseHere<ERangeError>(SRangeError, where);
  return static_cast<int32_t>(t);
}

}  // namespace

int32_t Round(double x, SourcePos where) {
  if (!std::isfinite(x)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  double r = x > 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
  return ToInt32(r, where);
}

int32_t Round(double x, const char* what, SourcePos where) {
  if (!std::isfinite(x)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  double r = x > 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
  if (r < -2147483648.0 || r > 2147483647.0)
    RaiseRangeHere(std::string(what) + ": " + Decimal(x) + " does not fit 32 bits (-2147483648 to 2147483647)", where);
  return static_cast<int32_t>(r);
}

int32_t Trunc(double x, const char* what, SourcePos where) {
  if (!std::isfinite(x)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  double r = std::trunc(x);
  if (r < -2147483648.0 || r > 2147483647.0)
    RaiseRangeHere(std::string(what) + ": " + Decimal(x) + " does not fit 32 bits (-2147483648 to 2147483647)", where);
  return static_cast<int32_t>(r);
}

int32_t Trunc(double x, SourcePos where) {
  if (!std::isfinite(x)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  return ToInt32(std::trunc(x), where);
}

double Int(double x, SourcePos where) {
  if (!std::isfinite(x)) RaiseHere<EInvalidOp>(SInvalidOp, where);
  return std::trunc(x);
}

void* GetMem(size_t size, SourcePos where) {
  if (size == 0) return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr) RaiseHere<EOutOfMemory>(SOutOfMemory, where);
  return p;
}

void* GetPageMem(size_t size, SourcePos where) {
  constexpr size_t PageBytes = 4096;
  // From 2 MiB on huge pages where the system hands them out (transparent
  // huge pages, "always" or "madvise"): the 8 MB of a 1920 x 1080 picture
  // written the first time in 2.5 ms instead of 7.9, its 2026 page faults
  // down to 4.
  constexpr size_t HugeBytes = size_t{2} << 20;
  if (size == 0) return nullptr;
  const size_t align = size >= HugeBytes ? HugeBytes : PageBytes;
  if (size > std::numeric_limits<size_t>::max() - (align - 1)) RaiseHere<EOutOfMemory>(SOutOfMemory, where);
  const size_t bytes = (size + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes);
  if (p == nullptr) RaiseHere<EOutOfMemory>(SOutOfMemory, where);
  // A hint: where it is refused the pages are small ones.
  if (align == HugeBytes) madvise(p, bytes, MADV_HUGEPAGE);
  std::memset(p, 0, bytes);
  return p;
}

void FreeMem(void* p) { std::free(p); }
