// The message queue: messages posted from any thread and what the X server
// sends, waited for together without busy waiting. SIGINT, SIGTERM and SIGHUP
// become WM_CLOSE for the client of the last standard window, as if the user
// had closed it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "pmwin/windows.h"
#include "pmwin/xconn.h"

// Lock guards Posted alone. Previous holds the replaced signal actions in the order of Signals,
// for WinDestroyMsgQueue to put back.
struct PmMessageQueue {
  HAB Hab = nullptr;
  int WakeFd = -1;  // eventfd: posts and signals make it readable
  std::mutex Lock;
  std::deque<QMSG> Posted;
  bool XLost = false;
  struct sigaction Previous[3];
};

namespace {

constexpr int Signals[3] = {SIGINT, SIGTERM, SIGHUP};

std::mutex QueueLock;  // guards Queue against its destruction while posting
PmMessageQueue* Queue = nullptr;
std::atomic<HWND> SignalTarget{NULLHANDLE};
std::atomic<int> SignalWakeFd{-1};
std::atomic<int> PendingSignals{0};
std::atomic<uint64_t> SignalsEver{0};
// A signal handler may touch only lock-free atomics; one that took a hidden lock could deadlock
// against the thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void Wake(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

// Only async-signal-safe work: an atomic count and a write to the eventfd.
void OnSignal(int) {
  // The handler can run between a failed call and the reading of its errno, so write must not
  // leave its own value there.
  int saved = errno;
  PendingSignals.fetch_add(1);
  SignalsEver.fetch_add(1);
  int fd = SignalWakeFd.load();
  if (fd >= 0) Wake(fd);
  errno = saved;
}

ULONG Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Milliseconds cut to 32 bits: 12 s and 345678901 ns give 12345, and the value wraps after about
  // 49.7 days.
  return static_cast<ULONG>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

namespace pm {

bool PostToQueue(const QMSG& msg) {
  // QueueLock is taken before the queue's own Lock and held through Wake, so WinDestroyMsgQueue
  // cannot close the eventfd or free the queue midway.
  std::lock_guard<std::mutex> g(QueueLock);
  if (Queue == nullptr) return false;
  {
    std::lock_guard<std::mutex> q(Queue->Lock);
    Queue->Posted.push_back(msg);
  }
  Wake(Queue->WakeFd);
  return true;
}

void SetSignalTarget(HWND client) { SignalTarget.store(client); }

uint64_t SignalsReceived() { return SignalsEver.load(); }

}  // namespace pm

HMQ WinCreateMsgQueue(HAB hab, LONG) {
  if (hab == nullptr) {
    pm::SetLastError(PMERR_NOT_IN_A_PM_SESSION, "no anchor block");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(QueueLock);
  if (Queue != nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "a message queue exists already");
    return nullptr;
  }
  // Non-blocking, because WinGetMsg drains it by reading until a read fails.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    pm::SetLastError(PMERR_RESOURCE, std::string("eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  auto* q = new PmMessageQueue;
  q->Hab = hab;
  q->WakeFd = fd;
  // The descriptor is published before the handlers are installed, so the first signal can already
  // wake the queue.
  SignalWakeFd.store(fd);
  PendingSignals.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(Signals[i], &sa, &q->Previous[i]);
  Queue = q;
  pm::ClearLastError();
  return q;
}

BOOL WinDestroyMsgQueue(HMQ hmq) {
  std::lock_guard<std::mutex> g(QueueLock);
  if (hmq == nullptr || hmq != Queue) return FALSE;
  // The former actions return first; only then is the descriptor withdrawn and closed.
  for (int i = 0; i < 3; ++i) sigaction(Signals[i], &hmq->Previous[i], nullptr);
  SignalWakeFd.store(-1);
  SignalTarget.store(NULLHANDLE);
  Queue = nullptr;
  close(hmq->WakeFd);
  delete hmq;
  return TRUE;
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  pm::OwnWindow w;
  if (hwnd != NULLHANDLE && !pm::FindOwnWindow(hwnd, w)) return FALSE;
  QMSG m{};
  m.hwnd = hwnd;
  m.msg = msg;
  m.mp1 = mp1;
  m.mp2 = mp2;
  m.time = Now();
  return pm::PostToQueue(m) ? TRUE : FALSE;
}

BOOL WinGetMsg(HAB hab, PQMSG qmsg, HWND, ULONG, ULONG) {
  PmMessageQueue* q;
  {
    std::lock_guard<std::mutex> g(QueueLock);
    // QueueLock is released at once: WinPostMsg, called further down on this thread, takes it
    // again, and the mutex is not recursive. The queue must therefore outlive this call.
    q = Queue;
  }
  if (hab == nullptr || q == nullptr || qmsg == nullptr) return FALSE;
  xcb_connection_t* c = hab->X.Conn;
  for (;;) {
    // Taking the whole count at once turns several signals that arrived together into a single
    // WM_CLOSE.
    if (PendingSignals.exchange(0) > 0) {
      HWND target = SignalTarget.load();
      if (target != NULLHANDLE) WinPostMsg(target, WM_CLOSE, nullptr, nullptr);
    }
    {
      std::lock_guard<std::mutex> l(q->Lock);
      if (!q->Posted.empty()) {
        *qmsg = q->Posted.front();
        q->Posted.pop_front();
        // FALSE for WM_QUIT is what ends the caller's message loop; the message is still filled
        // in.
        return qmsg->msg == WM_QUIT ? FALSE : TRUE;
      }
    }
    bool got = false;
    if (!q->XLost) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        QMSG m{};
        if (pm::TranslateEvent(hab, ev, m)) {
          m.time = Now();
          std::lock_guard<std::mutex> l(q->Lock);
          q->Posted.push_back(m);
          got = true;
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c) != 0) {
        // The server went away: as if the user had closed the window, once.
        q->XLost = true;
        HWND target = SignalTarget.load();
        if (target != NULLHANDLE) WinPostMsg(target, WM_CLOSE, nullptr, nullptr);
        continue;
      }
    }
    if (got) continue;
    // Requests still buffered on this side must reach the server before sleeping, or the events
    // they cause would never come.
    xcb_flush(c);
    // poll skips a negative descriptor; a lost connection left in the set would report at once
    // each time and make this loop spin.
    pollfd fds[2] = {{q->WakeFd, POLLIN, 0}, {q->XLost ? -1 : xcb_get_file_descriptor(c), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    // EINTR is no failure: a signal handler ran, and the next pass picks up its count.
    if (n < 0 && errno != EINTR) return FALSE;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // The first read resets the counter to zero and the next fails, ending the loop. Posted is
      // checked again after this, so a message that raised the counter is not missed.
      while (read(q->WakeFd, &count, sizeof count) > 0) {
      }
    }
  }
}

MRESULT WinDispatchMsg(HAB, PQMSG qmsg) {
  if (qmsg == nullptr) return nullptr;
  pm::OwnWindow w;
  if (!pm::FindOwnWindow(qmsg->hwnd, w)) return nullptr;
  // Messages for a window other than the client, such as its frame, take the default handling.
  if (qmsg->hwnd == w.Client && w.Proc != nullptr) return w.Proc(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2);
  return WinDefWindowProc(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM, MPARAM) {
  // An unhandled close becomes WM_QUIT, which makes WinGetMsg return FALSE. A window procedure
  // that wants to stay open must therefore not pass WM_CLOSE on to here.
  if (msg == WM_CLOSE) {
    QMSG m{};
    m.hwnd = hwnd;
    m.msg = WM_QUIT;
    m.time = Now();
    pm::PostToQueue(m);
  }
  return nullptr;
}
