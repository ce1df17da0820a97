// The worker pool: every piece of a job runs once, jobs from several threads
// at once, an exception in one piece, the size taken from the affinity mask,
// no processor time while idle, threads ended with the last reference.
#include "threads/work_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The process's threads, from /proc.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A pool of a fixed size for one test, given back at its end.
class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dos::ReleaseWorkPool(Pool);
    dos::SetWorkPoolWorkers(-1);
  }
  void Make(int workers) {
    dos::SetWorkPoolWorkers(workers);
    Pool = dos::AcquireWorkPool();
  }
  dos::WorkPool* Pool = nullptr;
};

TEST_F(PoolTest, EveryPieceRunsOnceOnWorkersAndCaller) {
  Make(3);
  ASSERT_EQ(dos::WorkPoolWorkers(Pool), 3u) << dos::WorkPoolStartError(Pool);
  for (unsigned pieces : {1u, 2u, 4u, 5u, 64u}) {
    std::vector<std::atomic<int>> runs(pieces);
    std::mutex lock;
    std::set<std::thread::id> threads;
    dos::RunPieces(Pool, pieces, [&](unsigned i) {
      runs[i].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard<std::mutex> held(lock);
      threads.insert(std::this_thread::get_id());
    });
    for (unsigned i = 0; i < pieces; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i << " of " << pieces;
    EXPECT_LE(threads.size(), std::min(pieces, 4u));
  }
}

TEST_F(PoolTest, JobsFromSeveralThreadsAtOnce) {
  Make(2);
  constexpr int Callers = 4, Jobs = 200;
  std::vector<std::thread> callers;
  callers.reserve(Callers);
  std::atomic<long> total{0};
  std::atomic<int> wrong{0};
  for (int c = 0; c < Callers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < Jobs; ++j) {
        const unsigned pieces = 1 + static_cast<unsigned>((c + j) % 9);
        std::vector<int> seen(pieces, 0);  // written by one piece each: no lock needed
        dos::RunPieces(Pool, pieces, [&](unsigned i) { seen[i] += 1; });
        for (int s : seen)
          if (s != 1) wrong.fetch_add(1);
        total.fetch_add(pieces);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  long expected = 0;
  for (int c = 0; c < Callers; ++c)
    for (int j = 0; j < Jobs; ++j) expected += 1 + (c + j) % 9;
  EXPECT_EQ(total.load(), expected);
}

TEST_F(PoolTest, AnExceptionInOnePieceReachesTheCallerAfterEveryOtherPiece) {
  Make(3);
  for (unsigned failing : {0u, 5u, 11u}) {
    std::vector<std::atomic<int>> runs(12);
    std::string message;
    try {
      dos::RunPieces(Pool, 12, [&](unsigned i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        runs[i].fetch_add(1);
        if (i == failing) throw std::runtime_error("piece " + std::to_string(i) + " failed");
      });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "piece " + std::to_string(failing) + " failed");
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
  }
  std::atomic<int> after{0};
  dos::RunPieces(Pool, 8, [&](unsigned) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 8) << "the pool goes on after a failed job";
}

// A job's pieces run at the urgency of the thread that asked for them (here
// a thread that made itself less urgent, which any process may).
TEST_F(PoolTest, PiecesRunAtTheCallersNiceValue) {
  Make(3);
  std::vector<int> seen(12, 99);
  int callers = 99;
  std::thread caller([&] {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, getpriority(PRIO_PROCESS, tid) + 4) != 0) return;
    callers = getpriority(PRIO_PROCESS, tid);
    dos::RunPieces(Pool, 12, [&](unsigned i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen[i] = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
  });
  caller.join();
  ASSERT_NE(callers, 99) << "the caller's nice value could not be raised";
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(seen[i], callers) << "piece " << i;
}

TEST_F(PoolTest, IdleWorkersCostNoProcessorTime) {
  Make(4);
  dos::RunPieces(Pool, 8, [](unsigned) {});
  const double before = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ProcessCpuMs() - before, 15.0) << "workers spin between jobs";
}

TEST(WorkPool, SizedToTheAffinityMaskLessOne) {
  // Affinity belongs to a thread, and a new thread inherits its creator's:
  // narrowed here on a thread of the test's own, as `taskset` narrows it for
  // a process.
  unsigned allowedThere = 0, workersThere = 99;
  int narrowed = -1;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &two), ++kept;
    narrowed = kept;
    if (sched_setaffinity(0, sizeof two, &two) != 0) return;
    allowedThere = dos::AllowedProcessors();
    dos::WorkPool* pool = dos::AcquireWorkPool();
    workersThere = dos::WorkPoolWorkers(pool);
    dos::ReleaseWorkPool(pool);
  });
  t.join();
  ASSERT_GE(narrowed, 1);
  EXPECT_EQ(allowedThere, static_cast<unsigned>(narrowed));
  EXPECT_EQ(workersThere, static_cast<unsigned>(narrowed - 1));
}

TEST(WorkPool, OneSharedPoolEndedWithItsLastReference) {
  dos::SetWorkPoolWorkers(3);
  // A sanitizer starts a thread of its own with the process's second one.
  std::thread([] {}).join();
  const int before = ThreadCount();
  dos::WorkPool* a = dos::AcquireWorkPool();
  dos::WorkPool* b = dos::AcquireWorkPool();
  EXPECT_EQ(a, b);
  EXPECT_EQ(ThreadCount(), before + 3);

  // b's holder gives it back while a's holder is in the middle of jobs.
  std::atomic<bool> stop{false};
  std::atomic<long> pieces{0};
  std::thread user([&] {
    while (!stop.load()) dos::RunPieces(a, 6, [&](unsigned) { pieces.fetch_add(1); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dos::ReleaseWorkPool(b);
  const long at = pieces.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  user.join();
  EXPECT_GT(pieces.load(), at) << "jobs go on after another holder let go";
  EXPECT_EQ(ThreadCount(), before + 3);

  dos::ReleaseWorkPool(a);
  EXPECT_EQ(ThreadCount(), before) << "the last reference joins the workers";
  dos::SetWorkPoolWorkers(-1);

  dos::WorkPool* c = dos::AcquireWorkPool();  // a new pool after the old ended
  std::atomic<int> ran{0};
  dos::RunPieces(c, 5, [&](unsigned) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 5);
  dos::ReleaseWorkPool(c);
  dos::RunPieces(nullptr, 3, [&](unsigned) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 8) << "a null pool runs every piece on the caller";
}

}  // namespace
