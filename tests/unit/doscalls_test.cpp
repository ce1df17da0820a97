// The base services: event and mutex semaphores as the recording thread and
// the mixer's thread use them, the one thread starter and the priority steps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "doscalls.h"
#include "threads/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// On Linux nice belongs to the thread, and PRIO_PROCESS given a thread id reads that thread's
// value alone.
int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(EventSem, PostsCountUpAndResetTellsHowMany) {
  HEV ev = nullptr;
  ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, FALSE), NO_ERROR);
  // Starts at a value no step here yields, so the 0 below proves that the count is written even
  // when the reset reports an error.
  ULONG n = 99;
  EXPECT_EQ(DosResetEventSem(ev, &n), ERROR_ALREADY_RESET);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
  // Posting a posted semaphore is reported but still counted: one NO_ERROR and two
  // ERROR_ALREADY_POSTED make the 3 queried below.
  EXPECT_EQ(DosPostEventSem(ev), ERROR_ALREADY_POSTED);
  EXPECT_EQ(DosPostEventSem(ev), ERROR_ALREADY_POSTED);
  EXPECT_EQ(DosQueryEventSem(ev, &n), NO_ERROR);
  EXPECT_EQ(n, 3u);
  // The wait must not use up the posts either: the reset after it still finds 3.
  EXPECT_EQ(DosWaitEventSem(ev, SEM_IMMEDIATE_RETURN), NO_ERROR) << "a posted semaphore does not block";
  EXPECT_EQ(DosResetEventSem(ev, &n), NO_ERROR);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);

  HEV posted = nullptr;
  // Created in the posted state, which counts as one post.
  ASSERT_EQ(DosCreateEventSem(nullptr, &posted, 0, TRUE), NO_ERROR);
  EXPECT_EQ(DosQueryEventSem(posted, &n), NO_ERROR);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(DosCloseEventSem(posted), NO_ERROR);

  EXPECT_EQ(DosCreateEventSem("named", &ev, 0, FALSE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosPostEventSem(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosWaitEventSem(nullptr, 0), ERROR_INVALID_HANDLE);
}

TEST(EventSem, WaitTimesOutOrEndsAtThePost) {
  HEV ev = nullptr;
  ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, FALSE), NO_ERROR);
  auto t0 = Clock::now();
  EXPECT_EQ(DosWaitEventSem(ev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  EXPECT_EQ(DosWaitEventSem(ev, 50), ERROR_TIMEOUT);
  EXPECT_GE(ElapsedMs(t0), 50);

  // A waiter without a time limit and one with a long one both end at the post.
  std::atomic<int> woken{0};
  std::thread forever([&] {
    EXPECT_EQ(DosWaitEventSem(ev, SEM_INDEFINITE_WAIT), NO_ERROR);
    ++woken;
  });
  std::thread timed([&] {
    EXPECT_EQ(DosWaitEventSem(ev, 60000), NO_ERROR);
    ++woken;
  });
  // Time for both threads to reach their waits. One that comes late still passes, since the
  // semaphore stays posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);
  t0 = Clock::now();
  EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
  forever.join();
  timed.join();
  EXPECT_EQ(woken.load(), 2);
  // Half the timed waiter's 60000 ms, so its own time limit cannot be what ended the wait.
  EXPECT_LT(ElapsedMs(t0), 30000);
  EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

TEST(MutexSem, TheOwnerRequestsAgainOthersWaitOrAreRefused) {
  HMTX mx = nullptr;
  // TRUE makes this thread the owner at once. With the request below it holds the semaphore twice,
  // so two releases are needed further down.
  ASSERT_EQ(DosCreateMutexSem(nullptr, &mx, 0, TRUE), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(mx, SEM_INDEFINITE_WAIT), NO_ERROR) << "the owner may request again";

  std::thread other([&] {
    EXPECT_EQ(DosReleaseMutexSem(mx), ERROR_NOT_OWNER);
    EXPECT_EQ(DosRequestMutexSem(mx, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    auto t0 = Clock::now();
    EXPECT_EQ(DosRequestMutexSem(mx, 50), ERROR_TIMEOUT);
    EXPECT_GE(ElapsedMs(t0), 50);
  });
  other.join();
  // The refused close must leave the semaphore intact, as the rest of the test goes on using it.
  EXPECT_EQ(DosCloseMutexSem(mx), ERROR_SEM_BUSY) << "still owned";

  // A waiter gets it once the owner has released as often as it requested.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(DosRequestMutexSem(mx, SEM_INDEFINITE_WAIT), NO_ERROR);
    got = true;
    EXPECT_EQ(DosReleaseMutexSem(mx), NO_ERROR);
  });
  EXPECT_EQ(DosReleaseMutexSem(mx), NO_ERROR);
  // Gives a waiter that was wrongly let in after the first release (2 holds down to 1) time to set
  // the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load()) << "one release of two requests keeps it";
  EXPECT_EQ(DosReleaseMutexSem(mx), NO_ERROR);
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(DosReleaseMutexSem(mx), ERROR_NOT_OWNER) << "released more often than requested";
  EXPECT_EQ(DosCloseMutexSem(mx), NO_ERROR);

  EXPECT_EQ(DosCreateMutexSem("named", &mx, 0, FALSE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosRequestMutexSem(nullptr, 0), ERROR_INVALID_HANDLE);
}

TEST(MutexSem, GuardsACountBetweenThreads) {
  HMTX mx = nullptr;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &mx, 0, FALSE), NO_ERROR);
  long count = 0;  // plain: the semaphore alone keeps the threads apart
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      // Odd turns wait without limit and even ones up to 10 s, so both kinds of wait have to keep
      // the other threads out.
      DosRequestMutexSem(mx, i % 2 ? SEM_INDEFINITE_WAIT : 10000);
      ++count;
      DosReleaseMutexSem(mx);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  // 3 threads of 20000 turns each; two increments that overlapped could lose one and leave less.
  EXPECT_EQ(count, 60000);
  EXPECT_EQ(DosCloseMutexSem(mx), NO_ERROR);
}

// With a null new set pthread_sigmask changes nothing and only reports the calling thread's mask,
// so this must run on the thread in question.
bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(ThreadStart, HelperThreadsTakeNoSignalsProgramThreadsInherit) {
  // A new thread inherits its creator's mask: were SIGINT blocked here already, the case that
  // expects it open would fail for no fault of the starter.
  ASSERT_FALSE(Blocked(SIGINT));
  struct Case {
    bool BlockSignals;
    bool Expected;
  } const cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    dos::ThreadOptions o;
    o.BlockSignals = c.BlockSignals;
    // Stays -1 if the thread never ran, which matches neither expected value, 0 or 1.
    std::atomic<int> seen{-1};
    pthread_t t;
    ASSERT_EQ(dos::StartThread(
                  o, [&] { seen = Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP); }, &t),
              0);
    EXPECT_EQ(dos::JoinThread(t), 0);
    EXPECT_EQ(seen.load(), c.Expected ? 1 : 0) << "BlockSignals " << c.BlockSignals;
    EXPECT_FALSE(Blocked(SIGINT)) << "the caller's own mask is as it was";
  }
}

TEST(ThreadStart, StackIsAtLeastTheSizeAskedFor) {
  // 1 byte is below what a thread can have, so the starter has to raise it to PTHREAD_STACK_MIN or
  // more; the larger sizes must not be cut down.
  for (size_t asked : {size_t{1}, size_t{65536}, size_t{1} << 20}) {
    dos::ThreadOptions o;
    o.StackBytes = asked;
    std::atomic<size_t> size{0};
    pthread_t t;
    ASSERT_EQ(dos::StartThread(
                  o,
                  [&] {
                    pthread_attr_t a;
                    size_t s = 0;
                    // If the attributes cannot be read, s stays 0 and the size checks after the
                    // join fail.
                    if (pthread_getattr_np(pthread_self(), &a) == 0) {
                      pthread_attr_getstacksize(&a, &s);
                      pthread_attr_destroy(&a);
                    }
                    size = s;
                  },
                  &t),
              0);
    EXPECT_EQ(dos::JoinThread(t), 0);
    EXPECT_GE(size.load(), asked);
    EXPECT_GE(size.load(), static_cast<size_t>(PTHREAD_STACK_MIN));
  }
}

TEST(ThreadStart, ADetachedThreadRunsAndCannotBeJoined) {
  dos::ThreadOptions o;
  o.Detached = true;
  // A detached thread gives no join to wait on, so this event is the sign that it ran.
  HEV done = nullptr;
  ASSERT_EQ(DosCreateEventSem(nullptr, &done, 0, FALSE), NO_ERROR);
  pthread_t t;
  ASSERT_EQ(dos::StartThread(
                o, [done] { DosPostEventSem(done); }, &t),
            0);
  EXPECT_EQ(DosWaitEventSem(done, 30000), NO_ERROR);
  // Nothing to run is refused with EINVAL, an error number returned as the pthread calls do, not
  // left in errno.
  EXPECT_EQ(dos::StartThread(o, nullptr, &t), EINVAL);
  DosCloseEventSem(done);
}

// Priorities: ten levels a step of nice; lowering is always allowed, so the
// test lowers and sees only the calling thread change.
std::atomic<int> NiceBefore{0}, NiceAfter{0}, NiceClamped{0};
// Holds 9999 until the thread stores its result, so a call that was never made cannot pass for
// NO_ERROR.
std::atomic<APIRET> PriorityResult{9999};
// Runs on the thread started by the test below and leaves its readings in the atomics, which the
// test checks after waiting for it.
void LowerOwnPriority(ULONG) {
  NiceBefore = OwnNice();
  PriorityResult = DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, -30, 0);
  NiceAfter = OwnNice();
  // Asks for far more than the range holds; the nice value must stop at 19, the lowest priority
  // Linux has.
  dos::ChangeThreadNice(-100);
  NiceClamped = OwnNice();
}

TEST(Priority, DeltaInLevelsMovesOnlyTheCallingThread) {
  const int mine = OwnNice();
  // At 15 the first step gives 18 and the second can still be seen to reach 19. From 17 the first
  // would stop at 19, a change of 2 where 3 is expected.
  ASSERT_LE(mine, 15) << "the test needs room below the lowest priority";
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, LowerOwnPriority, 0, 0, 65536), NO_ERROR);
  ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
  EXPECT_EQ(PriorityResult.load(), NO_ERROR);
  // 30 levels down at ten a step is 3 steps; a higher nice value means a lower priority.
  EXPECT_EQ(NiceAfter.load(), NiceBefore.load() + 3);
  EXPECT_EQ(NiceClamped.load(), 19);
  EXPECT_EQ(OwnNice(), mine) << "the starting thread keeps its priority";
  // A change for the whole process is refused; the call before it, for the thread alone, was
  // accepted.
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_NOCHANGE, 1, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID) << "waited for already";
}

}  // namespace
