// Window titles as text (UTF-8), from the bytes and type of a title property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm {

enum class TitleType {
  Utf8,          // UTF8_STRING
  Latin1,        // STRING
  CompoundText,  // COMPOUND_TEXT
  Other,         // any other type: the encoding its name gives (as a
                 // locale's text property is typed), else taken as it is
};

std::string TitleToUtf8(std::string_view bytes, TitleType type, const std::string& typeName = std::string());

}  // namespace pm
