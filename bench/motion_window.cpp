// The benchmark's full-motion window: a top-level window that draws a new
// whole-window picture (motion_pattern.h) for every frame at a fixed rate,
// each in one MIT-SHM image request, so that a grab sees either the whole of
// one picture or the whole of the next.
//   motion_window --title T [--size WxH] [--pos X,Y] [--fps R] [--loop N] [--threads T]
// The pictures repeat after N frames (default 1200, 20 s at 60 a second), so
// that recordings made one after the other see the same source pictures and
// can be compared frame number by frame number. T threads draw each picture
// (default 1; one draws about 44 pictures a second at 3840 x 2160).
// Prints "ready 0xID" once the window is mapped and its first picture is on
// the server; runs until killed, and prints the pictures drawn on SIGTERM.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "motion_pattern.h"

namespace {

volatile sig_atomic_t Stop = 0;

void OnTerm(int) { Stop = 1; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "motion_window: %s\n", what);
  std::exit(2);
}

void SetText(xcb_connection_t* c, xcb_window_t w, const char* atomName, xcb_atom_t type, const std::string& text) {
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName), nullptr);
  if (a == nullptr) Fail("intern atom");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, a->atom, type, 8, static_cast<uint32_t>(text.size()), text.data());
  std::free(a);
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (a == nullptr) Fail("intern atom");
  xcb_atom_t atom = a->atom;
  std::free(a);
  return atom;
}

void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Motion";
  int width = 640, height = 480, px = 0, py = 0;
  double fps = 60;
  uint32_t loop = 1200;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--title") title = argv[i + 1];
    else if (a == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    else if (a == "--pos") std::sscanf(argv[i + 1], "%d,%d", &px, &py);
    else if (a == "--fps") fps = std::atof(argv[i + 1]);
    else if (a == "--loop") loop = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
    else Fail("usage: motion_window --title T [--size WxH] [--pos X,Y] [--fps R] [--loop N] [--threads T]");
  }
  if (width < motion::CounterBits * motion::Block || height < 2 * motion::Block || fps <= 0 || loop == 0 ||
      threads < 1 || threads > 64)
    Fail("window too small or no rate");
  signal(SIGTERM, OnTerm);
  signal(SIGINT, OnTerm);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) Fail("cannot open the display");
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (s->root_depth != 24) Fail("the benchmark needs a 24-bit display");
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[2] = {s->black_pixel, 0};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, static_cast<int16_t>(px), static_cast<int16_t>(py),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  SetText(c, w, "WM_NAME", XCB_ATOM_STRING, title);
  SetText(c, w, "_NET_WM_NAME", Atom(c, "UTF8_STRING"), title);
  // A fixed size and the asked place: program-specified position and size,
  // minimum and maximum size (WM_NORMAL_HINTS, 18 CARD32).
  uint32_t hints[18] = {};
  hints[0] = 1 | 2 | 4 | 8 | 16 | 32;  // USPosition USSize PPosition PSize PMinSize PMaxSize
  hints[1] = static_cast<uint32_t>(px);
  hints[2] = static_cast<uint32_t>(py);
  hints[3] = hints[5] = hints[7] = static_cast<uint32_t>(width);
  hints[4] = hints[6] = hints[8] = static_cast<uint32_t>(height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);

  // Two segments: the next picture is drawn into one while the server copies
  // the other into the window, so that a frame costs the longer of the two,
  // not their sum.
  const size_t stride = static_cast<size_t>(width) * 4, size = stride * static_cast<size_t>(height);
  uint8_t* pels[2];
  xcb_shm_seg_t seg[2];
  for (int k = 0; k < 2; ++k) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) Fail("shmget");
    pels[k] = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    if (pels[k] == reinterpret_cast<uint8_t*>(-1)) Fail("shmat");
    seg[k] = xcb_generate_id(c);
    xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg[k], static_cast<uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);
    if (e != nullptr) Fail("MIT-SHM attach");
  }
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);

  auto draw = [&](uint32_t frame) {
    // Bands of rows, one a thread; the picture is whole once all have joined.
    uint8_t* to = pels[frame & 1];
    std::vector<std::thread> others;
    auto band = [&](int k) {
      for (int y = height * k / threads; y < height * (k + 1) / threads; ++y)
        motion::DrawRow(reinterpret_cast<uint32_t*>(to + stride * static_cast<size_t>(y)), width, height, y,
                        frame % loop);
    };
    for (int k = 1; k < threads; ++k) others.emplace_back(band, k);
    band(0);
    for (std::thread& t : others) t.join();
  };
  auto put = [&](uint32_t frame) {
    xcb_shm_put_image(c, w, gc, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP,
                      0, seg[frame & 1], 0);
    xcb_flush(c);
  };

  xcb_map_window(c, w);
  Sync(c);
  uint32_t frame = 0;
  draw(frame);
  put(frame++);
  draw(frame);
  Sync(c);  // the first picture is in the window
  std::printf("ready 0x%x\n", w);
  std::fflush(stdout);

  const long periodNs = static_cast<long>(1e9 / fps);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  long late = 0;
  while (!Stop && !xcb_connection_has_error(c)) {
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    for (xcb_generic_event_t* ev; (ev = xcb_poll_for_event(c)) != nullptr;) std::free(ev);
    put(frame++);
    draw(frame);  // into the segment whose copy the last Sync saw done
    Sync(c);      // the server has copied this frame's picture: its segment may be drawn again
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec + periodNs)) ++late;
  }
  std::fprintf(stderr, "motion_window: pictures=%u late=%ld\n", frame, late);
  shmdt(pels[0]);
  shmdt(pels[1]);
  xcb_disconnect(c);
  return 0;
}
