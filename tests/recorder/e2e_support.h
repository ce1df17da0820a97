// Support for tests that run the program as a user would: the fixture
// window, the vidloom executable, and ffprobe / ffmpeg as the independent
// reader of the files. The tests run under a private X server and line-in
// (tests/fixtures/with-x.sh and virtual_line_in.sh).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace e2e {

// Sanitizer builds run several times slower; a limit on how long something
// may take grows with them.
#ifdef VL_SANITIZED_BUILD
constexpr double SlowFactor = 3.0;
#else
constexpr double SlowFactor = 1.0;
#endif

inline double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A child process with its standard error (and optionally output) captured.
struct Child {
  pid_t Pid = -1;
  int ErrFd = -1;
  int OutFd = -1;
  int InFd = -1;
  std::string Err, Out;

  void Start(const std::vector<std::string>& args, bool withStdin = false, const std::string& cwd = "") {
    int err[2], out[2], in[2] = {-1, -1};
    if (pipe(err) != 0 || pipe(out) != 0) std::abort();
    if (withStdin && pipe(in) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (withStdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&Pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    close(out[1]);
    ErrFd = err[0];
    OutFd = out[0];
    if (withStdin) {
      close(in[0]);
      InFd = in[1];
    }
  }

  // Reads what is available within ms milliseconds.
  void Pump(int ms) {
    pollfd fds[2] = {{ErrFd, POLLIN, 0}, {OutFd, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? Err : Out).append(buf, static_cast<size_t>(n));
      if (n == 0) {
        close(fds[i].fd);
        (i == 0 ? ErrFd : OutFd) = -1;
      }
    }
  }

  // Whether the process has ended, leaving it to Wait to collect.
  bool Ended() const {
    siginfo_t info{};
    return Pid > 0 && waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == Pid;
  }

  // Waits up to seconds for the exit; -1 when still running (then killed).
  int Wait(double seconds) {
    double until = Now() + seconds;
    int status = 0;
    while (true) {
      Pump(20);
      pid_t r = waitpid(Pid, &status, WNOHANG);
      if (r == Pid) break;
      if (Now() > until) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &status, 0);
        Drain();
        Pid = -1;
        return -1;
      }
    }
    Drain();
    Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Drain() {
    while (ErrFd >= 0 || OutFd >= 0) {
      int before = ErrFd + OutFd;
      Pump(200);
      if (ErrFd + OutFd == before && before >= 0) {
        // nothing more within the pause: give up on what stays open
        if (ErrFd >= 0) close(ErrFd);
        if (OutFd >= 0) close(OutFd);
        ErrFd = OutFd = -1;
      }
    }
  }

  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (InFd >= 0) close(InFd);
    if (ErrFd >= 0) close(ErrFd);
    if (OutFd >= 0) close(OutFd);
  }
};

// The fixture window: started with its arguments, ready once it says so;
// commands go to its standard input.
struct Fixture {
  Child Proc;
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> all{VL_FIXTURE_WINDOW};
    all.insert(all.end(), args.begin(), args.end());
    Proc.Start(all, true);
    double until = Now() + 10;
    while (Now() < until && Proc.Out.find("ready") == std::string::npos) Proc.Pump(50);
    return Proc.Out.find("ready") != std::string::npos;
  }
  void Command(const std::string& line) {
    std::string l = line + "\n";
    if (write(Proc.InFd, l.data(), l.size()) < 0) return;
    size_t oks = Count("ok");
    double until = Now() + 5;
    while (Now() < until && Count("ok") == oks) Proc.Pump(20);
  }
  size_t Count(const std::string& word) const {
    size_t n = 0;
    for (size_t p = Proc.Out.find(word); p != std::string::npos; p = Proc.Out.find(word, p + 1)) ++n;
    return n;
  }
};

// Runs a command line through the shell and gives its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ffprobe's key=value lines for the first stream and the format.
inline std::map<std::string, std::string> Probe(const std::string& file) {
  std::map<std::string, std::string> m;
  std::istringstream in(
      Shell("ffprobe -v error -count_packets -show_entries "
            "stream=codec_name,width,height,r_frame_rate,nb_read_packets,nb_frames,"
            "sample_rate,channels,bits_per_sample,duration:format=duration "
            "-of default=noprint_wrappers=1 " +
            Quote(file) + " 2>&1"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && m.count(line.substr(0, eq)) == 0) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// What ffprobe counts so far in a movie being recorded (its header and index
// are whole at every moment): "nb_frames", the frame periods its header
// holds, or "nb_read_packets", the pictures among them; 0 before it exists.
inline long CountSoFar(const std::string& movie, const std::string& entry) {
  std::string out = Shell("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=" + entry +
                          " -of csv=p=0 " + Quote(movie) + " 2>/dev/null");
  return std::atol(out.c_str());
}

// Waits, reading the child's output meanwhile, until the movie it records
// holds at least n of entry (see CountSoFar) or seconds have passed; gives
// the count seen last.
inline long WaitForCount(Child& c, const std::string& movie, const std::string& entry, long n, double seconds) {
  const double until = Now() + seconds;
  long have = CountSoFar(movie, entry);
  while (have < n && Now() < until) {
    c.Pump(50);
    have = CountSoFar(movie, entry);
  }
  return have;
}

// What `ffmpeg -v error` prints while decoding the whole file ("" is clean).
inline std::string DecodeErrors(const std::string& file) {
  return Shell("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null - 2>&1");
}

// ThreadSanitizer sleeps a second at exit while other threads still live
// (its atexit_sleep_ms); that second is the sanitizer's, not the program's,
// so the programs started here go without it.
inline void NoSanitizerExitSleep() {
  const char* t = std::getenv("TSAN_OPTIONS");
  std::string opts = t ? t : "";
  if (opts.find("atexit_sleep_ms") == std::string::npos)
    setenv("TSAN_OPTIONS", (opts.empty() ? "" : opts + ":").append("atexit_sleep_ms=0").c_str(), 1);
}

// Every frame of a movie as RGB24, rows top first as a player shows them.
inline std::vector<std::vector<uint8_t>> Frames(const std::string& file, int width, int height) {
  std::string raw = Shell("ffmpeg -nostdin -v error -i " + Quote(file) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  size_t size = static_cast<size_t>(width) * height * 3;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t off = 0; size > 0 && off + size <= raw.size(); off += size)
    frames.emplace_back(raw.begin() + static_cast<long>(off), raw.begin() + static_cast<long>(off + size));
  return frames;
}

// The numbers of the summary line: "... N frame periods, P pictures, U
// unchanged, R repeated ...".
struct Summary {
  long Periods = -1, Pictures = -1, Unchanged = -1, Repeated = -1;
};
inline Summary ReadSummary(const std::string& err) {
  Summary s;
  auto p = err.rfind("vidloom: ");
  if (p == std::string::npos) return s;
  std::sscanf(err.c_str() + p, "vidloom: %*f s recorded: %ld frame periods, %ld pictures, %ld unchanged, %ld repeated",
              &s.Periods, &s.Pictures, &s.Unchanged, &s.Repeated);
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The WAVE file's data: the bytes after the "data" chunk header.
inline std::string WaveData(const std::string& path) {
  std::string f = ReadFile(path);
  size_t p = f.find("data");
  if (p == std::string::npos || p + 8 > f.size()) return {};
  uint32_t size;
  std::memcpy(&size, f.data() + p + 4, 4);
  return f.substr(p + 8, std::min<size_t>(size, f.size() - p - 8));
}

// The counting pattern arrives in order: each 16-bit sample one more than the
// one before. Returns the number of breaks.
inline long CountBreaks16(const std::string& data, uint16_t* first = nullptr, uint16_t* last = nullptr) {
  long breaks = 0;
  size_t n = data.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, data.data() + 2 * i, 2);
    if (i == 0 && first != nullptr) *first = v;
    if (i + 1 == n && last != nullptr) *last = v;
    if (i > 0) {
      uint16_t prev;
      std::memcpy(&prev, data.data() + 2 * (i - 1), 2);
      if (static_cast<uint16_t>(prev + 1) != v) ++breaks;
    }
  }
  return breaks;
}

// A private folder for one test's files, removed afterwards.
using vltest::TempDir;

}  // namespace e2e
