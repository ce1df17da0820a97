// The frame write's decision between a real picture and an empty record,
// against real windows of a private X server (with and without a window
// manager, DAMAGE and Composite; the launcher decides, the tests read what
// the server offers): the test draws into a fixture window, takes each
// period's picture and writes it as the recording thread does, and reads the
// movie back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "builtin_codecs.h"
#include "capture_surface.h"
#include "capture_thread.h"
#include "control_window.h"
#include "e2e_support.h"
#include "frame_write.h"
#include "globals.h"
#include "mmio.h"
#include "output_files.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"
#include "x_support.h"

void CaptureThread(ULONG) {}

namespace {

// The periods at which the movie holds a real picture (its packets).
std::vector<long> PicturePeriods(const std::string& movie) {
  std::vector<long> pts;
  std::string out = e2e::Shell("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + movie + "'");
  for (size_t p = 0; p < out.size();) {
    size_t nl = out.find('\n', p);
    if (nl == std::string::npos) nl = out.size();
    if (nl > p) pts.push_back(std::atol(out.substr(p, nl - p).c_str()));
    p = nl + 1;
  }
  return pts;
}

// The seed of a test's random changes: VL_TEST_SEED when set (to repeat a
// failure), else the time; printed either way.
unsigned Seed() {
  const char* given = std::getenv("VL_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : static_cast<unsigned>(std::time(nullptr));
  std::printf("seed %u\n", seed);
  return seed;
}

class Unchanged : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = QueryServer();
    AnchorBlock = WinInitialize(0);
    ASSERT_NE(AnchorBlock, nullptr) << WinGetLastErrorText(NULLHANDLE);
    char dir[] = "/tmp/vl-unch.XXXXXX";
    Dir = mkdtemp(dir);
  }
  void TearDown() override {
    if (Open) {
      mmioClose(MovieFile, 0);
      mmioClose(WaveFile, 0);
    }
    if (Live) ReleaseCaptureSurface(Surface);
    WinTerminate(AnchorBlock);
    StopRequested = false;
    e2e::Shell("rm -rf '" + Dir + "'");
  }

  // Whether this server lets the recorder know that nothing changed.
  bool Knows() const { return Server.Composite && Server.Damage; }

  // A recording of window (w x h) as the recording thread starts one, at 30/s;
  // frame: the window is a window manager's frame, not a client.
  void Start(HWND window, LONG w, LONG h, const char* codec = "ZOMPA", bool keepRowOrder = false, bool frame = false) {
    // The recorder's lookup finds a window under a window manager once the
    // manager has taken it on (WM_STATE on it); until then it looks like the
    // manager's own frame, whose every period is a picture. The window is
    // said to be ready (mapped and drawn) before that.
    if (Server.WindowManager && !frame && !WaitFor([&] { return Managed(window); }, 10000))
      throw std::runtime_error("the window manager did not take the window on within 10 s");
    RecordingSettingsRec& s = RecordingSettings;
    s.OutputName = Dir + "/out";
    s.RecordSeconds = 100;
    s.Quality = -1;
    s.FramesPerSecond = 30;
    s.CodecModule = codec;
    s.CodecEntryName = "CodecEntry";
    s.SampleRate = 22050;
    s.SampleBytes = 2;
    s.Channels = 2;
    s.KeepRowOrder = keepRowOrder;
    s.PassRawFrames = std::string(codec) == "ZOMPA";
    CaptureWindow = window;
    CaptureWidth = w;
    CaptureHeight = h;
    TotalFrames = 3000;
    Surface = CreateCaptureSurface();
    Live = true;
    FileIndex = 1;
    BlockAlign = 4;
    OpenOutputFiles();
    Open = true;
    PrepareMovieRecords(Surface);
  }
  // One pass: the picture taken, written for n periods.
  void Pass(LONG n = 1) {
    GrabPicture(Surface);
    Periods += n;
    WriteFrame(Surface, n);
  }
  void Close() {
    ASSERT_EQ(mmioClose(MovieFile, 0), 0);
    mmioClose(WaveFile, 0);
    Open = false;
  }
  // Every frame of a movie as R, G, B, one per packet (no repeats).
  std::vector<std::string> Pictures(const std::string& movie, LONG w, LONG h) {
    std::string raw =
        e2e::Shell("ffmpeg -nostdin -v error -i '" + movie + "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    std::vector<std::string> out;
    size_t size = static_cast<size_t>(w) * h * 3;
    for (size_t off = 0; off + size <= raw.size(); off += size) out.push_back(raw.substr(off, size));
    return out;
  }

  // Motion JPEG in strips with changes at random (below).
  void StripsCase();

  ServerFormat Server;
  std::string Dir;
  CaptureSurface Surface{};
  bool Live = false, Open = false;
  long Periods = 0;
};

// A still window: one picture at the start, then one every 2 s (60 periods),
// and one for the pass that a stop came before; empty records between. Where
// the server cannot tell, every period is a picture.
TEST_F(Unchanged, AStillWindowIsAPictureEveryTwoSeconds) {
  FixtureWindow w("Still", 48, 32);
  Start(w.Id, 48, 32);
  for (int i = 0; i < 129; ++i) Pass();
  StopRequested = true;
  Pass();
  Close();
  std::vector<long> want;
  if (Knows()) want = {0, 60, 120, 129};
  else
    for (long p = 0; p < 130; ++p) want.push_back(p);
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), want);
  EXPECT_EQ(PicturesWritten, static_cast<LONG>(want.size()));
  EXPECT_EQ(UnchangedPeriods, 130 - static_cast<LONG>(want.size()));
  EXPECT_EQ(e2e::Shell("ffprobe -v error -show_entries stream=nb_frames -of csv=p=0 '" + Dir + "/out.AVI'"), "130\n");
  for (const std::string& p : Pictures(Dir + "/out.AVI", 48, 32)) {
    int bad = 0;
    for (int i = 0; i < 48 * 32; ++i) {
      uint32_t got = (static_cast<uint8_t>(p[size_t{3} * i]) << 16) | (static_cast<uint8_t>(p[3 * i + 1]) << 8) |
                     static_cast<uint8_t>(p[3 * i + 2]);
      uint32_t expect = PatternRgb(i % 48, i / 48);
      if (Server.Depth == 16) {  // 5-6-5 keeps the high bits of each colour
        got &= 0xF8FCF8;
        expect &= 0xF8FCF8;
      }
      if (got != expect) ++bad;
    }
    EXPECT_EQ(bad, 0) << "every picture shows the window";
  }
}

// A lagging pass that a stop came before ends the movie on pictures: its
// picture stands for all but its last three periods, each of which is the
// same picture again, so that FFmpeg's constant rate (which shows the last
// picture for the middle one of the last three gaps) gives every period once.
TEST_F(Unchanged, ALaggingLastPassEndsOnPictures) {
  FixtureWindow w("End", 40, 24);
  Start(w.Id, 40, 24, "ULCORT");
  for (int i = 0; i < 150; ++i) Pass();  // 0 .. 149
  StopRequested = true;
  Pass(34);  // 150 .. 183
  Close();
  std::vector<long> want;
  if (Knows()) {
    want = {0, 60, 120};
  } else {
    for (long p = 0; p < 150; ++p) want.push_back(p);
  }
  for (long p : {150, 181, 182, 183}) want.push_back(p);
  const std::string movie = Dir + "/out.AVI";
  EXPECT_EQ(PicturePeriods(movie), want);
  EXPECT_EQ(PicturesWritten, static_cast<LONG>(want.size()));
  EXPECT_EQ(Periods - PicturesWritten - UnchangedPeriods, 30) << "repeats";
  EXPECT_EQ(e2e::Shell("ffprobe -v error -show_entries stream=nb_frames -of csv=p=0 '" + movie + "'"), "184\n");
  const std::string all = e2e::Shell("ffmpeg -nostdin -v error -i '" + movie + "' -f rawvideo -pix_fmt rgb24 -");
  EXPECT_EQ(all.size(), size_t{184} * 40 * 24 * 3) << "frames at a constant rate";
}

// A lagging pass (n periods) that finds nothing changed is one unchanged
// period and n - 1 repeats, and the 2 s count runs in periods: the picture
// comes with the pass whose periods hold the movie's period 60.
TEST_F(Unchanged, TheTwoSecondRuleCountsPeriodsAcrossLag) {
  if (!Knows()) GTEST_SKIP() << "every period is a picture here";
  FixtureWindow w("Lag", 40, 24);
  Start(w.Id, 40, 24);
  Pass();                                // 0: the first picture
  for (int i = 0; i < 19; ++i) Pass(3);  // 1 .. 57, unchanged
  Pass(3);                               // 58 .. 60: holds period 60, a picture at 58
  Pass();                                // 61
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), (std::vector<long>{0, 58}));
  EXPECT_EQ(PicturesWritten, 2);
  EXPECT_EQ(UnchangedPeriods, 20);
  EXPECT_EQ(Periods - PicturesWritten - UnchangedPeriods, 40) << "repeats";
}

// A codec with key pictures learns the periods each picture stands for: the
// picture whose periods hold the one 60 after the last key picture is the
// key picture, whether it is due by time (a still window) or every period
// is a picture (a server that cannot tell).
TEST_F(Unchanged, TheKeyPictureIsThePictureThatHoldsThePeriodItIsDueAt) {
  mmioSetCODECSearchPath(H264_MODULE_DIR);
  FixtureWindow w("Keys", 40, 24);
  Start(w.Id, 40, 24, "H264");
  Pass();                                 // 0: the first picture, a key picture
  for (int i = 0; i < 299; ++i) Pass(2);  // 1 .. 598; 299 .. 300 holds period 300 (10 s)
  Pass();                                 // 599
  Close();
  std::vector<long> keys;
  std::istringstream in(
      e2e::Shell("ffprobe -v error -show_entries packet=dts,flags -of csv=p=0 '" + Dir + "/out.AVI'"));
  for (std::string line; std::getline(in, line);)
    if (line.find(",K") != std::string::npos) keys.push_back(std::atol(line.c_str()));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), 299) != keys.end())
      << "the picture at 299 stands for 299 and 300; key pictures at " << testing::PrintToString(keys);
  for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 300) << "key picture at " << keys[k];
}

// Pels and small areas changed at random between passes (each change done
// when the fixture's XSync has returned): every change is in the picture of
// the first pass after it, a pass after no change is an empty record where
// the server can tell, and every picture read back is the window as it was.
TEST_F(Unchanged, EveryChangeIsInTheFirstPictureAfterIt) {
  const int W = 64, H = 40;
  FixtureWindow w("Pels", W, H);
  Start(w.Id, W, H);
  const unsigned seed = Seed();
  std::mt19937 random(seed);
  std::vector<uint32_t> model(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) model[static_cast<size_t>(y) * W + x] = PatternRgb(x, y);
  // The colours keep every bit at depth 16 as well (5-6-5).
  auto colour = [&] { return (random() % 32 * 8) << 16 | (random() % 64 * 4) << 8 | (random() % 32 * 8); };
  std::vector<long> want;
  std::vector<std::vector<uint32_t>> shown;
  for (int pass = 0; pass < 150; ++pass) {
    int changes = random() % 10 < 4 ? 1 + static_cast<int>(random() % 3) : 0;
    for (int c = 0; c < changes; ++c) {
      uint32_t rgb = colour();
      int x = static_cast<int>(random() % W), y = static_cast<int>(random() % H);
      int fw = random() % 2 ? 1 : 1 + static_cast<int>(random() % 6),
          fh = fw == 1 ? 1 : 1 + static_cast<int>(random() % 4);
      char cmd[80];
      std::snprintf(cmd, sizeof cmd, "fill %d %d %d %d %06x", x, y, fw, fh, rgb);
      w.Command(cmd);
      for (int yy = y; yy < std::min(H, y + fh); ++yy)
        for (int xx = x; xx < std::min(W, x + fw); ++xx) model[static_cast<size_t>(yy) * W + xx] = rgb;
    }
    long at = Periods;
    bool picture = !Knows() || changes > 0 || at % 60 == 0;
    Pass();
    if (picture) {
      want.push_back(at);
      shown.push_back(model);
    }
  }
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), want);
  EXPECT_EQ(PicturesWritten + UnchangedPeriods, 150);
  std::vector<std::string> pictures = Pictures(Dir + "/out.AVI", W, H);
  ASSERT_EQ(pictures.size(), shown.size());
  for (size_t k = 0; k < pictures.size(); ++k) {
    int bad = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      uint32_t got = (static_cast<uint8_t>(pictures[k][3 * i]) << 16) |
                     (static_cast<uint8_t>(pictures[k][3 * i + 1]) << 8) | static_cast<uint8_t>(pictures[k][3 * i + 2]);
      uint32_t expect = shown[k][i];
      if (Server.Depth == 16) {
        got &= 0xF8FCF8;
        expect &= 0xF8FCF8;
      }
      if (got != expect) ++bad;
    }
    ASSERT_EQ(bad, 0) << "picture " << k << " (period " << want[k] << ")";
  }
}

// Motion JPEG in strips, told the rows that changed, compresses those
// strips alone: blocks of colour filled at random between passes are each
// in the first picture after them, read back by FFmpeg, and so is every
// block before them. Where the server can tell, the changed lines it
// reports hold each block's rows and not the whole window.
void Unchanged::StripsCase() {
  const int W = 640, H = 480, B = 24;  // blocks of 24 x 24 pels: whole colour in their middle
  FixtureWindow w("Strips", W, H);
  // The rows as the bitmap keeps them (bottom row first, /L) too: the
  // picture is then upside down, its changed rows counted the other way.
  const bool keepRowOrder =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Bottom") != std::string::npos;
  mmio_detail::SetJpegStrips(15);  // strips of 32 rows, however many processors there are
  Start(w.Id, W, H, "ULCORT", keepRowOrder);
  mmio_detail::SetJpegStrips(-1);
  const unsigned seed = Seed();
  std::mt19937 random(seed);
  struct Block {
    int X, Y;
    uint32_t Rgb;
  };
  std::vector<Block> blocks;  // every block drawn, in order
  std::vector<uint32_t> model(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) model[static_cast<size_t>(y) * W + x] = PatternRgb(x, y);
  // Of the colours with each channel at 24 or 232, the one farthest from
  // what lies at the block's middle: a block that a picture missed differs
  // there by at least 104 in every channel, far beyond what the compression
  // moves (about 12).
  auto farthest = [&](int x, int y) {
    const uint32_t now = model[static_cast<size_t>(y) * W + x];
    uint32_t best = 0;
    int bestDistance = -1;
    for (uint32_t k = 0; k < 8; ++k) {
      uint32_t rgb = 0;
      int distance = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int v = (k >> ch) & 1 ? 232 : 24;
        rgb |= static_cast<uint32_t>(v) << (16 - 8 * ch);
        distance += std::abs(v - static_cast<int>((now >> (16 - 8 * ch)) & 0xFF));
      }
      if (distance > bestDistance) bestDistance = distance, best = rgb;
    }
    return best;
  };
  std::vector<size_t> upTo;  // per picture: the blocks drawn before it
  long partial = 0;
  for (int pass = 0; pass < 60; ++pass) {
    int changes = random() % 10 < 6 ? 1 : 0;
    int top = H, bottom = 0;
    for (int c = 0; c < changes; ++c) {
      Block b{static_cast<int>(random() % (W - B)), static_cast<int>(random() % (H - B)), 0};
      b.Rgb = farthest(b.X + B / 2, b.Y + B / 2);
      for (int y = b.Y; y < b.Y + B; ++y)
        for (int x = b.X; x < b.X + B; ++x) model[static_cast<size_t>(y) * W + x] = b.Rgb;
      char cmd[80];
      std::snprintf(cmd, sizeof cmd, "fill %d %d %d %d %06x", b.X, b.Y, B, B, b.Rgb);
      w.Command(cmd);
      blocks.push_back(b);
      top = std::min(top, b.Y);
      bottom = std::max(bottom, b.Y + B);
    }
    GrabPicture(Surface);
    LONG start = -1, count = -1;
    const bool known = GpiQueryBitmapChangedLines(Surface.MemoryPS, &start, &count) != FALSE;
    if (known && changes > 0 && pass > 0) {
      // Lines count from the bottom row.
      EXPECT_LE(start, H - bottom) << "pass " << pass;
      EXPECT_GE(start + count, H - top) << "pass " << pass;
      partial += count < H;
    }
    const bool picture = !Knows() || changes > 0 || Periods % 60 == 0;
    Periods += 1;
    WriteFrame(Surface, 1);
    if (picture) upTo.push_back(blocks.size());
  }
  Close();
  if (Knows()) {
    EXPECT_GT(partial, 10) << "the server told the rows drawn";
  }
  std::vector<std::string> pictures = Pictures(Dir + "/out.AVI", W, H);
  ASSERT_EQ(pictures.size(), upTo.size());
  for (size_t k = 0; k < pictures.size(); ++k) {
    // The last block drawn at each place before the picture, seen in the
    // middle 8 x 8 of each block no later block covers there.
    for (size_t i = 0; i < upTo[k]; ++i) {
      const Block& b = blocks[i];
      const int cx = b.X + B / 2 - 4, cy = b.Y + B / 2 - 4;
      bool covered = false;
      for (size_t j = i + 1; j < upTo[k] && !covered; ++j)
        covered = blocks[j].X < cx + 8 && blocks[j].X + B > cx && blocks[j].Y < cy + 8 && blocks[j].Y + B > cy;
      if (covered) continue;
      long diff = 0;
      for (int y = cy; y < cy + 8; ++y)
        for (int x = cx; x < cx + 8; ++x) {
          const size_t at = (static_cast<size_t>(keepRowOrder ? H - 1 - y : y) * W + x) * 3;
          for (int ch = 0; ch < 3; ++ch)
            diff += std::abs(static_cast<uint8_t>(pictures[k][at + ch]) -
                             static_cast<int>((b.Rgb >> (16 - 8 * ch)) & 0xFF));
        }
      const long mean = diff / 192;  // 8 x 8 pels, 3 channels
      ASSERT_LT(mean, 40) << "picture " << k << ": block " << i << " at " << b.X << ", " << b.Y << ", seed " << seed
                          << ", mean difference " << mean;
    }
  }
}

TEST_F(Unchanged, InStripsEveryChangeIsInTheFirstPictureAfterIt) { StripsCase(); }
TEST_F(Unchanged, InStripsEveryChangeIsInTheFirstPictureAfterItBottomRowFirst) { StripsCase(); }

// The pictures due by time fall every 60 periods of the movie, whatever
// changed between: a key-picture codec, which makes its keys 2 s apart, gets
// a picture at each, so that a seek never needs more than 2 s of history.
TEST_F(Unchanged, PicturesDueByTimeKeepTheirPlaceAfterAChange) {
  if (!Knows()) GTEST_SKIP() << "every period is a picture here";
  FixtureWindow w("Grid", 40, 24);
  Start(w.Id, 40, 24);
  for (int i = 0; i < 50; ++i) Pass();  // 0 .. 49
  w.Command("pel 1 1 00ff00");
  for (int i = 0; i < 80; ++i) Pass();  // 50 .. 129
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), (std::vector<long>{0, 50, 60, 120}));
}

// After the window's size changed, the next period is a picture; one of a
// window smaller than the picture takes it whole too (the rest black), so
// still periods are empty again after it.
TEST_F(Unchanged, AfterAResizeOnePictureTakesTheWholeWindow) {
  if (!Knows()) GTEST_SKIP() << "every period is a picture here";
  if (Server.WindowManager) GTEST_SKIP() << "the fixture resizes itself only without a window manager";
  FixtureWindow w("Resize", 60, 40);
  Start(w.Id, 60, 40);
  Pass();  // 0
  Pass();  // 1: empty
  // The phase is drawn after the exposure of the resize: all drawing is in.
  w.Command("resize 30 20");
  w.Command("phase 1");
  Pass();  // 2: the window is smaller than the picture
  Pass();  // 3, 4: empty
  Pass();
  w.Command("resize 60 40");
  w.Command("phase 2");
  Pass();  // 5: whole again
  Pass();  // 6: empty
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), (std::vector<long>{0, 2, 5}));
}

// The first record of the pair that follows a split is a real picture, also
// when nothing changed.
TEST_F(Unchanged, TheFirstRecordAfterASplitIsAPicture) {
  FixtureWindow w("Split", 40, 24);
  Start(w.Id, 40, 24);
  Pass();
  Pass();
  // Within one picture of the limit: the next picture splits the pair.
  MovieBytes = MaxMovieBytes - 1;
  w.Command("pel 3 3 ff0000");
  Pass();
  ASSERT_EQ(FileIndex, 2);
  EXPECT_EQ(MovieBytes, 0);
  Pass();
  Pass();
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), Knows() ? (std::vector<long>{0, 2}) : (std::vector<long>{0, 1, 2}));
  EXPECT_EQ(PicturePeriods(Dir + "/out02.AVI"), Knows() ? (std::vector<long>{0}) : (std::vector<long>{0, 1}));
  std::vector<std::string> p = Pictures(Dir + "/out02.AVI", 40, 24);
  ASSERT_FALSE(p.empty());
  size_t at = size_t{3 * 40 + 3} * 3;
  EXPECT_GT(static_cast<uint8_t>(p[0][at]), 0xE0) << "the red pel is in the new pair's first picture";
  EXPECT_LT(static_cast<uint8_t>(p[0][at + 1]), 0x20);
}

// With /W the window manager draws the frame: every period is a picture.
TEST_F(Unchanged, AWindowManagersFrameIsAPictureEveryPeriod) {
  if (!Server.WindowManager) GTEST_SKIP() << "no window manager: the window is its own frame";
  FixtureWindow w("Framed", 50, 30);
  RecordingSettings.TargetTitle = "Framed";
  RecordingSettings.RecordWholeFrame = true;
  ASSERT_TRUE(WaitFor([&] { return FindTargetFrame("Framed") != NULLHANDLE; }));
  LookUpCaptureWindow();
  ASSERT_NE(CaptureWindow, w.Id);
  Start(CaptureWindow, CaptureWidth, CaptureHeight, "ZOMPA", false, true);
  for (int i = 0; i < 10; ++i) Pass();
  Close();
  EXPECT_EQ(PicturePeriods(Dir + "/out.AVI"), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
