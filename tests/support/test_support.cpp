/*
 * Gives a test a folder of its own: mkdtemp picks the unique name on construction, and the
 * destructor deletes the whole tree.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vltest {

namespace {

std::string MakeTempDir(const char* under) {
  const char* base = under != nullptr ? under : getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vl-test.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return pattern;
  }
  return buf.data();
}

}  // namespace

TempDir::TempDir(const char* under) : Path(MakeTempDir(under)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Comes first: a folder without owner permissions could not be listed or emptied. The error code
  // keeps file errors from throwing out of the destructor.
  std::filesystem::permissions(Path, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(Path, ec);
}

}  // namespace vltest
