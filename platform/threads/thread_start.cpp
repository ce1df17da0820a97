#include "threads/thread_start.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "rtl.h"

namespace dos {

namespace {

// Sanitizers put red zones and shadow frames on the stack; give their builds
// room so that a stack sized for the plain build does not overflow there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t StackFactor = 8;
#else
constexpr size_t StackFactor = 1;
#endif

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  RunOutermost([&] { (*body)(); });
  return nullptr;
}

// Attributes made and destroyed together, every call checked.
struct Attributes {
  pthread_attr_t Attr;
  bool Made = false;
  ~Attributes() {
    if (Made) pthread_attr_destroy(&Attr);
  }
};

}  // namespace

int StartThread(const ThreadOptions& options, std::function<void()> body, pthread_t* thread) {
  if (!body || thread == nullptr) return EINVAL;
  Attributes a;
  if (int rc = pthread_attr_init(&a.Attr); rc != 0) return rc;
  a.Made = true;
  if (options.StackBytes != 0) {
    size_t stack = std::max<size_t>(options.StackBytes, PTHREAD_STACK_MIN) * StackFactor;
    if (int rc = pthread_attr_setstacksize(&a.Attr, stack); rc != 0) return rc;
  }
  if (options.Detached)
    if (int rc = pthread_attr_setdetachstate(&a.Attr, PTHREAD_CREATE_DETACHED); rc != 0) return rc;

  auto* arg = new (std::nothrow) std::function<void()>(std::move(body));
  if (arg == nullptr) return ENOMEM;
  // The new thread starts with the mask in force here.
  sigset_t old;
  if (options.BlockSignals) {
    sigset_t all;
    sigfillset(&all);
    if (int rc = pthread_sigmask(SIG_SETMASK, &all, &old); rc != 0) {
      delete arg;
      return rc;
    }
  }
  int rc = pthread_create(thread, &a.Attr, Trampoline, arg);
  if (options.BlockSignals) pthread_sigmask(SIG_SETMASK, &old, nullptr);  // restores what worked above
  if (rc != 0) {
    delete arg;
    return rc;
  }
  return 0;
}

int JoinThread(pthread_t thread) { return pthread_join(thread, nullptr); }

int ChangeThreadNice(int steps) {
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return errno;
  int wanted = std::clamp(nice - steps, -20, 19);
  if (setpriority(PRIO_PROCESS, tid, wanted) != 0) return errno;
  return 0;
}

int ThreadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return nice == -1 && errno != 0 ? NiceUnknown : nice;
}

int SetThreadNice(int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0 ? 0 : errno;
}

}  // namespace dos
