/*
 * Answers codec lookups from a fixed table first; only a named module that the table lacks goes on
 * to LookUpModule, while other misses get their text here.
 */
#include "codecs.h"

#include "builtin_codecs.h"
#include "rtl.h"

namespace mmio_detail {
namespace {

const CodecEntry& BuiltIn(int i) {
  // Built on the first call and kept until the process ends, so pointers to its rows stay valid.
  static const CodecEntry registry[] = {
      {"ULCORT", "CodecEntry", FOURCC_MJPG, "Motion JPEG", MjpegMaxOutput, CreateMjpeg},
      {"ZOMPA", "CodecEntry", FOURCC_DIB, "Uncompressed", RawMaxOutput, CreateRaw},
  };
  return registry[i];
}
// Must equal the rows of registry: BuiltIn does not check its index.
constexpr int BuiltInCount = 2;

}  // namespace

bool SameIgnoringCase(const char* a, const char* b) { return AsciiSameText(a, b); }

const CodecEntry* FindBuiltInCodec(const char* module, const char* entry, bool* moduleKnown) {
  if (moduleKnown) *moduleKnown = false;
  for (int i = 0; i < BuiltInCount; ++i) {
    const CodecEntry& c = BuiltIn(i);
    if (module && !SameIgnoringCase(c.Module.c_str(), module)) continue;
    // Set before the entry is compared: "zompa" with entry "X" returns null but leaves the module
    // known, so LookUpCodec stops there.
    if (moduleKnown && module) *moduleKnown = true;
    // With both names null the first row, Motion JPEG, is returned.
    if (!entry || c.Entry == entry) return &c;
  }
  return nullptr;
}

std::string CodecNotFoundText(const char* module, const char* entry) {
  std::string text = std::string("no codec ") + (module ? module : "(any)") + " / " + (entry ? entry : "(any)") +
                     " is registered; there are";
  const char* separator = " ";
  for (int i = 0; i < BuiltInCount; ++i) {
    const CodecEntry& c = BuiltIn(i);
    text += separator + std::string(c.Module) + " / " + c.Entry + " (" + c.Description + ")";
    separator = ", ";
  }
  return text + ModulesText();
}

const CodecEntry* LookUpCodec(const char* module, const char* entry, ULONG* error, std::string& why) {
  bool builtInModule = false;
  if (const CodecEntry* c = FindBuiltInCodec(module, entry, &builtInModule)) return c;
  if (!module || builtInModule) {
    *error = MMIOERR_CODEC_NOT_FOUND;
    why = CodecNotFoundText(module, entry);
    return nullptr;
  }
  return LookUpModule(module, entry ? entry : "CodecEntry", error, why);
}

}  // namespace mmio_detail
