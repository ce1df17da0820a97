// Test support under a private X server (tests/fixtures/with-x.sh): fixture
// windows run as child processes, the server's pel layout, and waiting for
// the window manager to catch up.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"

// Runs helper windows as child processes and asks the X server about them over short-lived
// connections. A window is built by spawning the program and reading its "ready" line, which
// yields the identifier that the query functions take. Later commands each wait for an "ok" line,
// so a test and its window proceed in lockstep. State that may change after a command returns,
// such as mapping or adoption by a window manager, is meant to be polled by passing a query to the
// waiting loop.
extern char** environ;

// A fixture_window process; commands go to its standard input.
class FixtureWindow {
 public:
  // Returns only once the child has reported its window, so Id is usable straight away. A null
  // solid leaves the option out.
  FixtureWindow(const std::string& title, int w, int h, int x = 40, int y = 40, const char* solid = nullptr) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own input would stop
    // it from ever seeing end of file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string pos = std::to_string(x) + "," + std::to_string(y);
    std::vector<std::string> args = {FIXTURE_WINDOW, "--title", title, "--size", size, "--pos", pos};
    if (solid != nullptr) {
      args.push_back("--solid");
      args.push_back(solid);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers refer into the strings of args, so args must stay unchanged until the spawn
    // call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&Pid, FIXTURE_WINDOW, &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fixture window");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With the parent's copy of the write end closed, a child that exits gives end of file in
    // ReadLine instead of a read that blocks.
    close(out[1]);
    In = fdopen(in[1], "w");
    Out = fdopen(out[0], "r");
    std::string line = ReadLine();
    // rfind with position 0 tests for a prefix. The number after its 6 characters is hexadecimal:
    // "ready 1a" gives Id 26.
    if (line.rfind("ready ", 0) != 0) throw std::runtime_error("fixture window not ready: " + line);
    Id = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 16));
  }
  // Closing the pipes comes first, then the signal; waitpid then reaps the child so that no zombie
  // is left.
  ~FixtureWindow() {
    if (In != nullptr) std::fclose(In);
    if (Out != nullptr) std::fclose(Out);
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
  FixtureWindow(const FixtureWindow&) = delete;
  FixtureWindow& operator=(const FixtureWindow&) = delete;

  // Sends a command and waits until it has reached the server.
  void Command(const std::string& cmd) {
    std::fprintf(In, "%s\n", cmd.c_str());
    // Output to a pipe is buffered; without the flush the command could stay here while ReadLine
    // waits for its answer.
    std::fflush(In);
    std::string line = ReadLine();
    if (line != "ok") throw std::runtime_error("fixture window: " + cmd + ": " + line);
  }

  uint32_t Id = 0;

 private:
  std::string ReadLine() {
    char buf[256];
    // This text neither begins with "ready " nor equals "ok", so both callers turn an ended child
    // into an exception.
    if (std::fgets(buf, sizeof buf, Out) == nullptr) return "(ended)";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t Pid = 0;
  FILE* In = nullptr;
  FILE* Out = nullptr;
};

// The server's root visual and pixmap format, read on a connection of the test's own.
struct ServerFormat {
  uint32_t Red = 0, Green = 0, Blue = 0;
  int BitsPerPel = 0;
  int Depth = 0;
  bool Composite = false;
  bool Damage = false;
  bool Shm = false;
  bool WindowManager = false;
  uint32_t Pixel(uint32_t rgb) const { return RgbToPixel(rgb, Red, Green, Blue); }
};

inline ServerFormat QueryServer() {
  ServerFormat f;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) throw std::runtime_error("no X display for the test");
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  f.Depth = s->root_depth;
  // Visuals are grouped by depth, so both levels are walked to find the root visual and its colour
  // masks.
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == s->root_visual) {
        f.Red = v.data->red_mask;
        f.Green = v.data->green_mask;
        f.Blue = v.data->blue_mask;
      }
  // Storage size is looked up separately because it can exceed the depth: depth 24 is commonly
  // stored in 32 bits per pel.
  for (xcb_format_iterator_t fm = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); fm.rem; xcb_format_next(&fm))
    if (fm.data->depth == s->root_depth) f.BitsPerPel = fm.data->bits_per_pixel;
  auto has = [&](const char* name) {
    xcb_query_extension_reply_t* r =
        xcb_query_extension_reply(c, xcb_query_extension(c, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    bool present = r != nullptr && r->present;
    std::free(r);
    return present;
  };
  f.Composite = has("Composite");
  f.Damage = has("DAMAGE");
  f.Shm = has("MIT-SHM");
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, s->root), nullptr);
  // The server lets only one client at a time select substructure redirection on the root, and
  // window managers do so. all_event_masks covers the selections of all clients, not just this
  // connection's.
  f.WindowManager = a != nullptr && (a->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
  std::free(a);
  xcb_disconnect(c);
  return f;
}

// Whether the window is viewable (mapped, and its ancestors too), asked on
// a connection of the test's own.
inline bool Viewable(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  // A window that no longer exists gives an error and a null reply, which counts as not viewable.
  bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  xcb_disconnect(c);
  return viewable;
}

// Whether a window manager has taken the window on (WM_STATE), asked on a
// connection of the test's own.
inline bool Managed(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "WM_STATE";
  // The 1 asks for the atom only if it already exists; otherwise the answer is none and no
  // property needs to be read.
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  bool managed = false;
  if (a != nullptr && a->atom != XCB_ATOM_NONE) {
    // A length of 0 fetches no data. The reply's type alone tells whether the property is there,
    // being none when it is absent.
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    managed = p != nullptr && p->type != XCB_ATOM_NONE;
    std::free(p);
  }
  std::free(a);
  xcb_disconnect(c);
  return managed;
}

// Polls cond every 10 ms until it holds or ms have passed.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    // Testing before looking at the clock means cond runs at least once, even with ms at 0, and
    // once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
