#include "nls.h"

#include "rtl.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>

namespace {

// A locale object for one category of the user's settings, or the C locale.
locale_t UserLocale(int mask) {
  locale_t loc = newlocale(mask, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(mask, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string NlsDecimalSeparator() {
  locale_t loc = UserLocale(LC_NUMERIC_MASK);
  if (loc == static_cast<locale_t>(0)) return ".";
  const char* sep = nl_langinfo_l(RADIXCHAR, loc);
  std::string result = (sep != nullptr && *sep != '\0') ? sep : ".";
  freelocale(loc);
  return result;
}

std::string NlsUpperCase(std::string_view text) {
  locale_t loc = UserLocale(LC_CTYPE_MASK);
  if (loc == static_cast<locale_t>(0)) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
  }
  locale_t old = uselocale(loc);
  std::string out;
  out.reserve(text.size());
  std::mbstate_t in{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += text[i];  // not a character here: kept as it is
      ++i;
      in = std::mbstate_t{};
      continue;
    }
    if (n == 0) n = 1;  // an embedded NUL
    wchar_t up = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc)));
    char buf[MB_LEN_MAX];
    std::mbstate_t outState{};
    size_t m = std::wcrtomb(buf, up, &outState);
    if (m == static_cast<size_t>(-1)) out.append(text.substr(i, n));
    else out.append(buf, m);
    i += n;
  }
  uselocale(old);
  freelocale(loc);
  return out;
}

std::string NlsTextToUtf8(std::string_view text) {
  locale_t loc = UserLocale(LC_CTYPE_MASK);
  std::string codeset;
  if (loc != static_cast<locale_t>(0)) {
    const char* name = nl_langinfo_l(CODESET, loc);
    codeset = name != nullptr ? name : "";
    freelocale(loc);
  }
  // The C and POSIX locales say nothing of an encoding (their code set is
  // plain ASCII, which UTF-8 contains).
  if (codeset.empty() || codeset == "UTF-8" || codeset == "ANSI_X3.4-1968") return std::string(text);
  std::string out;
  NlsAppendAsUtf8(out, text, codeset.c_str());
  return out;
}

void NlsAppendAsUtf8(std::string& out, std::string_view bytes, const char* encoding) {
  if (bytes.empty()) return;
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out.append(bytes);
    return;
  }
  std::string in(bytes);
  char* inp = in.data();
  size_t inLeft = in.size();
  while (inLeft > 0) {
    char buf[256];
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    out.append(buf, static_cast<size_t>(outp - buf));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte the encoding does not have: keep it, go on after it.
      out += *inp++;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
}
