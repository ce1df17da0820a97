#include "files/module_calls.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "rtl.h"

namespace mmio_detail {
namespace {

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif

// What the calling thread is inside of; plain pointers, read by the handler
// on the thread that faulted.
thread_local const char* CallModule = nullptr;
thread_local const char* CallName = nullptr;

bool Caught = false;          // the handlers are in place
bool LineNeedsClear = false;  // standard error is a terminal, which may show the status line

const char* SignalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "a signal";
  }
}

// Appends text to line at *used, never beyond size - 1 bytes.
void Put(char* line, size_t size, size_t* used, const char* text) {
  while (*text && *used + 1 < size) line[(*used)++] = *text++;
}

// Only async-signal-safe calls: write, sigaction, raise.
void OnCrash(int sig, siginfo_t* info, void* /*context*/) {
  const int saved = errno;
  const char* module = CallModule;
  const char* call = CallName;
  // A fault of the thread itself, or a signal it sent itself (abort); not
  // one sent from outside while the thread happened to be in a module.
  const bool ownFault = info == nullptr || info->si_code > 0 || info->si_pid == ::getpid();
  if (module && call && ownFault) {
    char line[1024];
    size_t used = 0;
    if (LineNeedsClear) Put(line, sizeof line, &used, "\r\x1b[K");
    Put(line, sizeof line, &used, program_invocation_short_name);
    Put(line, sizeof line, &used, ": the codec module ");
    Put(line, sizeof line, &used, module);
    Put(line, sizeof line, &used, " crashed in ");
    Put(line, sizeof line, &used, call);
    Put(line, sizeof line, &used, " with ");
    Put(line, sizeof line, &used, SignalText(sig));
    line[used++] = '\n';
    for (size_t done = 0; done < used;) {
      const ssize_t n = ::write(STDERR_FILENO, line + done, used - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
  }
  // The default action, as without this handler: the signal comes again
  // once the handler returns (it is blocked until then), and a fault's
  // instruction would fault again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

void CatchModuleCrashes() {
  // The sanitizers report crashes themselves, with more than a line.
  if (SanitizerBuild) return;
  static std::once_flag once;
  std::call_once(once, [] {
    LineNeedsClear = StdErrIsTerminal();
    for (int sig : CrashSignals) {
      struct sigaction before {};
      if (::sigaction(sig, nullptr, &before) != 0) continue;
      // A handler of someone else's (a library's) stays.
      if ((before.sa_flags & SA_SIGINFO) != 0 || (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN))
        continue;
      struct sigaction sa {};
      sa.sa_sigaction = OnCrash;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    Caught = true;
  });
}

ModuleCall::ModuleCall(const char* module, const char* call) : OuterModule(CallModule), OuterCall(CallName) {
  if (Caught) {
    sigset_t faults;
    sigemptyset(&faults);
    for (int sig : CrashSignals) sigaddset(&faults, sig);
    Restore = ::pthread_sigmask(SIG_UNBLOCK, &faults, &OldMask) == 0;
  }
  CallModule = module;
  CallName = call;
}

ModuleCall::~ModuleCall() {
  CallModule = OuterModule;
  CallName = OuterCall;
  if (Restore) ::pthread_sigmask(SIG_SETMASK, &OldMask, nullptr);
}

}  // namespace mmio_detail
