// Base types of the platform layer. The program's own code is written against
// these names; widths are fixed (ULONG and LONG are 32 bits) while address
// fields are native pointers, so records may be larger than on a 32-bit system.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef uint32_t BOOL32;
typedef uint32_t BOOL;
typedef void* PVOID;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef USHORT* PUSHORT;
typedef BYTE* PBYTE;
typedef char* PSZ;
typedef const char* PCSZ;
typedef ULONG APIRET;
typedef ULONG FOURCC;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NULLHANDLE 0

// Window handles: a window-system identifier, opaque to the program.
typedef ULONG LHANDLE;
typedef LHANDLE HWND;
typedef HWND* PHWND;
typedef ULONG HMODULE;

// Handles of the window and graphics services, opaque to the program: the
// anchor block, device contexts, presentation spaces and bitmaps.
struct PmAnchor;
struct PmDeviceContext;
struct PmPresentationSpace;
struct PmBitmap;
typedef PmAnchor* HAB;
typedef PmDeviceContext* HDC;
typedef PmPresentationSpace* HPS;
typedef PmBitmap* HBITMAP;

// Error numbers of the window and graphics services (WinGetLastError).
typedef ULONG ERRORID;
constexpr ERRORID PMERR_OK = 0;
constexpr ERRORID PMERR_NO_DISPLAY = 0x1001;  // the X display cannot be reached
constexpr ERRORID PMERR_INVALID_HWND = 0x1001 + 1;
constexpr ERRORID PMERR_INVALID_PARAMETER = 0x1001 + 2;
constexpr ERRORID PMERR_RESOURCE = 0x1001 + 3;  // the server refused a request
constexpr ERRORID PMERR_NOT_IN_A_PM_SESSION = 0x1001 + 4;
constexpr ERRORID PMERR_DISPLAY_LOST = 0x1001 + 5;  // the X server went away while in use

struct POINTL {
  LONG x;
  LONG y;
};
typedef POINTL* PPOINTL;

struct SIZEL {
  LONG cx;
  LONG cy;
};
typedef SIZEL* PSIZEL;

struct RECTL {
  LONG xLeft;
  LONG yBottom;
  LONG xRight;
  LONG yTop;
};
typedef RECTL* PRECTL;

// One colour of a palette or colour table, as the graphics and file services
// both store it.
struct RGB2 {
  BYTE bBlue;
  BYTE bGreen;
  BYTE bRed;
  BYTE fcOptions;
};

constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<unsigned char>(a)) | (static_cast<ULONG>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<ULONG>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<ULONG>(static_cast<unsigned char>(d)) << 24);
}
