/*
 * Builds a temporary locale object for one category of the user's settings, reads or applies it,
 * and frees it before returning, so the program's global locale is never changed. The separator is
 * read straight from the object, while upper-casing installs it on the calling thread for the
 * length of the conversion.
 */
#include "nls.h"

#include "rtl.h"

#include <langinfo.h>
#include <locale.h>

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
  // The separator is copied into result before this, because sep points into the locale's own
  // data.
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
    // -1 is an invalid sequence, -2 one cut short by the end of text.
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
    if (m == static_cast<size_t>(-1))
      out.append(text.substr(i, n));
    else
      out.append(buf, m);
    i += n;
  }
  // The thread must stop using loc before it is freed.
  uselocale(old);
  freelocale(loc);
  return out;
}
