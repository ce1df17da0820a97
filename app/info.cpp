/*
 * Answers a command line that asks about the program instead of starting a recording. The entry
 * point calls it before the arguments are stored or parsed, and a true result ends the run there,
 * so no settings are read and no control window is opened. Help and version only print text; the
 * window list also needs the display, so it opens and closes its own window-system session. Output
 * is flushed before success is reported.
 */
#include "info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_window.h"
#include "rtl.h"
#include "shell.h"

namespace {

// The defaults quoted here are typed by hand; SetDefaults in settings.cpp holds the values really
// used, so change both together. The option letters likewise have to match the switch in
// ReadCommandLine.
const char HelpText[] =
    "Usage: vidloom [options] [name]\n"
    "       vidloom --help | -h | --version | --list\n"
    "\n"
    "Records the window titled exactly as /T says (default \"QIVU\") into\n"
    "name.AVI, and line-in sound into name.WAV (default name \"out\"). Close\n"
    "the Vidloom window, or press Ctrl-C, to stop before the time is up.\n"
    "\n"
    "Options begin with \"/\"; the letter may be either case, the character\n"
    "after it is skipped (/S:10 = /S=10), and they may come in any order:\n"
    "  /S:n       record n more seconds (adds up; without /S or /M one picture)\n"
    "  /M:n       record n more minutes (adds up with /S)\n"
    "  /F:x       frames per second, with the locale's decimal separator (30)\n"
    "  /T:title   exact title of the window to record (\"QIVU\")\n"
    "  /I:id      record the window with this id instead, as --list, xwininfo\n"
    "             and wmctrl -l write it (0x00600003, decimal or $hex); a\n"
    "             frame's or child's id stands for its application window\n"
    "  /I         click the window to record (Escape cancels; 30 s at most);\n"
    "             the time counts from the click\n"
    "  /W         record the whole frame, title bar and border included\n"
    "  /L         keep the rows bottom row first (the movie plays upside down)\n"
    "  /D:module  codec module (ULCORT)\n"
    "  /E:entry   the codec module's entry name (CodecEntry)\n"
    "  /Q:n       codec quality 1 to 100; -1 is the codec's default (-1)\n"
    "  /R:n       sound samples per second (22050)\n"
    "  /O         mono sound instead of stereo\n"
    "  /8         8-bit sound instead of 16-bit\n"
    "  name       base name of the output files (out); a trailing .avi is\n"
    "             dropped; its folder must exist. An argument that begins\n"
    "             with \"/\" and holds another \"/\" is the name when the folder\n"
    "             before that \"/\" exists (/tmp/clip, ~/clip, \"$PWD/clip\"),\n"
    "             else an option (/T:a/b); when a letter or digit follows\n"
    "             the option letter and the folder is missing (/tmpx/clip),\n"
    "             it is refused as either.\n"
    "Integers are decimal or $ and hexadecimal digits (/M:$A).\n"
    "\n"
    "Codecs (/D):\n"
    "  ULCORT     Motion JPEG (the default)\n"
    "  ZOMPA      uncompressed 24-bit RGB\n"
    "  H264       H.264 (module h264.so); /E:Lossless: lossless RGB H.264\n"
    "  other      the codec module other.so from VIDLOOM_CODEC_PATH or the\n"
    "             installed codec folder\n"
    "\n"
    "As the only argument:\n"
    "  --help, -h this text\n"
    "  --version  the version\n"
    "  --list     every window the lookup looks at, topmost first: window id,\n"
    "             client size and title. (A file named --help is ./--help.)\n"
    "\n"
    "Environment:\n"
    "  DISPLAY             the X display to record from\n"
    "  AUDIODEV            the ALSA capture device (default \"default\")\n"
    "  VIDLOOM_CODEC_PATH  colon-separated folders searched for codec modules\n"
    "\n"
    "Exit code 0 after a recording that ended normally, 1 after an error.\n"
    "See vidloom(1).\n";

// Uses the same global anchor block as RunShell, which is free here because main returns after an
// answered request and never reaches the shell.
void ListWindows() {
  AnchorBlock = WinInitialize(0);
  // No anchor block exists at this point, so the error text is asked for with NULLHANDLE.
  if (AnchorBlock == NULLHANDLE) Raise<Exception>(WinGetLastErrorText(NULLHANDLE));
  ListTargetFrames();
  WinTerminate(AnchorBlock);
  // Cleared so that the global does not keep a handle whose session has ended.
  AnchorBlock = NULLHANDLE;
}

}  // namespace

// argc counts the program name, so 2 means exactly one argument: "vidloom --list /S:10" has 3 and
// goes on to ReadCommandLine.
bool AnswerInformationRequest(int argc, char** argv) {
  if (argc != 2) return false;
  const char* word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
    std::fputs(HelpText, stdout);
  } else if (std::strcmp(word, "--version") == 0) {
    std::printf("vidloom %s\n", VIDLOOM_VERSION);
  } else if (std::strcmp(word, "--list") == 0) {
    ListWindows();
  } else {
    // A lone output name or option, such as "clip" or "/S:10", ends up here and is left for the
    // normal parsing.
    return false;
  }
  // Standard output may be buffered, so a full disk or closed pipe can show up only now; raising
  // makes the exit code 1 instead of 0.
  if (std::fflush(stdout) != 0) Raise<Exception>(std::string("Standard output: ") + std::strerror(errno));
  return true;
}
