#include "flusher.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "threads/thread_start.h"

namespace mmio_detail {

namespace {

struct Slot {
  int Fd = -1;
  bool Wanted = false;
  bool Busy = false;
  int Error = 0;
};

constexpr int MaxSlots = 32;
// Never destroyed: the flusher thread waits on them until the process ends,
// and destroying a condition variable that a thread waits on blocks.
std::mutex& Lock = *new std::mutex;
std::condition_variable& Changed = *new std::condition_variable;
Slot Slots[MaxSlots];
bool Started = false;

// The slots are served in turn, from the one after the last flushed: a file
// whose flush takes longer than its interval (a movie on a busy disk) asks
// again before its flush ends, and looking from the first slot each time
// would leave the files of later slots (the pair's wave file) unflushed for
// as long as it keeps asking.
void FlusherMain() {
  std::unique_lock<std::mutex> g(Lock);
  int last = MaxSlots - 1;
  while (true) {
    int next = -1;
    for (int k = 1; k <= MaxSlots && next < 0; ++k) {
      const int i = (last + k) % MaxSlots;
      if (Slots[i].Fd >= 0 && Slots[i].Wanted) next = i;
    }
    if (next < 0) {
      // The loop looks for work again after every wake-up, spurious or not.
      Changed.wait(g);  // NOLINT(bugprone-spuriously-wake-up-functions)
      continue;
    }
    last = next;
    Slot& s = Slots[next];
    s.Wanted = false;
    s.Busy = true;
    int fd = s.Fd;
    g.unlock();
    int error = ::fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
    g.lock();
    s.Busy = false;
    if (error != 0) s.Error = error;
    Changed.notify_all();
  }
}

// The flusher takes no signals and is never waited for: it lives as long as
// the process.
bool StartFlusher() {
  dos::ThreadOptions options;
  options.StackBytes = size_t{64} * 1024;
  options.Detached = true;
  pthread_t t;
  return dos::StartThread(options, FlusherMain, &t) == 0;
}

}  // namespace

int FlusherAttach(int fd) {
  std::lock_guard<std::mutex> g(Lock);
  if (!Started) {
    if (!StartFlusher()) return -1;
    Started = true;
  }
  for (int i = 0; i < MaxSlots; ++i)
    if (Slots[i].Fd < 0) {
      Slots[i] = Slot{};
      Slots[i].Fd = fd;
      return i;
    }
  return -1;
}

int FlusherRequest(int slot) {
  if (slot < 0 || slot >= MaxSlots) return 0;
  std::lock_guard<std::mutex> g(Lock);
  int error = Slots[slot].Error;
  Slots[slot].Error = 0;
  Slots[slot].Wanted = true;
  Changed.notify_all();
  return error;
}

void FlusherDetach(int slot) {
  if (slot < 0 || slot >= MaxSlots) return;
  std::unique_lock<std::mutex> g(Lock);
  Changed.wait(g, [&] { return !Slots[slot].Busy; });
  Slots[slot] = Slot{};
}

}  // namespace mmio_detail
