// The hot steps of one recorded picture, each at 640 x 480 and 1920 x 1080,
// on a real X server with the full-motion window: the window grab, the bits
// query, the row copy (bottom row first as it arrives, and turned top row
// first), the three together, the Motion JPEG compression and the movie write.
// Run under a private X server:
//   tests/fixtures/with-x.sh --size 2560x1440 -- taskset -c 2 build/bench/capture_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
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
#include "globals.h"
#include "mmio.h"
#include "motion_pattern.h"
#include "output_files.h"
#include "pmgpi.h"
#include "pmwin.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

extern char** environ;

// The control window (linked in with the rest of the program) names the
// recording thread's procedure; this program never opens a control window.
void CaptureThread(ULONG) { std::abort(); }

namespace {

struct Size {
  LONG Width, Height;
};
constexpr Size Sizes[2] = {{640, 480}, {1920, 1080}};

std::string Title(const Size& s) { return "Motion bench " + std::to_string(s.Width) + "x" + std::to_string(s.Height); }

// The motion windows, one of each size, drawing 60 pictures a second.
std::vector<pid_t> Windows;

// The motion windows run on the processors the benchmark is not held to
// (taskset), as a recorded program would: sharing the benchmark's processor
// they took half of its time and stretched every wall time measured.
void StartWindows() {
  cpu_set_t own, others;
  CPU_ZERO(&others);
  bool apart = sched_getaffinity(0, sizeof own, &own) == 0;
  if (apart) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu)
      if (!CPU_ISSET(cpu, &own)) CPU_SET(cpu, &others);
    apart = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  }
  int y = 0;
  for (const Size& s : Sizes) {
    std::string size = std::to_string(s.Width) + "x" + std::to_string(s.Height), pos = "0," + std::to_string(y);
    std::string title = Title(s);
    std::vector<std::string> args = {MOTION_WINDOW, "--title", title, "--size", size, "--pos", pos, "--fps", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, MOTION_WINDOW, nullptr, nullptr, argv.data(), environ) != 0) {
      if (apart) sched_setaffinity(0, sizeof own, &own);
      throw std::runtime_error("cannot start the motion window");
    }
    Windows.push_back(pid);
    y += 40;
  }
  if (apart && sched_setaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("cannot restore the affinity");
}

void StopWindows() {
  for (pid_t pid : Windows) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// Points the capture globals at the motion window of that size.
void Target(const Size& s) {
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

void BitsQuery(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  Target(s);
  CaptureSurface surface = CreateCaptureSurface();
  GrabPicture(surface);
  for (auto _ : state) {
    LONG lines = GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo);
    if (lines != CaptureHeight) state.SkipWithError("bits query failed");
    benchmark::ClobberMemory();
  }
  SetBytes(state, s);
  ReleaseCaptureSurface(surface);
}

// The row copy of the frame conversion: one copy of PackedStride bytes per
// row, the offsets checked as the recorder checks them.
void CopyRows(const CaptureSurface& surface, bool keepOrder) {
  const int64_t lastFrom = int64_t{surface.SourceSize} - surface.PackedStride;
  const int64_t lastTo = int64_t{surface.PackedSize} - surface.PackedStride;
  for (LONG i = 0; i < CaptureHeight; ++i) {
    LONG d = keepOrder ? i : CaptureHeight - 1 - i;
    int64_t from = RangeCheck(int64_t{i} * surface.SourceStride, 0, lastFrom);
    int64_t to = RangeCheck(int64_t{d} * surface.PackedStride, 0, lastTo);
    std::memcpy(surface.PackedFrame + to, surface.SourceBits + from, static_cast<size_t>(surface.PackedStride));
  }
}

void RowCopy(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool flip = state.range(1) != 0;
  Target(s);
  CaptureSurface surface = CreateCaptureSurface();
  GrabPicture(surface);
  GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo);
  for (auto _ : state) {
    CopyRows(surface, !flip);
    benchmark::ClobberMemory();
  }
  SetBytes(state, s);
  ReleaseCaptureSurface(surface);
}

// Grab, bits query and row copy (turned, or kept as /L keeps it): the
// capture path of one picture.
void CapturePath(benchmark::State& state) {
  const Size& s = Sizes[state.range(0)];
  const bool flip = state.range(1) != 0;
  Target(s);
  CaptureSurface surface = CreateCaptureSurface();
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
  ReleaseCaptureSurface(surface);
}

std::string Folder() {
  static std::string dir = [] {
    char name[] = "/tmp/vl-capture-bench.XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    return std::string(name);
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
  OpenPair(s, raw ? "ZOMPA" : "ULCORT");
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
      OpenPair(s, raw ? "ZOMPA" : "ULCORT");
      written = 0;
      state.ResumeTiming();
    }
  }
  state.counters["record_bytes"] = entry.ulLength;
  SetBytes(state, s);
  ClosePair();
}

void Sized(benchmark::internal::Benchmark* b) { b->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond); }

BENCHMARK(Grab)->Apply(Sized);
BENCHMARK(BitsQuery)->Apply(Sized);
BENCHMARK(RowCopy)->ArgNames({"size", "flip"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(CapturePath)->ArgNames({"size", "flip"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(Compress)->Apply(Sized);
BENCHMARK(MovieWrite)->ArgNames({"size", "raw"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  AnchorBlock = WinInitialize(0);
  if (AnchorBlock == NULLHANDLE) {
    std::fprintf(stderr, "capture_bench: no display (run it under tests/fixtures/with-x.sh)\n");
    return 2;
  }
  StartWindows();
  benchmark::AddCustomContext("sizes", "size 0: 640x480, size 1: 1920x1080 (bytes: 4 per pel)");
  benchmark::RunSpecifiedBenchmarks();
  StopWindows();
  WinTerminate(AnchorBlock);
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
