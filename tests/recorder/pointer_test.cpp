// The mouse pointer in the pictures (/C), against real windows under a
// private X server with openbox, the pointer placed by xdotool and FFmpeg's
// x11grab (-draw_mouse 1, lossless) as the independent judge of what the
// screen shows: uncompressed pictures, so every pel is compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr int Width = 320, Height = 240;

struct Place {
  long X = 0, Y = 0;  // absolute place of the window's client area
};

// The window of that title (xdotool), once it is mapped where the window
// manager put it.
std::string WindowId(const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    std::string id =
        Shell("xdotool search --onlyvisible --name " + Quote("^" + title + "$") + " 2>/dev/null | head -1");
    if (!id.empty()) return id.substr(0, id.find('\n'));
    usleep(50000);
  }
  return "";
}

Place PlaceOf(const std::string& id) {
  Place p;
  std::istringstream in(Shell("xwininfo -id " + id));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos)
      p.X = std::atol(line.substr(line.find(':') + 1).c_str());
    if (line.find("Absolute upper-left Y:") != std::string::npos)
      p.Y = std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return p;
}

void MovePointer(long x, long y) { Shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)); }

// The pels that differ between two pictures of w x h (RGB24), and the box
// around them [X0, X1) x [Y0, Y1); the largest difference of a channel.
struct Difference {
  long Pels = 0;
  int X0 = 1 << 30, Y0 = 1 << 30, X1 = -1, Y1 = -1;
  int Most = 0;
};
Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  Difference d;
  if (a.size() != b.size() || a.size() != static_cast<size_t>(w) * h * 3) {
    d.Pels = -1;
    return d;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 3;
      int most = 0;
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int{a[i + c]} - int{b[i + c]}));
      if (most == 0) continue;
      ++d.Pels;
      d.Most = std::max(d.Most, most);
      d.X0 = std::min(d.X0, x);
      d.Y0 = std::min(d.Y0, y);
      d.X1 = std::max(d.X1, x + 1);
      d.Y1 = std::max(d.Y1, y + 1);
    }
  return d;
}

std::ostream& operator<<(std::ostream& os, const Difference& d) {
  return os << d.Pels << " pels differ (by up to " << d.Most << ") in [" << d.X0 << ", " << d.X1 << ") x [" << d.Y0
            << ", " << d.Y1 << ")";
}

// The pels of box (of a picture w pels wide) in which a and b differ.
long WrongIn(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, const Difference& box) {
  if (a.size() != b.size()) return -1;
  long wrong = 0;
  for (int y = std::max(0, box.Y0); y < box.Y1; ++y)
    for (int x = std::max(0, box.X0); x < box.X1; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 3;
      if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) ++wrong;
    }
  return wrong;
}

// A pointer image is at most 64 x 64 pels here (the core cursors 16 x 16,
// the Adwaita theme's at size 24 32 x 32); its hot spot lies inside it.
void ExpectAroundThePointer(const Difference& d, long px, long py) {
  EXPECT_GT(d.Pels, 0) << "the pointer is drawn";
  EXPECT_LE(d.X1 - d.X0, 64) << d;
  EXPECT_LE(d.Y1 - d.Y0, 64) << d;
  EXPECT_LE(d.X0, px) << d;
  EXPECT_LE(d.Y0, py) << d;
  EXPECT_GE(d.X1, px - 1) << d;
  EXPECT_GE(d.Y1, py - 1) << d;
}

class Pointer : public ::testing::Test {
 protected:
  TempDir Dir;

  // Records with the arguments into Dir/name.AVI and gives its frames
  // (RGB24, as FFmpeg decodes them). Width x Height unless told.
  std::vector<std::vector<uint8_t>> Record(const std::string& name, std::vector<std::string> args, int w = Width,
                                           int h = Height, Summary* sum = nullptr) {
    std::vector<std::string> all{VL_VIDLOOM, "/D:ZOMPA", name};
    all.insert(all.end(), args.begin(), args.end());
    Child c;
    c.Start(all, false, Dir.Path);
    int status = c.Wait(60);
    EXPECT_EQ(status, 0) << c.Err;
    if (sum != nullptr) *sum = ReadSummary(c.Err);
    return Frames(Dir / (name + ".AVI"), w, h);
  }

  // One picture of the screen at the place, as FFmpeg's x11grab takes it
  // with its pointer, stored lossless (FFV1).
  std::vector<uint8_t> FFmpegPicture(const Place& at, int w = Width, int h = Height) {
    const std::string movie = Dir / "ffmpeg.avi";
    Shell("ffmpeg -nostdin -v error -y -f x11grab -draw_mouse 1 -framerate 10 -video_size " + std::to_string(w) + "x" +
          std::to_string(h) + " -i " +
          Quote(std::string(std::getenv("DISPLAY")) + "+" + std::to_string(at.X) + "," + std::to_string(at.Y)) +
          " -frames:v 3 -c:v ffv1 " + Quote(movie) + " 2>&1");
    auto frames = Frames(movie, w, h);
    return frames.empty() ? std::vector<uint8_t>{} : frames.back();
  }
};

// Held still over the window, the pointer is in the picture where FFmpeg
// draws it, with the same pels (the same blend of its premultiplied
// pels at its hot spot): the whole picture equals FFmpeg's, and it differs
// from the picture without /C only around the pointer. Both with the
// display's core cursor over the fixture window and with a themed cursor of
// soft edges (alpha between 0 and 255) over an xterm, in both row orders.
TEST_F(Pointer, HeldStillItsPelsAreFFmpegsAtTheSamePlace) {
  struct Case {
    const char* Window;
    const char* Order;
  };
  for (const Case k : {Case{"fixture", ""}, Case{"fixture", "/L"}, Case{"xterm", ""}}) {
    SCOPED_TRACE(std::string(k.Window) + " " + k.Order);
    Child xterm;
    Fixture window;
    if (std::string(k.Window) == "xterm") {
      // 53 x 18 cells of 6 x 13 pels: 318 x 234, so a 320 x 240 client
      // with xterm's inner border of 1 and 3 pels to spare below and right.
      xterm.Start({"/usr/bin/env", "XCURSOR_THEME=Adwaita", "XCURSOR_SIZE=24", "/usr/bin/xterm", "-T", "QIVU", "-fn",
                   "fixed", "-geometry", "53x18", "-b", "1", "-e", "sh", "-c",
                   "ls -l /usr/bin | head -20; touch " + Quote(Dir / "listed") + "; sleep 600"});
      for (int i = 0; i < 200 && !std::filesystem::exists(Dir / "listed"); ++i) usleep(50000);
    } else {
      ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240"})) << window.Proc.Err;
    }
    const std::string id = WindowId("QIVU");
    ASSERT_FALSE(id.empty());
    const Place at = PlaceOf(id);
    const int w = std::atoi(Shell("xwininfo -id " + id + " | awk '/Width:/{print $2}'").c_str());
    const int h = std::atoi(Shell("xwininfo -id " + id + " | awk '/Height:/{print $2}'").c_str());
    ASSERT_GT(w, 0);
    MovePointer(at.X + 50, at.Y + 60);
    auto without = Record("without", {"/S:1", k.Order}, w, h);
    auto with = Record("with", {"/S:1", "/C", k.Order}, w, h);
    auto ffmpeg = FFmpegPicture(at, w, h);
    ASSERT_FALSE(without.empty());
    ASSERT_FALSE(with.empty());
    ASSERT_FALSE(ffmpeg.empty());
    // Every picture of a still window and a still pointer alike.
    for (const auto& f : with) ASSERT_EQ(Compare(f, with.front(), w, h).Pels, 0);
    const Difference pointer = Compare(with.front(), without.front(), w, h);
    ExpectAroundThePointer(pointer, 50, 60);
    // The stated tolerance: none. Around the pointer, pel for pel what
    // FFmpeg shows; the fixture window's whole picture too (the xterm's text
    // cursor changes with the focus, which the recorder's own window takes).
    EXPECT_EQ(WrongIn(with.front(), ffmpeg, w, pointer), 0) << "pels around the pointer that FFmpeg has otherwise";
    if (xterm.Pid <= 0) {
      const Difference whole = Compare(with.front(), ffmpeg, w, h);
      EXPECT_EQ(whole.Pels, 0) << whole;
    }
    if (xterm.Pid > 0) {
      // The themed pointer's soft edge: pels that neither the window nor
      // the pointer alone shows.
      long blended = 0;
      const auto& a = with.front();
      const auto& b = without.front();
      for (size_t i = 0; i < a.size(); i += 3)
        if (a[i] != b[i] && a[i] != 0 && a[i] != 255 && a[i + 1] != 255) ++blended;
      EXPECT_GT(blended, 0) << "pels blended by a partial alpha";
      kill(xterm.Pid, SIGTERM);
      xterm.Wait(10);
    }
  }
}

// With /W the picture is the frame: the pointer is where it is on the
// frame, as FFmpeg shows the frame's place.
TEST_F(Pointer, OverTheWholeFrameItIsWhereFFmpegShowsIt) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240"})) << window.Proc.Err;
  const std::string id = WindowId("QIVU");
  ASSERT_FALSE(id.empty());
  // Framed once the window manager says how (left, right, top, bottom).
  long l = 0, r = 0, t = 0, b = 0;
  for (int i = 0; i < 100 && t == 0; ++i, usleep(50000))
    std::sscanf(Shell("xprop -id " + id + " _NET_FRAME_EXTENTS").c_str(),
                "_NET_FRAME_EXTENTS(CARDINAL) = %ld, %ld, %ld, %ld", &l, &r, &t, &b);
  ASSERT_GT(t, 0) << "a frame around the client";
  const Place client = PlaceOf(id);
  const Place frame{client.X - l, client.Y - t};
  const int w = Width + static_cast<int>(l + r), h = Height + static_cast<int>(t + b);
  MovePointer(client.X + 30, client.Y + 20);
  auto without = Record("without", {"/S:1", "/W"}, w, h);
  auto with = Record("with", {"/S:1", "/W", "/C"}, w, h);
  auto ffmpeg = FFmpegPicture(frame, w, h);
  ASSERT_FALSE(with.empty());
  ASSERT_FALSE(without.empty());
  const Difference pointer = Compare(with.front(), without.front(), w, h);
  ExpectAroundThePointer(pointer, client.X + 30 - frame.X, client.Y + 20 - frame.Y);
  // Around the pointer, the pels as FFmpeg has them there (the decoration,
  // drawn by the window manager, may differ by focus).
  EXPECT_EQ(WrongIn(with.front(), ffmpeg, w, pointer), 0) << "pels around the pointer that FFmpeg has otherwise";
}

// Over a part of the window that another window covers, the pointer is
// drawn over the recorded window's own pels, and only its pels differ.
TEST_F(Pointer, WhereAnotherWindowCoversTheSpotItIsDrawnAllTheSame) {
  Fixture window, cover;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240"})) << window.Proc.Err;
  const std::string id = WindowId("QIVU");
  ASSERT_FALSE(id.empty());
  const Place at = PlaceOf(id);
  ASSERT_TRUE(cover.Start({"--title", "cover", "--size", "200x150", "--solid", "ff00ff"})) << cover.Proc.Err;
  const std::string coverId = WindowId("cover");
  ASSERT_FALSE(coverId.empty());
  Shell("xdotool windowmove --sync " + coverId + " " + std::to_string(at.X + 100) + " " + std::to_string(at.Y + 80));
  Shell("xdotool windowraise " + coverId);
  const Place c = PlaceOf(coverId);
  MovePointer(c.X + 40, c.Y + 40);
  const long px = c.X + 40 - at.X, py = c.Y + 40 - at.Y;
  ASSERT_LT(px, Width);
  ASSERT_LT(py, Height);
  auto without = Record("without", {"/S:1"});
  auto with = Record("with", {"/S:1", "/C"});
  ASSERT_FALSE(with.empty());
  ASSERT_FALSE(without.empty());
  ExpectAroundThePointer(Compare(with.front(), without.front(), Width, Height), px, py);
}

// A pointer moving over a still window makes new pictures (each a changed
// picture, not a repeat), each differing from the window only around the
// pointer, which is seen at many places; without /C the same movement
// leaves the still window's pictures as they were.
TEST_F(Pointer, MovingOverAStillWindowItMakesChangedPictures) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240"})) << window.Proc.Err;
  const std::string id = WindowId("QIVU");
  ASSERT_FALSE(id.empty());
  const Place at = PlaceOf(id);
  MovePointer(at.X - 40, at.Y - 40);  // off the window
  auto still = Record("still", {"/S:1"});
  ASSERT_FALSE(still.empty());
  std::atomic<bool> moving{true};
  for (const char* draw : {"/C", ""}) {
    SCOPED_TRACE(draw);
    moving = true;
    std::thread mover([&] {
      for (long i = 0; moving; i = (i + 1) % 200) MovePointer(at.X + 20 + i, at.Y + 30 + i / 2);
    });
    Summary sum;
    std::vector<std::string> args{"/S:3", "/F:10"};
    if (*draw) args.emplace_back(draw);
    auto frames = Record(*draw ? "moving" : "moving-without", args, Width, Height, &sum);
    moving = false;
    mover.join();
    ASSERT_GE(frames.size(), 20u);
    if (!*draw) {
      for (const auto& f : frames)
        ASSERT_EQ(Compare(f, still.front(), Width, Height).Pels, 0) << "as without a pointer";
      EXPECT_LE(sum.Pictures, 5) << "a still window: one picture at the start, one every 2 s and the end";
      continue;
    }
    std::set<std::pair<int, int>> places;
    for (const auto& f : frames) {
      const Difference d = Compare(f, still.front(), Width, Height);
      if (d.Pels == 0) continue;
      EXPECT_LE(d.X1 - d.X0, 64) << d;
      EXPECT_LE(d.Y1 - d.Y0, 64) << d;
      places.insert({d.X0, d.Y0});
    }
    EXPECT_GE(places.size(), 8u) << "the pointer seen at many places";
    EXPECT_GE(sum.Pictures, 15) << "changed pictures, not repeats of the first";
  }
}

// Motion JPEG compresses again only the rows that changed (large pictures
// go in strips): a pointer that jumps between two far places leaves no
// copy of itself in the rows it left, so every picture shows one pointer.
TEST_F(Pointer, JumpingFarItLeavesNoCopyInMotionJpegsKeptStrips) {
  constexpr int W = 960, H = 540;
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "960x540"})) << window.Proc.Err;
  const std::string id = WindowId("QIVU");
  ASSERT_FALSE(id.empty());
  const Place at = PlaceOf(id);
  MovePointer(at.X - 40, at.Y - 40);  // off the window
  auto still = Record("still", {"/S:1", "/D:ULCORT", "/Q:95"}, W, H);
  ASSERT_FALSE(still.empty());
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    for (long i = 0; moving; ++i) {
      MovePointer(i % 2 == 0 ? at.X + 60 : at.X + 880, i % 2 == 0 ? at.Y + 60 + i % 7 : at.Y + 470 - i % 5);
      usleep(70000);
    }
  });
  auto frames = Record("jumping", {"/S:3", "/F:10", "/C", "/D:ULCORT", "/Q:95"}, W, H);
  moving = false;
  mover.join();
  ASSERT_GE(frames.size(), 20u);
  long withPointer = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    // Beyond what JPEG makes of the pointer's edges (a block of 8, the
    // colour's 16 x 16): one pointer's place.
    Difference d;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t i = (static_cast<size_t>(y) * W + x) * 3;
        int most = 0;
        for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int{frames[k][i + c]} - int{still.front()[i + c]}));
        if (most <= 24) continue;
        ++d.Pels;
        d.Most = std::max(d.Most, most);
        d.X0 = std::min(d.X0, x);
        d.Y0 = std::min(d.Y0, y);
        d.X1 = std::max(d.X1, x + 1);
        d.Y1 = std::max(d.Y1, y + 1);
      }
    if (d.Pels == 0) continue;
    ++withPointer;
    EXPECT_LE(d.X1 - d.X0, 64 + 32) << "picture " << k << ": " << d;
    EXPECT_LE(d.Y1 - d.Y0, 64 + 32) << "picture " << k << ": " << d;
  }
  EXPECT_GE(withPointer, 15) << "pictures with the pointer";
}

// An application that hides the pointer (xterm's pointerMode 2 while the
// user types: a cursor with no pel to show) hides it in the pictures too.
// The keys come while the recorder runs: its own window takes the focus as
// it opens, and xterm shows the pointer again when it loses the focus.
TEST_F(Pointer, APointerTheApplicationHidesIsNotDrawn) {
  Child xterm;
  xterm.Start({"/usr/bin/xterm", "-T", "QIVU", "-xrm", "XTerm*pointerMode: 2", "-fn", "fixed", "-geometry", "53x18",
               "-e", "sh", "-c", "sleep 600"});
  const std::string id = WindowId("QIVU");
  ASSERT_FALSE(id.empty());
  const Place at = PlaceOf(id);
  const int w = std::atoi(Shell("xwininfo -id " + id + " | awk '/Width:/{print $2}'").c_str());
  const int h = std::atoi(Shell("xwininfo -id " + id + " | awk '/Height:/{print $2}'").c_str());
  MovePointer(at.X + 60, at.Y + 50);
  auto without = Record("without", {"/S:1"}, w, h);
  auto shown = Record("shown", {"/S:1", "/C"}, w, h);
  ASSERT_FALSE(without.empty());
  ASSERT_FALSE(shown.empty());
  const Difference pointer = Compare(shown.back(), without.back(), w, h);
  ExpectAroundThePointer(pointer, 60, 50);

  Child c;
  c.Start({VL_VIDLOOM, "/D:ZOMPA", "/C", "/S:3", "/F:10", "typed"}, false, Dir.Path);
  ASSERT_GE(WaitForCount(c, Dir / "typed.AVI", "nb_frames", 5, 20 * SlowFactor), 5) << c.Err;
  Shell("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool windowfocus --sync " + id +
        "; xdotool type --delay 20 abc");
  ASSERT_EQ(c.Wait(30), 0) << c.Err;
  auto typed = Frames(Dir / "typed.AVI", w, h);
  ASSERT_FALSE(typed.empty());
  EXPECT_GT(Compare(typed.front(), without.back(), w, h).Pels, 0) << "the pointer before the keys";
  EXPECT_GT(Compare(typed.back(), without.back(), w, h).Pels, 0) << "the keys typed";
  EXPECT_EQ(WrongIn(typed.back(), without.back(), w, pointer), 0) << "no pointer drawn while the application hides it";
  kill(xterm.Pid, SIGTERM);
  xterm.Wait(10);
}

}  // namespace
