// The X server stalls during a recording (stopped for 5 s, as a busy or
// swapping server is): the recording thread is held up in its picture,
// while the sound goes on arriving. Under a private X server with openbox
// and the counting line-in (tests/recorder/under-x-and-sound.sh).
#include <signal.h>

#include "reliability_support.h"

using namespace rel;

namespace {

// None of the sound of that time is lost: the mixer keeps it until the
// thread is back and hands it over then, so the wave file holds the
// counting pattern whole, and the movie as many periods, the pictures of
// the stall repeated.
TEST(XServerStall, OfFiveSecondsLosesNoSound) {
  const char* xvfb = getenv("VL_XVFB_PID");
  ASSERT_NE(xvfb, nullptr) << "run through tests/fixtures/with-x.sh";
  const pid_t server = static_cast<pid_t>(std::atol(xvfb));
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"}));
  TempDir dir;
  Child c;
  StartIn(c, dir.Path, {"/S:10", "/T:QIVU", "out"});
  const double t0 = Now();
  bool stopped = false, resumed = false;
  Outcome o = Finish(c, t0, 60 * SlowFactor, [&](Child&, double t) {
    if (!stopped && t >= 2.0) stopped = kill(server, SIGSTOP) == 0;
    if (stopped && !resumed && t >= 7.0) resumed = kill(server, SIGCONT) == 0;
  });
  if (stopped && !resumed) kill(server, SIGCONT);
  ASSERT_TRUE(stopped && resumed);
  EXPECT_EQ(o.Code, 0) << o.Err;
  printf("%s", o.Err.c_str());
  EXPECT_EQ(o.Err.find("lost"), std::string::npos) << o.Err;
  std::string sound = WaveData(dir / "out.WAV");
  const double seconds = static_cast<double>(sound.size()) / (22050 * 4);
  // The time asked, or up to the ring's 30 periods more: a last pass that
  // finds the thread still catching up on the stall's sound writes every
  // period that had filled (10.90 s once, under AddressSanitizer on 2 cores).
  EXPECT_GE(seconds, 10.0 - 0.1);
  EXPECT_LE(seconds, 10.0 + 1.0 + 0.1);
  EXPECT_EQ(CountBreaks16(sound), 0) << "the counting pattern has gaps";
  Summary s = ReadSummary(o.Err);
  EXPECT_NEAR(s.Periods / 30.0, seconds, 2 / 30.0);
  EXPECT_GT(s.Repeated, 4 * 30) << "the pictures of the stall repeat";
  EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
}

}  // namespace
