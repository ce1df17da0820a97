#include "settings.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "nls.h"
#include "rtl.h"

RecordingSettingsRec RecordingSettings;

namespace {

std::vector<std::string> ProgramArguments;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void BadInteger(const std::string& value) {
  Raise<EConvertError>("'" + value + "' is not a valid integer value");
}

[[noreturn]] void BadFloat(const std::string& value) {
  Raise<EConvertError>("'" + value + "' is not a valid floating point value");
}

// Leading blanks, an optional sign, then decimal digits or "$" and hexadecimal
// digits, and nothing after them; the value must fit 32 signed bits.
LONG ParseInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i == text.size()) BadInteger(text);
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int d = base == 16 ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
    if (d < 0) BadInteger(text);
    magnitude = magnitude * base + d;
    if (magnitude > int64_t{1} << 31) BadInteger(text);
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) BadInteger(text);
  return static_cast<LONG>(value);
}

// Leading blanks, optional sign, digits, optionally the national decimal
// separator and digits, optionally an exponent, optional trailing blanks.
double ParseDecimal(const std::string& text, const std::string& separator) {
  std::string plain;  // the same number with "." for the C library
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) plain += text[i++];
    return i > start;
  };
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
  if (!digits()) BadFloat(text);
  if (!separator.empty() && text.compare(i, separator.size(), separator) == 0) {
    i += separator.size();
    plain += '.';
    if (!digits()) BadFloat(text);
  }
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    plain += 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    if (!digits()) BadFloat(text);
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i != text.size()) BadFloat(text);

  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  double value = strtod_l(plain.c_str(), nullptr, c);
  int err = errno;
  freelocale(c);
  if (err == ERANGE && std::isinf(value)) BadFloat(text);  // too large for a double
  if (err == ERANGE && value == 0.0) BadFloat(text);       // too small: it would read as 0
  return value;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Settings that no recording can work with are refused here, before any
// window or file exists, rather than failing later with a misleading
// message (or recording something wrong).
void RefuseUnworkableSettings() {
  auto& s = RecordingSettings;
  const double fps = s.FramesPerSecond;
  if (!(fps > 0.0)) Raise<Exception>("Parameter /F: a frame rate of " + Number(fps) + " per second is not above 0");
  // The movie stores the rate in hundredths of a picture per second.
  if (fps * 100.0 + 0.5 < 1.0)
    Raise<Exception>("Parameter /F: a frame rate of " + Number(fps) +
                     " per second is below 0.005, the least a movie can store (in hundredths)");
  if (s.SampleRate <= 0)
    Raise<Exception>("Parameter /R: a sampling rate of " + std::to_string(s.SampleRate) + " per second is not above 0");
  if (s.SampleRate > MaxSampleRate)
    Raise<Exception>("Parameter /R: a sampling rate of " + std::to_string(s.SampleRate) + " per second is above " +
                     std::to_string(MaxSampleRate) + ", the most that is recorded");
  // Every sound buffer holds one frame period; below one sample frame a
  // period it would hold nothing.
  if (static_cast<double>(s.SampleRate) < fps)
    Raise<Exception>("Parameter /R: a sampling rate of " + std::to_string(s.SampleRate) +
                     " per second is below the frame rate of " + Number(fps) +
                     " (/F): every frame period needs at least one sample");
  const double periods = static_cast<double>(s.RecordSeconds) * fps;
  if (std::fabs(periods) + 0.5 >= 2147483648.0)
    Raise<Exception>("Parameters /S and /M: " + std::to_string(s.RecordSeconds) + " seconds at " + Number(fps) +
                     " frames per second are " + Number(std::round(periods)) +
                     " frame periods, outside the count a movie keeps (-2147483648 to 2147483647)");
  if (s.Quality != -1 && (s.Quality < 1 || s.Quality > 100)) {
    const LONG used = s.Quality < 1 ? 1 : 100;
    std::fprintf(stderr,
                 "vidloom: /Q: quality %d is outside 1 to 100 (or -1, the codec's default); recording with %d\n",
                 static_cast<int>(s.Quality), static_cast<int>(used));
    s.Quality = used;
  }
}

void SetDefaults() {
  RecordingSettings.OutputName = "out";
  RecordingSettings.RecordSeconds = 0;
  RecordingSettings.Quality = -1;
  RecordingSettings.FramesPerSecond = 30.0;
  RecordingSettings.CodecModule = "ULCORT";
  RecordingSettings.CodecEntryName = "CodecEntry";
  RecordingSettings.SampleRate = 22050;
  RecordingSettings.SampleBytes = 2;
  RecordingSettings.Channels = 2;
  RecordingSettings.TargetTitle = "QIVU";
  RecordingSettings.KeepRowOrder = false;
  RecordingSettings.RecordWholeFrame = false;
  RecordingSettings.PassRawFrames = false;
  RecordingSettings.TargetWindowId = 0;
  RecordingSettings.PickTargetWindow = false;
}

// A window id as --list, xwininfo and wmctrl -l write it (0x and
// hexadecimal digits), in decimal, or "$" and hexadecimal digits; X ids
// fit 32 bits and 0 names no window.
ULONG ParseWindowId(const std::string& text) {
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (text.size() > 1 && text[0] == '$') {
    base = 16;
    i = 1;
  }
  uint64_t id = 0;
  bool ok = i < text.size();
  for (; ok && i < text.size(); ++i) {
    const int d = base == 16 ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
    if (d >= 0) id = id * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    ok = d >= 0 && id <= UINT32_MAX;
  }
  if (!ok || id == 0)
    Raise<Exception>("Parameter /I: '" + text +
                     "' is not a window id; write it as vidloom --list shows it (0x00600003), in decimal, or as $ "
                     "and hexadecimal digits");
  return static_cast<ULONG>(id);
}

// The character after the slash as typed; a national letter in UTF-8 is
// taken whole so that the message does not end in half a character.
std::string SecondCharacter(const std::string& arg) {
  if (arg.size() < 2) return std::string();
  auto lead = static_cast<unsigned char>(arg[1]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < want && 1 + n < arg.size() && (static_cast<unsigned char>(arg[1 + n]) & 0xC0) == 0x80) ++n;
  return arg.substr(1, n);
}

// Appended, not "/" + text: GCC 12 at -O3 takes the operator+ on a
// temporary for an overlapping copy of 2^63 bytes (-Wrestrict, GCC bug
// 105329).
std::string OptionName(const std::string& arg) {
  std::string name = "/";
  name += SecondCharacter(arg);
  return name;
}

// How an argument reads: an option, the output name (one that begins with
// "/" is an absolute path), or either of them.
enum class SlashReading { Option, Name, Either };

bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A further "/" after a first component that names an existing folder
// (/tmp/x, /home/me/clip) makes a path. Where that folder does not exist,
// an option written with a sign after its letter (/T:a/b) stays an option;
// a letter or digit there (/tmpx/clip) reads as a mistyped folder as well.
SlashReading ReadSlashArgument(const std::string& arg, std::string& folder) {
  const size_t slash = arg.find('/', 1);
  if (slash == std::string::npos || slash < 2) return SlashReading::Option;
  folder = arg.substr(0, slash);
  std::error_code e;
  if (std::filesystem::is_directory(folder, e)) return SlashReading::Name;
  if (slash > 2 && IsAsciiAlnum(arg[2])) return SlashReading::Either;
  return SlashReading::Option;
}

// Both readings of such an argument, for the refusal.
[[noreturn]] void RefuseEitherReading(const std::string& arg, const std::string& folder) {
  const std::string name = OptionName(arg);
  const std::string value = arg.size() >= 4 ? arg.substr(3) : std::string();
  const char letter = AsciiUpper(arg[1]);
  const bool known = std::string_view("SMDEQFRO8TLWI").find(letter) != std::string_view::npos;
  std::string option =
      known ? "the option " + name + " with the value \"" + value + "\" (written " + name + ":" + value + ")"
            : "the option " + name + ", which is unknown";
  Raise<Exception>("The argument " + arg + " is either the output name in the folder " + folder +
                   ", which does not exist, or " + option);
}

}  // namespace

void SetProgramArguments(int argc, char** argv) {
  ProgramArguments.clear();
  for (int i = 1; i < argc; ++i) ProgramArguments.emplace_back(argv[i]);
}

void ReadCommandLine() {
  SetDefaults();
  const std::string separator = NlsDecimalSeparator();
  auto& s = RecordingSettings;

  for (const std::string& arg : ProgramArguments) {
    // An empty word is a lone pair of double quotes: skipped.
    if (arg.empty()) continue;
    if (arg.size() > MaxArgumentLength) {
      if (arg[0] == '/') Raise<Exception>("Parameter " + OptionName(arg) + " is longer than 255 characters");
      Raise<Exception>("The output name is longer than 255 characters");
    }
    std::string folder;
    const SlashReading reading = arg[0] == '/' ? ReadSlashArgument(arg, folder) : SlashReading::Name;
    if (reading == SlashReading::Either) RefuseEitherReading(arg, folder);
    if (reading == SlashReading::Name) {
      s.OutputName = arg;
      continue;
    }
    char letter = arg.size() >= 2 ? arg[1] : '\0';
    char upper = AsciiUpper(letter);
    std::string value = arg.size() >= 4 ? arg.substr(3) : std::string();
    switch (upper) {
      case 'S': s.RecordSeconds = CheckedAdd32(s.RecordSeconds, ParseInteger(value)); break;
      case 'M': s.RecordSeconds = CheckedAdd32(s.RecordSeconds, CheckedMul32(60, ParseInteger(value))); break;
      case 'D': s.CodecModule = value; break;
      case 'E':
        if (value.size() > MaxCodecEntryNameLength)
          Raise<Exception>("Parameter " + OptionName(arg) + " names a codec entry longer than 31 characters");
        s.CodecEntryName = value;
        break;
      case 'Q': s.Quality = ParseInteger(value); break;
      case 'F': s.FramesPerSecond = ParseDecimal(value, separator); break;
      case 'R': s.SampleRate = ParseInteger(value); break;
      case 'O': s.Channels = 1; break;
      case '8': s.SampleBytes = 1; break;
      case 'T': s.TargetTitle = value; break;
      case 'L': s.KeepRowOrder = true; break;
      case 'W': s.RecordWholeFrame = true; break;
      case 'I':
        if (arg.size() > 2 && value.empty())
          Raise<Exception>("Parameter " + OptionName(arg) +
                           " has no window id; give one as vidloom --list shows it (/I:0x00600003), or /I alone to "
                           "click the window to record");
        s.PickTargetWindow = arg.size() == 2;
        s.TargetWindowId = s.PickTargetWindow ? 0 : ParseWindowId(value);
        break;
      default: Raise<Exception>("Unknown parameter /" + SecondCharacter(arg));
    }
  }

  if (s.FramesPerSecond == 0.0) Raise<EZeroDivide>(SZeroDivide);
  RefuseUnworkableSettings();
  s.PassRawFrames = NlsUpperCase(s.CodecModule) == "ZOMPA";
  if (s.OutputName.size() >= 4 && NlsUpperCase(s.OutputName.substr(s.OutputName.size() - 4)) == ".AVI")
    s.OutputName.erase(s.OutputName.size() - 4);
}
