// The background flusher serves every file that asks, however long another
// file's flushes take. The movie and the wave file of a pair ask in the same
// pass every 3 s; a movie on a busy disk can take longer than that to reach
// it, and its next ask is then already waiting when its flush ends. The
// wave file must still get its turn, or a power loss takes all the sound
// since the movie's flushes became slow.
//
// This process's fdatasync is interposed: a flush of the slow file takes
// SlowMs, and each flush is logged with its file and time.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flusher.h"

namespace {

constexpr int SlowMs = 150;

std::mutex LogLock;
int SlowFd = -1;
std::vector<int> Flushed;  // the fds, in the order their flushes began

}  // namespace

extern "C" int fdatasync(int fd) {
  using SyncFn = int (*)(int);
  static SyncFn real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
  bool slow = false;
  {
    std::lock_guard<std::mutex> held(LogLock);
    Flushed.push_back(fd);
    slow = fd == SlowFd;
  }
  if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(SlowMs));
  return real(fd);
}

namespace {

struct TempFile {
  std::string Path;
  int Fd = -1;
  explicit TempFile(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    Path = std::string(dir && *dir ? dir : "/tmp") + "/vl-flusher-" + std::to_string(getpid()) + "-" + name;
    Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~TempFile() {
    if (Fd >= 0) ::close(Fd);
    ::unlink(Path.c_str());
  }
};

// The slow file takes the first slot and asks first in every pass, as the
// movie does; both ask far more often than the slow file's flush lasts.
TEST(Flusher, AFileWhoseFlushesOutlastItsIntervalStarvesNoOther) {
  TempFile movie("movie"), sound("sound");
  ASSERT_GE(movie.Fd, 0) << movie.Path;
  ASSERT_GE(sound.Fd, 0) << sound.Path;
  const int movieSlot = mmio_detail::FlusherAttach(movie.Fd);
  const int soundSlot = mmio_detail::FlusherAttach(sound.Fd);
  ASSERT_GE(movieSlot, 0);
  ASSERT_GE(soundSlot, 0);
  {
    std::lock_guard<std::mutex> held(LogLock);
    SlowFd = movie.Fd;
    Flushed.clear();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SlowMs * 8);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(mmio_detail::FlusherRequest(movieSlot), 0);
    EXPECT_EQ(mmio_detail::FlusherRequest(soundSlot), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<int> order;
  {
    std::lock_guard<std::mutex> held(LogLock);
    order = Flushed;
    SlowFd = -1;
  }
  mmio_detail::FlusherDetach(movieSlot);
  mmio_detail::FlusherDetach(soundSlot);

  // In 8 slow flushes' time the slow file has had about 8 turns, and the
  // other file one after each. Before the turns, the other file had none.
  // The bounds leave room for this thread missing an ask on a loaded
  // machine.
  int movieTurns = 0, soundTurns = 0, longestRun = 0, run = 0;
  for (int fd : order) {
    if (fd == movie.Fd) {
      ++movieTurns;
      longestRun = std::max(longestRun, ++run);
    } else if (fd == sound.Fd) {
      ++soundTurns;
      run = 0;
    }
  }
  std::printf("flushes: slow file %d, other file %d, most of the slow file's in a row %d\n", movieTurns, soundTurns,
              longestRun);
  EXPECT_GE(movieTurns, 4);
  EXPECT_GE(soundTurns, movieTurns / 2) << "the sound file was flushed " << soundTurns << " times, the movie "
                                        << movieTurns << " times";
  EXPECT_LE(longestRun, 2) << "the movie was flushed " << longestRun << " times in a row while the sound waited";
}

}  // namespace
