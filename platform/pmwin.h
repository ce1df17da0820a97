// Window services over X11: the anchor block (the process's X connection),
// the message queue, window classes and standard frame windows, enumeration
// and queries of other applications' windows, painting, posting messages and
// the message box.
#pragma once

#include "os2def.h"

struct PmMessageQueue;
struct PmEnumeration;
typedef PmMessageQueue* HMQ;
typedef PmEnumeration* HENUM;

typedef PVOID MPARAM;
typedef PVOID MRESULT;
typedef char* PCHAR;
typedef MRESULT (*PFNWP)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
#define EXPENTRY

constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_TOP = 3;

struct QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  ULONG time;
  POINTL ptl;
  ULONG reserved;
};
typedef QMSG* PQMSG;

// Window position: note cy before cx.
struct SWP {
  ULONG fl;
  LONG cy;
  LONG cx;
  LONG y;
  LONG x;
  HWND hwndInsertBehind;
  HWND hwnd;
  ULONG ulReserved1;
  ULONG ulReserved2;
};
typedef SWP* PSWP;

constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_SIZE = 0x0007;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;

constexpr ULONG CS_SIZEREDRAW = 0x00000004;

constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG WS_CLIPCHILDREN = 0x20000000;

constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_SYSMENU = 0x00000002;
constexpr ULONG FCF_MENU = 0x00000004;
constexpr ULONG FCF_SIZEBORDER = 0x00000008;
constexpr ULONG FCF_MINBUTTON = 0x00000010;
constexpr ULONG FCF_MAXBUTTON = 0x00000020;
constexpr ULONG FCF_SHELLPOSITION = 0x00000400;
constexpr ULONG FCF_TASKLIST = 0x00000800;

constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_ZORDER = 0x0004;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;

constexpr LONG QWS_ID = -1;
constexpr USHORT FID_CLIENT = 0x8008;

constexpr LONG SYSCLR_DIALOGBACKGROUND = -34;

constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_ERROR = 0x0040;
constexpr ULONG MB_MOVEABLE = 0x4000;
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_CANCEL = 2;
constexpr ULONG MBID_ERROR = 0xFFFF;

// Connects to the X display named by DISPLAY. NULLHANDLE on failure; then
// WinGetLastError/WinGetLastErrorText (of NULLHANDLE) tell why. Also plugs
// the error box into the runtime's report.
HAB WinInitialize(ULONG options);
BOOL WinTerminate(HAB hab);
// The calling thread's last failure of these services, and its text (the
// library's own reason included); empty after success.
ERRORID WinGetLastError(HAB hab);
const char* WinGetLastErrorText(HAB hab);

// The queue of the calling thread. It also turns SIGINT, SIGTERM and SIGHUP
// into WM_CLOSE for the client of the last standard window created, as if
// the user had closed that window.
HMQ WinCreateMsgQueue(HAB hab, LONG size);
BOOL WinDestroyMsgQueue(HMQ hmq);

BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG style, ULONG windowWords);
// A top-level X window (the frame) with a child of the given class (the
// client, identifier FID_CLIENT). The client receives WM_CREATE inside this
// call; an exception from it leaves the call after the windows are removed.
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, PULONG createFlags, PCSZ clientClass, PCSZ title,
                        ULONG clientStyle, HMODULE resource, ULONG id, PHWND client);
// Positions are bottom-up from the lower-left corner of the screen.
BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinDestroyWindow(HWND hwnd);

// Waits for the next message for a window of this thread: posted messages
// first, then what the X server sends. FALSE when the message is WM_QUIT.
BOOL WinGetMsg(HAB hab, PQMSG qmsg, HWND filter, ULONG first, ULONG last);
MRESULT WinDispatchMsg(HAB hab, PQMSG qmsg);
// May be called from any thread; wakes the queue's WinGetMsg at once.
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// WM_CLOSE posts WM_QUIT; everything else returns 0.
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Enumeration: of HWND_DESKTOP, the top-level windows a user sees, top
// first (each standing for its frame); of a top-level window, its client.
// The list is taken when the enumeration begins.
HENUM WinBeginEnumWindows(HWND parent);
HWND WinGetNextWindow(HENUM henum);
BOOL WinEndEnumWindows(HENUM henum);
// The window's title as UTF-8 text: the client's _NET_WM_NAME, else WM_NAME
// decoded by its type (STRING is Latin-1, COMPOUND_TEXT ISO 2022). At most
// size - 1 bytes, never a character cut in two, NUL-terminated; returns the
// count of bytes.
LONG WinQueryWindowText(HWND hwnd, LONG size, PCHAR text);
USHORT WinQueryWindowUShort(HWND hwnd, LONG index);
// Current position (bottom-up) and size, outer border included.
BOOL WinQueryWindowPos(HWND hwnd, PSWP swp);
// With QW_PARENT, any window's parent: HWND_DESKTOP for a top-level window
// (a child of the screen's root, a window manager's frame too). NULLHANDLE
// for the desktop itself, and for an id that names no window (then
// WinGetLastError gives PMERR_INVALID_HWND).
constexpr LONG QW_PARENT = 5;
HWND WinQueryWindow(HWND hwnd, LONG cmd);

// Lets the user pick a window with the mouse: the pointer shows a cross
// over the whole screen, and note (if not null) goes to standard error once
// it does. Ends with PICK_WINDOW and *picked, the top-level window under
// the pointer, when a button is pressed and let go over another program's
// window (presses over the desktop or over windows of this program are
// ignored); PICK_ESCAPE when Escape is pressed; PICK_STOP when SIGINT,
// SIGTERM or SIGHUP comes while a message queue catches them (the stop
// stays pending for whoever ends the program); PICK_TIMEOUT when timeoutMs
// pass without a pick; PICK_ERROR when the pointer or keyboard cannot be
// grabbed (another program holds it) or the display fails, with the reason
// in WinGetLastErrorText.
constexpr ULONG PICK_WINDOW = 0, PICK_ESCAPE = 1, PICK_STOP = 2, PICK_TIMEOUT = 3, PICK_ERROR = 4;
ULONG WinPickWindow(HAB hab, PCSZ note, ULONG timeoutMs, PHWND picked);

// Painting of our own windows: the area to repaint, a fill, the end.
HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL rect);
BOOL WinFillRect(HPS hps, PRECTL rect, LONG color);
BOOL WinEndPaint(HPS hps);

// A window's presentation space to copy its pels from (GpiBitBlt), any
// window, on any thread: it holds its own X connection. With Composite the
// window is redirected while the space is held, so its own content is read.
HPS WinGetPS(HWND hwnd);
BOOL WinReleasePS(HPS hps);

// A box with the text and one OK button; returns when it is dismissed (OK,
// Enter, Escape or closing it: MBID_OK), or with MBID_CANCEL when SIGINT,
// SIGTERM or SIGHUP comes while a message queue catches them, so that a box
// nobody sees cannot keep the program from ending; at once, without a box,
// when such a signal came before and is still pending (nothing turned it
// into WM_CLOSE). Opens a connection of its
// own, so it may be called on any thread. MBID_ERROR at once where no display can be reached.
ULONG WinMessageBox(HWND parent, HWND owner, PCSZ text, PCSZ title, ULONG id, ULONG style);
