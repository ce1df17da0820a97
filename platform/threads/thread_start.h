// Private to the platform: the one way its services start a thread and
// change the priority of one. Every thread of the platform starts here
// (DosCreateThread's, the disk flusher's, the audio mixer's, the worker
// pool's, the background close of a movie pair's, and the one on which a
// codec module's calls run).
#pragma once

#include <pthread.h>

#include <climits>
#include <cstddef>
#include <functional>

namespace dos {

struct ThreadOptions {
  // At least this many bytes of stack, raised to the system's minimum and,
  // in sanitizer builds, multiplied by 8 for their red zones and shadow
  // frames. 0: the system's default (8 MiB on Debian).
  size_t StackBytes = 0;
  // A helper thread of the platform takes no signals: SIGINT, SIGTERM and
  // SIGHUP belong to the threads that handle them. Without this the thread
  // inherits the caller's signal mask.
  bool BlockSignals = true;
  // Nobody waits for the thread; its resources go when it ends.
  bool Detached = false;
};

// Starts body on a new thread. Its outermost level is the runtime's: an
// exception that leaves body is reported and ends the process. Returns 0, or
// the error number of the call that failed (strerror gives its text); then
// no thread was started. *thread is written as pthread_create writes it.
int StartThread(const ThreadOptions& options, std::function<void()> body, pthread_t* thread);

// Waits for a joinable thread started here to end. 0 or the error number.
int JoinThread(pthread_t thread);

// Moves the calling thread's nice value by steps (positive: more urgent),
// within -20 to 19. Raising is done only where the process may; otherwise
// nothing changes. 0, or the error number of the refusal.
int ChangeThreadNice(int steps);

// The calling thread's nice value, NiceUnknown where it cannot be read.
constexpr int NiceUnknown = INT_MIN;
int ThreadNice();

// Sets the calling thread's nice value to one taken from another thread of
// the process (so one it may take). 0, or the error number of the refusal.
int SetThreadNice(int nice);

}  // namespace dos
