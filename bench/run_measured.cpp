// Runs a command and reports what it cost, from the kernel's own accounts.
//   run_measured --out FILE [--rss-log FILE] [--every S] -- COMMAND [ARGS...]
// FILE gets one line of key=value: user_s and sys_s (CPU seconds of the
// command and its waited-for children, from wait4), maxrss_kb (peak resident
// set), wall_s and status (the exit code, or 128 + signal). With --rss-log
// the resident set (VmRSS) is sampled every S seconds (default 1), one
// "seconds kilobytes" line each. Exits with the command's status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ResidentKb(pid_t pid) {
  std::string name = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(name.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

pid_t Child = 0;
void Forward(int sig) {
  if (Child > 0) kill(Child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  const char* rssLog = nullptr;
  double every = 1.0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (a == "--out") out = argv[++i];
    else if (a == "--rss-log") rssLog = argv[++i];
    else if (a == "--every") every = std::atof(argv[++i]);
  }
  if (out == nullptr || i >= argc || every <= 0) {
    std::fprintf(stderr, "usage: run_measured --out FILE [--rss-log FILE] [--every S] -- COMMAND [ARGS...]\n");
    return 2;
  }
  double start = Now();
  Child = fork();
  if (Child < 0) {
    std::perror("fork");
    return 2;
  }
  if (Child == 0) {
    execvp(argv[i], argv + i);
    std::perror(argv[i]);
    _exit(127);
  }
  signal(SIGINT, Forward);
  signal(SIGTERM, Forward);
  FILE* log = rssLog ? std::fopen(rssLog, "w") : nullptr;
  int status = 0;
  rusage use{};
  double nextSample = start + every;
  for (;;) {
    pid_t r = wait4(Child, &status, log ? WNOHANG : 0, &use);
    if (r == Child) break;
    if (r < 0 && errno != EINTR) {
      std::perror("wait4");
      return 2;
    }
    if (log && Now() >= nextSample) {
      std::fprintf(log, "%.1f %ld\n", nextSample - start, ResidentKb(Child));
      std::fflush(log);
      nextSample += every;
    }
    if (log) usleep(20000);
  }
  double wall = Now() - start;
  if (log) std::fclose(log);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = std::fopen(out, "w");
  if (f == nullptr) {
    std::perror(out);
    return 2;
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  std::fprintf(f, "user_s=%.3f sys_s=%.3f maxrss_kb=%ld wall_s=%.3f status=%d\n", secs(use.ru_utime),
               secs(use.ru_stime), use.ru_maxrss, wall, code);
  std::fclose(f);
  return code;
}
