// Windows larger than any fixed bound on a picture's bytes: a whole 2560 x
// 1440 and 3840 x 2160 screen, recorded end to end under a private X server
// of 3840 x 2160 without a window manager (so the window keeps its size) and
// a private line-in, read back by ffprobe / ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "counter_pattern.h"
#include "e2e_support.h"
#include "pattern.h"

using namespace e2e;

namespace {

struct SizeCase {
  int Width, Height;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.Width << " x " << c.Height; }

class LargeWindow : public ::testing::TestWithParam<SizeCase> {};

// The WAVE file's data length, from its "data" chunk header.
long WaveDataBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s(std::istreambuf_iterator<char>(f), {});
  size_t p = s.find("data");
  if (p == std::string::npos || p + 8 > s.size()) return -1;
  uint32_t size;
  std::memcpy(&size, s.data() + p + 4, 4);
  return static_cast<long>(std::min<size_t>(size, s.size() - p - 8));
}

TEST_P(LargeWindow, IsRecordedWholeAndTheRightWayUp) {
  const SizeCase c = GetParam();
  TempDir dir;
  Fixture window;
  const std::string size = std::to_string(c.Width) + "x" + std::to_string(c.Height);
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", size, "--pos", "0,0"})) << window.Proc.Err;

  Child rec;
  rec.Start({VL_VIDLOOM, "/S:2"}, false, dir.Path);
  int code = rec.Wait(120);
  ASSERT_EQ(code, 0) << rec.Err;
  Summary sum = ReadSummary(rec.Err);
  EXPECT_GE(sum.Periods, 61) << rec.Err;
  std::printf("%ld periods: %ld pictures, %ld unchanged, %ld repeated\n", sum.Periods, sum.Pictures, sum.Unchanged,
              sum.Repeated);

  const std::string movie = dir / "out.AVI";
  auto probe = Probe(movie);
  EXPECT_EQ(probe["codec_name"], "mjpeg");
  EXPECT_EQ(std::atol(probe["width"].c_str()), c.Width);
  EXPECT_EQ(std::atol(probe["height"].c_str()), c.Height);
  EXPECT_EQ(std::atol(probe["nb_frames"].c_str()), sum.Periods) << "frames, repeats included";
  EXPECT_EQ(DecodeErrors(movie), "");
  EXPECT_EQ(WaveDataBytes(dir / "out.WAV"), sum.Periods * 735 * 4);

  // The last picture is the fixture's still pattern, top row first: pels
  // away from the pattern's wrap-arounds match within the codec's loss. (The
  // first may come before the window was drawn; and only the last is kept,
  // as all of them are gigabytes at 3840 x 2160.)
  const std::string last = dir / "last.rgb";
  Shell("ffmpeg -nostdin -v error -y -i " + Quote(movie) + " -f image2 -update 1 -c:v rawvideo -pix_fmt rgb24 " +
        Quote(last));
  std::ifstream in(last, std::ios::binary);
  const std::string f(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(f.size(), static_cast<size_t>(c.Width) * c.Height * 3);
  int checked = 0;
  for (int y = 7; y < c.Height; y += c.Height / 9) {
    for (int x = 11; x < c.Width; x += c.Width / 13) {
      int r = (x * 3) & 0xFF, g = (y * 5) & 0xFF;
      if (r < 24 || r > 231 || g < 24 || g > 231) continue;
      uint32_t want = PatternRgb(x, y);
      const auto* pel = reinterpret_cast<const uint8_t*>(&f[(static_cast<size_t>(y) * c.Width + x) * 3]);
      EXPECT_NEAR(pel[0], (want >> 16) & 0xFF, 12) << "red at " << x << "," << y;
      EXPECT_NEAR(pel[1], (want >> 8) & 0xFF, 12) << "green at " << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 40);
}

INSTANTIATE_TEST_SUITE_P(Screens, LargeWindow, ::testing::Values(SizeCase{2560, 1440}, SizeCase{3840, 2160}),
                         [](const auto& info) {
                           return std::to_string(info.param.Width) + "x" + std::to_string(info.param.Height);
                         });

// A large moving window end to end, its copies and packing in strips on
// several threads: every period is a picture, an unchanged pass or a
// repeat; the movie has a frame for each and the sound a buffer for each;
// the files decode; and the fixture's counter, read back from every frame,
// never steps back and rises (what a lagging machine gives in pictures per
// second is the benchmark's business, not this test's).
struct MovingCase {
  int Width, Height;
  int Fps;
  int Seconds;
  const char* Pos;  // where the window is: a 3840 x 2160 one fills the screen
};

void PrintTo(const MovingCase& c, std::ostream* os) { *os << c.Width << " x " << c.Height << " at " << c.Fps; }

class LargeMovingWindow : public ::testing::TestWithParam<MovingCase> {};

TEST_P(LargeMovingWindow, PeriodsPicturesAndSoundAddUpAndTheCounterRises) {
  const MovingCase c = GetParam();
  TempDir dir;
  Fixture window;
  const std::string size = std::to_string(c.Width) + "x" + std::to_string(c.Height);
  // One colour under the counter and the sweeping bar: the fixture draws a
  // 3840 x 2160 step in a fraction of a second even in a sanitizer build,
  // so that it steps several times while the recording runs.
  ASSERT_TRUE(window.Start(
      {"--title", "QIVU", "--size", size, "--pos", c.Pos, "--animate", "50", "--counter", "--solid", "406080"}))
      << window.Proc.Err;

  Child rec;
  const int seconds = static_cast<int>(c.Seconds * SlowFactor);
  rec.Start({VL_VIDLOOM, "/S:" + std::to_string(seconds), "/F:" + std::to_string(c.Fps)}, false, dir.Path);
  ASSERT_EQ(rec.Wait(120 * SlowFactor), 0) << rec.Err;
  Summary sum = ReadSummary(rec.Err);
  std::printf("%ld periods: %ld pictures, %ld unchanged, %ld repeated\n", sum.Periods, sum.Pictures, sum.Unchanged,
              sum.Repeated);
  const long planned = long{seconds} * c.Fps;
  EXPECT_GE(sum.Periods, planned + 1) << rec.Err;
  EXPECT_EQ(sum.Pictures + sum.Unchanged + sum.Repeated, sum.Periods) << rec.Err;
  EXPECT_GT(sum.Pictures, 1) << rec.Err;

  const std::string movie = dir / "out.AVI";
  auto probe = Probe(movie);
  EXPECT_EQ(std::atol(probe["width"].c_str()), c.Width);
  EXPECT_EQ(std::atol(probe["height"].c_str()), c.Height);
  EXPECT_EQ(std::atol(probe["nb_frames"].c_str()), sum.Periods) << "frames, repeats included";
  EXPECT_EQ(DecodeErrors(movie), "");
  // The sound: P buffers of 22050 / fps sample frames each, to within one.
  EXPECT_NEAR(static_cast<double>(WaveDataBytes(dir / "out.WAV")) / 4.0,
              static_cast<double>(sum.Periods) * 22050.0 / c.Fps, 1.0);

  // The counter's cells, from two rows through their middles of every
  // picture (the whole frames would be gigabytes); repeats and unchanged
  // passes are empty records, which decode to no frame of their own.
  const int cell = CounterCell(c.Width);
  const std::string band = Shell("ffmpeg -nostdin -v error -i " + Quote(movie) +
                                 " -fps_mode passthrough -vf crop=iw:2:0:" + std::to_string(cell / 2 - 1) +
                                 " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const size_t frameBytes = static_cast<size_t>(c.Width) * 2 * 3;
  ASSERT_EQ(band.size(), frameBytes * static_cast<size_t>(sum.Pictures)) << "one frame a picture";
  std::vector<uint32_t> counters;
  for (size_t off = 0; off < band.size(); off += frameBytes) {
    // Row 1 of the two is the cells' middle row; each cell is read at its
    // middle pel, as ReadCounter reads a whole picture.
    const auto* row = reinterpret_cast<const uint8_t*>(band.data() + off) + static_cast<size_t>(c.Width) * 3;
    uint32_t value = 0;
    for (int b = 0; b < CounterBits; ++b) {
      const uint8_t* p = row + static_cast<size_t>(b * cell + cell / 2) * 3;
      value = (value << 1) | ((p[0] * 3 + p[1] * 6 + p[2]) / 10 >= 128 ? 1u : 0u);
    }
    counters.push_back(value);
  }
  long backwards = 0;
  for (size_t i = 1; i < counters.size(); ++i) backwards += counters[i] < counters[i - 1];
  EXPECT_EQ(backwards, 0) << "the counter steps back";
  EXPECT_GT(counters.back(), counters.front()) << "the counter rises";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeMovingWindow,
                         ::testing::Values(MovingCase{3840, 2160, 30, 3, "0,0"},
                                           // clear of the control window, at the screen's top left
                                           MovingCase{1920, 1080, 120, 2, "1800,1000"}),
                         [](const auto& info) {
                           return std::to_string(info.param.Width) + "x" + std::to_string(info.param.Height) + "at" +
                                  std::to_string(info.param.Fps);
                         });

}  // namespace
