// How long a recording takes against the time it holds, end to end: a
// recording that cannot keep up says so in its summary with figures that
// the files bear out, one that keeps up says nothing of it, and a device that
// delivers faster than real time takes the time asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

struct RunResult {
  int Code = -1;
  double Seconds = 0;  // from the start of the process to its end
  // From the movie's first picture (the file takes its name) to the
  // summary: the recording without the process's start-up, which a busy
  // machine can stretch (-1: not seen).
  double Span = -1;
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
  double first = -1, summary = -1;
  while (!c.Ended() && Now() - t0 < timeout) {
    c.Pump(1);
    if (first < 0 && std::filesystem::exists(dir / "out.AVI")) first = Now();
    if (summary < 0 && c.Err.find(" s recorded") != std::string::npos) summary = Now();
  }
  r.Code = c.Wait(std::max(1.0, timeout - (Now() - t0)));
  r.Seconds = Now() - t0;
  if (summary < 0) summary = Now();
  if (first >= 0) r.Span = summary - first;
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

// 100,000 frame periods a second, within the limits, on a machine that
// reads the sound at two thirds of the pace it comes (each frame at 192,000
// a second takes 7.8 us to read), cannot keep up: the summary says how long
// it took and what that cost, and the files hold what it says. The
// sanitizers' builds take no preloaded library: there it depends on the
// machine whether the recording keeps up.
TEST_F(Pace, ASlowRecordingSaysWhatItCost) {
#ifdef VL_SLOW_READS
  setenv("LD_PRELOAD", VL_SLOW_READS, 1);
  setenv("VL_SLOW_READ_NS", "7812", 1);
#endif
  RunResult r = Vidloom(Dir, {"/F:100000", "/R:192000", "/S:1"}, 120 * SlowFactor);
  unsetenv("LD_PRELOAD");
  unsetenv("VL_SLOW_READ_NS");
  ASSERT_EQ(r.Code, 0) << r.Err;
  Slow s;
  const bool slow = ReadSlow(r.Err, &s);
  std::printf("%.2f s from start to end, %.2f s from the first picture to the summary, for %.2f s recorded%s\n",
              r.Seconds, r.Span, r.Recorded, slow ? "; it said it ran slow" : "; it kept up");
  ASSERT_GE(r.Span, 0) << "the movie never appeared";
#ifdef VL_SLOW_READS
  ASSERT_TRUE(slow) << r.Err;
#else
  if (!slow) {
    // It kept up after all: then it took about the time it holds.
    EXPECT_LT(r.Span, r.Recorded + 0.5 + 1.0 * SlowFactor) << "a slow recording that did not say so: " << r.Err;
    return;
  }
#endif
  // The time it took: within the life of the process, and not less than
  // from its first picture to its summary, less the closing of the files.
  EXPECT_LE(s.Took, r.Seconds) << r.Err;
  EXPECT_GE(s.Took, r.Span - 1.0 * SlowFactor) << r.Err;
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
