// What covers a window: its top-level ancestor's place among the root's
// children (bottom to top) and the rectangles of the viewable ones above it.
#include "capture/cover.h"

#include <cstdlib>

namespace pm {

namespace {

struct Rect {
  long X0, Y0, X1, Y1;
};

bool Overlap(const Rect& a, const Rect& b) { return a.X0 < b.X1 && b.X0 < a.X1 && a.Y0 < b.Y1 && b.Y0 < a.Y1; }

// The window's place now.
Covering Compute(CoverWatch& watch, xcb_connection_t* c, xcb_window_t root, xcb_window_t w, long screenW,
                 long screenH) {
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  xcb_translate_coordinates_reply_t* t =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
  bool answered = a != nullptr && g != nullptr && t != nullptr;
  bool viewable = answered && a->map_state == XCB_MAP_STATE_VIEWABLE;
  Rect mine{};
  watch.Menus = 0;
  if (answered) {
    // Outer edges: the border too is read.
    mine = Rect{t->dst_x - g->border_width, t->dst_y - g->border_width, t->dst_x + g->width + g->border_width,
                t->dst_y + g->height + g->border_width};
  }
  std::free(a);
  std::free(g);
  std::free(t);
  if (!answered) return Covering::Unknown;
  if (!viewable) return Covering::Hidden;
  watch.WinX0 = static_cast<int32_t>(mine.X0);
  watch.WinY0 = static_cast<int32_t>(mine.Y0);
  // A part off the screen: covered, and the windows above are still looked
  // at for the client's menus.
  const bool offScreen = mine.X0 < 0 || mine.Y0 < 0 || mine.X1 > screenW || mine.Y1 > screenH;
  // The top-level ancestor: a window manager's frame, or the window itself.
  xcb_window_t top = w;
  for (int depth = 0; depth < 64; ++depth) {
    xcb_query_tree_reply_t* q = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
    if (q == nullptr) return Covering::Unknown;
    xcb_window_t parent = q->parent;
    std::free(q);
    if (parent == root || parent == XCB_WINDOW_NONE) break;
    top = parent;
  }
  xcb_query_tree_reply_t* q = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (q == nullptr) return Covering::Unknown;
  const xcb_window_t* kids = xcb_query_tree_children(q);
  int n = xcb_query_tree_children_length(q), at = -1;
  for (int i = 0; i < n; ++i)
    if (kids[i] == top) at = i;
  if (at < 0) {
    std::free(q);
    return Covering::Unknown;  // reparented meanwhile: its event is on the way
  }
  // The questions of up to Batch windows at once, then their answers: a
  // round trip a batch, and nothing allocated of our own (this runs in the
  // recording loop).
  constexpr int Batch = 64;
  xcb_get_window_attributes_cookie_t ac[Batch];
  xcb_get_geometry_cookie_t gc[Batch];
  bool covered = false;
  // All of them: the client's menus among them are wanted too.
  for (int from = at + 1; from < n; from += Batch) {
    int count = n - from < Batch ? n - from : Batch;
    for (int i = 0; i < count; ++i) {
      ac[i] = xcb_get_window_attributes(c, kids[from + i]);
      gc[i] = xcb_get_geometry(c, kids[from + i]);
    }
    for (int i = 0; i < count; ++i) {
      xcb_get_window_attributes_reply_t* sa = xcb_get_window_attributes_reply(c, ac[i], nullptr);
      xcb_get_geometry_reply_t* sg = xcb_get_geometry_reply(c, gc[i], nullptr);
      // One destroyed meanwhile covers nothing; its event follows.
      if (sa != nullptr && sg != nullptr && sa->map_state == XCB_MAP_STATE_VIEWABLE &&
          sa->_class != XCB_WINDOW_CLASS_INPUT_ONLY) {
        Rect r{sg->x, sg->y, sg->x + sg->width + 2L * sg->border_width, sg->y + sg->height + 2L * sg->border_width};
        if (Overlap(mine, r)) {
          covered = true;
          const uint32_t owner = kids[from + i] & ~watch.OwnerMask;
          if (sa->override_redirect && (owner == watch.Owner || owner == watch.InnerOwner)) {
            // The topmost are kept where there are more.
            if (watch.Menus == CoverWatch::MaxMenus) {
              for (int k = 1; k < watch.Menus; ++k) watch.Menu[k - 1] = watch.Menu[k];
              --watch.Menus;
            }
            CoverMenu& m = watch.Menu[watch.Menus++];
            m.Win = kids[from + i];
            m.X0 = static_cast<int32_t>(r.X0);
            m.Y0 = static_cast<int32_t>(r.Y0);
            m.X1 = static_cast<int32_t>(r.X1);
            m.Y1 = static_cast<int32_t>(r.Y1);
            m.InsideX = m.X0 + sg->border_width;
            m.InsideY = m.Y0 + sg->border_width;
            m.Depth = sg->depth;
          }
        }
      }
      std::free(sa);
      std::free(sg);
    }
  }
  std::free(q);
  return covered || offScreen ? Covering::Some : Covering::Nothing;
}

bool HasProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  xcb_get_property_reply_t* p =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  bool has = p != nullptr && p->type != XCB_ATOM_NONE;
  std::free(p);
  return has;
}

// The first window with WM_STATE at or below w, three levels down at most
// (a frame holds the client, at times inside a window of its own); 0 when
// w has it itself or none has.
xcb_window_t ClientInside(xcb_connection_t* c, xcb_window_t w) {
  const xcb_atom_t state = Atom(c, "WM_STATE");
  if (state == XCB_ATOM_NONE || HasProperty(c, w, state)) return 0;
  xcb_window_t level[64];
  int count = 1;
  level[0] = w;
  for (int depth = 0; depth < 3 && count > 0; ++depth) {
    xcb_window_t next[64];
    int found = 0;
    for (int i = 0; i < count; ++i) {
      xcb_query_tree_reply_t* q = xcb_query_tree_reply(c, xcb_query_tree(c, level[i]), nullptr);
      if (q == nullptr) continue;
      const xcb_window_t* kids = xcb_query_tree_children(q);
      const int n = xcb_query_tree_children_length(q);
      for (int k = 0; k < n; ++k) {
        if (HasProperty(c, kids[k], state)) {
          const xcb_window_t client = kids[k];
          std::free(q);
          return client;
        }
        if (found < 64) next[found++] = kids[k];
      }
      std::free(q);
    }
    for (int i = 0; i < found; ++i) level[i] = next[i];
    count = found;
  }
  return 0;
}

}  // namespace

bool WatchCover(const std::string& display, xcb_window_t w, CoverWatch& watch, std::string& why) {
  watch = CoverWatch{};
  if (!OpenX(display, watch.X, why)) return false;
  xcb_connection_t* c = watch.X.Conn;
  uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_generic_error_t* e =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, watch.X.Screen->root, XCB_CW_EVENT_MASK, &mask));
  if (e != nullptr) {
    why = "the root window's structure cannot be followed: " + XErrorText(e);
    std::free(e);
    CloseX(watch.X);
    return false;
  }
  watch.Win = w;
  // A window manager's frame (no WM_STATE while the client inside has it):
  // the menus are the client's.
  watch.OwnerMask = xcb_get_setup(c)->resource_id_mask;
  watch.Owner = watch.InnerOwner = w & ~watch.OwnerMask;
  const xcb_window_t inner = ClientInside(c, w);
  if (inner != 0) watch.InnerOwner = inner & ~watch.OwnerMask;
  return true;
}

Covering WhatCovers(CoverWatch& watch) {
  xcb_connection_t* c = watch.X.Conn;
  if (c == nullptr) return Covering::Unknown;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    watch.Known = false;
    std::free(ev);
  }
  if (watch.Known) return static_cast<Covering>(watch.State);
  xcb_screen_t* s = watch.X.Screen;
  Covering now = Compute(watch, c, s->root, watch.Win, s->width_in_pixels, s->height_in_pixels);
  watch.State = static_cast<int>(now);
  watch.Known = now != Covering::Unknown;
  // An event that came while asking is of a change the answer may miss.
  if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
    watch.Known = false;
    std::free(ev);
  }
  return now;
}

void StopWatchingCover(CoverWatch& watch) {
  CloseX(watch.X);
  watch = CoverWatch{};
}

}  // namespace pm
