// Crash reports for the calls into codec modules: a module that faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) inside one of its functions
// gets one line on standard error naming its file, the function and the
// signal, and the process then dies of that signal as it would have without
// the report. A crash anywhere else is left as it was.
#pragma once

#include <signal.h>

namespace mmio_detail {

// Puts the reporting handlers in place, once, for each of the five signals
// that has no handler of its own yet (sanitizer builds keep theirs: there it
// does nothing).
void CatchModuleCrashes();

// The calling thread is inside function call (a text that lives as long as
// the process) of the module shown as module (likewise) while this lives;
// the five signals are unblocked meanwhile, as a blocked fault signal kills
// the process before any handler runs.
class ModuleCall {
 public:
  ModuleCall(const char* module, const char* call);
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  const char* OuterModule;
  const char* OuterCall;
  bool Restore = false;
  sigset_t OldMask;
};

}  // namespace mmio_detail
