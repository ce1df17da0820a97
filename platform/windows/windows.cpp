// Window classes and our own standard windows: a top-level X window (the
// frame) with one child (the client) whose class procedure gets the
// messages; their painting.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "capture/ps.h"
#include "windows/signals.h"
#include "windows/windows.h"
#include "x11/xconn.h"

namespace {

// WinCreateStdWindow copies this record out under Lock and puts Proc into the window's own record.
// Registering the same name again therefore affects later windows, not those already made.
struct WindowClass {
  PFNWP Proc;
  ULONG Style;
};

// It also guards FirstClass and FrameOfClient. Do not hold it while a class procedure runs: the
// mutex is not recursive, and a procedure that calls WinSetWindowPos or WinBeginPaint comes back
// to FindOwnWindow, which locks it.
std::mutex Lock;  // guards Classes and Windows
std::map<std::string, WindowClass> Classes;
std::string FirstClass;                 // the program's own class: the first it registers
std::map<HWND, pm::OwnWindow> Windows;  // by frame
// Entries come and go together with those of Windows, within one hold of Lock. TranslateEvent
// relies on it: it indexes Windows with the frame found here, and a missing key would add an empty
// record.
std::map<HWND, HWND> FrameOfClient;

// Default size until the shell sizes the window, pels.
constexpr uint16_t DefaultWidth = 160, DefaultHeight = 120;
// The dialog background: a fixed light grey.
constexpr uint32_t DialogBackgroundRgb = 0xD4D0C8;

// Motif hints: flags, functions, decorations, input mode, status.
constexpr uint32_t MwmHintsFunctions = 1, MwmHintsDecorations = 2;
// Bit 1 is left out of both sets: in Motif it means "all" and turns the other bits into
// exceptions.
constexpr uint32_t MwmFuncResize = 2, MwmFuncMove = 4, MwmFuncMinimize = 8, MwmFuncMaximize = 16, MwmFuncClose = 32;
constexpr uint32_t MwmDecorBorder = 2, MwmDecorResizeH = 4, MwmDecorTitle = 8, MwmDecorMenu = 16, MwmDecorMinimize = 32,
                   MwmDecorMaximize = 64;

// Turns 0xRRGGBB into a pixel value for the root visual, the one both of our windows are created
// with.
uint32_t PixelOf(const xcb_screen_t* s, uint32_t rgb) {
  // TrueColor: scale each 8-bit component into the visual's mask.
  xcb_visualtype_t* v = nullptr;
  // The screen gives only the root visual's id; its colour masks are in the visual's record, found
  // by walking the depths.
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
    for (xcb_visualtype_iterator_t vi = xcb_depth_visuals_iterator(d.data); vi.rem; xcb_visualtype_next(&vi))
      if (vi.data->visual_id == s->root_visual) v = vi.data;
  if (v == nullptr || v->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return s->white_pixel;
  // Keeps the top bits of the component and moves them to the mask's place. With mask 0xF800 (5
  // bits, shift 11), 0xD4 becomes 26 and then 0xD000; the whole dialog grey on a 5-6-5 visual is
  // 0xD699.
  auto put = [](uint32_t mask, uint32_t value8) -> uint32_t {
    // The bit count below is undefined for zero, so an empty mask has to leave first.
    if (mask == 0) return 0;
    int shift = __builtin_ctz(mask);
    int bits = __builtin_popcount(mask);
    return ((value8 >> (8 - bits)) << shift) & mask;
  };
  return put(v->red_mask, (rgb >> 16) & 0xFF) | put(v->green_mask, (rgb >> 8) & 0xFF) | put(v->blue_mask, rgb & 0xFF);
}

// The length is passed explicitly, so zero bytes inside the text survive, which WM_CLASS needs.
void SetText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& s) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<uint32_t>(s.size()), s.data());
}

}  // namespace

namespace pm {

std::string ProgramClass() {
  std::lock_guard<std::mutex> g(Lock);
  return FirstClass;
}

// A handle that is not a known client is tried as a frame. The result is a snapshot: changing it
// does not reach the registry, and out is left untouched when false is returned.
bool FindOwnWindow(HWND hwnd, OwnWindow& out) {
  std::lock_guard<std::mutex> g(Lock);
  auto f = FrameOfClient.find(hwnd);
  HWND frame = f != FrameOfClient.end() ? f->second : hwnd;
  auto w = Windows.find(frame);
  if (w == Windows.end()) return false;
  out = w->second;
  return true;
}

// False means that the event makes no message, though the registry may have changed. Only hwnd,
// msg and, for WM_SIZE, mp2 are set; the other fields of out stay as the caller passed them.
bool TranslateEvent(PmAnchor* hab, xcb_generic_event_t* ev, QMSG& out) {
  // The top bit marks events sent by another client, as a window manager's close request is;
  // without the mask those would match no case.
  switch (ev->response_type & 0x7F) {
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      std::lock_guard<std::mutex> g(Lock);
      auto f = FrameOfClient.find(e->window);
      if (f == FrameOfClient.end()) return false;
      OwnWindow& w = Windows[f->second];
      int16_t x2 = static_cast<int16_t>(e->x + e->width), y2 = static_cast<int16_t>(e->y + e->height);
      // The first exposure sets the area and later ones widen it to the bounding box. A 20x20 area
      // at (10,10) followed by 10x10 at (50,5) gives (10,5) to (60,30).
      if (!w.Invalid) {
        w.X1 = static_cast<int16_t>(e->x);
        w.Y1 = static_cast<int16_t>(e->y);
        w.X2 = x2;
        w.Y2 = y2;
        w.Invalid = true;
      } else {
        w.X1 = std::min<int16_t>(w.X1, static_cast<int16_t>(e->x));
        w.Y1 = std::min<int16_t>(w.Y1, static_cast<int16_t>(e->y));
        w.X2 = std::max(w.X2, x2);
        w.Y2 = std::max(w.Y2, y2);
      }
      // A count above zero says that more exposures of the same batch follow. Nothing is lost by
      // returning false: the area is kept in the record, and the WM_PAINT already posted covers it
      // until WinBeginPaint clears the flag.
      if (e->count != 0 || w.PaintPosted) return false;
      w.PaintPosted = true;
      out.hwnd = w.Client;
      out.msg = WM_PAINT;
      return true;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
      HWND client = NULLHANDLE;
      {
        std::lock_guard<std::mutex> g(Lock);
        auto w = Windows.find(e->window);
        // Windows is keyed by frame, so the client's own notifications, which it also selects, end
        // here.
        if (w == Windows.end() || e->event != e->window) return false;
        // A plain move keeps the size and must not cause a WM_SIZE. After creation, the recorded
        // size changes only in the two lines below, not in WinSetWindowPos.
        if (w->second.Width == e->width && w->second.Height == e->height) return false;
        w->second.Width = e->width;
        w->second.Height = e->height;
        client = w->second.Client;
      }
      // The client fills its frame.
      uint32_t size[2] = {e->width, e->height};
      xcb_configure_window(hab->X.Conn, client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
      out.hwnd = client;
      out.msg = WM_SIZE;
      // Width in the low 16 bits, height above: 640x480 arrives as 0x01E00280.
      out.mp2 = reinterpret_cast<MPARAM>(static_cast<uintptr_t>(e->width) | (static_cast<uintptr_t>(e->height) << 16));
      return true;
    }
    case XCB_CLIENT_MESSAGE: {
      auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
      // WM_PROTOCOLS carries other requests too, told apart by the first data word; that word can
      // be read as 32 bits only when the format is 32.
      if (e->type != hab->WmProtocols || e->format != 32 || e->data.data32[0] != hab->WmDeleteWindow) return false;
      OwnWindow w;
      if (!FindOwnWindow(e->window, w)) return false;
      out.hwnd = w.Client;
      out.msg = WM_CLOSE;
      ArmForcedStop();  // the user's close is a stop request like a signal
      return true;
    }
    default: return false;  // X errors of unchecked requests and other events are ignored
  }
}

}  // namespace pm

// A name registered again gets the new procedure and style, but FirstClass keeps the first name
// ever given.
BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG style, ULONG) {
  if (hab == nullptr || className == nullptr || proc == nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "WinRegisterClass: missing anchor, name or procedure");
    return FALSE;
  }
  std::lock_guard<std::mutex> g(Lock);
  Classes[className] = WindowClass{proc, style};
  if (FirstClass.empty()) FirstClass = className;
  return TRUE;
}

// Creates frame and client, describes the frame to the window manager, enters both in the
// registry, sends WM_CREATE and only then shows the window. Returns the frame; the client goes out
// through the last parameter, which is NULLHANDLE after every failure that returns.
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, PULONG createFlags, PCSZ clientClass, PCSZ title, ULONG, HMODULE,
                        ULONG id, PHWND client) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (client != nullptr) *client = NULLHANDLE;
  if (hab == nullptr || parent != HWND_DESKTOP || clientClass == nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "WinCreateStdWindow: no anchor, or a parent other than the desktop");
    return NULLHANDLE;
  }
  WindowClass cls;
  {
    std::lock_guard<std::mutex> g(Lock);
    auto k = Classes.find(clientClass);
    if (k == Classes.end()) {
      pm::SetLastError(PMERR_INVALID_PARAMETER,
                       std::string("WinCreateStdWindow: the class \"") + clientClass + "\" is not registered");
      return NULLHANDLE;
    }
    cls = k->second;
  }
  ULONG fcf = createFlags != nullptr ? *createFlags : 0;
  xcb_connection_t* c = hab->X.Conn;
  xcb_screen_t* s = hab->X.Screen;
  xcb_window_t frame = xcb_generate_id(c);
  uint32_t grey = PixelOf(s, DialogBackgroundRgb);
  // X reads the values in ascending order of the mask bits, so the background has to come before
  // the event mask; the same holds for clientValues.
  uint32_t frameValues[2] = {grey, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_void_cookie_t ck = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, frame, s->root, 0, 0, DefaultWidth,
                                                   DefaultHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                                                   XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, frameValues);
  // Waits for the server's answer, so a refusal is known before anything is built on the frame.
  if (xcb_generic_error_t* e = xcb_request_check(c, ck)) {
    pm::SetLastError(PMERR_RESOURCE, "the X server refused the frame window: " + pm::XErrorText(e));
    std::free(e);
    return NULLHANDLE;
  }
  xcb_window_t cw = xcb_generate_id(c);
  // With no background the server does not clear the client before an exposure, so its pixels are
  // left to WM_PAINT. Exposures are selected here and not on the frame, which is why
  // TranslateEvent looks them up by client.
  uint32_t clientValues[2] = {XCB_BACK_PIXMAP_NONE, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  ck = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, cw, frame, 0, 0, DefaultWidth, DefaultHeight, 0,
                                 XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK,
                                 clientValues);
  if (xcb_generic_error_t* e = xcb_request_check(c, ck)) {
    pm::SetLastError(PMERR_RESOURCE, "the X server refused the client window: " + pm::XErrorText(e));
    std::free(e);
    xcb_destroy_window(c, frame);
    xcb_flush(c);
    return NULLHANDLE;
  }
  // A mapped child stays unseen until its parent is mapped, so showing or hiding the frame alone
  // is enough later.
  xcb_map_window(c, cw);

  std::string name = title != nullptr ? title : "";
  SetText(c, frame, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, name);
  SetText(c, frame, hab->NetWmName, hab->Utf8String, name);
  // WM_CLASS is two zero-terminated strings, instance and class, both set to the class name here:
  // "Main" gives 10 bytes.
  std::string wmClass = std::string(clientClass) + '\0' + clientClass + '\0';
  SetText(c, frame, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
  // Announces that we handle the close request ourselves. Without it a window manager may cut the
  // connection instead, and no WM_CLOSE would come.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, frame, hab->WmProtocols, XCB_ATOM_ATOM, 32, 1, &hab->WmDeleteWindow);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, frame, hab->NetWmWindowType, XCB_ATOM_ATOM, 32, 1,
                      &hab->NetWmWindowTypeNormal);
  // Moving is allowed whatever the flags say; the rest is added flag by flag. FCF_TITLEBAR with
  // FCF_SYSMENU gives decorations 8 + 16 = 24 and functions 4 + 32 = 36.
  uint32_t functions = MwmFuncMove, decorations = 0;
  if (fcf & FCF_TITLEBAR) decorations |= MwmDecorTitle;
  if (fcf & FCF_SYSMENU) {
    decorations |= MwmDecorMenu;
    functions |= MwmFuncClose;
  }
  if (fcf & FCF_SIZEBORDER) {
    decorations |= MwmDecorBorder | MwmDecorResizeH;
    functions |= MwmFuncResize;
  }
  if (fcf & FCF_MINBUTTON) {
    decorations |= MwmDecorMinimize;
    functions |= MwmFuncMinimize;
  }
  if (fcf & FCF_MAXBUTTON) {
    decorations |= MwmDecorMaximize;
    functions |= MwmFuncMaximize;
  }
  uint32_t motif[5] = {MwmHintsFunctions | MwmHintsDecorations, functions, decorations, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, frame, hab->MotifWmHints, hab->MotifWmHints, 32, 5, motif);
  // WM_HINTS: takes input, starts in the normal state.
  uint32_t hints[9] = {1 | 2, 1, 1, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, frame, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  // Written before the frame is mapped, because window managers read this property at that moment;
  // on a mapped window the change has to be requested by a client message.
  if (!(fcf & FCF_TASKLIST)) {
    xcb_atom_t state = pm::Atom(c, "_NET_WM_STATE");
    xcb_atom_t skip[2] = {pm::Atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), pm::Atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, frame, state, XCB_ATOM_ATOM, 32, 2, skip);
  }

  // The record must be in the registry before WM_CREATE, so that calls the procedure makes on its
  // new window find it.
  pm::OwnWindow w;
  w.Frame = frame;
  w.Client = cw;
  w.Proc = cls.Proc;
  w.FrameId = static_cast<USHORT>(id);
  w.Width = DefaultWidth;
  w.Height = DefaultHeight;
  {
    std::lock_guard<std::mutex> g(Lock);
    Windows[frame] = w;
    FrameOfClient[cw] = frame;
  }
  // Undoes the creation after a failed WM_CREATE. Destroying the frame destroys the client with
  // it; the procedure gets no WM_DESTROY on this path.
  auto forget = [&] {
    {
      std::lock_guard<std::mutex> g(Lock);
      Windows.erase(frame);
      FrameOfClient.erase(cw);
    }
    xcb_destroy_window(c, frame);
    xcb_flush(c);
  };
  // WM_CREATE reaches the client inside the creation; a non-zero result
  // refuses the creation, an exception leaves it with nothing left behind.
  MRESULT created;
  try {
    created = cls.Proc(cw, WM_CREATE, nullptr, nullptr);
  } catch (...) {
    forget();
    throw;
  }
  if (created != nullptr) {
    forget();
    pm::SetLastError(PMERR_RESOURCE, "the window procedure refused WM_CREATE");
    return NULLHANDLE;
  }
  // Without WS_VISIBLE the frame stays hidden until WinSetWindowPos is called with SWP_SHOW.
  if (frameStyle & WS_VISIBLE) xcb_map_window(c, frame);
  xcb_flush(c);
  pm::SetSignalTarget(cw);
  if (client != nullptr) *client = cw;
  pm::ClearLastError();
  return frame;
}

// Also takes windows that are not ours. The requests are unchecked, so TRUE means they were sent,
// not that the server or window manager granted them.
BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
  PmAnchor* hab = pm::CurrentAnchor();
  if (hab == nullptr || hwnd == NULLHANDLE) return FALSE;
  xcb_connection_t* c = hab->X.Conn;
  pm::OwnWindow w;
  bool own = pm::FindOwnWindow(hwnd, w);
  if (fl & (SWP_SIZE | SWP_MOVE)) {
    uint16_t mask = 0;
    // Filled in the order of the mask bits: x, y, width, height.
    uint32_t values[4];
    int n = 0;
    if (fl & SWP_MOVE) {
      // Bottom-up to top-down: y is the lower edge.
      LONG height = cy;
      // The flip needs the height. A move alone does not bring it in cy, so the server is asked,
      // and 0 is used when it gives no reply.
      if (!(fl & SWP_SIZE)) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, hwnd), nullptr);
        height = g != nullptr ? g->height : 0;
        std::free(g);
      }
      mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      values[n++] = static_cast<uint32_t>(x);
      // On a screen 1080 high, y = 100 with height 200 gives a top edge of 1080 - 100 - 200 = 780.
      values[n++] = static_cast<uint32_t>(hab->X.Screen->height_in_pixels - y - height);
    }
    if (fl & SWP_SIZE) {
      // Leaves before any configure request is sent, so a bad size does not move the window
      // either.
      if (cx <= 0 || cy <= 0 || cx > 32767 || cy > 32767) return FALSE;
      mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values[n++] = static_cast<uint32_t>(cx);
      values[n++] = static_cast<uint32_t>(cy);
    }
    xcb_configure_window(c, hwnd, mask, values);
    // The client follows at once instead of waiting for the frame's notification. Width and height
    // are the last two values: at index 2 after a move, at 0 without one.
    if (own && (fl & SWP_SIZE) && hwnd == w.Frame)
      xcb_configure_window(c, w.Client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values + n - 2);
  }
  if ((fl & SWP_ZORDER) && behind == HWND_TOP) {
    uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, hwnd, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  if (fl & SWP_SHOW) xcb_map_window(c, hwnd);
  if (fl & SWP_HIDE) xcb_unmap_window(c, hwnd);
  xcb_flush(c);
  return TRUE;
}

// Only the frame's handle is accepted; a client's gives FALSE.
BOOL WinDestroyWindow(HWND hwnd) {
  PmAnchor* hab = pm::CurrentAnchor();
  pm::OwnWindow w;
  if (hab == nullptr || !pm::FindOwnWindow(hwnd, w) || hwnd != w.Frame) return FALSE;
  // Sent while the record and the X window still exist, so the procedure can still use its window;
  // Lock is not held here.
  if (w.Proc != nullptr) w.Proc(w.Client, WM_DESTROY, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> g(Lock);
    Windows.erase(w.Frame);
    FrameOfClient.erase(w.Client);
  }
  xcb_destroy_window(hab->X.Conn, w.Frame);
  xcb_flush(hab->X.Conn);
  return TRUE;
}

// The caller owns the returned space until WinEndPaint deletes it.
HPS WinBeginPaint(HWND hwnd, HPS, PRECTL rect) {
  PmAnchor* hab = pm::CurrentAnchor();
  pm::OwnWindow w;
  if (hab == nullptr || !pm::FindOwnWindow(hwnd, w)) return nullptr;
  // When no exposure is recorded, the area is the whole window.
  int16_t x1 = 0, y1 = 0, x2 = static_cast<int16_t>(w.Width), y2 = static_cast<int16_t>(w.Height);
  {
    std::lock_guard<std::mutex> g(Lock);
    // w is a copy, so the flags have to be cleared in the registry's own record.
    pm::OwnWindow& live = Windows[w.Frame];
    if (live.Invalid) {
      x1 = live.X1;
      y1 = live.Y1;
      x2 = live.X2;
      y2 = live.Y2;
    }
    // Cleared at the start of painting, not at its end: an exposure translated from now on posts a
    // new WM_PAINT.
    live.Invalid = false;
    live.PaintPosted = false;
  }
  auto* ps = new PmPresentationSpace;
  ps->Kind = PmPresentationSpace::Paint;
  ps->PaintConn = hab->X.Conn;
  ps->PaintWin = hwnd;
  // WinFillRect flips with this height, so one painting keeps one coordinate origin even if the
  // recorded size changes meanwhile.
  ps->PaintHeight = w.Height;
  ps->Gc = xcb_generate_id(hab->X.Conn);
  xcb_create_gc(hab->X.Conn, ps->Gc, hwnd, 0, nullptr);
  if (rect != nullptr) {
    // Bottom-up, exclusive upper-right.
    rect->xLeft = x1;
    rect->xRight = x2;
    // In a window 120 high, rows 10 to 30 from the top become yBottom 90 and yTop 110; WinFillRect
    // turns yTop back into 120 - 110 = 10.
    rect->yBottom = w.Height - y2;
    rect->yTop = w.Height - y1;
  }
  return ps;
}

BOOL WinFillRect(HPS hps, PRECTL rect, LONG color) {
  if (hps == nullptr || rect == nullptr || hps->Kind != PmPresentationSpace::Paint) return FALSE;
  PmAnchor* hab = pm::CurrentAnchor();
  if (hab == nullptr) return FALSE;
  // The system colour is compared first; any other value is taken as RGB in its low 24 bits.
  uint32_t rgb = color == SYSCLR_DIALOGBACKGROUND ? DialogBackgroundRgb : static_cast<uint32_t>(color) & 0xFFFFFF;
  uint32_t pixel = PixelOf(hab->X.Screen, rgb);
  xcb_change_gc(hps->PaintConn, hps->Gc, XCB_GC_FOREGROUND, &pixel);
  LONG w = rect->xRight - rect->xLeft, h = rect->yTop - rect->yBottom;
  // An empty rectangle counts as success. The test must precede the casts below, where a negative
  // size would turn into a large unsigned one.
  if (w <= 0 || h <= 0) return TRUE;
  xcb_rectangle_t r{static_cast<int16_t>(rect->xLeft), static_cast<int16_t>(hps->PaintHeight - rect->yTop),
                    static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(hps->PaintConn, hps->PaintWin, hps->Gc, 1, &r);
  return TRUE;
}

// The flush sends drawing that may still be in the connection's buffer. hps is deleted and must
// not be used afterwards.
BOOL WinEndPaint(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Paint) return FALSE;
  xcb_free_gc(hps->PaintConn, hps->Gc);
  xcb_flush(hps->PaintConn);
  delete hps;
  return TRUE;
}

// A window's presentation space is the graphics services' own kind of space.
HPS WinGetPS(HWND hwnd) { return pm::OpenWindowSource(hwnd); }
// Pairs with WinGetPS; a space from WinBeginPaint is ended by WinEndPaint.
BOOL WinReleasePS(HPS hps) { return pm::CloseWindowSource(hps) ? TRUE : FALSE; }
BOOL WinIsPSWindowShown(HPS hps) { return pm::WindowSourceShown(hps) ? TRUE : FALSE; }
