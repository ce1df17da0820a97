/*
 * Builds the codec folder list from the environment, then the program's own location, and hands it
 * to the registry as one string. A source that yields nothing is left out, so the result may be
 * empty.
 */
#include "codec_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "mmio.h"

namespace {

std::filesystem::path ProgramFolder() {
  std::error_code e;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", e);
  // On failure the empty path matches neither "bin" nor the build tree, leaving the environment's
  // folders alone.
  return e ? std::filesystem::path() : exe.parent_path();
}

// True when folder lies in the build tree (a test program built beside the
// program counts as well).
bool InBuildTree(const std::filesystem::path& folder) {
#ifdef VIDLOOM_BUILD_TREE
  std::error_code e;
  std::filesystem::path tree = std::filesystem::weakly_canonical(VIDLOOM_BUILD_TREE, e);
  if (e || folder.empty()) return false;
  // Compares whole path components: tree /a/build accepts /a/build/bin but not /a/build2.
  auto mismatch = std::mismatch(tree.begin(), tree.end(), folder.begin(), folder.end());
  return mismatch.first == tree.end();
#else
  (void)folder;
  return false;
#endif
}

}  // namespace

std::string CodecSearchPath() {
  std::string path;
  auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    if (!path.empty()) path += ':';
    path += folder;
  };
  if (const char* env = std::getenv("VIDLOOM_CODEC_PATH")) add(env);
  const std::filesystem::path folder = ProgramFolder();
  // For example, /usr/bin gives /usr/lib/vidloom/codecs.
  if (folder.filename() == "bin") add((folder.parent_path() / "lib" / "vidloom" / "codecs").string());
#ifdef VIDLOOM_BUILD_CODECS
  if (InBuildTree(folder)) add(VIDLOOM_BUILD_CODECS);
#endif
  return path;
}

void HandCodecSearchPath() { mmioSetCODECSearchPath(CodecSearchPath().c_str()); }
