// The hot steps of one recorded picture, each at 640 x 480, 1920 x 1080 and
// 3840 x 2160,
// on a real X server with the full-motion window: the window grab, the bits
// query, the row copy (bottom row first as it arrives, and turned top row
// first), the three together, the Motion JPEG compression and the movie write.
// Run under a private X server large enough for the largest window:
//   tests/fixtures/with-x.sh --size 3840x2160 -- taskset -c 2 build/bench/capture_bench
// The motion windows run on the processors the benchmark may not use, or on
// those VL_BENCH_WINDOW_CPUS lists ("8-11,14").
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_surface.h"
#include "capture_thread.h"
#include "control_window.h"
#include "doscalls.h"
#include "frame_write.h"
#include "globals.h"
#include "mmio.h"
#include "motion_pattern.h"
#include "output_files.h"
#include "pmgpi.h"
#include "pmwin.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"
#include "threads/work_pool.h"

extern char** environ;

// The control window (linked in with the rest of the program) names the
// recording thread's procedure; this program never opens a control window.
void CaptureThread(ULONG) { std::abort(); }

namespace {

struct Size {
  LONG Width, Height;
};
constexpr Size Sizes[3] = {{640, 480}, {1920, 1080}, {3840, 2160}};

std::string Title(const Size& s) { return "Motion bench " + std::to_string(s.Width) + "x" + std::to_string(s.Height); }

// The motion window of each size while it runs (0: none), drawing 60
// pictures a second. One runs at a time: the X server is one thread, and a
// 3840 x 2160 window's drawing beside it held up the copies of a smaller one.
pid_t Windows[3] = {};

// The motion windows run on the processors the benchmark is not held to
// (taskset), as a recorded program would: sharing the benchmark's processor
// they took half of its time and stretched every wall time measured.
void StartWindow(const Size& s) {
  cpu_set_t own, others;
  CPU_ZERO(&others);
  bool apart = sched_getaffinity(0, sizeof own, &own) == 0;
  if (apart) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu)
      if (!CPU_ISSET(cpu, &own)) CPU_SET(cpu, &others);
    if (const char* list = getenv("VL_BENCH_WINDOW_CPUS")) {
      CPU_ZERO(&others);
      for (const char* p = list; *p != '\0';) {
        char* end;
        long from = strtol(p, &end, 10), to = from;
        if (end == p) break;
        if (*end == '-') to = strtol(end + 1, &end, 10);
        for (long cpu = from; cpu <= to && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &others);
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
      }
    }
    apart = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  }
  std::string size = std::to_string(s.Width) + "x" + std::to_string(s.Height);
  std::string title = Title(s);
  std::vector<std::string> args = {MOTION_WINDOW, "--title", title, "--size", size, "--pos", "0,0", "--fps", "60"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const bool started = posix_spawn(&pid, MOTION_WINDOW, nullptr, nullptr, argv.data(), environ) == 0;
  if (apart && sched_setaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("cannot restore the affinity");
  if (!started) throw std::runtime_error("cannot start the motion window");
  Windows[&s - Sizes] = pid;
}

void StopWindows(const Size* keep = nullptr) {
  for (size_t i = 0; i < std::size(Sizes); ++i) {
    if (Windows[i] == 0 || &Sizes[i] == keep) continue;
    kill(Windows[i], SIGTERM);
    waitpid(Windows[i], nullptr, 0);
    Windows[i] = 0;
  }
}

// Points the capture globals at the motion window of that size, the only
// one running.
void Target(const Size& s) {
  StopWindows(&s);
  if (Windows[&s - Sizes] == 0) StartWindow(s);
  HWND frame = NULLHANDLE;
  for (int i = 0; i < 200 && (frame = FindTargetFrame(Title(s))) == NULLHANDLE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (frame == NULLHANDLE) throw std::runtime_error("no motion window " + Title(s));
  CaptureWindow = FindClientWindow(frame);
  CaptureWidth = s.Width;
  CaptureHeight = s.Height;
}

void SetBytes(benchmark::State& state, const Size& s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.Width * s.Height * 4);
}

void Grab(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  Target(s);
  CaptureSurface surface = CreateCaptureSurface();
  for (auto _ : state) GrabPicture(surface);
  SetBytes(state, s);
  ReleaseCaptureSurface(surface);
}

// The row copy of the frame conversion, as the recorder runs it: one copy
// of PackedStride bytes per row, the offsets checked as the recorder checks
// them, the rows in strips on the surface's runner.
struct RowJob {
  const CaptureSurface* Surface;
  bool KeepOrder;
};

void CopyRowStrip(PVOID context, ULONG first, ULONG end) {
  const RowJob& job = *static_cast<const RowJob*>(context);
  const CaptureSurface& surface = *job.Surface;
  const int64_t lastFrom = int64_t{surface.SourceSize} - surface.PackedStride;
  const int64_t lastTo = int64_t{surface.PackedSize} - surface.PackedStride;
  for (LONG i = static_cast<LONG>(first); i < static_cast<LONG>(end); ++i) {
    LONG d = job.KeepOrder ? i : CaptureHeight - 1 - i;
    int64_t from = RangeCheck(int64_t{i} * surface.SourceStride, 0, lastFrom);
    int64_t to = RangeCheck(int64_t{d} * surface.PackedStride, 0, lastTo);
    std::memcpy(surface.PackedFrame + to, surface.SourceBits + from, static_cast<size_t>(surface.PackedStride));
  }
}

void CopyRows(const CaptureSurface& surface, bool keepOrder) {
  RowJob job{&surface, keepOrder};
  DosRunStrips(surface.RowStrips, static_cast<ULONG>(CaptureHeight), CopyRowStrip, &job);
}

// The surface with its copies on the caller alone (workers 0) or on a pool
// of that many workers besides the caller (where the picture is large
// enough for the platform to use one).
CaptureSurface SurfaceWith(int64_t workers) {
  dos::SetWorkPoolWorkers(static_cast<int>(workers));
  CaptureSurface surface = CreateCaptureSurface();
  dos::SetWorkPoolWorkers(-1);
  return surface;
}

void Strips(benchmark::State& state, const CaptureSurface& surface) {
  state.counters["strips"] = static_cast<double>(DosQueryStrips(surface.RowStrips));
}

void BitsQuery(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  Target(s);
  CaptureSurface surface = SurfaceWith(state.range(1));
  GrabPicture(surface);
  for (auto _ : state) {
    LONG lines = GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo);
    if (lines != CaptureHeight) state.SkipWithError("bits query failed");
    benchmark::ClobberMemory();
  }
  SetBytes(state, s);
  Strips(state, surface);
  ReleaseCaptureSurface(surface);
}

void RowCopy(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool flip = state.range(1) != 0;
  Target(s);
  CaptureSurface surface = SurfaceWith(state.range(2));
  GrabPicture(surface);
  GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo);
  for (auto _ : state) {
    CopyRows(surface, !flip);
    benchmark::ClobberMemory();
  }
  SetBytes(state, s);
  Strips(state, surface);
  ReleaseCaptureSurface(surface);
}

// Grab, bits query and row copy (turned, or kept as /L keeps it): the
// capture path of one picture.
void CapturePath(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool flip = state.range(1) != 0;
  Target(s);
  CaptureSurface surface = SurfaceWith(state.range(2));
  // The wall time of each step within the path, where the data is as cold
  // as the recorder meets it. The grab only sends its request; the bits
  // query waits for the server's copy into the segment, then reads it.
  using Clock = std::chrono::steady_clock;
  Clock::duration grab{}, bits{}, copy{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    GrabPicture(surface);
    Clock::time_point t1 = Clock::now();
    GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo);
    Clock::time_point t2 = Clock::now();
    CopyRows(surface, !flip);
    benchmark::ClobberMemory();
    Clock::time_point t3 = Clock::now();
    grab += t1 - t0;
    bits += t2 - t1;
    copy += t3 - t2;
  }
  auto perPicture = [&](Clock::duration d) {
    return benchmark::Counter(std::chrono::duration<double, std::milli>(d).count() /
                              static_cast<double>(state.iterations()));
  };
  state.counters["grab_ms"] = perPicture(grab);
  state.counters["bits_ms"] = perPicture(bits);
  state.counters["copy_ms"] = perPicture(copy);
  SetBytes(state, s);
  Strips(state, surface);
  ReleaseCaptureSurface(surface);
}

std::string Folder() {
  static std::string dir = [] {
    // TMPDIR=/dev/shm: the movie writes without the disk's pace.
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vl-capture-bench.XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return name;
  }();
  return dir;
}

void OpenPair(const Size& s, const char* codec) {
  RecordingSettingsRec& r = RecordingSettings;
  r.OutputName = Folder() + "/bench";
  r.Quality = -1;
  r.FramesPerSecond = 60;
  r.CodecModule = codec;
  r.CodecEntryName = "CodecEntry";
  r.SampleRate = 22050;
  r.SampleBytes = 2;
  r.Channels = 2;
  r.PassRawFrames = std::string(codec) == "ZOMPA";
  CaptureWidth = s.Width;
  CaptureHeight = s.Height;
  BitCount = 32;
  TotalFrames = 600;
  FileIndex = 1;
  BlockAlign = 4;
  OpenOutputFiles();
}

void ClosePair() {
  mmioClose(MovieFile, 0);
  mmioClose(WaveFile, 0);
}

// A packed picture of the motion window, top row first.
std::vector<BYTE> MotionPicture(const Size& s, uint32_t frame) {
  std::vector<BYTE> p(static_cast<size_t>(s.Width) * s.Height * 4);
  motion::Draw(p.data(), s.Width, s.Height, static_cast<size_t>(s.Width) * 4, frame);
  return p;
}

void Compress(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  OpenPair(s, "ULCORT");
  std::vector<BYTE> src = MotionPicture(s, 100), dst(src.size());
  MMCOMPRESS request{};
  request.ulStructLen = 28;
  request.ulFlags = MMCOMPRESS_FRAME;
  request.ulSrcBufLen = static_cast<ULONG>(src.size());
  request.pSrcBuf = src.data();
  request.pDstBuf = dst.data();
  for (auto _ : state) {
    request.ulDstBufLen = static_cast<ULONG>(dst.size());
    if (mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0) != 0) state.SkipWithError("compress failed");
  }
  state.counters["bytes_per_picture"] = request.ulDstBufLen;
  SetBytes(state, s);
  ClosePair();
}

// One record written as the recording engine writes it: the compressed
// picture (Motion JPEG) or the packed one (uncompressed).
void MovieWrite(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool raw = state.range(1) != 0;
  // The uncompressed codec packs a large picture's rows on a pool of that
  // many workers besides the caller (-1: as the processors allowed give).
  dos::SetWorkPoolWorkers(static_cast<int>(state.range(2)));
  OpenPair(s, raw ? "ZOMPA" : "ULCORT");
  dos::SetWorkPoolWorkers(-1);
  std::vector<BYTE> src = MotionPicture(s, 100), dst(src.size());
  RECORDTABWRITE entry{};
  entry.pRecord = src.data();
  entry.ulLength = static_cast<ULONG>(src.size());
  if (!raw) {
    MMCOMPRESS request{};
    request.ulStructLen = 28;
    request.ulFlags = MMCOMPRESS_FRAME;
    request.ulSrcBufLen = static_cast<ULONG>(src.size());
    request.pSrcBuf = src.data();
    request.pDstBuf = dst.data();
    request.ulDstBufLen = static_cast<ULONG>(dst.size());
    if (mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0) != 0) state.SkipWithError("compress failed");
    entry.pRecord = dst.data();
    entry.ulLength = request.ulDstBufLen;
  }
  TRACKMAPWRITE map{0, 1, &entry};
  MMMULTITRACKWRITE write{1, &map, 0, 0};
  int64_t written = 0;
  for (auto _ : state) {
    if (mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16) != 0) state.SkipWithError("write failed");
    written += entry.ulLength;
    if (written > 1500000000) {  // stay clear of the movie's limit
      state.PauseTiming();
      ClosePair();
      dos::SetWorkPoolWorkers(static_cast<int>(state.range(2)));
      OpenPair(s, raw ? "ZOMPA" : "ULCORT");
      dos::SetWorkPoolWorkers(-1);
      written = 0;
      state.ResumeTiming();
    }
  }
  state.counters["record_bytes"] = entry.ulLength;
  SetBytes(state, s);
  ClosePair();
}

// Processor time of all of the process's threads so far, ms.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Grab to written record, as the recording loop runs it (GrabPicture, then
// WriteFrame: bits query, row copy, compression, movie write), once a frame
// period of the motion window (60/s) so that every pass finds a new
// picture; the wall time of the passes that wrote a picture. The pool of
// the copies and of the codec is sized by the processors allowed.
void RecordPath(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool raw = state.range(1) != 0;
  Target(s);
  OpenPair(s, raw ? "ZOMPA" : "ULCORT");
  CaptureSurface surface = CreateCaptureSurface();
  PrepareMovieRecords(surface);
  TotalFrames = 1 << 30;
  using Clock = std::chrono::steady_clock;
  Clock::duration busy{}, longest{}, grabbing{};
  int64_t passes = 0;
  Clock::time_point next = Clock::now();
  const double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16667);
    LONG before = PicturesWritten;
    Clock::time_point t0 = Clock::now();
    GrabPicture(surface);
    Clock::time_point t1 = Clock::now();
    WriteFrame(surface, 1);
    Clock::duration took = Clock::now() - t0;
    if (PicturesWritten != before) {
      busy += took;
      grabbing += t1 - t0;
      longest = std::max(longest, took);
      ++passes;
    }
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["path_ms"] = passes > 0 ? ms(busy) / static_cast<double>(passes) : 0;
  state.counters["longest_ms"] = ms(longest);
  // All of the process's threads (the pool's too), a pass.
  state.counters["cpu_ms"] = (ProcessCpuMs() - cpu0) / static_cast<double>(state.iterations());
  // Of path_ms: the grab, which asks the X server for the copy; the copy
  // is waited for in the rest (the look at the window's damage and the bits
  // query), with the row copy, the compression and the write.
  state.counters["grab_ms"] = passes > 0 ? ms(grabbing) / static_cast<double>(passes) : 0;
  state.counters["pictures"] = static_cast<double>(passes);
  Strips(state, surface);
  mmioClose(MovieFile, 0);
  mmioClose(WaveFile, 0);
  mmioCheckClosed(MMIO_WAIT_CLOSED);
  ReleaseCaptureSurface(surface);
}

void Sized(benchmark::internal::Benchmark* b) {
  b->ArgName("size")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(Grab)->Apply(Sized);
// workers: 0 (the caller alone), or the pool the processors allowed give.
BENCHMARK(BitsQuery)->ArgNames({"size", "workers"})->ArgsProduct({{0, 1, 2}, {0, -1}})->Unit(benchmark::kMillisecond);
BENCHMARK(RowCopy)
    ->ArgNames({"size", "flip", "workers"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, -1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CapturePath)
    ->ArgNames({"size", "flip", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1}, {0, -1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Compress)->Apply(Sized);
BENCHMARK(RecordPath)
    ->ArgNames({"size", "raw"})
    ->ArgsProduct({{1, 2}, {0}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MovieWrite)
    ->ArgNames({"size", "raw", "workers"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, -1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  AnchorBlock = WinInitialize(0);
  if (AnchorBlock == NULLHANDLE) {
    std::fprintf(stderr, "capture_bench: no display (run it under tests/fixtures/with-x.sh)\n");
    return 2;
  }
  {
    cpu_set_t own;
    int allowed = sched_getaffinity(0, sizeof own, &own) == 0 ? CPU_COUNT(&own) : -1;
    benchmark::AddCustomContext("processors_allowed", std::to_string(allowed));
  }
  benchmark::AddCustomContext("sizes", "size 0: 640x480, size 1: 1920x1080, size 2: 3840x2160 (bytes: 4 per pel)");
  int code = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_bench: %s\n", e.what());
    code = 2;
  }
  StopWindows();
  WinTerminate(AnchorBlock);
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
  benchmark::Shutdown();
  return code;
}
