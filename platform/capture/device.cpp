// Memory device contexts and their presentation spaces. A context opens its
// own X connection to the anchor's display and learns the display's pixmap
// format and whether MIT-SHM and Composite can be used.
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/ps.h"

namespace {

// MIT-SHM needs the server on this machine: a display name with no host part
// (":0") or the "unix" host.
bool LocalDisplay(const std::string& name) {
  // The last colon parts the host from the display number, so a host that itself holds colons
  // stays whole: "unix:0.0" gives "unix" and ":0" gives an empty host. A name without a colon
  // counts as not local.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = name.substr(0, colon);
  // rfind with position 0 matches only at the start, so it tests a prefix. "localhost:10" fails
  // every test and goes without shared memory, since such a name may lead through a tunnel to
  // another machine.
  return host.empty() || host == "unix" || host.rfind("unix/", 0) == 0 || host.rfind('/', 0) == 0;
}

// What the services hand over: 32 bits a pel (B, G, R, unused), 24 (B, G,
// R) or 16 (5-6-5), in true colour. Empty when the root's format is one of
// them, else why not.
std::string UnsupportedFormat(const xcb_screen_t* screen, LONG bitsPerPel) {
  const xcb_visualtype_t* visual = nullptr;
  // The screen gives only the id of the root's visual; its class and colour masks are found by
  // walking the visuals of each depth.
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) visual = v.data;
  const bool trueColour = visual != nullptr && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR;
  // With no visual found the masks stay 0 and trueColour false, so the format is refused.
  const uint32_t r = visual ? visual->red_mask : 0, g = visual ? visual->green_mask : 0,
                 b = visual ? visual->blue_mask : 0;
  const bool bgr888 = r == 0xFF0000 && g == 0xFF00 && b == 0xFF;
  // The masks decide, not the depth: a depth 30 root may also take 32 bits a pel, but its ten-bit
  // masks do not match FF0000, FF00, FF.
  if (trueColour && (((bitsPerPel == 32 || bitsPerPel == 24) && bgr888) ||
                     (bitsPerPel == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F)))
    return std::string();
  char masks[64];
  std::snprintf(masks, sizeof masks, "masks %06X %06X %06X", r, g, b);
  return "the display's format is not supported: depth " + std::to_string(screen->root_depth) + ", " +
         std::to_string(bitsPerPel) + " bits per pel, " +
         (trueColour ? std::string("true colour, ") + masks : std::string("colours from a palette")) +
         "; true-colour displays of depth 16 (5-6-5), 24 and 32 can be recorded";
}

}  // namespace

// The caller owns the context returned and ends it with DevCloseDC. Each failure sets the last
// error and returns null.
HDC DevOpenDC(HAB hab, LONG type, PCSZ, LONG, PDEVOPENDATA, HDC) {
  if (hab == nullptr || type != OD_MEMORY) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "DevOpenDC: only memory contexts with an anchor are served");
    return nullptr;
  }
  auto* dc = new PmDeviceContext;
  std::string why;
  if (!pm::OpenX(hab->Display, dc->X, why)) {
    pm::SetLastError(PMERR_NO_DISPLAY, why);
    delete dc;
    return nullptr;
  }
  xcb_connection_t* c = dc->X.Conn;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // bits_per_pixel is the storage size, not the depth: depth 24 is commonly kept in 32 bits. If no
  // format matches, BitsPerPel stays 0 and the check below refuses the display.
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == dc->X.Screen->root_depth) {
      dc->BitsPerPel = f.data->bits_per_pixel;
      dc->ScanlinePad = f.data->scanline_pad;
    }
  // From here on the connection is open, so a failure must close it before the context is deleted.
  if (std::string why = UnsupportedFormat(dc->X.Screen, dc->BitsPerPel); !why.empty()) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "DevOpenDC: " + why);
    pm::CloseX(dc->X);
    delete dc;
    return nullptr;
  }
  // Extension data belongs to the connection and must not be freed, unlike the version replies.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm != nullptr && shm->present && LocalDisplay(hab->Display)) {
    xcb_shm_query_version_reply_t* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    dc->HasShm = v != nullptr;
    std::free(v);
  }
  const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
  if (comp != nullptr && comp->present) {
    xcb_composite_query_version_reply_t* v =
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    // NameWindowPixmap arrived with 0.2.
    dc->HasComposite = v != nullptr && (v->major_version > 0 || v->minor_version >= 2);
    std::free(v);
  }
  pm::ClearLastError();
  return dc;
}

LONG DevCloseDC(HDC hdc) {
  // Presentation space and bitmaps point back to this context, and bitmaps use its connection, so
  // they must go first.
  if (hdc == nullptr || hdc->Associated != nullptr || hdc->Bitmaps > 0) return DEV_ERROR;
  pm::CloseX(hdc->X);
  delete hdc;
  return DEV_OK;
}

// Links space and context both ways; a context serves one space at a time.
HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL size, ULONG) {
  if (hab == nullptr || hdc == nullptr || hdc->Associated != nullptr) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiCreatePS: no anchor or device context, or one already in use");
    return nullptr;
  }
  auto* ps = new PmPresentationSpace;
  ps->Kind = PmPresentationSpace::Memory;
  ps->Dc = hdc;
  if (size != nullptr) ps->Page = *size;
  hdc->Associated = ps;
  return ps;
}

BOOL GpiDestroyPS(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory) return FALSE;
  // The bitmap and the context outlive the space, so their pointers to it are cleared before it is
  // deleted; both can then be used with another space.
  if (hps->Bitmap != nullptr) hps->Bitmap->SelectedIn = nullptr;
  hps->Dc->Associated = nullptr;
  delete hps;
  return TRUE;
}

BOOL GpiQueryDeviceBitmapFormats(HPS hps, LONG count, PLONG array) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || array == nullptr || count < 2) {
    pm::SetLastError(PMERR_INVALID_PARAMETER, "GpiQueryDeviceBitmapFormats: not a memory presentation space");
    return FALSE;
  }
  // Formats are pairs of planes and bits a pel. Only one is reported and the rest is zeroed: a
  // count of 4 on a 32-bit display gives 1, 32, 0, 0.
  array[0] = 1;
  array[1] = hps->Dc->BitsPerPel;
  for (LONG i = 2; i < count; ++i) array[i] = 0;
  return TRUE;
}
