// What the default Motion JPEG settings cost and keep, against the other
// chroma subsamplings and qualities, on the benchmark's own full-motion
// pictures (one core, no X server, no sound):
//   jpeg_sweep encode WxH N SAMP QUALITY OUT.mjpeg   (SAMP 420, 422 or 444)
//     compresses N pictures of the motion pattern as libjpeg-turbo does in
//     the codec (B, G, R, X pels) and writes them one after the other, for
//     `ffmpeg -f mjpeg -i OUT.mjpeg` and motion_psnr to compare; prints
//     key=value: ms_per_picture (wall, each picture compressed after a pause
//     of a 30/s frame period, as in a recording, so its caches are cold) and
//     bytes_per_picture.
//   jpeg_sweep source WxH N > frames.bgr0
//     the same N pictures raw, for FFmpeg's own encoder.
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "motion_pattern.h"

namespace {

constexpr uint32_t FirstFrame = 1000, FrameStep = 7;  // frame numbers far apart: no two pictures alike

int Usage() {
  std::fprintf(stderr, "usage: jpeg_sweep encode WxH N 420|422|444 QUALITY OUT.mjpeg | jpeg_sweep source WxH N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if (argc < 4 || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < motion::CounterBits * motion::Block ||
      height < 2 * motion::Block)
    return Usage();
  const int n = std::atoi(argv[3]);
  if (n <= 0) return Usage();
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> picture(stride * static_cast<size_t>(height));
  if (std::strcmp(argv[1], "source") == 0 && argc == 4) {
    for (int i = 0; i < n; ++i) {
      motion::Draw(picture.data(), width, height, stride, FirstFrame + FrameStep * static_cast<uint32_t>(i));
      if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size()) return 1;
    }
    return 0;
  }
  if (std::strcmp(argv[1], "encode") != 0 || argc != 7) return Usage();
  const int samp = std::atoi(argv[4]) == 420   ? TJSAMP_420
                   : std::atoi(argv[4]) == 422 ? TJSAMP_422
                   : std::atoi(argv[4]) == 444 ? TJSAMP_444
                                               : -1;
  const int quality = std::atoi(argv[5]);
  if (samp < 0 || quality < 1 || quality > 100) return Usage();
  FILE* out = std::fopen(argv[6], "wb");
  if (out == nullptr) {
    std::perror(argv[6]);
    return 1;
  }
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_444));
  double ms = 0;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    motion::Draw(picture.data(), width, height, stride, FirstFrame + FrameStep * static_cast<uint32_t>(i));
    usleep(33'000);
    unsigned char* p = jpeg.data();
    unsigned long size = jpeg.size();
    auto t0 = std::chrono::steady_clock::now();
    if (tjCompress2(tj, picture.data(), width, static_cast<int>(stride), height, TJPF_BGRX, &p, &size, samp, quality,
                    TJFLAG_NOREALLOC) != 0) {
      std::fprintf(stderr, "jpeg_sweep: %s\n", tjGetErrorStr2(tj));
      return 1;
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    bytes += size;
    std::fwrite(p, 1, size, out);
  }
  tjDestroy(tj);
  if (std::fclose(out) != 0) return 1;
  std::printf("jpeg size=%dx%d samp=%s quality=%d ms_per_picture=%.3f bytes_per_picture=%zu\n", width, height, argv[4],
              quality, ms / n, bytes / static_cast<size_t>(n));
  return 0;
}
