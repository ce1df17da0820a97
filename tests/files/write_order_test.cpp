// Every state a movie passes through on disk while it is written is a valid
// movie: a copy or a kill at any moment finds its counts no higher than the
// chunks its lists hold, and every list within the one around it. The writes
// of this process are interposed: after each write to the movie, the file as
// it then is gets checked.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "reliability_support.h"
#include "settings.h"

namespace {

bool Watching = false;
long Writes = 0;
std::vector<std::string> Faults;

void CheckMovieAfterWrite(int fd) {
  if (!Watching) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target - 1);
  if (len < 4) return;
  std::string path(target, static_cast<size_t>(len));
  if (path.find(".AVI") == std::string::npos) return;
  Watching = false;  // the check's own reads and writes are not watched
  std::string file = e2e::ReadFile(path);
  rel::AviFacts facts = rel::CheckAvi(file);
  ++Writes;
  if (!facts.Fault.empty() && Faults.size() < 5)
    Faults.push_back(std::string("after write ") + std::to_string(Writes) + ": " + facts.Fault);
  Watching = true;
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite64"));
  ssize_t r = real(fd, data, size, offset);
  CheckMovieAfterWrite(fd);
  return r;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite64(fd, data, size, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "writev"));
  ssize_t r = real(fd, iov, count);
  CheckMovieAfterWrite(fd);
  return r;
}

using namespace mmio_test;

TEST(WriteOrder, EveryStateOnDiskIsAValidMovie) {
  for (const char* codec : {"ULCORT", "ZOMPA"}) {
    SCOPED_TRACE(codec);
    TempDir dir;
    const LONG w = 32, h = 16;
    SetUpRecording(dir / "out", codec, w, h, 32, 30.0);
    TotalFrames = 1000;
    Faults.clear();
    Writes = 0;
    Watching = true;
    OpenOutputFiles();
    FrameWriter writer(w * h * 4, RecordingSettings.PassRawFrames);
    for (int i = 0; i < 40; ++i) {
      if (i % 3 == 2) {
        ASSERT_EQ(writer.WriteEmpty(MovieFile, 1 + i % 2), 0);
      } else {
        ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), 1 + i % 4), 0);
      }
    }
    EXPECT_EQ(mmioClose(MovieFile, 0), 0);
    Watching = false;
    EXPECT_EQ(mmioClose(WaveFile, 0), 0);
    EXPECT_GT(Writes, 80) << "the writes were watched";
    EXPECT_EQ(Faults, std::vector<std::string>{});
    EXPECT_EQ(rel::CheckAvi(e2e::ReadFile(dir / "out.AVI")).Fault, "");
  }
}
