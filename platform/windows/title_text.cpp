// Window titles as text: the bytes of a title property turned into UTF-8 by
// the property's type. STRING is Latin-1; COMPOUND_TEXT is ISO 2022 with the
// character sets X designates in it (decoded here through the C library's
// converters, as Xlib's text-property conversion does); UTF8_STRING, and any
// type we cannot read, stay as they are.
#include "windows/title_text.h"

#include <iconv.h>

#include "nls.h"
#include "rtl.h"

#include <cerrno>
#include <string_view>

namespace pm {
namespace {

void AppendLatin1(std::string& out, std::string_view bytes) {
  for (char ch : bytes) AppendUtf8(out, static_cast<unsigned char>(ch));
}

void AppendConverted(std::string& out, std::string_view bytes, const char* encoding) {
  NlsAppendAsUtf8(out, bytes, encoding);
}

// A character set designated in compound text.
struct Charset {
  const char* Encoding = "ISO-8859-1";  // for the C library's converter
  int Width = 1;                        // bytes a character
  bool Ascii = false;                   // GL ASCII: the bytes as they are
};

// The set that a final byte names: 94-sets of one byte (ESC ( F), 96-sets
// (ESC - F), 94^2-sets (ESC $ ( F, ESC $ ) F). Null for one we do not know.
// JIS-Roman (J) differs from ASCII in two signs only and is read as ASCII;
// JIS X 0201 katakana (I) is the high half of that set.
const char* Charset94(char f) { return f == 'B' || f == 'J' ? "ASCII" : f == 'I' ? "JIS_X0201" : nullptr; }
const char* Charset96(char f) {
  switch (f) {
    case 'A': return "ISO-8859-1";
    case 'B': return "ISO-8859-2";
    case 'C': return "ISO-8859-3";
    case 'D': return "ISO-8859-4";
    case 'F': return "ISO-8859-7";
    case 'G': return "ISO-8859-6";
    case 'H': return "ISO-8859-8";
    case 'L': return "ISO-8859-5";
    case 'M': return "ISO-8859-9";
    case 'b': return "ISO-8859-15";
    default: return nullptr;
  }
}
// Two-byte sets, read as the EUC form whose code set 1 they are (both bytes
// with the high bit set).
const char* Charset94x2(char f) { return f == 'A' ? "EUC-CN" : f == 'B' ? "EUC-JP" : f == 'C' ? "EUC-KR" : nullptr; }

std::string CompoundTextToUtf8(std::string_view t) {
  std::string out;
  Charset gl{"ASCII", 1, true}, gr{"ISO-8859-1", 1, false};
  size_t i = 0;
  while (i < t.size()) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == 0x1B) {
      std::string_view rest = t.substr(i + 1);
      auto at = [&](size_t k) { return k < rest.size() ? rest[k] : '\0'; };
      if (at(0) == '(' && Charset94(at(1))) {
        gl = Charset{Charset94(at(1)), 1, at(1) != 'I'};
        i += 3;
      } else if (at(0) == ')' && Charset94(at(1))) {
        gr = Charset{Charset94(at(1)), 1, false};
        i += 3;
      } else if (at(0) == '-' && Charset96(at(1))) {
        gr = Charset{Charset96(at(1)), 1, false};
        i += 3;
      } else if (at(0) == '$' && (at(1) == '(' || at(1) == ')') && Charset94x2(at(2))) {
        (at(1) == '(' ? gl : gr) = Charset{Charset94x2(at(2)), 2, false};
        i += 4;
      } else if (at(0) == '%' && at(1) == 'G') {
        // UTF-8 up to ESC % @.
        size_t end = t.find("\x1b%@", i + 3);
        out.append(t.substr(i + 3, end == std::string_view::npos ? std::string_view::npos : end - i - 3));
        i = end == std::string_view::npos ? t.size() : end + 3;
      } else if (at(0) == '%' && at(1) == '/' && rest.size() >= 5) {
        // An extended segment: ESC % / F M L, the encoding's name, STX, data.
        size_t length = (static_cast<unsigned char>(at(3)) & 0x7F) * 128 + (static_cast<unsigned char>(at(4)) & 0x7F);
        std::string_view segment = rest.substr(5, length);
        size_t stx = segment.find('\x02');
        if (stx != std::string_view::npos) {
          std::string name(segment.substr(0, stx));
          if (name.size() > 2 && name.compare(name.size() - 2, 2, "-0") == 0) name.resize(name.size() - 2);
          AppendConverted(out, segment.substr(stx + 1), name.c_str());
        }
        i += 6 + length;
      } else {
        out += static_cast<char>(c);  // not a designation we know: kept (and shown escaped)
        ++i;
      }
      continue;
    }
    // A run of bytes in one half.
    const bool high = c >= 0xA0;
    const Charset& set = high ? gr : gl;
    size_t j = i;
    auto inHalf = [&](unsigned char b) { return high ? b >= 0xA0 : b >= 0x20 && b < 0x80; };
    while (j < t.size() && inHalf(static_cast<unsigned char>(t[j]))) ++j;
    if (j == i) {
      out += static_cast<char>(c);  // a control (tab, newline) or a C1 byte
      ++i;
      continue;
    }
    std::string run(t.substr(i, j - i));
    if (set.Ascii) {
      out += run;
    } else {
      if (!high)
        for (char& b : run) b = static_cast<char>(b | 0x80);  // GL bytes of the set as its high half
      if (set.Width == 1 && std::string_view(set.Encoding) == "ISO-8859-1") AppendLatin1(out, run);
      else AppendConverted(out, run, set.Encoding);
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string TitleToUtf8(std::string_view bytes, TitleType type, const std::string& typeName) {
  std::string out;
  switch (type) {
    case TitleType::Latin1: AppendLatin1(out, bytes); return out;
    case TitleType::CompoundText: return CompoundTextToUtf8(bytes);
    case TitleType::Other:
      // A text property in a locale's own encoding carries that encoding's
      // name as its type ("ISO8859-15", "EUC-JP", "KOI8-R").
      if (!typeName.empty()) {
        iconv_t cd = iconv_open("UTF-8", typeName.c_str());
        if (cd != reinterpret_cast<iconv_t>(-1)) {
          iconv_close(cd);
          AppendConverted(out, bytes, typeName.c_str());
          return out;
        }
      }
      break;
    case TitleType::Utf8: break;
  }
  return std::string(bytes);
}

}  // namespace pm
