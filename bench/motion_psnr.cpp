// How close recorded pictures are to the motion window's own pictures.
//   motion_psnr list WxH < frames   (B, G, R, X pels, top row first, as
//       `ffmpeg -i movie -f rawvideo -pix_fmt bgr0 -` writes them)
//     prints one line per decoded frame: "index counter mse", counter -1 where
//     the frame number cannot be read, mse the mean squared error over the R,
//     G and B samples against the picture of that frame number.
//   motion_psnr count WxH < frames   (the same pels, of the picture or of its
//       top left CounterBits x 2 blocks only: `-vf crop=384:32:0:0`)
//     prints key=value: frames, distinct (readable frame numbers), first and
//     last (the lowest and highest), unreadable.
//   motion_psnr join A B
//     takes two such lists, keeps the frame numbers that both hold (the same
//     source pictures) and prints key=value: common, psnr_a, psnr_b (dB, from
//     the mean squared error over those frames), and for each list the
//     decoded frames, the distinct readable frame numbers and the unreadable.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "motion_pattern.h"

namespace {

int List(int width, int height) {
  const size_t stride = static_cast<size_t>(width) * 4, size = stride * static_cast<size_t>(height);
  std::vector<uint8_t> got(size), want(size);
  for (long index = 0; std::fread(got.data(), 1, size, stdin) == size; ++index) {
    long counter = motion::ReadCounter(got.data(), stride, 4);
    if (counter < 0) {
      std::printf("%ld -1 0\n", index);
      continue;
    }
    motion::Draw(want.data(), width, height, stride, static_cast<uint32_t>(counter));
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i += 4)
      for (size_t k = 0; k < 3; ++k) {
        int d = static_cast<int>(got[i + k]) - static_cast<int>(want[i + k]);
        sum += static_cast<uint64_t>(d * d);
      }
    std::printf("%ld %ld %.6f\n", index, counter, static_cast<double>(sum) / (static_cast<double>(width) * height * 3));
  }
  return 0;
}

int Count(int width, int height) {
  const size_t stride = static_cast<size_t>(width) * 4, size = stride * static_cast<size_t>(height);
  std::vector<uint8_t> got(size);
  std::map<long, long> seen;
  long frames = 0, unreadable = 0;
  for (; std::fread(got.data(), 1, size, stdin) == size; ++frames) {
    long counter = motion::ReadCounter(got.data(), stride, 4);
    if (counter < 0) ++unreadable;
    else ++seen[counter];
  }
  std::printf("frames=%ld distinct=%zu first=%ld last=%ld unreadable=%ld\n", frames, seen.size(),
              seen.empty() ? -1 : seen.begin()->first, seen.empty() ? -1 : seen.rbegin()->first, unreadable);
  return 0;
}

struct Listing {
  std::map<long, double> Mse;  // first decoded frame of each frame number
  long Frames = 0, Unreadable = 0;
};

Listing Read(const char* name) {
  Listing l;
  FILE* f = std::fopen(name, "r");
  if (f == nullptr) {
    std::perror(name);
    std::exit(2);
  }
  long index, counter;
  double mse;
  while (std::fscanf(f, "%ld %ld %lf", &index, &counter, &mse) == 3) {
    ++l.Frames;
    if (counter < 0) ++l.Unreadable;
    else l.Mse.emplace(counter, mse);
  }
  std::fclose(f);
  return l;
}

double Psnr(double mse) { return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0; }

int Join(const char* a, const char* b) {
  Listing la = Read(a), lb = Read(b);
  double sa = 0, sb = 0;
  long common = 0;
  for (const auto& [counter, mse] : la.Mse) {
    auto it = lb.Mse.find(counter);
    if (it == lb.Mse.end()) continue;
    sa += mse;
    sb += it->second;
    ++common;
  }
  std::printf(
      "common=%ld psnr_a=%.2f psnr_b=%.2f frames_a=%ld distinct_a=%zu unreadable_a=%ld frames_b=%ld "
      "distinct_b=%zu unreadable_b=%ld\n",
      common, common ? Psnr(sa / static_cast<double>(common)) : 0.0,
      common ? Psnr(sb / static_cast<double>(common)) : 0.0, la.Frames, la.Mse.size(), la.Unreadable, lb.Frames,
      lb.Mse.size(), lb.Unreadable);
  return common > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if (argc == 3 && std::strcmp(argv[1], "list") == 0 && std::sscanf(argv[2], "%dx%d", &width, &height) == 2 &&
      width >= motion::CounterBits * motion::Block && height >= 2 * motion::Block)
    return List(width, height);
  if (argc == 3 && std::strcmp(argv[1], "count") == 0 && std::sscanf(argv[2], "%dx%d", &width, &height) == 2 &&
      width >= motion::CounterBits * motion::Block && height >= 2 * motion::Block)
    return Count(width, height);
  if (argc == 4 && std::strcmp(argv[1], "join") == 0) return Join(argv[2], argv[3]);
  std::fprintf(stderr, "usage: motion_psnr list|count WxH < frames | motion_psnr join A B\n");
  return 2;
}
