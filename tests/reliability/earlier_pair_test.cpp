// What a recording does to an earlier pair of its name, however it ends: one
// table of the moments a recording ends, with or without an earlier pair, and
// with the replace of neither, the movie or the wave file failing (a rename
// that fails, injected). A recording that holds no picture leaves the earlier
// pair byte for byte and no file of its own; a pair is replaced as one or not
// at all. Each run also finds files that killed recorders left under the
// name, and removes those of dead processes that hold no picture.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "reliability_support.h"

using namespace rel;

namespace {

enum class End {
  DuringSetUp,   // stopped while the sound device's open is held, /F:1: no sound yet
  InFirstWait,   // /F:0.1, stopped at 3 s: the first buffer (10 s) not yet full; its sound so far recorded
  NegativeTime,  // /S:-1
  TimeZero,      // /S:0: one picture
  Running,       // stopped after its first pictures (or failed at the first)
  FailedWrite,   // the first write of a RIFF header fails: an error before any picture
  Killed,        // SIGKILL during set-up, then a second recording of the name
};

struct Row {
  const char* Name;
  End When;
  bool Earlier;            // an earlier pair is there
  const char* FailRename;  // the file whose replace fails: "", ".AVI", ".WAV"
};

const Row Rows[] = {
    {"StopDuringSetUp", End::DuringSetUp, true, ""},
    {"StopDuringSetUpNoEarlierPair", End::DuringSetUp, false, ""},
    {"StopBeforeTheFirstBufferFilled", End::InFirstWait, true, ""},
    {"NegativeTime", End::NegativeTime, true, ""},
    {"NegativeTimeNoEarlierPair", End::NegativeTime, false, ""},
    {"TimeZero", End::TimeZero, true, ""},
    {"StopWhileRecording", End::Running, true, ""},
    {"StopWhileRecordingNoEarlierPair", End::Running, false, ""},
    {"MovieCannotBeReplaced", End::Running, true, ".AVI"},
    {"WaveCannotBeReplaced", End::Running, true, ".WAV"},
    {"WaveCannotTakeItsName", End::Running, false, ".WAV"},
    {"FailureBeforeTheFirstPicture", End::FailedWrite, true, ""},
    {"KilledBeforeTheFirstRecordThenRecordedAgain", End::Killed, true, ""},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.Name; }

const std::string EarlierMovie = "an earlier movie, 23 bytes";
const std::string EarlierSound = "an earlier sound";

// A process id that is surely not alive: a child that ended and was reaped.
pid_t DeadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n[0] == '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The hidden files of process pid, each as ".NAME.part-" without the rest.
std::vector<std::string> HiddenOf(const std::string& dir, pid_t pid) {
  std::vector<std::string> names;
  const std::string tag = ".part-" + std::to_string(pid) + "-";
  for (const std::string& n : HiddenFiles(dir))
    if (n.find(tag) != std::string::npos) names.push_back(n.substr(0, n.find(".part-") + 6));
  return names;
}

pid_t SoundServer() {
  const char* pid = std::getenv("VL_LINE_IN_PULSE_PID");
  return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : -1;
}

class EarlierPair : public ::testing::TestWithParam<Row> {
 protected:
  Fixture Window;
  TempDir Dir;

  void SetUp() override {
    ASSERT_TRUE(Window.Start({"--title", "QIVU", "--size", "96x64", "--animate", "20"})) << Window.Proc.Err;
  }

  // Waits until process pid has made its hidden pair in the folder.
  bool WaitForHiddenPair(Child& c, pid_t pid, double seconds) {
    double until = Now() + seconds;
    while (Now() < until && HiddenOf(Dir.Path, pid).size() < 2) c.Pump(20);
    return HiddenOf(Dir.Path, pid).size() == 2;
  }
};

TEST_P(EarlierPair, IsKeptOrReplacedAsOne) {
  const Row& row = GetParam();
  const bool shim = std::strlen(row.FailRename) > 0 || row.When == End::FailedWrite;
#ifndef VL_RENAME_FAULT
  if (shim) GTEST_SKIP() << "the fault injection runs in the plain build only";
#endif
  if (row.Earlier) {
    WriteFile(Dir / "out.AVI", EarlierMovie);
    WriteFile(Dir / "out.WAV", EarlierSound);
  }

  // Left by killed recorders: a dead one's empty pair and a numbered movie
  // of it (removed); a dead one's pair whose movie holds a picture, a live
  // process's file, and another name's file (all kept).
  const pid_t dead = DeadPid(), deadWithPicture = DeadPid(), live = getpid();
  const std::string d = std::to_string(dead), p = std::to_string(deadWithPicture), l = std::to_string(live);
  {
    TempDir scratch;
    Outcome one = RunToEnd(scratch.Path, {"/S:0"});
    ASSERT_EQ(one.Code, 0) << one.Err;
    WriteFile(Dir / (".out.AVI.part-" + p + "-0"), ReadFile(scratch / "out.AVI"));
    WriteFile(Dir / (".out.WAV.part-" + p + "-1"), ReadFile(scratch / "out.WAV").substr(0, 44));
  }
  WriteFile(Dir / (".out.AVI.part-" + d + "-0"), "");
  WriteFile(Dir / (".out.WAV.part-" + d + "-1"), ReadFile(Dir / (".out.WAV.part-" + p + "-1")));
  WriteFile(Dir / (".out02.AVI.part-" + d + "-2"), "");
  WriteFile(Dir / (".out.AVI.part-" + l + "-7"), "");
  WriteFile(Dir / (".other.AVI.part-" + d + "-3"), "");
  std::vector<std::string> kept = {".other.AVI.part-" + d + "-3", ".out.AVI.part-" + l + "-7",
                                   ".out.AVI.part-" + p + "-0", ".out.WAV.part-" + p + "-1"};

  std::vector<std::string> args;
  switch (row.When) {
    // Periods of a second: the stop is seen before the first buffer fills,
    // however long its way to the recording thread takes.
    case End::DuringSetUp: args = {"/F:1", "/S:30"}; break;
    case End::Killed: args = {"/S:30"}; break;
    case End::InFirstWait: args = {"/F:0.1", "/S:30"}; break;
    case End::NegativeTime: args = {"/S:-1"}; break;
    case End::TimeZero: args = {"/S:0"}; break;
    case End::Running:
    case End::FailedWrite: args = {"/S:30"}; break;
  }
#ifdef VL_RENAME_FAULT
  if (shim) {
    setenv("LD_PRELOAD", VL_RENAME_FAULT ":" VL_WRITE_FAULT, 1);
    setenv("VL_FAIL_RENAME", row.FailRename, 1);
    if (row.When == End::FailedWrite) {
      setenv("VL_FAIL_TAG", "RIFF", 1);
      setenv("VL_FAIL_FILE", "", 1);
    }
  }
#endif
  const pid_t sound = SoundServer();
  const bool holdSound = row.When == End::DuringSetUp || row.When == End::Killed;
  if (holdSound) {
    ASSERT_GT(sound, 0);
    kill(sound, SIGSTOP);
  }
  Child c;
  const double t0 = Now();
  StartIn(c, Dir.Path, args);
  for (const char* v : {"LD_PRELOAD", "VL_FAIL_RENAME", "VL_FAIL_TAG", "VL_FAIL_FILE"}) unsetenv(v);

  Outcome o;
  std::vector<std::string> pids;  // of killed runs
  if (holdSound) {
    const pid_t first = c.Pid;
    bool made = WaitForHiddenPair(c, first, 20 * SlowFactor);
    if (row.When == End::Killed) {
      kill(c.Pid, SIGKILL);
      c.Wait(10);
    } else {
      kill(c.Pid, SIGINT);
    }
    kill(sound, SIGCONT);
    ASSERT_TRUE(made) << c.Err;
    if (row.When == End::Killed) {
      // The killed run left its pair; the next recording of the name finds
      // it and removes it.
      ASSERT_EQ(HiddenOf(Dir.Path, first), (std::vector<std::string>{".out.AVI.part-", ".out.WAV.part-"}));
      EXPECT_EQ(ReadFile(Dir / "out.AVI"), EarlierMovie);
      o = RunToEnd(Dir.Path, {"/S:0"});
      EXPECT_EQ(HiddenOf(Dir.Path, first), std::vector<std::string>{});
      pids.push_back(std::to_string(first));
    } else {
      o = Finish(c, t0, 30 * SlowFactor);
    }
  } else if (row.When == End::InFirstWait || (row.When == End::Running && !shim)) {
    const double after = row.When == End::InFirstWait ? 3.0 : 1.5;
    o = Finish(c, t0, 60 * SlowFactor, [&, sent = false](Child& child, double t) mutable {
      // Running: the first pictures are in once the new pair has its names.
      bool due = t >= after && (row.When == End::InFirstWait || ReadFile(Dir / "out.AVI").substr(0, 4) == "RIFF");
      if (!sent && due) {
        kill(child.Pid, SIGINT);
        sent = true;
      }
    });
  } else {
    o = Finish(c, t0, 60 * SlowFactor);
  }
  SCOPED_TRACE(o.Err);

  // The leftovers: one line for those removed, the rest kept. A killed run
  // removed the planted ones, and the next run what the killed one left.
  auto removed = [&](const std::string& err, size_t count, const std::string& pid) {
    const std::string start = "vidloom: removed " + std::to_string(count) +
                              " hidden files of out left by recorders that ended before their first picture "
                              "(process " +
                              pid + ")\n";
    EXPECT_NE(err.find(start), std::string::npos) << err;
  };
  if (row.When == End::Killed) {
    removed(c.Err, 3, d);
    removed(o.Err, 2, pids.back());
  } else {
    removed(o.Err, 3, d);
  }

  const bool failedReplace = std::strlen(row.FailRename) > 0;
  const bool recorded = (row.When == End::TimeZero || row.When == End::Running || row.When == End::Killed ||
                         row.When == End::InFirstWait) &&
                        !failedReplace;
  const bool failure = failedReplace || row.When == End::FailedWrite;
  EXPECT_EQ(o.Code, failure ? 1 : 0);
  EXPECT_EQ(o.Box, failure) << "an error box only for a failure";

  std::vector<std::string> hidden = HiddenFiles(Dir.Path);
  if (recorded) {
    // The new pair in place, whole.
    EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
    EXPECT_EQ(CheckWave(ReadFile(Dir / "out.WAV")).Fault, "");
    EXPECT_GE(ReadSummary(o.Err).Pictures, 1);
    EXPECT_EQ(o.Err.find("nothing was recorded"), std::string::npos);
    if (row.When == End::InFirstWait) {
      // One picture, taken at the stop, and the sound that had come by then
      // (the stop at 3 s after the start; the sound begins after the set-up).
      const WaveFacts w = CheckWave(ReadFile(Dir / "out.WAV"));
      const double seconds = static_cast<double>(w.DataSize) / w.BytesPerSecond;
      EXPECT_GT(seconds, 1.0);
      EXPECT_LT(seconds, 3.0 + 3.0 * SlowFactor);
      EXPECT_EQ(ReadSummary(o.Err).Periods, 1);
      EXPECT_EQ(ReadSummary(o.Err).Pictures, 1);
      EXPECT_NE(o.Err.find("s into the first period: the sound ends there"), std::string::npos);
    }
  } else if (row.Earlier) {
    EXPECT_EQ(ReadFile(Dir / "out.AVI"), EarlierMovie) << "the earlier movie byte for byte";
    EXPECT_EQ(ReadFile(Dir / "out.WAV"), EarlierSound) << "the earlier sound byte for byte";
  } else {
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.AVI"));
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.WAV"));
  }

  if (failedReplace) {
    // The new recording stays under its hidden names, and the report says
    // which file could not be replaced and where the recording is.
    std::vector<std::string> own;
    for (const std::string& n : hidden)
      if (std::find(kept.begin(), kept.end(), n) == kept.end()) own.push_back(n);
    ASSERT_EQ(own.size(), 2u) << testing::PrintToString(hidden);
    EXPECT_EQ(own[0].substr(0, 14), ".out.AVI.part-");
    EXPECT_EQ(own[1].substr(0, 14), ".out.WAV.part-");
    EXPECT_EQ(DecodeErrors(Dir / own[0]), "") << "the hidden movie is whole";
    EXPECT_EQ(CheckWave(ReadFile(Dir / own[1])).Fault, "");
    EXPECT_NE(o.Err.find(std::string("cannot replace out") + row.FailRename +
                         ": Operation not permitted; neither "
                         "out.AVI nor out.WAV was replaced; "
                         "the new recording is in " +
                         own[0] + " and " + own[1]),
              std::string::npos);
    EXPECT_EQ(o.Err.find("out.AVI: cannot replace out.WAV"), std::string::npos) << "the wrong file named";
  } else {
    EXPECT_EQ(hidden, [&] {
      std::vector<std::string> k = kept;
      std::sort(k.begin(), k.end());
      return k;
    }()) << "no hidden file of the recording's own";
  }

  if (!recorded && !failedReplace) {
    std::string why = row.When == End::NegativeTime  ? " (the recording time is below 0)"
                      : row.When == End::FailedWrite ? ""
                                                     : " (stopped before any sound arrived)";
    std::string files = row.Earlier ? "; the earlier out.AVI and out.WAV are kept as they were\n"
                                    : "; out.AVI and out.WAV were not written\n";
    EXPECT_NE(o.Err.find("vidloom: nothing was recorded" + why + files), std::string::npos);
    EXPECT_EQ(o.Err.find(" s recorded: "), std::string::npos) << "no summary of a recording";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, EarlierPair, ::testing::ValuesIn(Rows),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
