// The runtime: checked arithmetic, the report of an uncaught exception and
// how it ends the process, and escaping of outside text.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "doscalls.h"
#include "rtl.h"
#include "test_support.h"

namespace {

using vltest::Raises;

TEST(Arithmetic, RoundHalfAwayFromZeroAndTrunc) {
  const std::pair<double, int32_t> rounds[] = {
      {12.5, 13},          {-12.5, -13},      {0.4999, 0},       {-0.5, -1},           {2997.0, 2997},
      {100 * 29.97, 2997}, {100 * 0.125, 13}, {3000 / 7.0, 429}, {3000 / 23.976, 125}, {2147483647.4, 2147483647},
  };
  for (auto [x, r] : rounds) EXPECT_EQ(Round(x), r) << x;
  EXPECT_EQ(Trunc(918.75), 918);
  EXPECT_EQ(Trunc(-918.75), -918);
  EXPECT_EQ(Int(-2.5), -2.0);
}

TEST(Arithmetic, FailuresRaiseTheMatchingClass) {
  EXPECT_EQ(Raises<EZeroDivide>([] { FDiv(1.0, 0.0); }), "Floating point division by zero");
  EXPECT_EQ(Raises<EInvalidOp>([] { FDiv(0.0, 0.0); }), "Invalid floating point operation");
  EXPECT_EQ(Raises<EOverflow>([] { FDiv(1e308, 1e-308); }), "Floating point overflow");
  EXPECT_EQ(Raises<EOverflow>([] { FMul(1e308, 10.0); }), "Floating point overflow");
  EXPECT_EQ(Raises<ERangeError>([] { Round(2147483647.5); }), "Range check error");
  EXPECT_EQ(Raises<ERangeError>([] { Trunc(-3e9); }), "Range check error");
  EXPECT_EQ(Raises<EInvalidOp>([] { Round(std::nan("")); }), "Invalid floating point operation");
  EXPECT_EQ(Raises<ERangeError>([] { RangeCheck(30, 0, 29); }), "Range check error");
  EXPECT_EQ(Raises<ERangeError>([] { RangeCheck(-1, 0, 65535); }), "Range check error");
  // Named where the program knows what was out of range: said in the reason.
  try {
    RangeCheck(30, 0, 29, "the sound buffer ring index");
    ADD_FAILURE();
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message, "Range check error");
    EXPECT_EQ(e.Reason, "the sound buffer ring index: 30 is outside 0 to 29");
  }
  try {
    Round(3e9 + 0.25, "the frame periods to record");
    ADD_FAILURE();
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Reason, "the frame periods to record: 3000000000.25 does not fit 32 bits (-2147483648 to 2147483647)");
  }
  EXPECT_EQ(Round(-2.5, "x"), -3);
  EXPECT_EQ(Trunc(-2.5, "x"), -2);
  EXPECT_EQ(RangeCheck(10000000, 0, 10000000), 10000000);
  EXPECT_EQ(Raises<EIntOverflow>([] { CheckedMul32(60, 35791395); }), "Arithmetic overflow error");
  EXPECT_EQ(CheckedMul32(60, 35791394), 2147483640);
}

TEST(Arithmetic, RaiseRecordsTheSourcePosition) {
  try {
    RangeCheck(5, 0, 1);
  } catch (const ERangeError& e) {
    EXPECT_NE(std::string(e.Site.File).find("rtl_test.cpp"), std::string::npos);
    EXPECT_EQ(e.Site.Line, __LINE__ - 3);
    EXPECT_LE(e.Site.Address, 0xFFFFFFFFu);
    EXPECT_GT(e.Site.Address, 0u);
  }
}

TEST(Memory, PageMemIsAlignedZeroedAndRaisesWhenItCannot) {
  for (size_t size : {size_t{1}, size_t{4096}, size_t{8'294'401}}) {
    auto* p = static_cast<unsigned char*>(GetPageMem(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << size;
    EXPECT_EQ(p[0], 0) << size;
    EXPECT_EQ(p[size - 1], 0) << size;
    FreeMem(p);
  }
  EXPECT_EQ(GetPageMem(0), nullptr);
  EXPECT_EQ(Raises<EOutOfMemory>([] { GetPageMem(std::numeric_limits<size_t>::max() - 10); }), "Out of memory");
}

// A picture's buffer of 2 MiB or more starts on a huge page and is marked
// for huge pages, where the system hands them out on request.
TEST(Memory, LargePageMemIsMarkedForHugePages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  const size_t size = 8'294'400;  // 1920 x 1080 at 32 bits
  auto* p = static_cast<unsigned char*>(GetPageMem(size));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u);
  if (modes.find("[madvise]") == std::string::npos && modes.find("[always]") == std::string::npos) {
    FreeMem(p);
    GTEST_SKIP() << "no transparent huge pages here: " << modes;
  }
  // The mapping that holds the buffer, in /proc/self/smaps: its first line
  // is its address range, THPeligible one of those that follow.
  std::ifstream maps("/proc/self/smaps");
  std::string line, eligible;
  bool inside = false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      eligible = line;
    }
  }
  FreeMem(p);
  EXPECT_NE(eligible.find('1'), std::string::npos) << (eligible.empty() ? "no THPeligible line" : eligible);
}

// Every byte arrives and none beside: destinations at every offset within
// the stores' 16-byte alignment, sources at others, lengths about the
// 16-byte head, the 64-byte line and a picture's row.
TEST(Memory, UncachedMoveCopiesExactlyTheBytesAtAnyAlignment) {
  constexpr size_t Guard = 80;
  std::vector<unsigned char> src(20000 + 64), dst(20000 + 2 * Guard + 64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64}, size_t{65},
                   size_t{79}, size_t{128}, size_t{1000}, size_t{15360}, size_t{7683}}) {
    for (size_t to = 0; to < 16; ++to) {
      for (size_t from : {size_t{0}, size_t{3}, to}) {
        std::fill(dst.begin(), dst.end(), 0xA5);
        unsigned char* d = dst.data() + Guard + to;
        MoveUncached(d, src.data() + from, n);
        SCOPED_TRACE(std::to_string(n) + " bytes to offset " + std::to_string(to) + " from " + std::to_string(from));
        ASSERT_TRUE(std::equal(d, d + n, src.data() + from));
        ASSERT_TRUE(std::all_of(dst.data(), d, [](unsigned char b) { return b == 0xA5; }));
        ASSERT_TRUE(std::all_of(d + n, dst.data() + dst.size(), [](unsigned char b) { return b == 0xA5; }));
      }
    }
  }
}

TEST(Escape, ControlCharactersNeverReachTheTerminalRaw) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain title", "plain title"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"a\nb\tc\r", "a\\x0Ab\\x09c\\x0D"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},  // valid UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},  // C1 CSI
      {"bad \xff\xfe", "bad \\xFF\\xFE"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
      {"over \xc0\xaf", "over \\xC0\\xAF"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControls(in), out);
}

TEST(Text, AsciiUpperChangesOnlyAToZ) {
  for (int c = 0; c < 256; ++c) {
    char in = static_cast<char>(c);
    char want = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : in;
    EXPECT_EQ(AsciiUpper(in), want) << c;
  }
}

void NoteAlarm(int) {}

// Signals that interrupt a write into a full pipe: each one ends the blocked
// write early, with EINTR or with a short count, and every byte must still
// arrive in order.
TEST(WriteAll, EveryByteArrivesThroughSignalsAndShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text(4 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);

  // The reader takes no SIGALRM, so the timer's signals reach the writer.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &old), 0);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      usleep(50);  // slower than the writer: the pipe stays full
    }
  });
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);

  struct sigaction sa {
  }, previous{};
  sa.sa_handler = NoteAlarm;  // no SA_RESTART: a blocked write is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &previous), 0);
  itimerval every{{0, 500}, {0, 500}}, off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  bool ok = WriteAll(fds[1], text.data(), text.size());
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "bytes lost or out of order";

  // A reader that went away: the write fails and says so (SIGPIPE is ignored
  // from the runtime's start).
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_FALSE(WriteAll(fds[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

// A status line is left open on the terminal and rewritten in place ('\r'
// first); a notice from another thread that came meanwhile would run into
// it. Every other text starts on a fresh line.
TEST(WriteStdErr, ANoticeNeverRunsIntoAnOpenStatusLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  WriteStdErr("\rstatus 1\x1b[K");
  WriteStdErr("\rstatus 2\x1b[K");
  std::thread([] { WriteStdErr("notice A\n"); }).join();
  WriteStdErr("notice B\n");
  WriteStdErr("\rstatus 3\x1b[K");
  WriteStdErr("\r\x1b[Ksummary\n");
  WriteStdErr("after\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "\rstatus 1\x1b[K\rstatus 2\x1b[K\nnotice A\nnotice B\n\rstatus 3\x1b[K\r\x1b[Ksummary\nafter\n");
}

TEST(Report, TextFollowsTheLayout) {
  Exception e("Unknown parameter /x");
  e.Site.Address = 0x1A2B;
  e.Site.File = "/src/app/settings.cpp";
  e.Site.Line = 42;
  std::string r = FormatExceptionReport(e);
  EXPECT_TRUE(r.rfind("Exception Exception in module ", 0) == 0) << r;
  EXPECT_NE(r.find(" at 00001A2B.\nFile: settings.cpp Line#: 42\nUnknown parameter /x."), std::string::npos) << r;

  EConvertError dotted("Ends with a dot.");
  std::string d = FormatExceptionReport(dotted);
  EXPECT_NE(d.find("EConvertError"), std::string::npos);
  EXPECT_TRUE(d.size() > 2 && d.substr(d.size() - 2) == "t.") << d;
  EXPECT_EQ(d.find("File:"), std::string::npos);

  Exception empty("");
  std::string n = FormatExceptionReport(empty);
  EXPECT_EQ(n.back(), '\n');  // no "." after an empty message

  Exception hostile("title \x1b]0;owned\x07");
  EXPECT_NE(FormatExceptionReport(hostile).find("title \\x1B]0;owned\\x07."), std::string::npos);
  // A title with a line break cannot add a line to the report.
  Exception injected("No window titled \"x\nFile: fake.cpp Line#: 1\" was found");
  std::string j = FormatExceptionReport(injected);
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 1) << j;
  EXPECT_NE(j.find("\"x\\x0AFile: fake.cpp Line#: 1\" was found."), std::string::npos) << j;
}

// The reason comes on a line of its own after the message and its ".", with
// no "." of its own; a line break in it cannot start a line of the report.
TEST(Report, ReasonIsALineAfterTheMessage) {
  Exception e("MMIO Error: 3 (00001967h) in mmioOpen movie");
  e.Reason = "nodir/x.AVI: No such file or directory";
  std::string r = FormatExceptionReport(e);
  EXPECT_EQ(r.substr(r.find("MMIO")),
            "MMIO Error: 3 (00001967h) in mmioOpen movie.\nnodir/x.AVI: No such file or directory");

  e.Reason = "evil\nFile: x Line#: 1\x1b[2J";
  r = FormatExceptionReport(e);
  EXPECT_EQ(r.substr(r.find("movie.")), "movie.\nevil\\x0AFile: x Line#: 1\\x1B[2J");
}

// Runs body in a child process and gives its exit status and standard error.
template <class F>
std::pair<int, std::string> InChild(F&& body) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    body();
    _exit(0);
  }
  close(pipefd[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

int HookRuns = 0;
void CountingHook() { fprintf(stderr, "hook ran\n"); }

TEST(Report, UncaughtOnMainThreadEndsWithCodeOne) {
  auto [code, err] = InChild([] {
    AddErrorExitHook(CountingHook);
    RunOutermost([] { Raise<EConvertError>("'1x' is not a valid integer value"); });
  });
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Exception EConvertError in module "), std::string::npos) << err;
  EXPECT_NE(err.find("'1x' is not a valid integer value.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("hook ran"), std::string::npos) << "exit hooks run before the end";
  (void)HookRuns;
}

void FailingThread(ULONG) { Raise<ERangeError>(SRangeError); }

TEST(Report, UncaughtOnAStartedThreadEndsTheProcess) {
  auto [code, err] = InChild([] {
    TID tid = 0;
    DosCreateThread(&tid, FailingThread, 0, 0, 65536);
    DosWaitThread(&tid, DCWW_WAIT);
    sleep(5);  // never reached: the thread's report ends the process
  });
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Exception ERangeError"), std::string::npos) << err;
  EXPECT_NE(err.find("Range check error."), std::string::npos) << err;
}

void SlowBox(const std::string&, const std::string&) { sleep(2); }
void FailingAfterAWhile(ULONG) {
  usleep(100000);
  Raise<EOutOfMemory>(SOutOfMemory);
}

TEST(Report, OnlyOneThreadReports) {
  auto [code, err] = InChild([] {
    SetErrorBoxProc(SlowBox);  // the first report holds its box open
    TID tid = 0;
    DosCreateThread(&tid, FailingAfterAWhile, 0, 0, 65536);
    RunOutermost([] { Raise<Exception>("first"); });
  });
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("first."), std::string::npos) << err;
  EXPECT_EQ(err.find("Out of memory"), std::string::npos) << err;
}

}  // namespace
