// The message queue: messages posted from any thread and what the X server
// sends, waited for together without busy waiting. SIGINT, SIGTERM and SIGHUP
// become WM_CLOSE for the client of the last standard window, as if the user
// had closed it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "rtl.h"
#include "windows/signals.h"
#include "windows/windows.h"
#include "x11/xconn.h"

struct PmMessageQueue {
  HAB Hab = nullptr;
  int WakeFd = -1;  // eventfd: posts and signals make it readable
  std::mutex Lock;
  std::deque<QMSG> Posted;
  bool XLost = false;
  std::string XLostWhy;
};

namespace {

std::mutex QueueLock;  // guards Queue against its destruction while posting
PmMessageQueue* Queue = nullptr;

void Wake(int fd) {
  uint64_t one = 1;
  WriteAll(fd, &one, sizeof one);  // a full counter (EAGAIN) already wakes the loop
}

ULONG Now() { return static_cast<ULONG>(MonotonicNs() / 1'000'000u); }

// Puts a message at the end of the queue (any thread). False without a queue.
bool PostToQueue(const QMSG& msg) {
  std::lock_guard<std::mutex> g(QueueLock);
  if (Queue == nullptr) return false;
  {
    std::lock_guard<std::mutex> q(Queue->Lock);
    Queue->Posted.push_back(msg);
  }
  Wake(Queue->WakeFd);
  return true;
}

}  // namespace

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
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    pm::SetLastError(PMERR_RESOURCE, std::string("eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  auto* q = new PmMessageQueue;
  q->Hab = hab;
  q->WakeFd = fd;
  pm::CatchSignals(fd);
  Queue = q;
  pm::ClearLastError();
  return q;
}

BOOL WinDestroyMsgQueue(HMQ hmq) {
  std::lock_guard<std::mutex> g(QueueLock);
  if (hmq == nullptr || hmq != Queue) return FALSE;
  pm::StopCatchingSignals();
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
  return PostToQueue(m) ? TRUE : FALSE;
}

BOOL WinGetMsg(HAB hab, PQMSG qmsg, HWND, ULONG, ULONG) {
  PmMessageQueue* q;
  {
    std::lock_guard<std::mutex> g(QueueLock);
    q = Queue;
  }
  if (hab == nullptr || q == nullptr || qmsg == nullptr) return FALSE;
  xcb_connection_t* c = hab->X.Conn;
  for (;;) {
    if (pm::TakeSignals() > 0) {
      HWND target = pm::SignalTarget();
      if (target != NULLHANDLE) WinPostMsg(target, WM_CLOSE, nullptr, nullptr);
    }
    {
      std::lock_guard<std::mutex> l(q->Lock);
      if (!q->Posted.empty()) {
        *qmsg = q->Posted.front();
        q->Posted.pop_front();
        if (qmsg->msg != WM_QUIT) return TRUE;
        // A loop that ends because the server went away ends in an error.
        if (q->XLost)
          pm::SetLastError(PMERR_DISPLAY_LOST, "the connection to the X server was lost (" + q->XLostWhy + ")");
        else pm::ClearLastError();
        return FALSE;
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
        // The server went away: as if the user had closed the window, once;
        // WinGetMsg reports it when the loop ends.
        q->XLost = true;
        q->XLostWhy = pm::ConnectionErrorText(xcb_connection_has_error(c));
        HWND target = pm::SignalTarget();
        if (target != NULLHANDLE) WinPostMsg(target, WM_CLOSE, nullptr, nullptr);
        continue;
      }
    }
    if (got) continue;
    xcb_flush(c);
    pollfd fds[2] = {{q->WakeFd, POLLIN, 0}, {q->XLost ? -1 : xcb_get_file_descriptor(c), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return FALSE;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      while (read(q->WakeFd, &count, sizeof count) > 0) {
      }
    }
  }
}

MRESULT WinDispatchMsg(HAB, PQMSG qmsg) {
  if (qmsg == nullptr) return nullptr;
  pm::OwnWindow w;
  if (!pm::FindOwnWindow(qmsg->hwnd, w)) return nullptr;
  if (qmsg->hwnd == w.Client && w.Proc != nullptr) return w.Proc(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2);
  return WinDefWindowProc(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM, MPARAM) {
  if (msg == WM_CLOSE) {
    QMSG m{};
    m.hwnd = hwnd;
    m.msg = WM_QUIT;
    m.time = Now();
    PostToQueue(m);
  }
  return nullptr;
}
