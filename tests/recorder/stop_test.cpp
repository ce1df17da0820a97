// A stop always stops, and the X server going away is an error: the program
// under an X server of the test's own (so that the test can stop or end it)
// and the private line-in, whose sound server the test can stop too.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "e2e_support.h"

using namespace e2e;

namespace {

// An Xvfb of the test's own; DISPLAY names it for the programs started after.
struct OwnX {
  Child Server;
  bool Start() {
    int fd[2];
    if (pipe(fd) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: a server that resets as its last client leaves (a poll of
    // wmctrl before the window manager is up) refuses a client that connects
    // meanwhile; openbox failed so ("Failed to open the display") 2 times in
    // 120 starts on 15 busy cores, and 0 in 60 with it.
    const char* argv[] = {"Xvfb",       "-displayfd", "3",   "-screen",  "0",
                          "640x480x24", "-nolisten",  "tcp", "-noreset", nullptr};
    int rc = posix_spawnp(&Server.Pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    if (rc != 0) return false;
    std::string number;
    char ch;
    pollfd p{fd[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fd[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fd[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  ~OwnX() {
    if (Server.Pid > 0) kill(Server.Pid, SIGCONT);
  }
};

pid_t SoundServer() {
  const char* pid = std::getenv("VL_LINE_IN_PULSE_PID");
  return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : -1;
}

long Frames(const std::string& movie) {
  auto p = Probe(movie);
  return p.count("nb_frames") ? std::atol(p["nb_frames"].c_str()) : -1;
}

struct Started {
  TempDir Dir;
  OwnX X;
  Child Manager;  // a window manager, which delivers a user's close of a window
  Fixture Window;
  Child Rec;
  // The server (with a window manager if asked), the window, and a
  // recording that has written its first pictures.
  void Begin(bool waitForPictures = true, bool windowManager = false) {
    ASSERT_TRUE(X.Start());
    if (windowManager) {
      Manager.Start({"/usr/bin/openbox"});
      double until = Now() + 10;
      while (Now() < until && !Manager.Ended() && Shell("wmctrl -m >/dev/null 2>&1 && echo up") != "up\n")
        Manager.Pump(50);
      Manager.Pump(0);
      ASSERT_EQ(Shell("wmctrl -m >/dev/null 2>&1 && echo up"), "up\n") << Manager.Err;
    }
    ASSERT_TRUE(Window.Start({"--title", "QIVU", "--size", "160x120", "--animate", "20"})) << Window.Proc.Err;
    Rec.Start({VL_VIDLOOM, "/S:30"}, false, Dir.Path);
    if (!waitForPictures) return;
    double until = Now() + 15;
    while (Now() < until && !std::filesystem::exists(Dir / "out.AVI")) Rec.Pump(50);
    ASSERT_TRUE(std::filesystem::exists(Dir / "out.AVI")) << Rec.Err;
    Rec.Pump(1500);
  }
};

// The X server dying ends the recording: complete files, the error in the
// report form on standard error (no display for a box), exit code 1.
TEST(XServer, DyingIsAnErrorAndTheFilesAreComplete) {
  Started s;
  s.Begin();
  kill(s.X.Server.Pid, SIGTERM);
  int code = s.Rec.Wait(10);
  EXPECT_EQ(code, 1) << s.Rec.Err;
  EXPECT_NE(s.Rec.Err.find("Exception Exception in module vidloom at "), std::string::npos) << s.Rec.Err;
  EXPECT_NE(s.Rec.Err.find("The recording ended early"), std::string::npos) << s.Rec.Err;
  EXPECT_NE(s.Rec.Err.find("the connection to the X server was lost"), std::string::npos) << s.Rec.Err;
  Summary sum = ReadSummary(s.Rec.Err);
  EXPECT_GT(sum.Periods, 30) << s.Rec.Err;
  EXPECT_EQ(DecodeErrors(s.Dir / "out.AVI"), "");
  EXPECT_EQ(Frames(s.Dir / "out.AVI"), sum.Periods) << "the movie was completed";
}

// The server dropping the program's connection (here `xkill` on the control
// window) while it goes on: the same error, on standard error alone. An error
// box, which would wait for an OK, goes to no server once the program's
// connection is lost: one that still took the box's connection as it shut
// down kept the program waiting.
TEST(XServer, ADroppedConnectionIsAnErrorWithoutABox) {
  Started s;
  s.Begin();
  const std::string id = Shell("xdotool search --name '^Vidloom$' 2>/dev/null | head -1");
  ASSERT_FALSE(id.empty()) << "the control window";
  Shell("xkill -id " + id + " >/dev/null 2>&1");
  int code = s.Rec.Wait(10);
  EXPECT_EQ(code, 1) << s.Rec.Err;
  EXPECT_NE(s.Rec.Err.find("Exception Exception in module vidloom at "), std::string::npos) << s.Rec.Err;
  EXPECT_NE(s.Rec.Err.find("the connection to the X server was lost"), std::string::npos) << s.Rec.Err;
  EXPECT_EQ(Shell("xdotool search --name '^Application Error$' 2>/dev/null"), "") << "no error box";
  EXPECT_EQ(DecodeErrors(s.Dir / "out.AVI"), "");
}

// Whatever holds the recording thread, a stop request ends the program within
// 2 s: exit code 1, said on standard error, the files readable as after a kill.
struct Hold {
  const char* Name;
  const char* Stopped;   // "x" or "sound": whose server is stopped (SIGSTOP)
  bool BeforeRecording;  // stopped before the recorder starts: its sound device's open blocks
  int Signal;            // 0: the control window is closed, as a user closes it
};

void PrintTo(const Hold& h, std::ostream* os) { *os << h.Name; }

class StopRequest : public ::testing::TestWithParam<Hold> {};

TEST_P(StopRequest, EndsWithinTwoSeconds) {
  // The two seconds are the program's: without the sanitizer's own second
  // at exit.
  NoSanitizerExitSleep();
  const Hold h = GetParam();
  pid_t sound = SoundServer();
  ASSERT_GT(sound, 0);
  Started s;
  if (h.BeforeRecording) {
    ASSERT_TRUE(s.X.Start());
    ASSERT_TRUE(s.Window.Start({"--title", "QIVU", "--size", "160x120"})) << s.Window.Proc.Err;
    kill(sound, SIGSTOP);
    s.Rec.Start({VL_VIDLOOM, "/S:30"}, false, s.Dir.Path);
    s.Rec.Pump(1500);
  } else {
    s.Begin(true, h.Signal == 0);
    if (h.Signal == 0) {
      ASSERT_NE(Shell("wmctrl -l").find("Vidloom"), std::string::npos) << "the control window";
    }
    kill(std::string(h.Stopped) == "x" ? s.X.Server.Pid : sound, SIGSTOP);
    s.Rec.Pump(500);
  }
  double t0 = Now();
  if (h.Signal == 0) {
    Shell("wmctrl -c Vidloom");
  } else {
    kill(s.Rec.Pid, h.Signal);
  }
  int code = s.Rec.Wait(10);
  double took = Now() - t0;
  kill(sound, SIGCONT);
  std::printf("stopped in %.3f s, exit code %d\n", took, code);
  EXPECT_LT(took, 2.0) << s.Rec.Err;
  if (code != 0) {
    EXPECT_EQ(code, 1) << s.Rec.Err;
    EXPECT_NE(s.Rec.Err.find("vidloom: stopped by force: "), std::string::npos) << s.Rec.Err;
  }
  if (!h.BeforeRecording) {
    EXPECT_EQ(DecodeErrors(s.Dir / "out.AVI"), "");
    EXPECT_GT(Frames(s.Dir / "out.AVI"), 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Held, StopRequest,
                         ::testing::Values(Hold{"StoppedXServerInterrupt", "x", false, SIGINT},
                                           Hold{"StoppedXServerTerminate", "x", false, SIGTERM},
                                           Hold{"StoppedSoundServerHangup", "sound", false, SIGHUP},
                                           Hold{"StoppedSoundServerWindowClosed", "sound", false, 0},
                                           Hold{"SoundDeviceOpenBlocks", "sound", true, SIGINT}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A kill before the first record (here while the sound device's open is held
// by a stopped sound server) leaves an earlier pair as it was; the new pair
// stays behind under its hidden temporary names.
TEST(Kill, BeforeTheFirstRecordLeavesTheEarlierPairAsItWas) {
  pid_t sound = SoundServer();
  ASSERT_GT(sound, 0);
  Started s;
  ASSERT_TRUE(s.X.Start());
  ASSERT_TRUE(s.Window.Start({"--title", "QIVU", "--size", "160x120"})) << s.Window.Proc.Err;
  std::ofstream(s.Dir / "out.AVI", std::ios::binary) << "an earlier movie";
  std::ofstream(s.Dir / "out.WAV", std::ios::binary) << "an earlier sound";
  kill(sound, SIGSTOP);
  s.Rec.Start({VL_VIDLOOM, "/S:30"}, false, s.Dir.Path);
  s.Rec.Pump(1500);
  kill(s.Rec.Pid, SIGKILL);
  s.Rec.Wait(10);
  kill(sound, SIGCONT);
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(read(s.Dir / "out.AVI"), "an earlier movie");
  EXPECT_EQ(read(s.Dir / "out.WAV"), "an earlier sound");
  std::vector<std::string> hidden;
  for (const auto& e : std::filesystem::directory_iterator(s.Dir.Path)) {
    std::string name = e.path().filename().string();
    if (name[0] == '.') hidden.push_back(name.substr(0, name.find(".part-")));
  }
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".out.AVI", ".out.WAV"}));
}

}  // namespace
