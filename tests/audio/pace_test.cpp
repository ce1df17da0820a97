// The pace of the mixer's hand-overs, fed with the lateness a sound server's
// portions give each buffer's last frame: the hand-overs keep to the latest
// of them, come back to it after a stall, and do not follow a server's jitter.
#include "audio/pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace {

constexpr int64_t Ms = 1'000'000;
constexpr int64_t BufferNs = 6'944'444;  // 144 buffers a second

// Lateness of each buffer's last frame: `spread` ms of a server's portions,
// at random, from a base of 3 ms.
std::vector<int64_t> Portions(size_t count, double spreadMs, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0, spreadMs);
  std::vector<int64_t> late(count);
  for (auto& l : late) l = 3 * Ms + static_cast<int64_t>(within(random) * Ms);
  return late;
}

// When each buffer was handed over, as lateness against its frames' time.
std::vector<int64_t> HandOvers(const std::vector<int64_t>& late) {
  mci::Pace pace;
  std::vector<int64_t> at;
  for (int64_t l : late) {
    const int64_t hold = mci::PaceHold(pace, l, BufferNs);
    EXPECT_GE(hold, 0);
    EXPECT_LE(hold, 20 * Ms);
    at.push_back(l + hold);
  }
  return at;
}

struct Stall {
  const char* Name;
  double SpreadMs;  // of the server's portions
  double PeakMs;    // the stalled buffer's lateness above the portions' latest
  size_t BackIn;    // buffers after it by which the hand-overs are back
};

void PrintTo(const Stall& s, std::ostream* os) { *os << s.Name; }

class AfterAStall : public testing::TestWithParam<Stall> {};

// One buffer came late (this process stood still); the hand-overs come back
// to the portions' latest, within 1 ms, and stay there.
TEST_P(AfterAStall, TheHandOversComeBackToTheLatestOfThePortions) {
  const Stall& c = GetParam();
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::vector<int64_t> late = Portions(1000, c.SpreadMs, seed);
    const size_t stall = 400;
    const int64_t top = *std::max_element(late.begin(), late.end());
    late[stall] = top + static_cast<int64_t>(c.PeakMs * Ms);
    const std::vector<int64_t> at = HandOvers(late);
    EXPECT_GE(at[stall + 1], at[stall] - 2 * Ms) << "seed " << seed << ": the stall's lateness not kept at first";
    for (size_t k = stall + c.BackIn; k < at.size(); ++k)
      ASSERT_LE(at[k], top + Ms) << "seed " << seed << ": still late " << k - stall << " buffers after the stall";
  }
}

INSTANTIATE_TEST_SUITE_P(HandOverPace, AfterAStall,
                         testing::Values(
                             // PipeWire's portions spread the buffers by a few ms: a peak within
                             // that spread drops after 64 early buffers and one window, not at
                             // the pace's drift of 200 ppm (1,800 buffers for 2.5 ms).
                             Stall{"PeakWithinTheSpread", 4.0, 2.5, 64 + 16 + 1},
                             Stall{"PeakBeyondTheSpread", 4.0, 13.0, 16 + 1},
                             Stall{"PeakOnASteadyServer", 0.2, 13.0, 16 + 1},
                             Stall{"SmallPeakOnASteadyServer", 0.2, 1.5, 64 + 16 + 1}),
                         [](const testing::TestParamInfo<Stall>& info) { return std::string(info.param.Name); });

// A steady server's jitter is not followed: peaks below 1 ms that come now
// and then (every 50 buffers) set the pace at the first, and the hand-overs
// keep to it at an even pace.
TEST(HandOverPace, AServersJitterIsNotFollowed) {
  struct Jitter {
    double SpreadMs, PeakMs;  // the peak above the portions' base of 3 ms
  };
  for (const Jitter j : {Jitter{0.3, 0.8}, Jitter{0.1, 0.9}}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      std::vector<int64_t> late = Portions(1000, j.SpreadMs, seed);
      for (size_t k = 50; k < late.size(); k += 50) late[k] = 3 * Ms + static_cast<int64_t>(j.PeakMs * Ms);
      const std::vector<int64_t> at = HandOvers(late);
      const auto [least, most] = std::minmax_element(at.begin() + 50, at.end());
      EXPECT_LT(*most - *least, Ms / 5) << "spread " << j.SpreadMs << " ms, peaks of " << j.PeakMs << " ms, seed "
                                        << seed << ": hand-overs spread by the peaks";
    }
  }
}

// Sound far earlier than the pace is sound catching up after a stall, a
// buffer later than the pace sets a new one, and a buffer shorter than 1 ms
// (at 100,000 a second: 10 us) is not worth a wait: none of them is held.
TEST(HandOverPace, WhatIsNotHeld) {
  mci::Pace pace;
  for (int k = 0; k < 100; ++k) mci::PaceHold(pace, 30 * Ms, BufferNs);
  EXPECT_EQ(mci::PaceHold(pace, 5 * Ms, BufferNs), 0) << "25 ms early: catching up";
  EXPECT_EQ(mci::PaceHold(pace, 8 * Ms, BufferNs), 0) << "later than the new pace";
  // Less the pace's drift of 200 ppm of the buffer's sound.
  EXPECT_NEAR(mci::PaceHold(pace, 6 * Ms, BufferNs), 2 * Ms, 2000) << "held to the pace";
  EXPECT_EQ(mci::PaceHold(pace, 6 * Ms, 10'000), 0) << "a buffer of 10 us";
  EXPECT_EQ(mci::PaceHold(pace, 6 * Ms, 999'999), 0) << "a buffer just short of 1 ms";
  EXPECT_GT(mci::PaceHold(pace, 6 * Ms, 1'000'000), Ms) << "a buffer of 1 ms";
}

}  // namespace
