// How long a recording takes against the time it holds, end to end: a
// recording that cannot keep up says so in its summary with figures that
// the files bear out, one that keeps up says nothing of it, and a device that
// delivers faster than real time takes the time asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

struct RunResult {
  int Code = -1;
  double Seconds = 0;  // from the start of the process to its end
  std::string Err;
  Summary Sum;
  double Recorded = -1;  // "N s recorded"
};

RunResult Vidloom(const TempDir& dir, const std::vector<std::string>& args, double timeout = 60) {
  std::vector<std::string> all{VL_VIDLOOM};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  double t0 = Now();
  c.Start(all, false, dir.Path);
  RunResult r;
  r.Code = c.Wait(timeout);
  r.Seconds = Now() - t0;
  r.Err = c.Err;
  r.Sum = ReadSummary(c.Err);
  auto p = c.Err.rfind("vidloom: ");
  if (p != std::string::npos) std::sscanf(c.Err.c_str() + p, "vidloom: %lf s recorded", &r.Recorded);
  return r;
}

// The figures of "it ran slow: T s went by for these H s, so the sound of M s
// is missing and R frame periods repeat the picture before them".
struct Slow {
  double Took = -1, Held = -1, Missing = -1;
  long Repeats = -1;
};
bool ReadSlow(const std::string& err, Slow* s) {
  auto p = err.find("; it ran slow: ");
  if (p == std::string::npos) return false;
  return std::sscanf(err.c_str() + p,
                     "; it ran slow: %lf s went by for these %lf s, so the sound of %lf s is missing and %ld frame "
                     "periods repeat the picture before them",
                     &s->Took, &s->Held, &s->Missing, &s->Repeats) == 4;
}

double WaveSeconds(const std::string& path, double rate, int frameBytes) {
  return static_cast<double>(WaveData(path).size()) / frameBytes / rate;
}

class Pace : public ::testing::Test {
 protected:
  TempDir Dir;
  Fixture Window;
  void SetUp() override {
    NoSanitizerExitSleep();
    ASSERT_TRUE(Window.Start({"--title", "QIVU", "--size", "160x120", "--animate", "10"})) << Window.Proc.Err;
  }
};

// 100,000 frame periods a second, within the limits, is more than the mixer
// and the loop can take (5.3 s for 1 s here): the summary says how long it
// took and what that cost, and the files hold what it says.
TEST_F(Pace, ASlowRecordingSaysWhatItCost) {
  RunResult r = Vidloom(Dir, {"/F:100000", "/R:192000", "/S:1"}, 120 * SlowFactor);
  ASSERT_EQ(r.Code, 0) << r.Err;
  Slow s;
  if (!ReadSlow(r.Err, &s)) {
    // It kept up after all (whether a recorder keeps up with 100000 buffers
    // a second depends on the machine and what else runs on it): then the
    // process took about the time it holds, its start and end aside.
    EXPECT_LT(r.Seconds, r.Recorded + 0.5 + 1.0 * SlowFactor) << "a slow recording that did not say so: " << r.Err;
    return;
  }
  // The time it took: within the life of the process, which also holds the
  // start-up before the sound begins and the closing of the files.
  EXPECT_LE(s.Took, r.Seconds) << r.Err;
  EXPECT_GE(s.Took, r.Seconds - 1.0 * SlowFactor) << r.Err;
  EXPECT_NEAR(s.Held, r.Recorded, 0.005) << r.Err;
  EXPECT_NEAR(s.Missing, s.Took - s.Held, 0.011) << r.Err;
  EXPECT_GT(s.Missing, 0.5) << r.Err;
  EXPECT_EQ(s.Repeats, r.Sum.Repeated) << r.Err;
  EXPECT_GT(s.Repeats, 0) << r.Err;
  // The files: as many frame periods as the summary, and their sound.
  EXPECT_EQ(std::atol(Probe(Dir / "out.AVI")["nb_frames"].c_str()), r.Sum.Periods);
  EXPECT_NEAR(WaveSeconds(Dir / "out.WAV", 192000, 4), static_cast<double>(r.Sum.Periods) / 100000, 1.0 / 192000);
  EXPECT_NEAR(WaveSeconds(Dir / "out.WAV", 192000, 4), s.Held, 0.005);
}

// One that keeps up says nothing of its pace; on ALSA's null device, which
// gives sound at once, too: the recording takes the time it holds (it took
// 0.04 s for 3 s).
TEST_F(Pace, ARecordingThatKeepsUpTakesTheTimeItHolds) {
  for (const char* device : {"", "null"}) {
    SCOPED_TRACE(*device ? device : "the line-in");
    std::string saved = std::getenv("AUDIODEV") ? std::getenv("AUDIODEV") : "";
    if (*device) setenv("AUDIODEV", device, 1);
    RunResult r = Vidloom(Dir, {"/S:2"});
    setenv("AUDIODEV", saved.c_str(), 1);
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Err.find("ran slow"), std::string::npos) << r.Err;
    // 61 passes of 1/30 s: the time asked and one period.
    EXPECT_NEAR(r.Recorded, 2.03, 0.04) << r.Err;
    EXPECT_GE(r.Seconds, r.Recorded - 0.05) << r.Err;
    EXPECT_LT(r.Seconds, r.Recorded + 1.0 * SlowFactor) << r.Err;
    EXPECT_NEAR(WaveSeconds(Dir / "out.WAV", 22050, 4), r.Recorded, 0.005);
    EXPECT_EQ(std::atol(Probe(Dir / "out.AVI")["nb_frames"].c_str()), r.Sum.Periods);
  }
}

}  // namespace
