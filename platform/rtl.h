// The language runtime: exception classes and their raise sites, checked
// arithmetic, memory, the report of an exception nobody catches, and text
// escaping for the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// A source position, taken where a default argument is evaluated (works with
// g++ and with clang, whose library support for std::source_location lags).
struct SourcePos {
  const char* File;
  unsigned Line;
  static constexpr SourcePos current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourcePos{file, line};
  }
  constexpr const char* file_name() const { return File; }
  constexpr unsigned line() const { return Line; }
};

// Where an exception was raised: a code address inside the executable (an
// offset from its load address, so it fits 8 hexadecimal digits) and, where
// known, the source position.
struct RaiseSite {
  uintptr_t Address = 0;
  const char* File = nullptr;
  int Line = 0;
};

class Exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  virtual ~Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  Exception(Exception&&) = default;
  Exception& operator=(Exception&&) = default;
  virtual const char* ClassName() const { return "Exception"; }

  std::string Message;
  // Why, in the words of the system or library that failed, with the file or
  // device concerned: shown on a line of its own after the message, with no
  // "." added. Empty when there is nothing to add.
  std::string Reason;
  RaiseSite Site;
};

// Name is a class name, which parentheses cannot enclose.
#define VL_RUNTIME_EXCEPTION(Name)                                         \
  class Name : public Exception { /* NOLINT(bugprone-macro-parentheses) */ \
   public:                                                                 \
    using Exception::Exception;                                            \
    const char* ClassName() const override { return #Name; }               \
  }

VL_RUNTIME_EXCEPTION(EConvertError);
VL_RUNTIME_EXCEPTION(ERangeError);
VL_RUNTIME_EXCEPTION(EIntOverflow);
VL_RUNTIME_EXCEPTION(EZeroDivide);
VL_RUNTIME_EXCEPTION(EOverflow);
VL_RUNTIME_EXCEPTION(EInvalidOp);
VL_RUNTIME_EXCEPTION(EOutOfMemory);

#undef VL_RUNTIME_EXCEPTION

// The runtime's own messages.
inline constexpr const char* SRangeError = "Range check error";
inline constexpr const char* SIntOverflow = "Arithmetic overflow error";
inline constexpr const char* SZeroDivide = "Floating point division by zero";
inline constexpr const char* SOverflow = "Floating point overflow";
inline constexpr const char* SInvalidOp = "Invalid floating point operation";
inline constexpr const char* SOutOfMemory = "Out of memory";

// Offset of a code address from the executable's load address.
uintptr_t CodeOffset(const void* address);

// Records where an exception is raised: the code address just before the
// return address of the raising function, and the source position.
void SetRaiseSite(Exception& e, const void* returnAddress, SourcePos where);

// Raises E(message). Kept out of line so that the return address names the
// place of the raise.
template <class E>
[[noreturn]] __attribute__((noinline)) void Raise(std::string message, SourcePos where = SourcePos::current()) {
  E e(std::move(message));
  SetRaiseSite(e, __builtin_return_address(0), where);
  throw e;
}

// Raises an exception object built by the caller (for classes whose
// constructor takes more than a message).
template <class E>
[[noreturn]] __attribute__((noinline)) void RaiseObject(E e, SourcePos where = SourcePos::current()) {
  SetRaiseSite(e, __builtin_return_address(0), where);
  throw e;
}

// Range checks: a value outside [lo, hi] raises ERangeError "Range check error".
int64_t RangeCheck(int64_t value, int64_t lo, int64_t hi, SourcePos where = SourcePos::current());
// The same naming what is checked ("the frame period in 1/3000 s"): the
// error's reason then says what, its value and the range.
int64_t RangeCheck(int64_t value, int64_t lo, int64_t hi, const char* what, SourcePos where = SourcePos::current());

// Checked 32-bit integer arithmetic (EIntOverflow on overflow).
int32_t CheckedAdd32(int32_t a, int32_t b, SourcePos where = SourcePos::current());
int32_t CheckedMul32(int32_t a, int32_t b, SourcePos where = SourcePos::current());

// Checked floating point. Hardware traps stay off; these raise the matching
// exception instead: EZeroDivide for x / 0, EInvalidOp for 0 / 0 and for
// NaN or infinite operands of a conversion, EOverflow for a finite operation
// that yields an infinite result.
double FDiv(double a, double b, SourcePos where = SourcePos::current());
double FMul(double a, double b, SourcePos where = SourcePos::current());
// Half away from zero to a signed 32-bit integer; a value outside 32 bits
// raises ERangeError.
int32_t Round(double x, SourcePos where = SourcePos::current());
// Toward zero to a signed 32-bit integer; outside 32 bits raises ERangeError.
int32_t Trunc(double x, SourcePos where = SourcePos::current());
// The same naming what is converted, for the range error's reason.
int32_t Round(double x, const char* what, SourcePos where = SourcePos::current());
int32_t Trunc(double x, const char* what, SourcePos where = SourcePos::current());
// The integer part of x, toward zero, as a double.
double Int(double x, SourcePos where = SourcePos::current());

// Memory that raises EOutOfMemory instead of returning null. A size of 0
// yields a null pointer and is not an error.
void* GetMem(size_t size, SourcePos where = SourcePos::current());
// The same on a page boundary, rounded up to whole pages, every page written
// once (zeroed), so that the page faults come now rather than at first use.
// For large buffers copied into one another: back to back on the heap, two
// buffers can start a few bytes apart within a page, and a copy between them
// at equal offsets then stalls on its own stores (4 KiB aliasing).
void* GetPageMem(size_t size, SourcePos where = SourcePos::current());
// Frees what GetMem and GetPageMem gave.
void FreeMem(void* p);

// Buffers of this many bytes or more (a 3840 x 2160 picture, 33 MB) do not
// stay in the 32 MiB last-level cache, so copies into them gain nothing from
// stores that go through it.
constexpr size_t UncachedMoveBytes = size_t{16} << 20;
// Copies n bytes from src to dst, which do not overlap, with stores that go
// around the caches (streaming stores; a plain copy where the processor has
// none), and makes them visible to other threads before it returns. A
// store through the caches first reads the line it writes: a copy between
// buffers beyond the caches then moves three bytes for every two, and on
// several cores at once it is bound by the memory's bandwidth. A 3840 x 2160
// recording at 30/s on 8 cores, its two copies made this way: 46.5 to 47.0 ms
// of processor time a picture against 49.5 to 49.8 (three of each in turn).
// Slower than a plain copy into a buffer that is read back from the cache.
void MoveUncached(void* dst, const void* src, size_t n);

// Text from outside (titles, file names, option values) made safe for a
// terminal: control characters, DEL, C1 controls and bytes that are not
// valid UTF-8 are written as \xNN, a backslash as "\\".
std::string EscapeControls(std::string_view text);

// UTF-8, the one place that reads and writes it. Utf8Sequence: the bytes of
// the well-formed sequence at s[i] (1 for ASCII; no overlong form, no
// surrogate, nothing past U+10FFFF) and its code point in *cp, or 0 for a
// byte that starts none. Utf8Prefix: the bytes of the longest start of text
// of at most most bytes that cuts no character. Utf8Characters: the bytes of
// text's first most characters. AppendUtf8: cp (below U+110000) as UTF-8.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp);
size_t Utf8Prefix(std::string_view text, size_t most);
size_t Utf8Characters(std::string_view text, size_t most);
void AppendUtf8(std::string& out, uint32_t cp);

// ASCII rules only: a to z become A to Z, no other byte changes (option
// letters, codec module names). The user's case map is NlsUpperCase's.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The same text but for the case of a to z, in every locale: the names the
// program itself knows (option letters, the ".AVI" ending, codec module
// names) are ASCII, and a national case map would change them (the
// Turkish one upper-cases "i" to a dotted capital I and a dotless "i" to
// "I").
constexpr bool AsciiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// Writes all size bytes to fd, again after a signal interrupts the write
// (EINTR) or after a short write. False when the write fails (the reader
// went away, the disk is full); errno then tells why. Async-signal-safe.
bool WriteAll(int fd, const void* data, size_t size);
// Standard error: the whole text, or nothing more once it fails. A text
// that does not end in a newline leaves its line open (a status line); the
// next text starts on a fresh line unless it begins with '\r' (the status
// line rewritten in place), from any thread.
void WriteStdErr(std::string_view text);
bool StdErrIsTerminal();

// The monotonic clock in nanoseconds from an arbitrary start: never steps
// back and is not moved by changes of the wall clock.
uint64_t MonotonicNs();

// The report of an exception that reached the outermost level of a thread.
std::string FormatExceptionReport(const Exception& e);

// Called at the outermost level of the main thread and of every thread the
// platform starts. Writes the report to standard error, lets the registered
// hooks bring files up to date, shows the error box where one is plugged in,
// and ends the process with exit code 1. Only the first thread reports; a
// second one ends the process at once.
[[noreturn]] void HandleUnhandledException(std::exception_ptr error);

// Runs body as the outermost level of a thread.
template <class F>
void RunOutermost(F&& body) {
  try {
    body();
  } catch (...) {
    HandleUnhandledException(std::current_exception());
  }
}

// The error box: shows text (lines separated by '\n') and returns when the
// user has dismissed it, or at once when no box can be shown. At most one
// is plugged in, by the window services.
using ErrorBoxProc = void (*)(const std::string& title, const std::string& text);
void SetErrorBoxProc(ErrorBoxProc proc);

// Work that must happen before the process ends through an error report,
// such as bringing open files' sizes up to date. Runs on the reporting thread
// before the box is shown. At most 8 hooks.
using ErrorExitHook = void (*)();
void AddErrorExitHook(ErrorExitHook hook);
