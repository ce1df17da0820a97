// Preloaded into the program for the power-loss test: after each fdatasync
// of a movie or wave file, the file as it then is (what a power loss keeps)
// is copied to NAME.synced, and "seconds bytes" is added to NAME.synclog
// (seconds on the monotonic clock). NAME.syncstart holds the moment the
// latest fdatasync of the file began, so that a flush still under way at a
// kill (a busy disk) is told apart from one never asked for.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Recorded(const std::string& path) {
  size_t n = path.size();
  return n > 4 && (path.compare(n - 4, 4, ".AVI") == 0 || path.compare(n - 4, 4, ".WAV") == 0);
}

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The recorded file behind fd, or "".
std::string RecordedPath(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target - 1);
  if (len <= 0) return "";
  std::string path(target, static_cast<size_t>(len));
  return Recorded(path) ? path : "";
}

void NoteStart(const std::string& path) {
  if (FILE* f = std::fopen((path + ".syncstart").c_str(), "w")) {
    std::fprintf(f, "%.3f\n", Seconds());
    std::fclose(f);
  }
}

void Snapshot(const std::string& path) {
  // The program's descriptor is write-only: read through one of our own.
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  off_t size = lseek(in, 0, SEEK_END);
  if (size < 0) {
    close(in);
    return;
  }
  std::string tmp = path + ".synced.tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return;
  }
  std::vector<char> buf(1 << 20);
  for (off_t at = 0; at < size;) {
    ssize_t got = pread(in, buf.data(), buf.size(), at);
    if (got <= 0 || write(out, buf.data(), static_cast<size_t>(got)) != got) break;
    at += got;
  }
  close(out);
  close(in);
  rename(tmp.c_str(), (path + ".synced").c_str());
  if (FILE* log = std::fopen((path + ".synclog").c_str(), "a")) {
    std::fprintf(log, "%.3f %lld\n", Seconds(), static_cast<long long>(size));
    std::fclose(log);
  }
}

}  // namespace

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  const std::string path = RecordedPath(fd);
  if (!path.empty()) NoteStart(path);
  int r = real(fd);
  if (r == 0 && !path.empty()) Snapshot(path);
  return r;
}
