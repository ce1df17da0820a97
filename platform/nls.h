// National settings of the user: the decimal separator of the numeric locale
// and the case map of the character-type locale, both as the C library
// resolves LC_ALL, LC_NUMERIC / LC_CTYPE and LANG.
#pragma once

#include <string>
#include <string_view>

// The user's decimal separator; "." where no locale is set or it cannot be
// loaded. May be more than one byte in a multibyte locale.
std::string NlsDecimalSeparator();

// Upper-cases text through the user's character-type locale, national letters
// included; in a multibyte locale character by character. Bytes that do not
// form a character stay as they are.
std::string NlsUpperCase(std::string_view text);

// Text typed by the user (a command-line argument) as UTF-8: converted from
// the encoding of the user's character-type locale; taken as UTF-8 already
// where the locale is UTF-8 or names no encoding of its own (C, POSIX).
// Bytes that do not form a character of that encoding stay as they are.
std::string NlsTextToUtf8(std::string_view text);

// Appends bytes in the named encoding to out as UTF-8 (through iconv). A byte
// that is not a character of the encoding is kept as it is; an encoding
// iconv does not know leaves all the bytes as they are.
void NlsAppendAsUtf8(std::string& out, std::string_view bytes, const char* encoding);
