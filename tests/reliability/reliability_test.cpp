// Faults a user meets during a short recording, each in a process of its own
// under a private X server and line-in: a full disk, the recorded window
// destroyed or changed, the sound source gone, stopping while the encoder is
// behind, and hostile titles, output names and codec names.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "counter_pattern.h"
#include "reliability_support.h"

using namespace rel;

namespace {

bool HasSanitizerReport(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// ---- a full disk ----

// A small file system of its own when the machine lets us mount one, else
// the file size limit with SIGXFSZ ignored (the disk looks full at 8 MiB).
struct SmallDisk {
  TempDir Dir;
  bool Mounted = false;
  static constexpr uint64_t Bytes = 8u << 20;
  SmallDisk() { Mounted = mount("tmpfs", Dir.Path.c_str(), "tmpfs", 0, "size=8m") == 0; }
  ~SmallDisk() {
    if (Mounted) umount2(Dir.Path.c_str(), MNT_DETACH);
  }
  // Less room than one more picture of the given size.
  bool Full(uint64_t frame) const {
    if (Mounted) {
      struct statvfs v;
      return statvfs(Dir.Path.c_str(), &v) == 0 && uint64_t{v.f_bavail} * v.f_frsize < frame;
    }
    std::error_code ec;
    uint64_t movie = std::filesystem::file_size(Dir / "out.AVI", ec);
    return !ec && movie + frame > Bytes;
  }
  std::vector<std::string> Command(std::vector<std::string> args) const {
    if (Mounted) return args;
    std::string line = "trap '' XFSZ; ulimit -f " + std::to_string(Bytes / 1024) + "; exec";
    for (const auto& a : args) line += " " + Quote(a);
    return {"/bin/bash", "-c", line};
  }
};

TEST(DiskFull, TheCheckReportsWithinTwoSecondsAndBothFilesDecode) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"}));
  SmallDisk disk;
  std::printf("full disk by %s\n", disk.Mounted ? "an 8 MiB tmpfs" : "RLIMIT_FSIZE of 8 MiB");
  const uint64_t frame = 320 * 240 * 3 + 8;
  std::vector<std::string> args = disk.Command({VL_VIDLOOM, "/S:30", "/D:ZOMPA"});
  Child c;
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(disk.Dir.Path);
  c.Start(args);
  std::filesystem::current_path(old);
  double t0 = Now(), full = -1, reported = -1;
  while (Now() - t0 < 20 && reported < 0) {
    c.Pump(10);
    if (full < 0 && disk.Full(frame)) full = Now();
    if (c.Err.find("MMIO Error") != std::string::npos) reported = Now();
  }
  ASSERT_GT(reported, 0) << c.Err;
  if (full < 0) full = reported;  // the failure came before the last picture's room ran out
  double delay = reported - full;
  std::printf("disk full after %.2f s, reported %.3f s later\n", full - t0, delay);
  EXPECT_LT(delay, 2.0);
  Outcome o = Finish(c, t0, 30);
  EXPECT_TRUE(o.Box) << "no error box";
  EXPECT_EQ(o.Code, 1) << o.Err;
  EXPECT_NE(o.Err.find("MMIO Error: "), std::string::npos) << o.Err;
  EXPECT_NE(o.Err.find(" in MMIOM_MULTITRACKWRITE"), std::string::npos) << o.Err;
  EXPECT_TRUE(TerminalSafe(o.Err));

  for (const char* f : {"out.AVI", "out.WAV"}) EXPECT_EQ(DecodeErrors(disk.Dir / f), "") << f;
  AviFacts movie = CheckAvi(ReadFile(disk.Dir / "out.AVI"));
  WaveFacts wave = CheckWave(ReadFile(disk.Dir / "out.WAV"));
  EXPECT_EQ(movie.Fault, "");
  EXPECT_EQ(wave.Fault, "");
  // Up to the failure: the pictures that fitted, and their sound.
  double movieSeconds = static_cast<double>(movie.Chunks) / 30.0;
  std::printf("movie %.2f s (%ld chunks), sound %.2f s\n", movieSeconds, movie.Chunks, WaveSeconds(wave));
  EXPECT_GT(movie.Chunks, 10);
  EXPECT_EQ(movie.TotalFrames, movie.Chunks) << "the error exit brings the counts up to date";
  EXPECT_NEAR(WaveSeconds(wave), movieSeconds, 0.5);
}

// The sound file alone runs out of room (a file size limit that the wave
// file, at 88 kB a second, reaches long before the movie of a small window):
// the failed write is reported with the wave file's own error, exit 1, both
// files decode up to the failure, and the wave file keeps all the sound
// that fitted. A pass of the recording writes the sound of its periods,
// then one picture for them all: the movie may end that pass's periods
// later than the sound (many, after a stall), never more.
TEST(SoundFileFull, TheFailedWriteIsReportedAndBothFilesDecode) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "32x24", "--animate", "20"}));
  TempDir dir;
  // 300 KiB: about 3.4 s of sound.
  constexpr size_t Limit = size_t{300} * 1024;
  std::string line =
      "trap '' XFSZ; ulimit -f " + std::to_string(Limit / 1024) + "; exec " + Quote(VL_VIDLOOM) + " /S:10";
  Child c;
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);
  c.Start({"/bin/bash", "-c", line});
  std::filesystem::current_path(old);
  Outcome o = Finish(c, Now(), 60);
  EXPECT_TRUE(o.Box) << "no error box";
  EXPECT_EQ(o.Code, 1) << o.Err;
  EXPECT_LT(o.Seconds, 8.0) << "reported at the failure, not at the end";
  // 6506, the full disk, looked up on the wave file (the movie has no error).
  EXPECT_NE(o.Err.find("MMIO Error: 6 (0000196Ah) in mmioWrite audio"), std::string::npos) << o.Err;
  EXPECT_NE(o.Err.find("out.WAV"), std::string::npos) << o.Err;
  EXPECT_TRUE(TerminalSafe(o.Err));
  for (const char* f : {"out.AVI", "out.WAV"}) EXPECT_EQ(DecodeErrors(dir / f), "") << f;
  AviFacts movie = CheckAvi(ReadFile(dir / "out.AVI"));
  WaveFacts wave = CheckWave(ReadFile(dir / "out.WAV"));
  EXPECT_EQ(movie.Fault, "");
  EXPECT_EQ(wave.Fault, "");
  double movieSeconds = static_cast<double>(movie.TotalFrames) / 30.0;
  const size_t soundBytes = ReadFile(dir / "out.WAV").size();
  const double lastPass = static_cast<double>(movie.LastRun) / 30.0;
  std::printf("movie %.2f s (its last picture for %ld periods), sound %.2f s, %zu bytes of sound\n", movieSeconds,
              movie.LastRun, WaveSeconds(wave), soundBytes);
  EXPECT_GT(WaveSeconds(wave), 3.0);
  // 22,050 samples a second of 4 bytes: the limit less part of a sample.
  EXPECT_GT(soundBytes, Limit - 4) << "the sound that fitted under the limit is kept";
  EXPECT_LE(WaveSeconds(wave), movieSeconds + 1.0 / 30) << "no sound after the pictures";
  EXPECT_GE(WaveSeconds(wave), movieSeconds - lastPass - 1.0 / 30) << "picture and sound up to the failure";
}

// ---- the recorded window changes under the recording ----

struct WindowCase {
  const char* Name;
  std::vector<std::string> At1s;    // commands to the fixture (or "minimize", "cover") at 1.5 s
  std::vector<std::string> At3s;    // and at 3 s
  bool PictureGoes;                 // no picture from 1.5 s to 3 s (or to the end)
  double AwayAt = -1, BackAt = -1;  // when it goes away and is back (s), if it does
  int SmallW = 0, SmallH = 0;       // the size it shrinks to at 1.5 s, if it does
  bool Menu = false;                // a menu of its own over it from 1.5 s to 3 s
};

// Whether the picture shows the magenta menu over x 20..120, rows 20..100
// (in 99 % of the pels within 8 of its edges).
bool ShowsMenu(const std::vector<uint8_t>& f) {
  long inside = 0, magenta = 0;
  for (int y = 28; y < 92; ++y)
    for (int x = 28; x < 112; ++x) {
      const uint8_t* p = &f[(static_cast<size_t>(y) * 320 + x) * 3];
      ++inside;
      if (p[0] > 200 && p[1] < 60 && p[2] > 200) ++magenta;
    }
  return magenta * 100 >= inside * 99;
}

// The recording time (s) that the notice "vidloom: the window to record
// <what> at T s<rest>" gives, on a line of its own; -1 when there is none,
// -2 when there are several.
double NoticeAt(const std::string& err, const std::string& what, const std::string& rest) {
  const std::string head = "vidloom: the window to record " + what + " at ";
  double at = -1;
  for (size_t p = err.find(head); p != std::string::npos; p = err.find(head, p + 1)) {
    if (p > 0 && err[p - 1] != '\n') return -3;  // in the middle of a line
    double t = 0;
    int used = 0;
    if (std::sscanf(err.c_str() + p + head.size(), "%lf s%n", &t, &used) != 1) return -3;
    if (err.compare(p + head.size() + static_cast<size_t>(used), rest.size() + 1, rest + "\n") != 0) return -3;
    if (at >= 0) return -2;
    at = t;
  }
  return at;
}

// Whether the picture is black (every channel below 24 in 99 % of the pels,
// Motion JPEG's ringing allowed for) outside the lower-left w x h pels of
// the 320 x 240 picture and an 8-pel margin around them.
bool BlackAroundLowerLeft(const std::vector<uint8_t>& f, int w, int h) {
  long outside = 0, dark = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      if (x < w + 8 && y >= 240 - h - 8) continue;
      const uint8_t* p = &f[(static_cast<size_t>(y) * 320 + x) * 3];
      ++outside;
      if (p[0] < 24 && p[1] < 24 && p[2] < 24) ++dark;
    }
  return dark * 100 >= outside * 99;
}

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.Name; }

class WindowFault : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowFault, TheRecordingRunsToItsEndAndKeepsTheLastPicture) {
  const WindowCase& wc = GetParam();
  Fixture window, cover;
  ASSERT_TRUE(
      window.Start({"--title", "QIVU", "--size", "320x240", "--pos", "100,100", "--animate", "20", "--counter"}));
  std::string wid = window.Proc.Out.substr(window.Proc.Out.find("ready ") + 6);
  wid = wid.substr(0, wid.find('\n'));
  TempDir dir;
  auto act = [&](const std::vector<std::string>& cmds) {
    for (const auto& cmd : cmds) {
      if (cmd == "minimize") {
        Shell("xdotool windowminimize --sync " + wid + " 2>/dev/null");
      } else if (cmd == "cover") {
        cover.Start({"--title", "cover", "--size", "400x300", "--pos", "60,60", "--solid", "20C040"});
        cover.Command("raise");
      } else if (cmd == "activate") {
        Shell("xdotool windowactivate --sync " + wid + " 2>/dev/null");
        window.Command("map");
      } else {
        window.Command(cmd);
      }
    }
  };
  // The times count from the recording's start: the first sound in the wave
  // file (the files appear before the sound set-up, which a loaded machine
  // or a sanitizer stretches).
  int stage = 0;
  double started = -1;
  Outcome o = RunToEnd(dir.Path, {"/S:5"}, 60, [&](Child&, double) {
    if (started < 0) {
      std::error_code ec;
      if (std::filesystem::file_size(dir / "out.WAV", ec) <= 44 || ec) return;
      started = Now();
    }
    double t = Now() - started;
    if (stage == 0 && t > 1.5) {
      act(wc.At1s);
      stage = 1;
    } else if (stage == 1 && t > 3.0) {
      act(wc.At3s);
      stage = 2;
    }
  });
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_FALSE(o.Box);
  EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
  Summary s = ReadSummary(o.Err);
  EXPECT_GE(s.Periods, 150) << o.Err;
  auto movie = Probe(dir / "out.AVI");
  EXPECT_EQ(movie["width"], "320");
  EXPECT_EQ(movie["height"], "240");
  EXPECT_EQ(ToLong(movie, "nb_frames"), s.Periods);
  EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
  EXPECT_EQ(DecodeErrors(dir / "out.WAV"), "");
  auto frames = Frames(dir / "out.AVI", 320, 240);
  ASSERT_EQ(static_cast<long>(frames.size()), s.Periods);
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_NE(std::count(frames[i].begin(), frames[i].end(), 0), static_cast<long>(frames[i].size()))
        << "frame " << i << " is black";
  // Said once when it went away and once when it is back, at the recording
  // time of the change (the first pass after it: up to the delays of the
  // commands, the poll here and a loaded machine later).
  const double away = NoticeAt(o.Err, "went away", "; its last picture repeats");
  const double back = NoticeAt(o.Err, "is back", "");
  if (wc.AwayAt < 0) {
    EXPECT_EQ(away, -1) << o.Err;
  } else {
    EXPECT_GE(away, wc.AwayAt - 0.2) << o.Err;
    EXPECT_LE(away, wc.AwayAt + 0.7 * SlowFactor) << o.Err;
  }
  if (wc.BackAt < 0) {
    EXPECT_EQ(back, -1) << o.Err;
  } else {
    EXPECT_GE(back, wc.BackAt - 0.2) << o.Err;
    EXPECT_LE(back, wc.BackAt + 0.7 * SlowFactor) << o.Err;
  }
  if (wc.Menu) {
    // One run of pictures with the menu, as long as it was open, none
    // before or after it.
    size_t first = 0;
    while (first < frames.size() && !ShowsMenu(frames[first])) ++first;
    ASSERT_LT(first, frames.size()) << "the menu is in no picture";
    size_t end = first;
    while (end < frames.size() && ShowsMenu(frames[end])) ++end;
    EXPECT_GE(end - first, 30u) << "the menu from frame " << first << " to " << end;
    for (size_t i = end; i < frames.size(); ++i) ASSERT_FALSE(ShowsMenu(frames[i])) << "frame " << i;
  }
  if (wc.SmallW > 0) {
    // Shrunk: from the first picture of the smaller window on, what it no
    // longer covers is black in every picture (not the pels it showed
    // before) until it grows again (at 3 s) or goes (then to the end).
    size_t first = 0;
    while (first < frames.size() && !BlackAroundLowerLeft(frames[first], wc.SmallW, wc.SmallH)) ++first;
    ASSERT_LT(first, frames.size()) << "no picture is black around the shrunk window";
    size_t end = first;
    while (end < frames.size() && BlackAroundLowerLeft(frames[end], wc.SmallW, wc.SmallH)) ++end;
    EXPECT_GE(end - first, 30u) << "black around it from frame " << first << " to " << end;
    for (size_t i = end; i < frames.size(); ++i)
      ASSERT_FALSE(BlackAroundLowerLeft(frames[i], wc.SmallW, wc.SmallH)) << "frame " << i << " after the run";
    if (wc.At3s.front() == "close") {
      EXPECT_EQ(end, frames.size()) << "the last picture stays black around it";
    }
  }
  if (!wc.PictureGoes) return;
  // Pictures never go back: the counter of each frame is one the window
  // showed, at or after the one before (a picture taken before the client
  // drew again would read 0).
  std::vector<uint32_t> counter;
  counter.reserve(frames.size());
  for (const auto& f : frames) counter.push_back(ReadCounter(f.data(), 320, 240));
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GE(counter[i], counter[i - 1]) << "frame " << i;
  // While the window shows nothing (1.5 s to 3 s, or to the end), every frame
  // is the last picture it showed, pel for pel: the longest run of one
  // counter covers at least 1 s of the gap, whatever the timing of the start.
  size_t best = 0, bestLength = 0;
  for (size_t i = 0, j; i < counter.size(); i = j) {
    for (j = i; j < counter.size() && counter[j] == counter[i]; ++j) {
    }
    if (j - i > bestLength) best = i, bestLength = j - i;
  }
  EXPECT_GE(bestLength, 30u) << "the longest still run starts at frame " << best;
  EXPECT_GT(counter[best], counter[5]) << "the picture kept is one the window showed during the recording";
  // The run may begin with a picture grabbed while the client was drawing
  // it (the counter is drawn first); what is kept after that never changes.
  size_t end = best + bestLength;
  for (size_t i = end - std::min<size_t>(bestLength, 30); i < end; ++i)
    ASSERT_EQ(frames[i], frames[end - 1]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowFault,
    ::testing::Values(WindowCase{"Destroyed", {"close"}, {}, true, 1.5},
                      WindowCase{"Unmapped", {"unmap"}, {"map"}, true, 1.5, 3.0},
                      WindowCase{"Minimized", {"minimize"}, {"activate"}, true, 1.5, 3.0},
                      WindowCase{"Covered", {"cover"}, {}, false},
                      WindowCase{"ResizedLarger", {"resize 800 600"}, {"resize 320 240"}, false},
                      WindowCase{"ResizedSmaller", {"resize 100 60"}, {"resize 320 240"}, false, -1, -1, 100, 60},
                      WindowCase{"SmallerThenDestroyed", {"resize 100 60"}, {"close"}, false, 3.0, -1, 100, 60},
                      WindowCase{"MenuOpened", {"popup 20 20 100 80 ff00ff"}, {"unpopup"}, false, -1, -1, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// On a terminal the notices come on lines of their own, never inside the
// status line, which says meanwhile that the window is away and comes back
// after each notice.
TEST(WindowAway, OnATerminalTheNoticesHaveLinesOfTheirOwn) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "20"}));
  TempDir dir;
  NoSanitizerExitSleep();
  Child c;
  // script(1) gives the program a terminal and copies what it writes there.
  c.Start({"/usr/bin/script", "-qfec", std::string(VL_VIDLOOM) + " /S:4 out", "/dev/null"}, false, dir.Path);
  const double t0 = Now();
  int stage = 0;
  std::error_code ec;
  double started = -1;
  int status = -1;
  while (Now() - t0 < 60 * SlowFactor && waitpid(c.Pid, &status, WNOHANG) == 0) {
    c.Pump(20);
    if (started < 0) {
      if (std::filesystem::file_size(dir / "out.WAV", ec) > 44 && !ec) started = Now();
      continue;
    }
    // Each change once the status line has been shown at least once since
    // the one before.
    if (stage == 0 && Now() - started > 1.5 && c.Out.find("\rvidloom: 1.") != std::string::npos) {
      window.Command("unmap");
      stage = 1;
    } else if (stage == 1 && Now() - started > 2.7) {
      window.Command("map");
      stage = 2;
    }
  }
  c.Drain();
  const std::string& out = c.Out;  // the terminal's lines end in CR LF
  ASSERT_EQ(stage, 2) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_FALSE(HasSanitizerReport(out)) << out;
  const size_t away = out.find("vidloom: the window to record went away at ");
  const size_t back = out.find("vidloom: the window to record is back at ");
  ASSERT_NE(away, std::string::npos) << out;
  ASSERT_NE(back, std::string::npos) << out;
  ASSERT_LT(away, back);
  for (size_t at : {away, back}) {
    // The status line before it is cleared first: carriage return, erase.
    ASSERT_GE(at, 4u);
    EXPECT_EQ(out.substr(at - 4, 4), "\r\x1b[K") << out;
    EXPECT_NE(out.find("\r\n\rvidloom: ", at), std::string::npos) << "no status line after the notice: " << out;
  }
  // Between the two, each status line says the window is away; after the
  // second, none does.
  const std::string line = "\rvidloom: ";
  size_t shown = 0;
  for (size_t p = out.find(line, away); p != std::string::npos && p < back; p = out.find(line, p + 1)) {
    const size_t end = out.find("\x1b[K", p);
    ASSERT_NE(end, std::string::npos);
    if (out.compare(p, line.size() + 4, line + "the ") == 0) continue;  // a notice
    EXPECT_NE(out.substr(p, end - p).find(", the window away since "), std::string::npos) << out.substr(p, end - p);
    ++shown;
  }
  EXPECT_GE(shown, 1u) << out;
  EXPECT_EQ(out.find(", the window away since ", back), std::string::npos) << out;
}

// ---- the sound source goes away ----

TEST(SoundGone, TheRecordingKeepsItsClockWithSilenceAndReportsOnce) {
  const char* server = std::getenv("VL_LINE_IN_PULSE_PID");
  ASSERT_NE(server, nullptr) << "run under virtual_line_in.sh";
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "20"}));
  TempDir dir;
  bool killed = false;
  double killedAt = 0;
  Outcome o = RunToEnd(dir.Path, {"/S:5"}, 60, [&](Child&, double t) {
    if (!killed && t > 2.0) {
      kill(static_cast<pid_t>(std::atol(server)), SIGKILL);
      killed = true;
      killedAt = t;
    }
  });
  ASSERT_TRUE(killed);
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
  Summary s = ReadSummary(o.Err);
  // The clock: every period recorded, at the real pace (not faster, not
  // stalled), and picture and sound of the same length.
  EXPECT_GE(s.Periods, 151) << o.Err;
  EXPECT_LE(s.Periods, 151 + 30) << o.Err;
  EXPECT_GT(o.Seconds, 5.0);
  EXPECT_LT(o.Seconds, 5.0 + 4.0);
  std::printf("sound server killed at %.2f s; the run took %.2f s\n", killedAt, o.Seconds);
  WaveFacts wave = CheckWave(ReadFile(dir / "out.WAV"));
  ASSERT_EQ(wave.Fault, "");
  EXPECT_NEAR(WaveSeconds(wave), s.Periods / 30.0, 1.0 / 30 + 0.001);
  EXPECT_EQ(ToLong(Probe(dir / "out.AVI"), "nb_frames"), s.Periods);
  EXPECT_EQ(DecodeErrors(dir / "out.WAV"), "");
  // The last second is silence.
  std::string data = ReadFile(dir / "out.WAV").substr(44);
  ASSERT_GT(data.size(), 88200u);
  std::string tail = data.substr(data.size() - 88200);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\0'), 88200);
  // Reported once, on one line, named as the device's failure.
  size_t first = o.Err.find("' failed: ");
  ASSERT_NE(first, std::string::npos) << o.Err;
  EXPECT_EQ(o.Err.find("' failed: ", first + 1), std::string::npos) << o.Err;
  EXPECT_EQ(o.Err.find("Exception"), std::string::npos) << o.Err;
  EXPECT_TRUE(TerminalSafe(o.Err));
}

// ---- the sound stops coming for a while ----

// The recorder itself stopped (Ctrl-Z, a debugger) or the sound server's
// sink suspended, at 2 s of a 10 s recording: not a failure. The sound is
// recorded again when it comes (no silence after it), picture and sound
// stay in step, and the sound that never came is said in the summary.
struct StallCase {
  const char* Name;
  bool StopRecorder;  // else the sink is suspended
  double Seconds;
  double LostMin, LostMax;  // seconds of sound the summary says were lost
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.Name; }

class SoundStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(SoundStall, TheSoundIsRecordedAgainAndTheLossSaid) {
  const StallCase& sc = GetParam();
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "20"}));
  TempDir dir;
  int stage = 0;
  double started = -1, held = 0;
  Outcome o = RunToEnd(dir.Path, {"/S:10"}, 90, [&](Child& c, double) {
    if (started < 0) {
      std::error_code ec;
      if (std::filesystem::file_size(dir / "out.WAV", ec) <= 44 || ec) return;
      started = Now();
    }
    double t = Now() - started;
    if (stage == 0 && t > 2.0) {
      if (sc.StopRecorder) kill(c.Pid, SIGSTOP);
      else std::system("pactl suspend-sink vl 1");
      held = Now();
      stage = 1;
    } else if (stage == 1 && Now() - held > sc.Seconds) {
      if (sc.StopRecorder) kill(c.Pid, SIGCONT);
      else std::system("pactl suspend-sink vl 0");
      stage = 2;
    }
  });
  ASSERT_EQ(stage, 2);
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_FALSE(o.Box);
  EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
  EXPECT_EQ(o.Err.find("failed"), std::string::npos) << o.Err;
  Summary s = ReadSummary(o.Err);
  EXPECT_GE(s.Periods, 301) << o.Err;
  EXPECT_LE(s.Periods, 301 + 30) << o.Err;
  // In step: every period in both files.
  EXPECT_EQ(ToLong(Probe(dir / "out.AVI"), "nb_frames"), s.Periods);
  WaveFacts wave = CheckWave(ReadFile(dir / "out.WAV"));
  ASSERT_EQ(wave.Fault, "");
  EXPECT_NEAR(WaveSeconds(wave), s.Periods / 30.0, 1.0 / 30 + 0.001);
  EXPECT_EQ(DecodeErrors(dir / "out.WAV"), "");
  // Sound, not silence, to the end: the line-in plays a counting pattern,
  // in which hardly a sample is 0.
  std::string data = ReadFile(dir / "out.WAV").substr(44);
  ASSERT_GT(data.size(), 4u * 88200u);
  for (int second = 3; second >= 1; --second) {
    std::string part = data.substr(data.size() - static_cast<size_t>(second) * 88200, 88200);
    long zeros = 0;
    for (size_t i = 0; i + 1 < part.size(); i += 2) zeros += part[i] == 0 && part[i + 1] == 0;
    EXPECT_LT(zeros, 100) << second << " s before the end: " << zeros << " silent samples";
  }
  double lost = 0;
  size_t at = o.Err.find(" s of sound lost");
  if (at != std::string::npos) lost = std::atof(o.Err.substr(o.Err.rfind("; ", at) + 2).c_str());
  std::printf("held %.1f s; the summary says %.2f s of sound lost; the run took %.2f s\n", sc.Seconds, lost, o.Seconds);
  EXPECT_GE(lost, sc.LostMin) << o.Err;
  EXPECT_LE(lost, sc.LostMax) << o.Err;
  // The recording's clock is the sound's: what never came takes its time.
  EXPECT_GT(o.Seconds, 10.0 + lost - 0.5);
}

INSTANTIATE_TEST_SUITE_P(Ways, SoundStall,
                         ::testing::Values(StallCase{"RecorderStopped", true, 5.0, 0.0, 5.5},
                                           StallCase{"SinkSuspended", false, 4.0, 3.5, 4.6}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- stopping while the encoder is behind ----

enum class Stop { Interrupt, Terminate, CloseWindow };

class StopUnderLoad : public ::testing::TestWithParam<Stop> {};

// The files in memory (/dev/shm where there is one): the stop ends with the
// files made durable, and on a disk that other tests write to at the same
// time that alone took 0.3 to 0.9 s under ThreadSanitizer (0.1 s without
// them), which is the disk's time, not the stop's.
TEST_P(StopUnderLoad, EndsWithinASecondWithIndexedFiles) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "1920x1080", "--animate", "5", "--counter"}));
  TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr);
  Child c;
  StartIn(c, dir.Path, {"/S:60", "/F:240"});
  // Recording and behind: pictures stand for several periods.
  double until = Now() + 15;
  while (Now() < until && !std::filesystem::exists(dir / "out.AVI")) c.Pump(20);
  until = Now() + 2.5;
  while (Now() < until) c.Pump(20);
  double t0 = Now();
  switch (GetParam()) {
    case Stop::Interrupt: kill(c.Pid, SIGINT); break;
    case Stop::Terminate: kill(c.Pid, SIGTERM); break;
    case Stop::CloseWindow: Shell("wmctrl -c Vidloom"); break;
  }
  int code = c.Wait(10);
  double took = Now() - t0;
  std::printf("stopped in %.3f s\n", took);
  EXPECT_EQ(code, 0) << c.Err;
  EXPECT_LT(took, 1.0);
  EXPECT_FALSE(HasSanitizerReport(c.Err)) << c.Err;
  Summary s = ReadSummary(c.Err);
  EXPECT_GT(s.Repeated, 0) << "the encoder was behind: " << c.Err;
  std::string f = ReadFile(dir / "out.AVI");
  AviFacts movie = CheckAvi(f);
  EXPECT_EQ(movie.Fault, "");
  EXPECT_EQ(movie.IndexEntries, s.Periods) << "the index is written";
  EXPECT_EQ(movie.TotalFrames, s.Periods);
  EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
  WaveFacts wave = CheckWave(ReadFile(dir / "out.WAV"));
  EXPECT_EQ(wave.Fault, "");
  EXPECT_NEAR(WaveSeconds(wave), s.Periods / 240.0, 1.0 / 240 + 0.001);
}

INSTANTIATE_TEST_SUITE_P(Ways, StopUnderLoad, ::testing::Values(Stop::Interrupt, Stop::Terminate, Stop::CloseWindow),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::Interrupt: return std::string("SIGINT");
                             case Stop::Terminate: return std::string("SIGTERM");
                             default: return std::string("CloseWindow");
                           }
                         });

// ---- hostile window titles ----

TEST(HostileTitles, NeverReachTheTerminalRawNorBreakTheLookup) {
  const std::string escape =
      "\x1b]0;owned\x07\x1b[2J\x1b[31mred\x9b"
      "1m";
  const std::string badUtf8 = "bad \xff\xfe\xc3 utf8 \xed\xa0\x80";
  const std::string len252(252, 'A'), len255(255, 'A'), len300(300, 'A');
  std::vector<Fixture> windows(5);
  int i = 0;
  for (const std::string* t : {&escape, &badUtf8, &len255, &len300}) {
    ASSERT_TRUE(windows[static_cast<size_t>(i)].Start(
        {"--title", *t, "--size", "96x64", "--pos", std::to_string(20 + 100 * i) + ",20"}));
    ++i;
  }
  ASSERT_TRUE(windows[4].Start({"--title", len252, "--size", "88x56", "--pos", "20,200"}));

  struct Case {
    const char* Name;
    std::string Title;
    bool Found;
  };
  const Case cases[] = {
      {"escape sequences", escape, true},
      {"invalid UTF-8", badUtf8, true},
      // The longest /T value (an argument holds 255 characters) selects a
      // window of that title.
      {"252 bytes", len252, true},
      // A title of 255 bytes is compared whole, and one longer by its first
      // 255: neither equals a 252-character value (the 252-byte window aside).
      {"253 bytes", std::string(253, 'A'), false},
      {"an escape sequence that no window has", "\x1b[6n\x1b]52;c;AAAA\x07", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    Outcome o = RunToEnd(dir.Path, {"/S:0", "/T:" + c.Title});
    EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
    EXPECT_TRUE(TerminalSafe(o.Err)) << "raw control bytes on standard error";
    if (c.Found) {
      EXPECT_EQ(o.Code, 0) << o.Err;
      if (c.Title == len252) EXPECT_EQ(Probe(dir / "out.AVI")["width"], "88") << "the 252-byte window itself";
      else EXPECT_EQ(Probe(dir / "out.AVI")["width"], "96");
    } else {
      EXPECT_EQ(o.Code, 1) << o.Err;
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
    }
  }
}

// ---- output names ----

TEST(OutputNames, AMissingOrUnwritableFolderIsRefusedBeforeRecording) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "160x120"}));
  TempDir dir;
  WriteFile(dir / "plainfile", "x");
  std::filesystem::create_directory(dir / "ro");
  bool readOnly = mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
  std::vector<std::string> names = {"missing/clip", "plainfile/clip", "missing/deeper/clip"};
  if (readOnly) names.push_back("ro/clip");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Outcome o = RunToEnd(dir.Path, {"/S:5", name});
    EXPECT_EQ(o.Code, 1) << o.Err;
    EXPECT_LT(o.Seconds, 5.0) << "refused before the recording, not after it";
    EXPECT_NE(o.Err.find("mmioOpen movie"), std::string::npos) << o.Err;
    EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
    // Nothing half-made: only what was there before.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path))
      left.push_back(e.path().lexically_relative(dir.Path).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"plainfile", "ro"}));
  }
  if (readOnly) umount2((dir / "ro").c_str(), MNT_DETACH);
}

TEST(OutputNames, ANameThroughASymbolicLinkWorksAsTyped) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "160x120"}));
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink("real", dir / "link");
  Outcome o = RunToEnd(dir.Path, {"/S:1", "link/clip.avi"});
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link")) << "the link stays a link";
  EXPECT_EQ(DecodeErrors(dir / "real/clip.AVI"), "");
  EXPECT_EQ(DecodeErrors(dir / "real/clip.WAV"), "");
  EXPECT_GT(ToLong(Probe(dir / "link/clip.AVI"), "nb_frames"), 20);
}

// ---- codec names ----

TEST(CodecNames, EmptyUnknownOrOverlongNamesAreClearErrors) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "160x120"}));
  struct Case {
    std::string Arg;
    const char* Message;
  };
  const Case cases[] = {
      {"/D:", "in mmioIniFileCODEC"},
      {"/D:NOSUCH", "in mmioIniFileCODEC"},
      {"/D:" + std::string(252, 'M'), "in mmioIniFileCODEC"},
      {"/D:ULCORT\x1b[2J", "in mmioIniFileCODEC"},
      {"/E:", "in mmioIniFileCODEC"},
      {"/E:NoSuchEntry", "in mmioIniFileCODEC"},
      {"/E:" + std::string(31, 'E'), "in mmioIniFileCODEC"},
      {"/E:" + std::string(32, 'E'), "names a codec entry longer than 31 characters"},
      {"/E:" + std::string(252, 'E'), "names a codec entry longer than 31 characters"},
      {"/D:" + std::string(253, 'M'), "is longer than 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arg.substr(0, 40));
    TempDir dir;
    Outcome o = RunToEnd(dir.Path, {"/S:1", c.Arg});
    EXPECT_EQ(o.Code, 1) << o.Err;
    EXPECT_NE(o.Err.find(c.Message), std::string::npos) << o.Err;
    EXPECT_FALSE(HasSanitizerReport(o.Err)) << o.Err;
    EXPECT_TRUE(TerminalSafe(o.Err));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.WAV"));
  }
}

}  // namespace
