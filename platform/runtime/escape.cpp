#include <cstdio>

#include "rtl.h"

namespace {

void AppendHex(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

// Bytes of the printable character at s[i] kept as it stands, or 0: C1
// controls, though well-formed, act on terminals too.
size_t Printable(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = Utf8Sequence(s, i, &cp);
  return cp >= 0x80 && cp <= 0x9F ? 0 : n;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes of a character kept as it stands; 0 for one shown in hex.
    const size_t n = (c < 0x20 || c == 0x7F) ? 0 : Printable(text, i);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      AppendHex(out, c);
      ++i;
    }
  }
  return out;
}
