// The long fault tests, in the plain configuration only: SIGKILL at random
// moments of 30 s recordings, copies of the files taken while they are
// written, and a simulated power loss. Independent recordings run at the same
// time (each its own fixture window, title and folder).
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "reliability_support.h"

using namespace rel;

namespace {

// One recording of a fixture window of its own.
struct Recording {
  Fixture Window;
  TempDir Dir;
  Child Proc;
  std::string Title;
  double Started = -1;  // when the movie file appeared
  double KillAt = 0;    // seconds after Started
  double Killed = -1;
};

void StartRuns(std::vector<Recording>& runs, const std::string& prefix, const std::vector<std::string>& args,
               const char* preload = nullptr) {
  for (size_t i = 0; i < runs.size(); ++i) {
    Recording& r = runs[i];
    r.Title = prefix + std::to_string(i);
    ASSERT_TRUE(r.Window.Start({"--title", r.Title, "--size", "320x240", "--animate", "20", "--counter", "--pos",
                                std::to_string(20 + 60 * i) + "," + std::to_string(20 + 40 * i)}));
  }
  for (Recording& r : runs) {
    std::vector<std::string> all = args;
    all.push_back("/T:" + r.Title);
    if (preload) setenv("LD_PRELOAD", preload, 1);
    StartIn(r.Proc, r.Dir.Path, all);
    if (preload) unsetenv("LD_PRELOAD");
  }
}

// Kills each run KillAt seconds after its movie file appeared.
void KillAll(std::vector<Recording>& runs) {
  double until = Now() + 60;
  for (;;) {
    bool left = false;
    for (Recording& r : runs) {
      r.Proc.Pump(0);
      if (r.Killed >= 0) continue;
      left = true;
      if (r.Started < 0 && std::filesystem::exists(r.Dir / "out.AVI")) r.Started = Now();
      if (r.Started >= 0 && Now() >= r.Started + r.KillAt) {
        kill(r.Proc.Pid, SIGKILL);
        r.Killed = Now() - r.Started;
      }
    }
    if (!left || Now() > until) break;
    usleep(2000);
  }
  for (Recording& r : runs) r.Proc.Wait(10);
}

// SIGKILL between 2 and 28 s of a 30 s recording, ten runs: both files decode
// without a word from ffmpeg, each holds at least what was recorded up to one
// second before the kill, and their lengths agree within 0.2 s.
TEST(Kill, TenRecordingsKilledAtRandomMoments) {
  std::mt19937 random = Random();
  std::uniform_real_distribution<double> moment(2.0, 28.0);
  std::vector<Recording> runs(10);
  for (Recording& r : runs) r.KillAt = moment(random);
  StartRuns(runs, "KILL", {"/S:30"});
  KillAll(runs);
  double worst = 0;
  for (Recording& r : runs) {
    SCOPED_TRACE(r.Title + " killed at " + std::to_string(r.Killed) + " s");
    ASSERT_GE(r.Killed, 0) << r.Proc.Err;
    EXPECT_EQ(r.Proc.Err.find("vidloom: "), std::string::npos) << "ended before the kill: " << r.Proc.Err;
    EXPECT_EQ(DecodeErrors(r.Dir / "out.AVI"), "");
    EXPECT_EQ(DecodeErrors(r.Dir / "out.WAV"), "");
    AviFacts movie = CheckAvi(ReadFile(r.Dir / "out.AVI"));
    WaveFacts wave = CheckWave(ReadFile(r.Dir / "out.WAV"));
    EXPECT_EQ(movie.Fault, "");
    EXPECT_EQ(wave.Fault, "");
    // What a player shows: the counted frames, and the sound's data size.
    double movieSeconds = static_cast<double>(movie.TotalFrames) / 30.0, soundSeconds = WaveSeconds(wave);
    EXPECT_GE(movieSeconds, r.Killed - 1.0);
    EXPECT_GE(soundSeconds, r.Killed - 1.0);
    EXPECT_NEAR(movieSeconds, soundSeconds, 0.2);
    double loss = r.Killed - std::min(movieSeconds, soundSeconds);
    worst = std::max(worst, loss);
    std::printf("%s: killed at %.2f s, movie %.2f s, sound %.2f s, loss %.2f s\n", r.Title.c_str(), r.Killed,
                movieSeconds, soundSeconds, loss);
  }
  std::printf("worst loss after SIGKILL: %.2f s\n", worst);
}

// Copies of both files taken at 100 random moments of a recording are valid.
TEST(Copies, AHundredCopiesDuringARecordingAreAllValid) {
  std::mt19937 random = Random();
  std::uniform_real_distribution<double> moment(0.5, 9.5);
  std::vector<double> at(100);
  for (double& t : at) t = moment(random);
  std::sort(at.begin(), at.end());
  std::vector<Recording> runs(1);
  StartRuns(runs, "COPY", {"/S:10", "/F:60"});
  Recording& r = runs[0];
  TempDir copies;
  size_t next = 0;
  struct Copy {
    std::string Movie, Wave;
    double At;
  };
  std::vector<Copy> taken;
  double until = Now() + 40;
  while (next < at.size() && Now() < until) {
    r.Proc.Pump(0);
    if (r.Started < 0 && std::filesystem::exists(r.Dir / "out.AVI")) r.Started = Now();
    if (r.Started >= 0 && Now() >= r.Started + at[next]) {
      // As a user's copy would: the movie, then the wave file.
      taken.push_back({ReadFile(r.Dir / "out.AVI"), ReadFile(r.Dir / "out.WAV"), Now() - r.Started});
      ++next;
    }
    usleep(500);
  }
  ASSERT_EQ(r.Proc.Wait(30), 0) << r.Proc.Err;
  ASSERT_EQ(taken.size(), at.size());
  long faults = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    const Copy& c = taken[i];
    SCOPED_TRACE("copy " + std::to_string(i) + " at " + std::to_string(c.At) + " s");
    AviFacts movie = CheckAvi(c.Movie);
    WaveFacts wave = CheckWave(c.Wave);
    EXPECT_EQ(movie.Fault, "");
    EXPECT_EQ(wave.Fault, "");
    faults += !movie.Fault.empty() + !wave.Fault.empty();
    WriteFile(copies / (std::to_string(i) + ".avi"), c.Movie);
    WriteFile(copies / (std::to_string(i) + ".wav"), c.Wave);
  }
  // The independent reader on every copy, several at a time.
  std::string errs = Shell("cd " + Quote(copies.Path) +
                           " && ls | xargs -P 4 -I{} sh -c 'ffmpeg -nostdin -v error -i {} -f null - 2>&1 | "
                           "sed \"s|^|{}: |\"' | head -c 4000");
  EXPECT_EQ(errs, "");
  std::printf("100 copies between %.2f s and %.2f s: %ld structure faults\n", taken.front().At, taken.back().At,
              faults);
}

struct Synced {
  double At = -1;  // monotonic seconds
  uint64_t Bytes = 0;
};

Synced LastSync(const std::string& log) {
  Synced s;
  std::istringstream in(ReadFile(log));
  double t;
  uint64_t b;
  while (in >> t >> b) s = {t, b};
  return s;
}

// When the latest flush of a file began (monotonic seconds; -1: none).
double LastSyncStart(const std::string& path) {
  std::istringstream in(ReadFile(path));
  double t = -1;
  in >> t;
  return t;
}

// A power loss keeps what the last flush made durable. The state at each
// flush is copied by a preloaded library; the program is killed at random
// moments. The copy must decode and hold all but the last flush interval
// (3 s) and one refresh of the sizes (0.5 s), and, where a flush was still
// under way at the kill (a disk other writers keep busy: once 1.2 s), the
// time it had taken so far. The harsher case as well: the
// bytes that were durable with the header as it stood last (a header block
// written back before the data behind it).
TEST(PowerLoss, WhatWasFlushedIsReadable) {
  std::mt19937 random = Random();
  std::uniform_real_distribution<double> moment(5.0, 20.0);
  std::vector<Recording> runs(3);
  for (Recording& r : runs) r.KillAt = moment(random);
  StartRuns(runs, "POWER", {"/S:30"}, VL_SYNC_SNAPSHOT);
  KillAll(runs);
  double worst = 0;
  for (Recording& r : runs) {
    SCOPED_TRACE(r.Title + " lost power at " + std::to_string(r.Killed) + " s");
    ASSERT_GE(r.Killed, 0);
    ASSERT_TRUE(std::filesystem::exists(r.Dir / "out.AVI.synced")) << "no flush in " << r.Killed << " s";
    ASSERT_TRUE(std::filesystem::exists(r.Dir / "out.WAV.synced"));
    for (const char* f : {"out.AVI.synced", "out.WAV.synced"}) EXPECT_EQ(DecodeErrors(r.Dir / f), "") << f;
    AviFacts movie = CheckAvi(ReadFile(r.Dir / "out.AVI.synced"));
    WaveFacts wave = CheckWave(ReadFile(r.Dir / "out.WAV.synced"));
    EXPECT_EQ(movie.Fault, "");
    EXPECT_EQ(wave.Fault, "");
    double kept = std::min(static_cast<double>(movie.TotalFrames) / 30.0, WaveSeconds(wave));
    double missing = r.Killed - kept;
    worst = std::max(worst, missing);
    double underWay = 0;
    for (const char* name : {"out.AVI", "out.WAV"}) {
      const double began = LastSyncStart(r.Dir / (std::string(name) + ".syncstart"));
      if (began > LastSync(r.Dir / (std::string(name) + ".synclog")).At)
        underWay = std::max(underWay, r.Started + r.Killed - began);
    }
    EXPECT_LE(missing, 3.0 + 0.5 + 0.5 + underWay) << "kept " << kept << " s";
    std::printf(
        "%s: power lost at %.2f s, flushed movie %.2f s, sound %.2f s, missing %.2f s; a flush under way for "
        "%.2f s\n",
        r.Title.c_str(), r.Killed, static_cast<double>(movie.TotalFrames) / 30.0, WaveSeconds(wave), missing, underWay);

    // The durable bytes with the newest header.
    for (const char* name : {"out.AVI", "out.WAV"}) {
      Synced s = LastSync(r.Dir / (std::string(name) + ".synclog"));
      std::string torn = ReadFile(r.Dir / name).substr(0, s.Bytes);
      std::string path = r.Dir / (std::string("torn-") + name);
      WriteFile(path, torn);
      EXPECT_EQ(DecodeErrors(path), "") << path;
    }
  }
  std::printf("worst loss after a simulated power loss: %.2f s\n", worst);
}

// The wave file's close fails (a network file system that cannot write the
// data back): reported with the wave file's error as "mmioClose audio",
// exit 1, never a silent success; both files decode.
TEST(CloseFault, AFailedCloseOfTheSoundFileIsReported) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "64x48", "--animate", "20"}));
  TempDir dir;
  setenv("LD_PRELOAD", VL_CLOSE_FAULT, 1);
  setenv("VL_FAIL_CLOSE", ".WAV", 1);
  Child c;
  StartIn(c, dir.Path, {"/S:2"});
  unsetenv("LD_PRELOAD");
  unsetenv("VL_FAIL_CLOSE");
  Outcome o = Finish(c, Now(), 60);
  EXPECT_TRUE(o.Box) << "no error box";
  EXPECT_EQ(o.Code, 1) << o.Err;
  // 6505: the write-back failed (the handle is gone: the reason is the
  // closing thread's).
  EXPECT_NE(o.Err.find("MMIO Error: 5 (00001969h) in mmioClose audio"), std::string::npos) << o.Err;
  EXPECT_NE(o.Err.find("Input/output error"), std::string::npos) << o.Err;
  for (const char* f : {"out.AVI", "out.WAV"}) EXPECT_EQ(DecodeErrors(dir / f), "") << f;
  EXPECT_EQ(CheckWave(ReadFile(dir / "out.WAV")).Fault, "");
}

}  // namespace
