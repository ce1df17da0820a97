// What each signal does, with real signals sent to a recording: the stops,
// the ignored ones and those left at their default action.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "e2e_support.h"

using namespace e2e;

namespace {

// The recording started on the counter window, with its first pictures in
// the movie. With onTerminal, its standard error is a terminal (a pty), so
// that it shows its status line.
struct Recording {
  TempDir Dir;
  Fixture Window;
  Child Rec;
  std::string Movie() const { return Dir / "out.AVI"; }
  std::string Wave() const { return Dir / "out.WAV"; }

  void Start(const std::vector<std::string>& options, bool onTerminal = false) {
    ASSERT_TRUE(Window.Start({"--title", "QIVU", "--size", "160x120", "--animate", "25", "--counter"}))
        << Window.Proc.Err;
    std::vector<std::string> args{VL_VIDLOOM};
    args.insert(args.end(), options.begin(), options.end());
    if (!onTerminal) {
      Rec.Start(args, false, Dir.Path);
    } else {
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addchdir_np(&fa, Dir.Path.c_str());
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, ptsname(master), O_RDWR | O_NOCTTY, 0);
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ASSERT_EQ(posix_spawn(&Rec.Pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&fa);
      Rec.ErrFd = master;
    }
    ASSERT_GT(WaitForCount(Rec, Movie(), "nb_frames", 10, 30 * SlowFactor), 9) << Rec.Err;
  }

  // Reads the recorder's output for seconds.
  void For(double seconds) {
    const double until = Now() + seconds;
    while (Now() < until) Rec.Pump(20);
  }
};

// What the signal table promises for each signal, one second into a
// recording of 3 s.
enum class Outcome { Stops, Ignored, DefaultAction };
struct SignalCase {
  const char* Name;
  int Signal;
  Outcome Expect;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.Name; }

class SignalTable : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTable, DoesWhatTheTableSays) {
  NoSanitizerExitSleep();
  const SignalCase c = GetParam();
  // SIGQUIT's default writes no core of the recorder here.
  rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
  Recording r;
  r.Start({"/F:20", "/S:3"});
  const double sent = Now();
  ASSERT_EQ(kill(r.Rec.Pid, c.Signal), 0);
  const int code = r.Rec.Wait(20 * SlowFactor);
  const double took = Now() - sent;
  EXPECT_EQ(r.Rec.Err.find("stopped by force"), std::string::npos) << r.Rec.Err;
  const Summary sum = ReadSummary(r.Rec.Err);
  switch (c.Expect) {
    case Outcome::Stops:
      EXPECT_EQ(code, 0) << r.Rec.Err;
      EXPECT_LT(took, 2.0) << r.Rec.Err;
      EXPECT_LT(sum.Periods, 60) << r.Rec.Err;
      break;
    case Outcome::Ignored:
      // Past the forced stop's 1.5 s, to the end of the time asked.
      EXPECT_EQ(code, 0) << r.Rec.Err;
      EXPECT_GE(sum.Periods, 60) << r.Rec.Err;
      break;
    case Outcome::DefaultAction:
      EXPECT_EQ(code, 128 + c.Signal) << r.Rec.Err;
      EXPECT_EQ(sum.Periods, -1) << "no summary: " << r.Rec.Err;
      EXPECT_EQ(DecodeErrors(r.Movie()), "") << "the movie as a kill leaves it";
      break;
  }
  EXPECT_EQ(DecodeErrors(r.Movie()), "");
}

INSTANTIATE_TEST_SUITE_P(Each, SignalTable,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, Outcome::Stops},
                                           SignalCase{"Terminate", SIGTERM, Outcome::Stops},
                                           SignalCase{"Hangup", SIGHUP, Outcome::Stops},
                                           SignalCase{"BrokenPipe", SIGPIPE, Outcome::Ignored},
                                           SignalCase{"WindowSize", SIGWINCH, Outcome::Ignored},
                                           SignalCase{"ContinueWithoutPause", SIGCONT, Outcome::Ignored},
                                           SignalCase{"Alarm", SIGALRM, Outcome::DefaultAction},
                                           SignalCase{"Quit", SIGQUIT, Outcome::DefaultAction},
                                           SignalCase{"User2", SIGUSR2, Outcome::DefaultAction}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
