// The lookup of the window to record and the capture surface, against real
// windows of a private X server: with or without openbox, at depth 24 or 16,
// with or without MIT-SHM and Composite (the launcher decides, the tests read
// what the server offers).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "capture/ps.h"
#include "capture_surface.h"
#include "capture_thread.h"
#include "control_window.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"
#include "x_support.h"

// The lookup tests start no recording thread.
void CaptureThread(ULONG) {}

namespace {

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = QueryServer();
    AnchorBlock = WinInitialize(0);
    ASSERT_NE(AnchorBlock, nullptr) << WinGetLastErrorText(NULLHANDLE);
  }
  void TearDown() override { WinTerminate(AnchorBlock); }

  // Waits until the window manager lists the title (at once without one).
  HWND Find(const std::string& title) {
    HWND found = NULLHANDLE;
    WaitFor([&] { return (found = FindTargetFrame(title)) != NULLHANDLE; });
    return found;
  }

  ServerFormat Server;
};

std::string Text(HWND hwnd) {
  char buf[256];
  LONG n = WinQueryWindowText(hwnd, sizeof buf, buf);
  return std::string(buf, static_cast<size_t>(n));
}

// --- Lookup ---

TEST_F(X11, LookupMatchesTheExactTitleOnly) {
  FixtureWindow lower("qivu", 50, 40, 10, 10), blank("QIVU ", 50, 40, 70, 10), longer("QIVUX", 50, 40, 130, 10),
      exact("QIVU", 61, 47, 190, 10);
  HWND frame = Find("QIVU");
  ASSERT_NE(frame, NULLHANDLE);
  EXPECT_EQ(Text(frame), "QIVU");
  EXPECT_EQ(FindClientWindow(frame), exact.Id);
  EXPECT_EQ(Find("QIVU "), FindTargetFrame("QIVU "));
  EXPECT_EQ(FindClientWindow(FindTargetFrame("QIVU ")), blank.Id);
  EXPECT_EQ(FindTargetFrame("QIV"), NULLHANDLE);
  EXPECT_EQ(FindTargetFrame("Qivu"), NULLHANDLE);
  EXPECT_EQ(FindClientWindow(FindTargetFrame("qivu")), lower.Id);
  EXPECT_EQ(FindClientWindow(FindTargetFrame("QIVUX")), longer.Id);
}

TEST_F(X11, OfTwoEqualTitlesTheUpperOneIsFound) {
  FixtureWindow first("Twin", 50, 40, 10, 10);
  ASSERT_NE(Find("Twin"), NULLHANDLE);
  FixtureWindow second("Twin", 50, 40, 30, 30);
  // The newer window is mapped above the older one.
  EXPECT_TRUE(WaitFor([&] { return FindClientWindow(FindTargetFrame("Twin")) == second.Id; }));
  second.Command("unmap");
  EXPECT_TRUE(WaitFor([&] { return FindClientWindow(FindTargetFrame("Twin")) == first.Id; }))
      << "an unmapped window must not be found";
}

TEST_F(X11, ALongTitleIsComparedByItsFirst255Bytes) {
  std::string title(300, 'a');
  for (size_t i = 0; i < title.size(); ++i) title[i] = static_cast<char>('a' + i % 26);
  FixtureWindow w(title, 40, 30);
  HWND frame = Find(title.substr(0, 255));
  ASSERT_NE(frame, NULLHANDLE);
  EXPECT_EQ(FindClientWindow(frame), w.Id);
  EXPECT_EQ(FindTargetFrame(title), NULLHANDLE);
}

TEST_F(X11, TheWindowManagersOwnWindowsAreNotFound) {
  FixtureWindow w("Someone", 40, 30);
  ASSERT_NE(Find("Someone"), NULLHANDLE);
  EXPECT_EQ(FindTargetFrame("Openbox"), NULLHANDLE);
  EXPECT_EQ(FindTargetFrame(""), NULLHANDLE) << "a nameless window was yielded";
}

TEST_F(X11, CaptureSizeIsTheClientOrWithWholeFrameTheFrame) {
  FixtureWindow w("Sized", 123, 77, 200, 150);
  ASSERT_NE(Find("Sized"), NULLHANDLE);
  RecordingSettings.TargetTitle = "Sized";
  RecordingSettings.RecordWholeFrame = false;
  LookUpCaptureWindow();
  EXPECT_EQ(CaptureWindow, w.Id);
  EXPECT_EQ(CaptureWidth, 123);
  EXPECT_EQ(CaptureHeight, 77);

  RecordingSettings.RecordWholeFrame = true;
  LookUpCaptureWindow();
  EXPECT_EQ(CaptureWindow, TargetFrame);
  if (!Server.WindowManager) {
    EXPECT_EQ(CaptureWindow, w.Id);
    EXPECT_EQ(CaptureWidth, 123);
    EXPECT_EQ(CaptureHeight, 77);
    return;
  }
  // Decorations included: the client plus the manager's frame extents.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "_NET_FRAME_EXTENTS";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  uint32_t ext[4] = {0, 0, 0, 0};
  WaitFor([&] {
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w.Id, a->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    bool ok = p != nullptr && xcb_get_property_value_length(p) == 16;
    if (ok) std::memcpy(ext, xcb_get_property_value(p), 16);
    std::free(p);
    return ok;
  });
  std::free(a);
  xcb_disconnect(c);
  EXPECT_GT(ext[2], 0u) << "openbox gave the window no title bar";
  EXPECT_NE(CaptureWindow, w.Id);
  EXPECT_EQ(CaptureWidth, static_cast<LONG>(123 + ext[0] + ext[1]));
  EXPECT_EQ(CaptureHeight, static_cast<LONG>(77 + ext[2] + ext[3]));
}

TEST_F(X11, NoWindowWithTheTitleIsRefusedNamingIt) {
  RecordingSettings.TargetTitle = "Nobody Here";
  RecordingSettings.RecordWholeFrame = false;
  try {
    LookUpCaptureWindow();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "No window titled \"Nobody Here\" was found");
  }
  EXPECT_EQ(TargetFrame, NULLHANDLE);
}

// The titles offered when none equals the asked one: those that contain it
// whatever the ASCII case, topmost first, five at most.
TEST_F(X11, ATitleNotFoundOffersTitlesThatContainIt) {
  FixtureWindow a("Hello World", 40, 30, 10, 10), b("other", 40, 30, 60, 10), c("say HELLO", 40, 30, 110, 10);
  ASSERT_NE(Find("say HELLO"), NULLHANDLE);
  ASSERT_TRUE(WaitFor([&] { return FindTargetFrame("Hello World") != NULLHANDLE; }));
  auto reason = [](const std::string& title) {
    RecordingSettings.TargetTitle = title;
    RecordingSettings.RecordWholeFrame = false;
    try {
      LookUpCaptureWindow();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "No window titled \"" + title + "\" was found");
      return e.Reason;
    }
    ADD_FAILURE() << "found " << title;
    return std::string();
  };
  EXPECT_TRUE(WaitFor([&] {
    return reason("hello") == "Titles that contain it, case aside: \"say HELLO\", \"Hello World\"";
  })) << reason("hello");
  EXPECT_EQ(reason("zzz"), "vidloom --list shows the windows it can record");
  FixtureWindow d("hello 1", 20, 20, 10, 60), e("hello 2", 20, 20, 40, 60), f("hello 3", 20, 20, 70, 60),
      g("hello 4", 20, 20, 100, 60);
  ASSERT_NE(Find("hello 4"), NULLHANDLE);
  EXPECT_TRUE(WaitFor([&] {
    return reason("HELLO") ==
           "Titles that contain it, case aside: \"hello 4\", \"hello 3\", \"hello 2\", "
           "\"hello 1\", \"say HELLO\"";
  })) << reason("HELLO");
}

// A window given by its id: the application window's, the frame's or a
// child's, each standing for the top-level window; the title is not looked at.
TEST_F(X11, AWindowIsFoundByTheIdOfItselfItsFrameOrAChild) {
  FixtureWindow w("By Id", 123, 77, 200, 150);
  HWND frame = Find("By Id");
  ASSERT_NE(frame, NULLHANDLE);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t child = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, child, w.Id, 5, 5, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c, child);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  RecordingSettings.TargetTitle = "Nobody Here";
  for (HWND id : {static_cast<HWND>(w.Id), frame, static_cast<HWND>(child)}) {
    RecordingSettings.TargetWindowId = id;
    RecordingSettings.RecordWholeFrame = false;
    LookUpCaptureWindow();
    EXPECT_EQ(TargetFrame, frame) << id;
    EXPECT_EQ(CaptureWindow, w.Id) << id;
    EXPECT_EQ(CaptureWidth, 123) << id;
    EXPECT_EQ(CaptureHeight, 77) << id;
    RecordingSettings.RecordWholeFrame = true;
    LookUpCaptureWindow();
    EXPECT_EQ(CaptureWindow, frame) << id;
  }
  // Ids that name no window, or one that the lookup does not show.
  auto refusal = [](HWND id) {
    RecordingSettings.TargetWindowId = id;
    try {
      LookUpCaptureWindow();
    } catch (const Exception& e) {
      return e.Message;
    }
    return std::string("found");
  };
  char text[16];
  const xcb_window_t never = xcb_generate_id(c);
  std::snprintf(text, sizeof text, "0x%08X", never);
  EXPECT_EQ(refusal(never), std::string("No window has the id ") + text);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::snprintf(text, sizeof text, "0x%08X", root);
  const std::string notShown =
      " is not one that vidloom records (not shown, or a menu or the window manager's own); "
      "vidloom --list shows those it records";
  EXPECT_EQ(refusal(root), std::string("The window ") + text + notShown);
  w.Command("unmap");
  std::snprintf(text, sizeof text, "0x%08X", w.Id);
  EXPECT_TRUE(WaitFor([&] { return refusal(w.Id) == std::string("The window ") + text + notShown; })) << refusal(w.Id);
  RecordingSettings.TargetWindowId = 0;
  xcb_disconnect(c);
}

// --- Picking a window with the mouse ---

MRESULT EXPENTRY QuietProc(HWND, ULONG, MPARAM, MPARAM) { return nullptr; }

double NowSeconds() { return static_cast<double>(MonotonicNs()) / 1e9; }

class Pick : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    Watch = xcb_connect(nullptr, nullptr);
    std::free(xcb_xfixes_query_version_reply(Watch, xcb_xfixes_query_version(Watch, 4, 0), nullptr));
    Before = CursorImage();
  }
  void TearDown() override {
    if (Helper.joinable()) Helper.join();
    xcb_disconnect(Watch);
    X11::TearDown();
  }
  // The pointer's image as the server shows it (XFixes).
  std::string CursorImage() {
    xcb_xfixes_get_cursor_image_reply_t* r =
        xcb_xfixes_get_cursor_image_reply(Watch, xcb_xfixes_get_cursor_image(Watch), nullptr);
    std::string image;
    if (r != nullptr)
      image.assign(reinterpret_cast<const char*>(xcb_xfixes_get_cursor_image_cursor_image(r)),
                   static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r)) * 4);
    std::free(r);
    return image;
  }
  // Runs the user's part beside the pick, once the pointer has changed.
  void AsTheUser(const std::function<void()>& act) {
    Helper = std::thread([this, act] {
      PointerChanged = WaitFor([&] { return CursorImage() != Before; }, 10000);
      act();
    });
  }
  static void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  xcb_connection_t* Watch = nullptr;
  std::string Before;
  std::thread Helper;
  std::atomic<bool> PointerChanged{false};
};

// The cross appears, a press over this program's own window is ignored,
// and the window clicked next is the pick: its top-level window.
TEST_F(Pick, TheClickedWindowIsPickedAndOwnWindowsAreIgnored) {
  ASSERT_TRUE(WinRegisterClass(AnchorBlock, "pickown", QuietProc, 0, 0));
  ULONG flags = FCF_TITLEBAR;
  HWND ownClient = NULLHANDLE;
  HWND own = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "pickown", "Own", 0, NULLHANDLE, 1, &ownClient);
  ASSERT_NE(own, NULLHANDLE);
  FixtureWindow w("Clicked", 100, 80, 600, 500);
  HWND frame = Find("Clicked");
  ASSERT_NE(frame, NULLHANDLE);
  ASSERT_TRUE(WaitFor([&] { return FindTargetFrame("Own") != NULLHANDLE; }));
  const std::string ownId = std::to_string(ownClient), id = std::to_string(w.Id);
  AsTheUser([&] {
    Run("xdotool mousemove --sync --window " + ownId + " 20 20 click 1");
    Run("xdotool mousemove --sync 0 0 click 1");  // the desktop, or a window that is no application's
    Run("xdotool mousemove --sync --window " + id + " 30 30 click 1");
  });
  HWND picked = NULLHANDLE;
  const double t0 = NowSeconds();
  testing::internal::CaptureStderr();
  EXPECT_EQ(WinPickWindow(AnchorBlock, "click one\n", 20000, &picked), PICK_WINDOW) << WinGetLastErrorText(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "click one\n");
  EXPECT_LT(NowSeconds() - t0, 15.0);
  Helper.join();
  EXPECT_TRUE(PointerChanged) << "the pointer kept its image while waiting for the click";
  EXPECT_EQ(picked, frame);
  EXPECT_TRUE(WaitFor([&] { return CursorImage() == Before; })) << "the cross stayed after the pick";
  WinDestroyWindow(own);
}

TEST_F(Pick, EscapeAStopOrTheTimeEndsItWithoutAWindow) {
  FixtureWindow w("Not Clicked", 100, 80, 300, 300);
  ASSERT_NE(Find("Not Clicked"), NULLHANDLE);
  HWND picked = 1;
  AsTheUser([] { Run("xdotool key Escape"); });
  EXPECT_EQ(WinPickWindow(AnchorBlock, nullptr, 20000, &picked), PICK_ESCAPE);
  Helper.join();
  EXPECT_TRUE(PointerChanged);
  EXPECT_EQ(picked, NULLHANDLE);

  const double t0 = NowSeconds();
  EXPECT_EQ(WinPickWindow(AnchorBlock, nullptr, 300, &picked), PICK_TIMEOUT);
  EXPECT_GE(NowSeconds() - t0, 0.3);
  EXPECT_LT(NowSeconds() - t0, 5.0);

  // A stop while a queue catches signals; it stays pending, so that an
  // error box after it does not wait.
  HMQ queue = WinCreateMsgQueue(AnchorBlock, 0);
  ASSERT_NE(queue, nullptr);
  AsTheUser([] { kill(getpid(), SIGTERM); });
  EXPECT_EQ(WinPickWindow(AnchorBlock, nullptr, 20000, &picked), PICK_STOP);
  // The signal armed the forced stop, which would end the test.
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  Helper.join();
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "text", "Title", 0, MB_OK), MBID_CANCEL);
  WinDestroyMsgQueue(queue);
}

// A pointer that another program holds (an open menu) is a failure with the
// server's reason, not a wait for ever.
TEST_F(Pick, APointerHeldElsewhereIsReported) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_grab_pointer_reply_t* g = xcb_grab_pointer_reply(
      c,
      xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  ASSERT_TRUE(g != nullptr && g->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(g);
  HWND picked = 1;
  EXPECT_EQ(WinPickWindow(AnchorBlock, "never shown\n", 20000, &picked), PICK_ERROR);
  EXPECT_EQ(std::string(WinGetLastErrorText(nullptr)),
            "the pointer cannot be grabbed: another program holds it (AlreadyGrabbed)");
  EXPECT_EQ(picked, NULLHANDLE);
  xcb_disconnect(c);
}

// --- Capture surface ---

// A window that is gone by the time the capture is set up: the report names
// the call and the X server's reason, and nothing made before is kept.
TEST_F(X11, ACaptureSetUpThatFailsNamesTheCallAndTheReason) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t gone = xcb_generate_id(c);  // never created
  CaptureWindow = gone;
  CaptureWidth = 16;
  CaptureHeight = 8;
  try {
    CaptureSurface s = CreateCaptureSurface();
    ADD_FAILURE() << "a surface for a window that does not exist";
    ReleaseCaptureSurface(s);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message.rfind("The window to record cannot be copied (WinGetPS): BadWindow (3)", 0), 0u) << e.Message;
  }
  xcb_disconnect(c);
}

class Capture : public X11 {
 protected:
  void Start(HWND window, LONG w, LONG h) {
    CaptureWindow = window;
    CaptureWidth = w;
    CaptureHeight = h;
    Surface = CreateCaptureSurface();
    Live = true;
  }
  void Stop() {
    if (Live) ReleaseCaptureSurface(Surface);
    Live = false;
  }
  void TearDown() override {
    Stop();
    X11::TearDown();
  }
  // Grabs and reads the bits (bottom row first).
  void Grab() {
    GrabPicture(Surface);
    ASSERT_EQ(GpiQueryBitmapBits(Surface.MemoryPS, 0, CaptureHeight, Surface.SourceBits, &Surface.BitsInfo),
              CaptureHeight);
  }
  uint32_t PelAt(LONG x, LONG rowFromBottom) const {
    const uint8_t* p = Surface.SourceBits + static_cast<ptrdiff_t>(rowFromBottom) * Surface.SourceStride +
                       static_cast<ptrdiff_t>(x) * (BitCount / 8);
    uint32_t v = 0;
    std::memcpy(&v, p, static_cast<size_t>(BitCount / 8));
    return v;
  }
  // Counts pels of the rectangle (bottom-up, in the bitmap) that differ from
  // expected(x, rowFromBottom).
  int Mismatches(LONG x0, LONG y0, LONG w, LONG h, const std::function<uint32_t(LONG, LONG)>& expected) const {
    int bad = 0;
    for (LONG y = y0; y < y0 + h; ++y)
      for (LONG x = x0; x < x0 + w; ++x)
        if (PelAt(x, y) != expected(x, y)) ++bad;
    return bad;
  }
  // The fixture's pattern for a window h pels high, seen bottom-up.
  std::function<uint32_t(LONG, LONG)> Pattern(LONG windowHeight, int phase = 0) const {
    return [this, windowHeight, phase](LONG x, LONG y) {
      return Server.Pixel(PatternRgb(static_cast<int>(x), static_cast<int>(windowHeight - 1 - y), phase));
    };
  }
  // Grabs until the whole picture is as expected, for a window manager or
  // server that has not caught up yet; false after 3 s.
  bool GrabUntil(const std::function<bool()>& ok) {
    return WaitFor([&] {
      Grab();
      return ok();
    });
  }

  CaptureSurface Surface{};
  bool Live = false;
};

// 1201 x 900 pels (2.2 MB at 16 bits per pel, more at 24) are read out in
// strips on several threads.
TEST_F(Capture, KnownPelsLandBottomRowFirst) {
  struct SizeCase {
    LONG W, H;
  };
  for (SizeCase c : {SizeCase{101, 67}, SizeCase{1201, 900}}) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
    FixtureWindow w("Pels", c.W, c.H);
    Start(w.Id, c.W, c.H);
    EXPECT_EQ(BitCount, Server.BitsPerPel);
    EXPECT_EQ(Surface.SourceStride, SourceStrideOf(Server.BitsPerPel, c.W));
    EXPECT_EQ(Surface.SourceSize, Surface.SourceStride * c.H);
    EXPECT_EQ(Surface.PackedSize, Surface.PackedStride * c.H);
    EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, c.W, c.H, Pattern(c.H)) == 0; }))
        << Mismatches(0, 0, c.W, c.H, Pattern(c.H)) << " pels differ";
    // Parts of the bits query: from row 10, 5 rows; from a tenth of the
    // way, eight tenths of the rows.
    for (LONG from : {LONG{10}, c.H / 10}) {
      const LONG rows = from == 10 ? 5 : c.H * 8 / 10;
      std::vector<uint8_t> part(static_cast<size_t>(Surface.SourceStride) * static_cast<size_t>(rows));
      ASSERT_EQ(GpiQueryBitmapBits(Surface.MemoryPS, from, rows, part.data(), &Surface.BitsInfo), rows);
      EXPECT_EQ(std::memcmp(part.data(), Surface.SourceBits + ptrdiff_t{from} * Surface.SourceStride, part.size()), 0)
          << rows << " rows from " << from;
    }
    Stop();
  }
}

// The bitmap's memory is in place before the first picture: reading the
// bits of the first pictures finds every page mapped, as later reads do (a
// first read of each page was a fault, and the first two pictures of a
// 1920 x 1080 recording each came 20 ms late for it).
TEST_F(Capture, TheFirstPicturesAreReadWithoutFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory faults on the first touch of any memory";
#endif
  FixtureWindow w("Faults", 640, 480);
  Start(w.Id, 640, 480);
  if (!Surface.MemoryPS->Dc->HasShm)
    GTEST_SKIP() << "no MIT-SHM: the pels come in the X library's own replies, in memory of its own";
  std::vector<long> faults;
  for (int i = 0; i < 4; ++i) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    Grab();
    getrusage(RUSAGE_SELF, &b);
    faults.push_back(b.ru_minflt - a.ru_minflt);
  }
  std::string seen;
  for (long f : faults) {
    seen += ' ';
    seen += std::to_string(f);
  }
  RecordProperty("page_faults", seen);
  // 640 x 480 pels are 75 pages at 16 bits a pel and 300 at 32; a grab
  // itself may fault on a page or two of its own.
  for (long f : faults) EXPECT_LE(f, 16) << "faults of each grab and read:" << seen;
}

// Once the bitmap holds the window, a copy brings in only the rows drawn
// since the last one (a line typed into a terminal is a few rows for the
// server to copy, not the window), the rest of the picture stays the
// window's, and a period with nothing drawn after it copies nothing.
TEST_F(Capture, OnlyTheRowsDrawnSinceTheLastCopyAreCopied) {
  if (!Server.Composite || !Server.Damage) GTEST_SKIP() << "the server cannot tell what was drawn";
  const LONG W = 320, H = 200;
  FixtureWindow w("Rows", W, H);
  Start(w.Id, W, H);
  if (!Surface.MemoryPS->Dc->HasShm) GTEST_SKIP() << "no MIT-SHM";
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, W, H, Pattern(H)) == 0; }));
  Grab();  // whatever the window manager or the map drew last is in
  const PmBitmap* bm = Surface.MemoryPS->Bitmap;
  struct Band {
    int Y, Rows;
    uint32_t Rgb;
  };
  std::vector<Band> bands;
  for (Band b : {Band{90, 13, 0x20e0a0}, Band{0, 1, 0xe02020}, Band{199, 1, 0x2020e0}, Band{150, 40, 0xa0a020}}) {
    SCOPED_TRACE(std::string("rows ").append(std::to_string(b.Y)).append(" to ").append(std::to_string(b.Y + b.Rows)));
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "fill 40 %d 200 %d %06x", b.Y, b.Rows, b.Rgb);
    w.Command(cmd);
    bands.push_back(b);
    GrabPicture(Surface);
    EXPECT_FALSE(GpiQueryBitmapUnchanged(Surface.MemoryPS));
    ASSERT_EQ(GpiQueryBitmapBits(Surface.MemoryPS, 0, H, Surface.SourceBits, &Surface.BitsInfo), H);
    EXPECT_EQ(bm->PendingHeight, b.Rows) << "rows the server copied";
    // Every pel as the window shows it: the pattern under the bands drawn.
    const int bad = Mismatches(0, 0, W, H, [&](LONG x, LONG y) {
      const LONG top = H - 1 - y;
      for (auto it = bands.rbegin(); it != bands.rend(); ++it)
        if (x >= 40 && x < 240 && top >= it->Y && top < it->Y + it->Rows) return Server.Pixel(it->Rgb);
      return Pattern(H)(x, y);
    });
    EXPECT_EQ(bad, 0) << "pels that differ from the window's";
    GrabPicture(Surface);
    EXPECT_TRUE(GpiQueryBitmapUnchanged(Surface.MemoryPS)) << "nothing drawn since the last copy";
  }
}

TEST_F(Capture, ACoveredWindowRecordsItsOwnPels) {
  FixtureWindow w("Covered", 90, 60, 100, 100);
  Start(w.Id, 90, 60);
  FixtureWindow cover("Cover", 200, 200, 50, 50, "ff00ff");
  cover.Command("raise");
  if (Server.Composite) {
    EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60)) == 0; }))
        << Mismatches(0, 0, 90, 60, Pattern(60)) << " pels differ";
  } else {
    // Without Composite the window is read as the screen shows it.
    uint32_t magenta = Server.Pixel(0xff00ff);
    EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, [&](LONG, LONG) { return magenta; }) == 0; }));
  }
}

// Whether the server keeps a pixmap of the window's own (Composite
// redirection): only then can one be named for it.
bool Redirected(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_pixmap_t p = xcb_generate_id(c);
  xcb_generic_error_t* e = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, p));
  bool named = e == nullptr;
  if (named) xcb_free_pixmap(c, p);
  std::free(e);
  xcb_disconnect(c);
  return named;
}

// Freezes w's client and puts a magenta window over w's lower right part
// (over w's columns from 30 and rows from 20 at 100,100, top row first, and
// its frame's over some more where a window manager frames it); true once a
// grab has redirected w.
bool CoverUntilRedirected(FixtureWindow& w, std::unique_ptr<FixtureWindow>& cover, const std::function<void()>& grab) {
  w.Command("freeze");
  cover = std::make_unique<FixtureWindow>("Over", 60, 40, 130, 120, "ff00ff");
  cover->Command("raise");
  return WaitFor([&] {
    grab();
    return Redirected(w.Id);
  });
}

// A window that nothing covers is read where the screen shows it, and only
// a covered one from a pixmap of its own; each switch keeps the window's own
// pels, also with a client that draws nothing meanwhile.
TEST_F(Capture, OnlyACoveredWindowIsReadFromAPixmapOfItsOwn) {
  if (!Server.Composite || !Server.Damage) GTEST_SKIP() << "the server has no Composite or no DAMAGE";
  FixtureWindow w("Form", 90, 60, 100, 100);
  Start(w.Id, 90, 60);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60)) == 0; }));
  EXPECT_FALSE(Redirected(w.Id)) << "nothing covers it";
  // Covered: the hidden part, exposed in the new pixmap, holds the cover's
  // pels until the client draws it; the last picture stays until then.
  std::unique_ptr<FixtureWindow> cover;
  ASSERT_TRUE(CoverUntilRedirected(w, cover, [&] { Grab(); })) << "covered";
  for (int i = 0; i < 10; ++i) {
    Grab();
    ASSERT_EQ(Mismatches(0, 0, 90, 60, Pattern(60)), 0) << "covered, not drawn yet, grab " << i;
  }
  w.Command("phase 1");
  w.Command("thaw");
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60, 1)) == 0; }))
      << Mismatches(0, 0, 90, 60, Pattern(60, 1)) << " pels differ under the cover";
  // Uncovered again: the server puts the pixmap back on the screen.
  w.Command("freeze");
  cover->Command("close");
  cover.reset();
  ASSERT_TRUE(WaitFor([&] {
    Grab();
    return !Redirected(w.Id);
  })) << "uncovered";
  for (int i = 0; i < 10; ++i) {
    Grab();
    ASSERT_EQ(Mismatches(0, 0, 90, 60, Pattern(60, 1)), 0) << "uncovered, grab " << i;
  }
  w.Command("phase 2");
  w.Command("thaw");
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60, 2)) == 0; }));
}

// Covered: only the part the server exposed is waited for, the rest of the
// new pixmap being the window as the screen showed it. A client that draws
// the exposed part and goes on drawing elsewhere, never pausing and never
// covering the whole window (as a loaded client redrawing a large window in
// bands does for seconds), is taken once the exposed part is drawn; no
// picture before holds the cover's pels.
TEST_F(Capture, CoveredItIsTakenOnceTheClientDrewTheExposedPart) {
  if (!Server.Composite || !Server.Damage) GTEST_SKIP() << "the server has no Composite or no DAMAGE";
  FixtureWindow w("Exposed", 90, 60, 100, 100);
  Start(w.Id, 90, 60);
  const auto before = Pattern(60);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, before) == 0; }));
  std::unique_ptr<FixtureWindow> cover;
  ASSERT_TRUE(CoverUntilRedirected(w, cover, [&] { Grab(); })) << "covered";
  const uint32_t red = Server.Pixel(0xff0000), green = Server.Pixel(0x00ff00);
  const std::function<uint32_t(LONG, LONG)> after = [&](LONG x, LONG y) {
    LONG row = 59 - y;
    if (x < 8 && row < 8) return green;
    if (x >= 20) return red;
    return before(x, y);
  };
  w.Command("fill 20 0 70 60 ff0000");
  bool taken = false;
  for (int i = 0; i < 150 && !taken; ++i) {
    w.Command("fill 0 0 8 8 00ff00");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Grab();
    taken = Mismatches(0, 0, 90, 60, after) == 0;
    if (!taken) {
      ASSERT_EQ(Mismatches(0, 0, 90, 60, before), 0) << "not the window's pels, grab " << i;
    }
  }
  EXPECT_TRUE(taken) << "the exposed part drawn, the client drawing on elsewhere";
}

// A window that comes over the recorded one between the look at what covers
// it and the server's copy from the screen: that copy holds the other
// window's pels and does not stand. (The watch of the top-level windows is
// made to miss the new window's arrival, as it does when its events come
// late.)
TEST_F(Capture, ACopyFromTheScreenThatAnotherWindowCameOverIsDropped) {
  if (!Server.Composite || !Server.Damage) GTEST_SKIP() << "the server has no Composite or no DAMAGE";
  FixtureWindow w("Raced", 90, 60, 100, 100);
  Start(w.Id, 90, 60);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60)) == 0; }));
  ASSERT_FALSE(Redirected(w.Id));
  FixtureWindow cover("Racer", 60, 40, 130, 120, "ff00ff");  // over a part: what is drawn shows
  cover.Command("raise");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pm::CoverWatch& watch = Surface.WindowPS->Cover;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(watch.X.Conn)) std::free(ev);
  watch.Known = true;
  watch.State = static_cast<int>(pm::Covering::Nothing);
  // Drawn again under the cover: copied, from the screen at first.
  w.Command("phase 1");
  for (int i = 0; i < 10; ++i) {
    Grab();
    ASSERT_TRUE(Mismatches(0, 0, 90, 60, Pattern(60)) == 0 || Mismatches(0, 0, 90, 60, Pattern(60, 1)) == 0)
        << "grab " << i << ": " << Mismatches(0, 0, 90, 60, Pattern(60, 1)) << " pels differ";
  }
  EXPECT_TRUE(Redirected(w.Id)) << "known to be covered after the dropped copy";
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 90, 60, Pattern(60, 1)) == 0; }));
}

TEST_F(Capture, APartlyOffScreenWindowIsRecordedWhereItExists) {
  FixtureWindow w("Edge", 80, 50, 100, 100);
  Start(w.Id, 80, 50);
  w.Command("move -30 -20");
  if (Server.Composite) {
    EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 80, 50, Pattern(50)) == 0; }))
        << Mismatches(0, 0, 80, 50, Pattern(50)) << " pels differ";
  } else {
    // Only the part on the screen: x from 30, the top 20 rows are off.
    EXPECT_TRUE(GrabUntil([&] { return Mismatches(30, 0, 50, 30, Pattern(50)) == 0; }));
  }
}

// The fixture resizes itself only without a window manager: built where the
// launcher starts none (VL_SERVER_WITH_WM unset).
#ifndef VL_SERVER_WITH_WM
TEST_F(Capture, AResizedWindowKeepsTheLowerLeftCorner) {
  ASSERT_FALSE(Server.WindowManager) << "this build of the tests is for a server without a window manager";
  FixtureWindow w("Resized", 120, 90);
  Start(w.Id, 120, 90);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 120, 90, Pattern(90)) == 0; }));
  // Smaller: its lower-left 60x50 is the new window, the rest keeps the
  // last pels.
  w.Command("resize 60 50");
  w.Command("phase 1");
  auto smaller = [&](LONG x, LONG y) {
    return x < 60 && y < 50 ? Server.Pixel(PatternRgb(static_cast<int>(x), static_cast<int>(49 - y), 1))
                            : Pattern(90)(x, y);
  };
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 120, 90, smaller) == 0; }))
      << Mismatches(0, 0, 120, 90, smaller) << " pels differ";
  // Larger: the same lower-left area.
  w.Command("resize 150 100");
  w.Command("phase 2");
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 120, 90, Pattern(100, 2)) == 0; }))
      << Mismatches(0, 0, 120, 90, Pattern(100, 2)) << " pels differ";
}
#endif

TEST_F(Capture, AWindowThatGoesAwayLeavesTheLastPicture) {
  auto w = std::make_unique<FixtureWindow>("Leaving", 64, 48);
  Start(w->Id, 64, 48);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, Pattern(48)) == 0; }));
  w->Command("unmap");
  for (int i = 0; i < 3; ++i) Grab();
  EXPECT_EQ(Mismatches(0, 0, 64, 48, Pattern(48)), 0) << "unmapped";
  w->Command("map");
  w->Command("phase 3");
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, Pattern(48, 3)) == 0; })) << "mapped again";
  w->Command("close");
  w.reset();
  for (int i = 0; i < 3; ++i) Grab();
  EXPECT_EQ(Mismatches(0, 0, 64, 48, Pattern(48, 3)), 0) << "destroyed";
}

// A window hidden and shown again gets new content that is undefined (black,
// or what lay beneath it) until its client draws; a client slow to do so
// must not put that into the recording. Each way of hiding, with a client
// that draws nothing from before it is hidden until after it is shown.
struct HideCase {
  const char* Name;
  const char* Hide;  // a fixture command, or "minimize" through the window manager
  const char* Show;
};

void PrintTo(const HideCase& c, std::ostream* os) { *os << c.Name; }

class HiddenCapture : public Capture, public ::testing::WithParamInterface<HideCase> {};

TEST_P(HiddenCapture, ShownAgainKeepsTheLastPictureUntilTheClientDraws) {
  const HideCase& hc = GetParam();
  bool viaWm = std::string(hc.Hide) == "minimize";
  if (viaWm && !Server.WindowManager) GTEST_SKIP() << "minimizing needs a window manager";
  auto w = std::make_unique<FixtureWindow>("Slow", 64, 48);
  Start(w->Id, 64, 48);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, Pattern(48)) == 0; }));
  std::string id = std::to_string(w->Id);
  auto act = [&](const char* cmd) {
    if (std::string(cmd) == "minimize")
      ASSERT_EQ(std::system(("xdotool windowminimize --sync " + id + " 2>/dev/null").c_str()), 0);
    else if (std::string(cmd) == "activate")
      ASSERT_EQ(std::system(("xdotool windowactivate --sync " + id + " 2>/dev/null").c_str()), 0);
    else w->Command(cmd);
  };
  w->Command("freeze");
  act(hc.Hide);
  ASSERT_TRUE(WaitFor([&] { return !Viewable(w->Id); }));
  for (int i = 0; i < 5; ++i) {
    Grab();
    ASSERT_EQ(Mismatches(0, 0, 64, 48, Pattern(48)), 0) << "hidden, grab " << i;
  }
  act(hc.Show);
  ASSERT_TRUE(WaitFor([&] { return Viewable(w->Id); }));
  for (int i = 0; i < 30; ++i) {
    Grab();
    ASSERT_EQ(Mismatches(0, 0, 64, 48, Pattern(48)), 0) << "shown and not drawn yet, grab " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w->Command("phase 3");
  w->Command("thaw");
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, Pattern(48, 3)) == 0; })) << "drawn again";
}

// A window shown again is taken once what its client drew since covers it,
// not when the bounding box of the drawing does, and not in a pause of a
// client that draws it in pieces: a slow client drew the top and bottom
// bands of a window with the middle still undefined.
TEST_F(Capture, ShownAgainIsTakenOnceTheDrawingCoversTheWindow) {
  if (!Server.Damage) GTEST_SKIP() << "without DAMAGE a copy cannot wait for the client";
  FixtureWindow w("Bands", 64, 48);
  Start(w.Id, 64, 48);
  ASSERT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, Pattern(48)) == 0; }));
  w.Command("freeze");
  w.Command("unmap");
  ASSERT_TRUE(WaitFor([&] { return !Viewable(w.Id); }));
  Grab();
  w.Command("map");
  ASSERT_TRUE(WaitFor([&] { return Viewable(w.Id); }));
  // Each step well past the 20 ms after which damage counts as the
  // client's, well short of the second after which a client that drew a
  // part is done.
  for (const char* band : {"fill 0 0 64 12 ff0000", "fill 0 36 64 12 ff0000"}) {
    w.Command(band);
    for (int i = 0; i < 8; ++i) {
      Grab();
      ASSERT_EQ(Mismatches(0, 0, 64, 48, Pattern(48)), 0) << "after " << band << ", grab " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  w.Command("fill 0 12 64 24 ff0000");
  const uint32_t red = Server.Pixel(0xff0000);
  EXPECT_TRUE(GrabUntil([&] { return Mismatches(0, 0, 64, 48, [&](LONG, LONG) { return red; }) == 0; }))
      << "drawn whole";
}

INSTANTIATE_TEST_SUITE_P(Ways, HiddenCapture,
                         ::testing::Values(HideCase{"Unmapped", "unmap", "map"},
                                           HideCase{"Minimized", "minimize", "activate"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
