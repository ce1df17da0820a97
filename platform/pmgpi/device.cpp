// Memory device contexts and their presentation spaces. A context opens its
// own X connection to the anchor's display and learns the display's pixmap
// format and whether MIT-SHM and Composite can be used.
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pmgpi/ps.h"

namespace {

// MIT-SHM needs the server on this machine: a display name with no host part
// (":0") or the "unix" host.
bool LocalDisplay(const std::string& name) {
  // The last colon splits host from display number: "unix:0" gives "unix" and passes, "box:0.0"
  // gives "box" and fails.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = name.substr(0, colon);
  return host.empty() || host == "unix" || host.rfind("unix/", 0) == 0 || host.rfind('/', 0) == 0;
}

}  // namespace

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
  // Depth and storage size differ: a root depth of 24 is commonly stored in 32 bits per pel, so
  // the size has to come from the server's format list.
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == dc->X.Screen->root_depth) {
      dc->BitsPerPel = f.data->bits_per_pixel;
      dc->ScanlinePad = f.data->scanline_pad;
    }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  // The extension being present is not enough, since a server on another machine cannot attach
  // this machine's memory segments.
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
  // Teardown has an order: the bitmaps counted on the context and its presentation space must be
  // gone before the connection they use is closed.
  if (hdc == nullptr || hdc->Associated != nullptr || hdc->Bitmaps > 0) return DEV_ERROR;
  pm::CloseX(hdc->X);
  delete hdc;
  return DEV_OK;
}

HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL size, ULONG) {
  // A context carries one space at a time; Associated is set here, cleared by GpiDestroyPS, and
  // blocks DevCloseDC in between.
  if (hab == nullptr || hdc == nullptr || hdc->Associated != nullptr) return nullptr;
  auto* ps = new PmPresentationSpace;
  ps->Kind = PmPresentationSpace::Memory;
  ps->Dc = hdc;
  if (size != nullptr) ps->Page = *size;
  hdc->Associated = ps;
  return ps;
}

BOOL GpiDestroyPS(HPS hps) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory) return FALSE;
  // The selected bitmap outlives the space, so its back pointer is cleared rather than left
  // dangling.
  if (hps->Bitmap != nullptr) hps->Bitmap->SelectedIn = nullptr;
  hps->Dc->Associated = nullptr;
  delete hps;
  return TRUE;
}

BOOL GpiQueryDeviceBitmapFormats(HPS hps, LONG count, PLONG array) {
  if (hps == nullptr || hps->Kind != PmPresentationSpace::Memory || array == nullptr || count < 2) return FALSE;
  array[0] = 1;
  array[1] = hps->Dc->BitsPerPel;
  // One pair is all there is to report, so a count of 4 at 32 bits per pel yields 1, 32, 0, 0.
  for (LONG i = 2; i < count; ++i) array[i] = 0;
  return TRUE;
}
