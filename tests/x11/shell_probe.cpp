// The program as a user starts it, with a recording thread of the test's
// own (VL_PROBE picks what it does):
//   record  grab pictures until a stop is requested, then end as the engine does
//   finish  grab three pictures, check the window's pels, end by itself
//   raise   raise an exception on the recording thread
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture_surface.h"
#include "capture_thread.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

void CaptureThread(ULONG) {
  const char* mode = std::getenv("VL_PROBE");
  std::string m = mode != nullptr ? mode : "record";
  if (m == "raise") Raise<Exception>("The probe failed on purpose");
  CaptureSurface s = CreateCaptureSurface();
  int grabs = 0;
  bool pelsOk = true;
  while (!StopRequested && !(m == "finish" && grabs == 3)) {
    GrabPicture(s);
    GpiQueryBitmapBits(s.MemoryPS, 0, CaptureHeight, s.SourceBits, &s.BitsInfo);
    // The fixture's pel (0, top row) is blue 0x40 only; it lands in the
    // last row of the bottom-up bits.
    uint32_t pel = 0;
    std::memcpy(&pel, s.SourceBits + static_cast<ptrdiff_t>(CaptureHeight - 1) * s.SourceStride,
                static_cast<size_t>(BitCount / 8));
    if (BitCount == 32 && (pel & 0xFFFFFF) != 0x000040) pelsOk = false;
    ++grabs;
    usleep(20000);  // 20 ms: a picture rate of a slow recording
  }
  ReleaseCaptureSurface(s);
  std::printf("stopped after %s grabs, pels %s\n", grabs > 0 ? "some" : "no", pelsOk ? "ok" : "wrong");
  std::fflush(stdout);
  WinPostMsg(ClientWindow, WM_CLOSE, nullptr, nullptr);
}

int main(int argc, char** argv) {
  RunOutermost([&] {
    SetProgramArguments(argc, argv);
    ReadCommandLine();
    RunShell();
  });
  return 0;
}
