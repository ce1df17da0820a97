#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "rtl.h"
#include "runtime/signal_table.h"

namespace {

std::atomic<ErrorBoxProc> BoxProc{nullptr};
std::array<std::atomic<ErrorExitHook>, 8> ExitHooks{};
std::atomic<int> ExitHookCount{0};
std::atomic<bool> Reporting{false};

// Part of the runtime's start, before main: the signals that the table
// ignores.
[[maybe_unused]] const bool SignalsIgnored = [] {
  bool all = true;
  for (const sig::Rule& r : sig::Table)
    if (r.Does == sig::Action::Ignore) all = ::signal(r.Signal, SIG_IGN) != SIG_ERR && all;
  return all;
}();

std::string ProgramFileName() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return program_invocation_short_name;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

std::string FormatExceptionReport(const Exception& e) {
  char address[16];
  std::snprintf(address, sizeof address, "%08lX", static_cast<unsigned long>(e.Site.Address & 0xFFFFFFFFu));
  std::string text = "Exception ";
  text += e.ClassName();
  text += " in module ";
  text += EscapeControls(ProgramFileName());
  text += " at ";
  text += address;
  text += ".\n";
  if (e.Site.File != nullptr && e.Site.Line > 0) {
    const char* base = std::strrchr(e.Site.File, '/');
    text += "File: ";
    text += base != nullptr ? base + 1 : e.Site.File;
    text += " Line#: ";
    text += std::to_string(e.Site.Line);
    text += "\n";
  }
  // Messages carry outside text (titles, names, option values): every
  // control character in them is escaped, a line break too, so that a title
  // cannot add a line that passes for one of the report's. The one line that
  // may follow is the reason.
  text += EscapeControls(e.Message);
  if (!e.Message.empty() && e.Message.back() != '.') text += ".";
  // The reason is outside text as well (names, library texts).
  if (!e.Reason.empty()) {
    text += "\n";
    text += EscapeControls(e.Reason);
  }
  return text;
}

void SetErrorBoxProc(ErrorBoxProc proc) { BoxProc.store(proc); }

void AddErrorExitHook(ErrorExitHook hook) {
  int i = ExitHookCount.fetch_add(1);
  if (i < static_cast<int>(ExitHooks.size())) ExitHooks[static_cast<size_t>(i)].store(hook);
}

void HandleUnhandledException(std::exception_ptr error) {
  if (Reporting.exchange(true)) _exit(1);

  std::string report;
  try {
    try {
      std::rethrow_exception(std::move(error));
    } catch (const Exception& e) {
      report = FormatExceptionReport(e);
    } catch (const std::bad_alloc&) {
      EOutOfMemory e(SOutOfMemory);
      report = FormatExceptionReport(e);
    } catch (const std::exception& x) {
      Exception e(x.what());
      report = FormatExceptionReport(e);
    } catch (...) {
      Exception e("Unknown exception");
      report = FormatExceptionReport(e);
    }
  } catch (...) {
    report = "Exception in module: out of memory while reporting an error.";
  }
  WriteStdErr(report + "\n");

  int hooks = ExitHookCount.load();
  if (hooks > static_cast<int>(ExitHooks.size())) hooks = static_cast<int>(ExitHooks.size());
  for (int i = 0; i < hooks; ++i) {
    ErrorExitHook hook = ExitHooks[static_cast<size_t>(i)].load();
    if (hook == nullptr) continue;
    try {
      hook();
    } catch (...) {
    }
  }

  ErrorBoxProc box = BoxProc.load();
  if (box != nullptr) {
    try {
      box("Application Error", report);
    } catch (...) {
    }
  }
  _exit(1);
}
