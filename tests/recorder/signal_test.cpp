// What each signal does, with real signals sent to a recording: the stops,
// the ignored ones and those left at their default action, and the pause
// (SIGUSR1, SIGTSTP with SIGCONT), read back from a counter window and the
// counting line-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr int Width = 160, Height = 120;
constexpr double Fps = 20;
constexpr int Rate = 22050;  // the line-in's
constexpr double FramesPerPeriod = Rate / Fps;

// The process's state letter from /proc (T: stopped), or '?'.
char ProcessState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : '?';
}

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

// The counter of every frame period, as FFmpeg decodes the movie at its
// constant rate.
std::vector<long> PictureCounters(const std::string& movie) {
  std::string raw =
      Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -fps_mode cfr -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const size_t size = size_t{Width} * Height * 3;
  std::vector<long> counters;
  for (size_t off = 0; off + size <= raw.size(); off += size)
    counters.push_back(ReadCounter(reinterpret_cast<const uint8_t*>(raw.data() + off), Width, Height));
  return counters;
}

// The line-in's sample frames in the wave file: frame k of the line-in
// holds 2k (mod 2^16) on the left.
std::vector<uint16_t> LeftSamples(const std::string& wave) {
  const std::string data = WaveData(wave);
  std::vector<uint16_t> left(data.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], data.data() + 4 * i, 2);
  return left;
}

struct Jump {
  double At;    // frame periods into the file
  double Size;  // seconds left out
};

// Where the counter window's counter jumps by more than 0.25 s, and by how
// much, in seconds of its own pace (measured over the whole movie, jumps left
// out).
std::vector<Jump> PictureJumps(const std::vector<long>& c) {
  long steps = 0, periods = 0;
  std::vector<size_t> at;
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i] - c[i - 1] > 10) {
      at.push_back(i);
    } else {
      steps += c[i] - c[i - 1];
      ++periods;
    }
  }
  const double perSecond = periods > 0 ? static_cast<double>(steps) / static_cast<double>(periods) * Fps : 40;
  std::vector<Jump> jumps;
  for (size_t i : at) {
    // Less the steps of the period itself.
    double left = (static_cast<double>(c[i] - c[i - 1]) - perSecond / Fps) / perSecond;
    jumps.push_back({static_cast<double>(i), left});
  }
  return jumps;
}

// Where the line-in's count breaks, and by how much, in seconds modulo the
// count's wrap (32768 frames, 1.49 s).
std::vector<Jump> SoundJumps(const std::vector<uint16_t>& left) {
  std::vector<Jump> jumps;
  for (size_t i = 1; i < left.size(); ++i) {
    const uint16_t step = static_cast<uint16_t>(left[i] - left[i - 1]);
    const int skipped = step / 2 - 1;  // frames of the line-in left out
    if (step != 2) jumps.push_back({static_cast<double>(i) / FramesPerPeriod, skipped / double{Rate}});
  }
  return jumps;
}

// The distance of two times in seconds when the second is known only modulo
// the line-in count's wrap.
double WrappedDistance(double seconds, double wrapped) {
  const double wrap = 32768.0 / Rate;
  double d = std::fmod(seconds - wrapped, wrap);
  if (d < 0) d += wrap;
  return std::min(d, wrap - d);
}

double PausedSeconds(const std::string& err) {
  auto p = err.rfind(" s paused");
  if (p == std::string::npos) return -1;
  auto b = err.rfind(' ', p - 1);
  return std::atof(err.c_str() + b + 1);
}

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

// 20 s recorded, paused twice: by SIGUSR1 twice, then as Ctrl-Z and fg do
// it (SIGTSTP, which stops the process once the pause took effect, then
// SIGCONT). The files hold the 20 s unpaused, in step, without a gap, and
// nothing of the paused stretches: the window's counter and the line-in's
// count jump by the time paused, at the same period.
TEST(Pause, TwoPausesLeaveTheUnpausedTimeInStep) {
  Recording r;
  r.Start({"/F:20", "/S:20"}, true);
  r.For(2);
  ASSERT_EQ(kill(r.Rec.Pid, SIGUSR1), 0);
  const double pause1 = Now();
  r.For(2.5);
  ASSERT_EQ(kill(r.Rec.Pid, SIGUSR1), 0);
  const double resume1 = Now();
  EXPECT_NE(r.Rec.Err.find("vidloom: paused at "), std::string::npos) << "the status line while paused";
  r.For(3);
  const auto last = r.Rec.Err.rfind("\rvidloom: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(r.Rec.Err.compare(last, 20, "\rvidloom: paused at "), 0) << "the status line after the resume";
  ASSERT_EQ(kill(r.Rec.Pid, SIGTSTP), 0);
  const double pause2 = Now();
  double until = Now() + 5 * SlowFactor;
  while (Now() < until && ProcessState(r.Rec.Pid) != 'T') r.Rec.Pump(5);
  EXPECT_EQ(ProcessState(r.Rec.Pid), 'T') << "the process stops as job control expects";
  r.For(2);
  ASSERT_EQ(kill(r.Rec.Pid, SIGCONT), 0);
  const double resume2 = Now();
  const int code = r.Rec.Wait(60 * SlowFactor);
  ASSERT_EQ(code, 0) << r.Rec.Err;
  const double paused1 = resume1 - pause1, paused2 = resume2 - pause2;
  std::printf("paused %.3f s and %.3f s\n", paused1, paused2);

  const Summary sum = ReadSummary(r.Rec.Err);
  EXPECT_GE(sum.Periods, 400) << r.Rec.Err;
  EXPECT_LE(sum.Periods, 402) << r.Rec.Err;
  EXPECT_NEAR(PausedSeconds(r.Rec.Err), paused1 + paused2, 0.3) << r.Rec.Err;
  EXPECT_EQ(DecodeErrors(r.Movie()), "");

  const std::vector<long> counters = PictureCounters(r.Movie());
  const std::vector<uint16_t> left = LeftSamples(r.Wave());
  EXPECT_NEAR(static_cast<double>(counters.size()), static_cast<double>(sum.Periods), 1.0);
  EXPECT_NEAR(static_cast<double>(left.size()) / FramesPerPeriod, static_cast<double>(counters.size()), 1.0)
      << "movie and wave of the same length";

  const std::vector<Jump> pictures = PictureJumps(counters);
  const std::vector<Jump> sound = SoundJumps(left);
  ASSERT_EQ(pictures.size(), 2u) << "the picture jumps at the pauses and nowhere else";
  ASSERT_EQ(sound.size(), 2u) << "the count of the line-in breaks at the pauses and nowhere else";
  const double paused[2] = {paused1, paused2};
  for (int i = 0; i < 2; ++i) {
    std::printf("pause %d: picture at period %.0f, %.3f s left out; sound at period %.2f\n", i + 1, pictures[i].At,
                pictures[i].Size, sound[i].At);
    // The counter window's own pace is a little off real time; the
    // pause's start and end take effect within a few milliseconds.
    EXPECT_NEAR(pictures[i].Size, paused[i], 0.25) << "pause " << i + 1;
    EXPECT_LT(WrappedDistance(paused[i], sound[i].Size), 0.1) << "pause " << i + 1 << ": " << sound[i].Size;
    EXPECT_NEAR(sound[i].At, pictures[i].At, 1.0) << "pause " << i + 1 << ": picture and sound in step";
  }
}

// A stop while paused ends the recording at once; the time paused (longer
// than the forced stop's 1.5 s, which a pause does not arm) is not in the
// files.
TEST(Pause, AStopWhilePausedEndsAtOnce) {
  NoSanitizerExitSleep();
  Recording r;
  r.Start({"/F:20", "/S:30"});
  r.For(1);
  ASSERT_EQ(kill(r.Rec.Pid, SIGUSR1), 0);
  const double paused = Now();
  r.For(2);
  const long before = CountSoFar(r.Movie(), "nb_frames");
  const double sent = Now();
  ASSERT_EQ(kill(r.Rec.Pid, SIGINT), 0);
  const int code = r.Rec.Wait(10 * SlowFactor);
  const double took = Now() - sent;
  ASSERT_EQ(code, 0) << r.Rec.Err;
  EXPECT_LT(took, 0.5 * SlowFactor) << r.Rec.Err;
  EXPECT_NEAR(PausedSeconds(r.Rec.Err), sent - paused, 0.2) << r.Rec.Err;
  const Summary sum = ReadSummary(r.Rec.Err);
  EXPECT_LE(sum.Periods, before + 1) << "nothing recorded while paused: " << r.Rec.Err;
  EXPECT_EQ(DecodeErrors(r.Movie()), "");
}

// With H.264 the first picture after a resume is a key picture, where the
// movie's others come only every 2 s of recording time.
TEST(Pause, TheFirstPictureAfterAResumeIsAKeyPicture) {
  Recording r;
  r.Start({"/D:H264", "/F:20", "/S:5"});
  ASSERT_EQ(kill(r.Rec.Pid, SIGUSR1), 0);
  r.For(1);
  ASSERT_EQ(kill(r.Rec.Pid, SIGUSR1), 0);
  ASSERT_EQ(r.Rec.Wait(30 * SlowFactor), 0) << r.Rec.Err;
  const std::vector<Jump> sound = SoundJumps(LeftSamples(r.Wave()));
  ASSERT_EQ(sound.size(), 1u);
  const long resumed = std::lround(std::ceil(sound[0].At));
  // The periods of the key pictures (their decoding times, in periods).
  std::istringstream keys(Shell("ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 " +
                                Quote(r.Movie()) + " | grep K | cut -d, -f1"));
  std::vector<long> at;
  for (long dts; keys >> dts;) at.push_back(dts);
  std::string list;
  // Appended piece by piece: GCC 12 at -O3 takes " " + std::string&& for an
  // overlapping copy (-Wrestrict, GCC bug 105329).
  for (long k : at) {
    list += ' ';
    list += std::to_string(k);
  }
  bool found = false;
  for (long k : at) found = found || std::labs(k - resumed) <= 1;
  EXPECT_TRUE(found) << "resumed at period " << resumed << "; key pictures at" << list;
  EXPECT_NE(resumed % 40, 0) << "a resume on the 2 s interval shows nothing";
}

}  // namespace
