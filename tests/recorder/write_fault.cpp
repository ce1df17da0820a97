// Preloaded into the program for the split-failure test: a write whose first
// piece begins with the four-character tag of VL_FAIL_TAG (for example
// "idx1"), to a file whose name ends in the text of VL_FAIL_FILE, fails with
// EFBIG and writes nothing, as when the file-size limit lies just before that
// chunk. The failure is tied to the chunk, not to a byte count, so it strikes
// the same write however many repeats a lagging recorder has added. After
// the refusal, a sync of that file takes 2 s, as that of a 2 GB movie can on
// a busy disk: a failure must be given before it, not after.
#include <dlfcn.h>
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> Refused{false};

bool Chosen(int fd) {
  const char* suffix = std::getenv("VL_FAIL_FILE");
  if (suffix == nullptr) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target - 1);
  size_t n = std::strlen(suffix);
  return len > 0 && static_cast<size_t>(len) >= n && std::memcmp(target + len - n, suffix, n) == 0;
}

bool Fails(int fd, const void* data, size_t size) {
  const char* tag = std::getenv("VL_FAIL_TAG");
  if (tag == nullptr || std::strlen(tag) != 4 || size < 4 || std::memcmp(data, tag, 4) != 0 || !Chosen(fd))
    return false;
  Refused = true;
  return true;
}

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using WritevFn = ssize_t (*)(int, const struct iovec*, int);
  static WritevFn real = reinterpret_cast<WritevFn>(dlsym(RTLD_NEXT, "writev"));
  if (count > 0 && Fails(fd, iov[0].iov_base, iov[0].iov_len)) {
    errno = EFBIG;
    return -1;
  }
  return real(fd, iov, count);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  if (Fails(fd, data, size)) {
    errno = EFBIG;
    return -1;
  }
  return real(fd, data, size);
}

extern "C" int fdatasync(int fd) {
  using SyncFn = int (*)(int);
  static SyncFn real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
  if (Refused && Chosen(fd)) sleep(2);
  return real(fd);
}
