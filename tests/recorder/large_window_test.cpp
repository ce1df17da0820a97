// Windows larger than any fixed bound on a picture's bytes: a whole 2560 x
// 1440 and 3840 x 2160 screen, recorded end to end under a private X server
// of 3840 x 2160 without a window manager (so the window keeps its size) and
// a private line-in, read back by ffprobe / ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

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

}  // namespace
