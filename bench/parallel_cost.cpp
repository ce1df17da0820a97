// What this machine charges in processor time for work run on several cores
// at once, when the threads share nothing: each thread has its own data and
// does the same units of work, pinned to its own allowed processor. On a
// machine that gives every core its full speed, cpu_ms_unit stays the same
// from 1 to 8 threads; whatever it rises by is a floor under the processor
// time that any parallel form of the recorder's compression can reach.
//   taskset -c 4-11 ./parallel_cost --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line).
// Random interleaving runs the thread counts in a shuffled order, so that a
// drift of the machine's speed in the meantime falls on all of them alike.
//
// Kinds of work:
//   0: eight independent integer chains, no memory traffic;
//   1: the library's JPEG compression of a 240 x 160 picture (150 KiB, inside
//      one core's level-2 cache), 4:2:0 at quality 85;
//   2: the same of a 1920 x 1080 picture (8 MB a thread), as the recorder
//      compresses at 60/s, each thread with a picture of its own;
//   3: a 3840 x 2160 picture compressed as 16 strips of 135 rows, strip k
//      by thread k mod n, the threads meeting after each picture: strips as
//      the recorder's codec makes them, with nothing of its pool or joins;
//      cpu_ms_unit is then all threads' time for one picture.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <turbojpeg.h>

#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::vector<int> AllowedProcessors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  return cpus;
}

// A screen-like picture: dark "text" on a light page, a gradient, and grain
// in the bottom right quarter; different for each seed.
std::vector<unsigned char> Picture(int width, int height, uint32_t seed) {
  std::vector<unsigned char> p(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      unsigned char* q = &p[(static_cast<size_t>(y) * width + x) * 4];
      unsigned b = 235, g = 240, r = 240;
      if (x < width / 2 && x % 7 < 5 && y % 18 > 3 && y % 18 < 13 && ((seed >> 28) & 1)) b = g = r = 20;
      if (x >= width / 2)
        b = 128, g = static_cast<unsigned>(y * 255 / height), r = static_cast<unsigned>(x * 255 / width);
      if (x >= width / 2 && y >= height / 2) b = 50 + (seed >> 24) % 8, g = 80 + (x / 9) % 90, r = 60 + (y / 7) % 70;
      q[0] = static_cast<unsigned char>(b), q[1] = static_cast<unsigned char>(g), q[2] = static_cast<unsigned char>(r);
      q[3] = 0;
    }
  return p;
}

volatile uint64_t Sink;

constexpr int PictureStrips = 16;

// One thread's share: `units` units of `kind`, its processor time in ms;
// -1 if the library failed. Kind 3: thread `index` of `threads` takes its
// strips of each picture.
double Work(int kind, int units, const unsigned char* picture, int width, int height, int index, int threads,
            std::barrier<>* meet) {
  if (kind == 0) {
    const double c0 = ThreadCpuMs();
    uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
    for (long i = 0; i < 2'000'000L * units; ++i) {
      a = a * 3 + b, b ^= c + 1, c = c * 5 + d, d ^= e + 3, e = e * 7 + f, f ^= g + 5, g = g * 9 + h, h ^= a + 7;
      asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h));
    }
    Sink = a + b + c + d + e + f + g + h;
    return ThreadCpuMs() - c0;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rows = kind == 3 ? height / PictureStrips : height;
  bool failed = tj == nullptr;
  auto compress = [&](int strip) {
    if (!failed && tjCompress2(tj, picture + static_cast<size_t>(strip) * rows * width * 4, width, 0, rows, TJPF_BGRX,
                               &out, &size, TJSAMP_420, 85, 0) != 0)
      failed = true;
  };
  // The first compression sizes the library's buffers and warms the caches.
  compress(index % (height / rows));
  const double c0 = ThreadCpuMs();
  if (kind != 3) {
    for (int i = 0; i < units; ++i) compress(0);
  } else {
    for (int i = 0; i < units; ++i) {
      meet->arrive_and_wait();
      for (int k = index; k < PictureStrips; k += threads) compress(k);
    }
    // The others' last strips are waited for, as a joining caller waits.
    meet->arrive_and_wait();
  }
  const double took = ThreadCpuMs() - c0;
  tjFree(out);
  if (tj) tjDestroy(tj);
  return failed ? -1 : took;
}

// Args: kind, threads.
void Independent(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  const std::vector<int> cpus = AllowedProcessors();
  if (cpus.size() < threads) {
    state.SkipWithError(("only " + std::to_string(cpus.size()) + " processors allowed").c_str());
    return;
  }
  const int width = kind == 2 ? 1920 : kind == 3 ? 3840 : 240, height = kind == 2 ? 1080 : kind == 3 ? 2160 : 160;
  const int units = kind == 0 ? 10 : kind == 1 ? 100 : kind == 2 ? 4 : 6;
  std::vector<std::vector<unsigned char>> pictures;
  if (kind == 1 || kind == 2)
    for (size_t i = 0; i < threads; ++i) pictures.push_back(Picture(width, height, 7 + static_cast<uint32_t>(i)));
  if (kind == 3) pictures.push_back(Picture(width, height, 7));
  auto source = [&](size_t i) -> const unsigned char* {
    if (kind == 0) return nullptr;
    return pictures[kind == 3 ? 0 : i].data();
  };
  double cpu = 0;
  int64_t done = 0;
  for (auto _ : state) {
    std::barrier<> meet(static_cast<std::ptrdiff_t>(threads));
    std::vector<double> took(threads);
    std::vector<std::thread> running;
    running.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
      running.emplace_back([&, i] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[i], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        took[i] = Work(kind, units, source(i), width, height, static_cast<int>(i), static_cast<int>(threads), &meet);
      });
    for (auto& t : running) t.join();
    for (double t : took) {
      if (t < 0) {
        state.SkipWithError((std::string("JPEG compression failed: ") + tjGetErrorStr2(nullptr)).c_str());
        return;
      }
      cpu += t;
    }
    done += kind == 3 ? units : static_cast<int64_t>(threads) * units;
  }
  state.counters["cpu_ms_unit"] = cpu / static_cast<double>(done);
  state.counters["threads"] = static_cast<double>(threads);
}

BENCHMARK(Independent)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 4, 8}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("processors_allowed", std::to_string(AllowedProcessors().size()));
  benchmark::AddCustomContext("kinds",
                              "0: integer chains, 1: JPEG of 240x160, 2: JPEG of 1920x1080, 3: JPEG of "
                              "3840x2160 in 16 strips on all threads");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
