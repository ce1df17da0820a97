// Cost of one 1920 x 1080 picture: Motion JPEG compression at each display
// depth and quality, and the write of a compressed or uncompressed frame.
// Run on one core: taskset -c 2 ./mmio_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "mmio.h"
#include "output_files.h"
#include "rtl.h"
#include "settings.h"

namespace {

constexpr LONG Width = 1920, Height = 1080;

// Screen-like content: a light page with dark strokes of "text", a coloured
// gradient panel and a photo-like corner (smooth shapes with a little grain).
// With noise, the corner is random pels: the worst case for any codec.
// Lines of 7 x 18 pel character cells, each a 5 x 9 glyph of its own.
bool Glyph(LONG x, LONG y) {
  LONG cx = x % 7, cy = y % 18, cell = (y / 18) * 300 + x / 7;
  if (cx >= 5 || cy < 4 || cy >= 13 || cell % 11 == 0) return false;
  uint32_t bits = static_cast<uint32_t>(cell) * 2654435761u;
  return (bits >> ((cy - 4) * 5 % 27 + cx)) & 1;
}

std::vector<BYTE> ScreenPicture(LONG bitCount, bool noise = false) {
  const size_t bytes = static_cast<size_t>(bitCount / 8);
  std::vector<BYTE> p(static_cast<size_t>(Width) * Height * bytes);
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (LONG y = 0; y < Height; ++y)
    for (LONG x = 0; x < Width; ++x) {
      int r = 240, g = 240, b = 235;
      if (x < 1200 && Glyph(x, y)) r = g = b = 20;
      if (x >= 1200 && y < 540) r = x * 255 / Width, g = y * 255 / 540, b = 128;
      if (x >= 1200 && y >= 540) {
        if (noise) {
          r = 100 + rnd() % 80, g = 90 + rnd() % 60, b = 60 + rnd() % 40;
        } else {
          int d = ((x - 1560) * (x - 1560) + (y - 810) * (y - 810)) / 400;
          r = 60 + (d * 3) % 150 + rnd() % 6, g = 80 + (x / 9) % 90 + rnd() % 6, b = 50 + (y / 7) % 70 + rnd() % 6;
        }
      }
      BYTE* q = &p[(static_cast<size_t>(y) * Width + x) * bytes];
      if (bitCount == 16) {
        unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        q[0] = static_cast<BYTE>(v);
        q[1] = static_cast<BYTE>(v >> 8);
      } else {
        q[0] = static_cast<BYTE>(b);
        q[1] = static_cast<BYTE>(g);
        q[2] = static_cast<BYTE>(r);
        if (bitCount == 32) q[3] = 0;
      }
    }
  return p;
}

std::string Folder() {
  static std::string dir = [] {
    char name[] = "/tmp/vlbench.XXXXXX";
    return std::string(mkdtemp(name));
  }();
  return dir;
}

void OpenPair(const char* codec, LONG bitCount, LONG quality) {
  RecordingSettingsRec& s = RecordingSettings;
  s.OutputName = Folder() + "/bench";
  s.Quality = quality;
  s.FramesPerSecond = 60;
  s.CodecModule = codec;
  s.CodecEntryName = "CodecEntry";
  s.SampleRate = 22050;
  s.SampleBytes = 2;
  s.Channels = 2;
  s.PassRawFrames = std::string(codec) == "ZOMPA";
  CaptureWidth = Width;
  CaptureHeight = Height;
  BitCount = bitCount;
  TotalFrames = 600;
  FileIndex = 1;
  BlockAlign = 4;
  OpenOutputFiles();
}

void ClosePair() {
  mmioClose(MovieFile, 0);
  mmioClose(WaveFile, 0);
}

void Compress(benchmark::State& state) {
  const LONG bits = static_cast<LONG>(state.range(0));
  const LONG quality = static_cast<LONG>(state.range(1));
  OpenPair("ULCORT", bits, quality);
  std::vector<BYTE> src = ScreenPicture(bits, state.range(2) != 0), dst(src.size());
  MMCOMPRESS request;
  std::memset(&request, 0, sizeof request);
  request.ulStructLen = 28;
  request.ulFlags = MMCOMPRESS_FRAME;
  request.ulSrcBufLen = static_cast<ULONG>(src.size());
  request.pSrcBuf = src.data();
  request.pDstBuf = dst.data();
  for (auto _ : state) {
    request.ulDstBufLen = static_cast<ULONG>(dst.size());
    if (mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0) != 0) state.SkipWithError("compress failed");
  }
  state.counters["bytes"] = request.ulDstBufLen;
  ClosePair();
}
BENCHMARK(Compress)
    ->ArgNames({"bits", "quality", "noise"})
    ->ArgsProduct({{32, 24, 16}, {-1}, {0}})
    ->Args({32, 75, 0})
    ->Args({32, 95, 0})
    ->Args({32, -1, 1})
    ->Unit(benchmark::kMillisecond);

// One frame written as the recording engine writes it (compressed or raw).
void WriteFrame(benchmark::State& state) {
  const bool raw = state.range(0) != 0;
  OpenPair(raw ? "ZOMPA" : "ULCORT", 32, -1);
  std::vector<BYTE> src = ScreenPicture(32), dst(src.size());
  MMCOMPRESS request;
  std::memset(&request, 0, sizeof request);
  request.ulStructLen = 28;
  request.ulFlags = MMCOMPRESS_FRAME;
  request.ulSrcBufLen = static_cast<ULONG>(src.size());
  request.pSrcBuf = src.data();
  request.pDstBuf = dst.data();
  RECORDTABWRITE entry;
  std::memset(&entry, 0, sizeof entry);
  entry.pRecord = raw ? src.data() : dst.data();
  entry.ulLength = static_cast<ULONG>(src.size());
  TRACKMAPWRITE map = {0, 1, &entry};
  MMMULTITRACKWRITE write = {1, &map, 0, 0};
  int frames = 0;
  for (auto _ : state) {
    if (!raw) {
      request.ulDstBufLen = static_cast<ULONG>(dst.size());
      mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0);
      entry.ulLength = request.ulDstBufLen;
    }
    if (mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16) != 0) state.SkipWithError("write failed");
    // Keep the file small: a new pair every 120 frames.
    if (++frames % 120 == 0) {
      state.PauseTiming();
      ClosePair();
      OpenPair(raw ? "ZOMPA" : "ULCORT", 32, -1);
      state.ResumeTiming();
    }
  }
  ClosePair();
}
BENCHMARK(WriteFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
