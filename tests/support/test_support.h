// What tests of every kind share: a private folder removed afterwards, and
// the message of the exception a call raises.
#pragma once

#include <string>
#include <typeinfo>

#include "rtl.h"

namespace vltest {

// A folder of its own under $TMPDIR (else /tmp), or under the folder given,
// removed with everything in it when the test ends, also where the test
// took its permissions away.
class TempDir {
 public:
  explicit TempDir(const char* under = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return Path + "/" + name; }

  const std::string Path;
};

// The message of the exception of exactly class E that f raises; otherwise
// what happened instead ("wrong class EConvertError: ...", "nothing raised").
template <class E, class F>
std::string Raises(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    if (typeid(e) == typeid(E)) return e.Message;
    return std::string("wrong class ") + e.ClassName() + ": " + e.Message;
  }
  return "nothing raised";
}

}  // namespace vltest
