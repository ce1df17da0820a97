// The runtime's few system calls shared by the program and the platform:
// whole writes, the terminal test and the monotonic clock.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rtl.h"

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {
// A line of standard error is open: the last text written did not end it
// (a status line, rewritten in place from its start with '\r').
std::atomic<bool> LineOpen{false};
}  // namespace

void WriteStdErr(std::string_view text) {
  if (text.empty()) return;
  // Any other text starts on a fresh line: a notice from another thread
  // never runs into the middle of a status line.
  bool open = LineOpen.exchange(text.back() != '\n');
  if (open && text.front() != '\r') WriteAll(STDERR_FILENO, "\n", 1);
  WriteAll(STDERR_FILENO, text.data(), text.size());
}

bool StdErrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

uint64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}
