// Compresses the same pictures with any codec, apart from the recorder:
// B, G, R, X pictures of W x H come on standard input (e.g. from
// `ffmpeg -i raw.AVI -f rawvideo -pix_fmt bgr0 -`), one movie is written
// through the multimedia file services as the recorder writes it, and one
// line tells the cost:
//   codec_offline W H FPS MODULE ENTRY QUALITY OUT.AVI [THREADS_CPUS]
//   -> pictures=N bytes=B cpu_ms_per_picture=C wall_ms_per_picture=W
//      wall_ms_max=M over_period=K
// CPU is the process's (every thread, the codec's included) over the compress
// requests only, not the reading of the input. A recorder compresses each
// picture before it takes the next, so a picture whose compression takes
// longer than a frame period (1000 / FPS ms) costs a repeat live: K counts
// them, M is the slowest. The codec search path is
// VIDLOOM_CODEC_PATH.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "mmio.h"
#include "output_files.h"
#include "rtl.h"
#include "settings.h"

namespace {

double Clock(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool ReadAll(BYTE* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: codec_offline W H FPS MODULE ENTRY QUALITY OUT.AVI\n");
    return 2;
  }
  const auto width = static_cast<LONG>(std::atol(argv[1])), height = static_cast<LONG>(std::atol(argv[2]));
  const double fps = std::atof(argv[3]);
  std::string out = argv[7];
  if (out.size() > 4 && out.substr(out.size() - 4) == ".AVI") out.resize(out.size() - 4);
  int code = 0;
  RunOutermost([&] {
    const char* path = std::getenv("VIDLOOM_CODEC_PATH");
    mmioSetCODECSearchPath(path ? path : "");
    RecordingSettingsRec& s = RecordingSettings;
    s.OutputName = out;
    s.Quality = static_cast<LONG>(std::atol(argv[6]));
    s.FramesPerSecond = fps;
    s.CodecModule = argv[4];
    s.CodecEntryName = argv[5];
    s.SampleRate = 22050;
    s.SampleBytes = 2;
    s.Channels = 2;
    s.PassRawFrames = false;
    CaptureWidth = width;
    CaptureHeight = height;
    BitCount = 32;
    TotalFrames = 100000;
    FileIndex = 1;
    BlockAlign = 4;
    OpenOutputFiles();
    std::vector<BYTE> src(static_cast<size_t>(width) * height * 4), dst(src.size() + (1 << 20));
    MMCOMPRESS request;
    std::memset(&request, 0, sizeof request);
    request.ulStructLen = 28;
    request.ulFlags = MMCOMPRESS_FRAME;
    request.ulSrcBufLen = static_cast<ULONG>(src.size());
    request.pSrcBuf = src.data();
    request.pDstBuf = dst.data();
    RECORDTABWRITE entry;
    std::memset(&entry, 0, sizeof entry);
    entry.pRecord = dst.data();
    TRACKMAPWRITE map{0, 1, &entry};
    MMMULTITRACKWRITE write{1, &map, 0, 0};
    long pictures = 0;
    double bytes = 0, cpu = 0, wall = 0, slowest = 0;
    long overPeriod = 0;
    while (ReadAll(src.data(), src.size())) {
      request.ulDstBufLen = static_cast<ULONG>(dst.size());
      const double c0 = Clock(CLOCK_PROCESS_CPUTIME_ID), w0 = Clock(CLOCK_MONOTONIC);
      if (mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0) != 0) {
        char why[512];
        mmioGetLastErrorText(MovieFile, why, sizeof why);
        std::fprintf(stderr, "codec_offline: %s\n", why);
        code = 1;
        return;
      }
      cpu += Clock(CLOCK_PROCESS_CPUTIME_ID) - c0;
      const double took = Clock(CLOCK_MONOTONIC) - w0;
      wall += took;
      slowest = std::max(slowest, took);
      if (took > 1000.0 / fps) ++overPeriod;
      entry.ulLength = request.ulDstBufLen;
      mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16);
      bytes += request.ulDstBufLen;
      ++pictures;
    }
    mmioClose(MovieFile, 0);
    mmioClose(WaveFile, 0);
    std::printf(
        "pictures=%ld bytes=%.0f cpu_ms_per_picture=%.3f wall_ms_per_picture=%.3f wall_ms_max=%.3f over_period=%ld\n",
        pictures, bytes, pictures ? cpu / static_cast<double>(pictures) : 0,
        pictures ? wall / static_cast<double>(pictures) : 0, slowest, overPeriod);
  });
  return code;
}
