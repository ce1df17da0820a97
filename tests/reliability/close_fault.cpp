// Preloaded into the program for the failed-close test: the close of a file
// whose name ends in the text of VL_FAIL_CLOSE (for example ".WAV") closes
// it and then reports EIO, as a network file system may when the data
// cannot be written back.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int close(int fd) {
  using CloseFn = int (*)(int);
  static CloseFn real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  const char* suffix = std::getenv("VL_FAIL_CLOSE");
  bool fail = false;
  if (suffix != nullptr && *suffix != '\0') {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    size_t n = std::strlen(suffix);
    fail = len > 0 && static_cast<size_t>(len) >= n && std::memcmp(target + len - n, suffix, n) == 0;
  }
  int r = real(fd);
  if (r == 0 && fail) {
    errno = EIO;
    return -1;
  }
  return r;
}
