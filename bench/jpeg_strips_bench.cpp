// One Motion JPEG picture compressed in strips on the worker pool against
// one piece on one thread, at sizes from 640 x 480 to 3840 x 2160: the wall
// time per picture and the processor time of all threads together per
// picture (cpu_ms), as one piece (workers -1), as the strips of 4 threads
// all on the caller (workers 0), and on 1, 3 and 7 workers beside the
// caller. Pin it and say what else ran:
//   taskset -c 4-11 ./jpeg_strips_bench
// The "cores" counter is what the process was allowed to run on.
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "builtin_codecs.h"
#include "mjpeg/jpeg_strips.h"
#include "threads/work_pool.h"

namespace {

// A screen: a light page of dark "text" on the left two thirds, a gradient
// top right, a photo-like area with grain bottom right.
std::vector<BYTE> ScreenPicture(ULONG width, ULONG height) {
  std::vector<BYTE> p(size_t{width} * height * 4);
  uint32_t seed = 12345;
  const ULONG split = width * 5 / 8;
  for (ULONG y = 0; y < height; ++y)
    for (ULONG x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      unsigned r = 240, g = 240, b = 235;
      const ULONG cx = x % 7, cy = y % 18, cell = (y / 18) * 1000 + x / 7;
      const uint32_t bits = cell * 2654435761u;
      if (x < split && cx < 5 && cy >= 4 && cy < 13 && cell % 11 != 0 && ((bits >> ((cy - 4) * 5 % 27 + cx)) & 1))
        r = g = b = 20;
      if (x >= split && y < height / 2) r = x * 255 / width, g = y * 255 / height, b = 128;
      if (x >= split && y >= height / 2) {
        const long dx = static_cast<long>(x) - static_cast<long>(split + width) / 2;
        const long dy = static_cast<long>(y) - static_cast<long>(height * 3 / 4);
        const unsigned d = static_cast<unsigned>((dx * dx + dy * dy) / 400);
        r = 60 + (d * 3) % 150 + (seed >> 16) % 6, g = 80 + (x / 9) % 90 + (seed >> 20) % 6,
        b = 50 + (y / 7) % 70 + (seed >> 24) % 6;
      }
      BYTE* q = &p[(size_t{y} * width + x) * 4];
      q[0] = static_cast<BYTE>(b), q[1] = static_cast<BYTE>(g), q[2] = static_cast<BYTE>(r), q[3] = 0;
    }
  return p;
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Args: width, height, workers (-1: one piece on the caller alone, through
// tjCompress2).
void Mjpeg(benchmark::State& state) {
  const auto width = static_cast<ULONG>(state.range(0)), height = static_cast<ULONG>(state.range(1));
  const int workers = static_cast<int>(state.range(2));
  dos::SetWorkPoolWorkers(workers < 0 ? 0 : workers);
  dos::WorkPool* pool = dos::AcquireWorkPool();  // the codec's, made to size
  // The strips the codec would cut on this many threads, whatever the size
  // (so that small pictures show where cutting stops paying).
  // 0 workers: the strips of 4 threads, all on the caller (what the cut
  // itself costs, apart from running the strips at once).
  const unsigned threads = workers < 0 ? 1 : workers == 0 ? 4 : dos::WorkPoolWorkers(pool) + 1;
  mmio_detail::SetJpegStrips(static_cast<int>(mmio_detail::JpegStripCount(width, height, threads)));
  const mmio_detail::CodecEntry* entry = mmio_detail::FindBuiltInCodec("ULCORT", nullptr, nullptr);
  mmio_detail::CodecSettings settings;
  settings.Source.Width = width;
  settings.Source.Height = height;
  settings.Source.BitCount = 32;
  settings.Source.Rate = 60;
  ULONG error = 0;
  std::string why;
  std::unique_ptr<mmio_detail::Codec> codec = entry->Create(*entry, settings, &error, why);
  mmio_detail::SetJpegStrips(-1);
  dos::SetWorkPoolWorkers(-1);
  if (!codec) {
    state.SkipWithError(why.c_str());
    dos::ReleaseWorkPool(pool);
    return;
  }
  const std::vector<BYTE> src = ScreenPicture(width, height);
  std::vector<BYTE> dst(entry->MaxOutput(*entry, width, height, 32));
  ULONG length = 0;
  const double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    length = static_cast<ULONG>(dst.size());
    bool key = false;
    if (codec->Compress(src.data(), static_cast<ULONG>(src.size()), 0, 1, dst.data(), &length, &key, why) != 0) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  const double cpu = ProcessCpuMs() - cpu0;
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["workers"] = workers < 0 ? 0 : static_cast<double>(dos::WorkPoolWorkers(pool));
  state.counters["cores"] = dos::AllowedProcessors();
  state.counters["kbytes"] = length / 1024.0;
  codec.reset();
  dos::ReleaseWorkPool(pool);
}
BENCHMARK(Mjpeg)
    ->ArgNames({"w", "h", "workers"})
    ->ArgsProduct({{320}, {240}, {-1, 1, 3}})
    ->ArgsProduct({{640}, {480}, {-1, 1, 3}})
    ->ArgsProduct({{1024}, {768}, {-1, 1, 3}})
    ->ArgsProduct({{1280}, {720}, {-1, 1, 3}})
    ->ArgsProduct({{1920}, {1080}, {-1, 0, 1, 3, 7}})
    ->ArgsProduct({{3840}, {2160}, {-1, 0, 1, 3, 7}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
