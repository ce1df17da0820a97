// Preloaded into the program for the failed-replace tests: a rename of a
// temporary file (".NAME.part-PID-N") to a name ending in the text of
// VL_FAIL_RENAME (for example ".WAV") fails with EPERM and renames nothing,
// as when the earlier file of that name is immutable. Both the plain rename
// and the one that swaps two names fail so.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>

namespace {

bool Fails(const char* from, const char* to) {
  const char* suffix = std::getenv("VL_FAIL_RENAME");
  if (suffix == nullptr || *suffix == '\0' || from == nullptr || to == nullptr) return false;
  if (std::strstr(from, ".part-") == nullptr) return false;
  size_t n = std::strlen(suffix), len = std::strlen(to);
  return len >= n && std::memcmp(to + len - n, suffix, n) == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using RenameFn = int (*)(const char*, const char*);
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  if (Fails(from, to)) {
    errno = EPERM;
    return -1;
  }
  return real(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  using RenameFn = int (*)(int, const char*, int, const char*, unsigned int);
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "renameat2"));
  if (Fails(from, to)) {
    errno = EPERM;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}
