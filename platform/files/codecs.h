// The codec registry: the built-in codecs (codecs/builtin_codecs.h) and codec
// modules loaded by name from the search path (codec_modules.cpp), each
// behind the same Codec interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mmio.h"

struct codec_module;  // the public codec module header

namespace mmio_detail {

// The picture the program hands over: packed rows of Width pels at BitCount
// bits (32: B, G, R, unused; 24: B, G, R; 16: 5-6-5, little-endian), top row
// first unless BottomUp.
struct SourceFormat {
  ULONG Width = 0;
  ULONG Height = 0;
  ULONG BitCount = 0;
  bool BottomUp = false;
  ULONG Rate = 0;  // frame periods a second = Rate / Scale
  ULONG Scale = 1;
  ULONG FrameSize() const { return Width * (BitCount / 8) * Height; }
};

// How the frames are stored in the movie.
struct StoredFormat {
  FOURCC Handler = 0;     // strh fccHandler
  ULONG Compression = 0;  // biCompression: 0 (BI_RGB) or a FOURCC
  ULONG BitCount = 24;    // biBitCount
  ULONG ImageSize = 0;    // biSizeImage
  bool TopDown = false;   // raw rows stored top row first (negative biHeight)
  char ChunkId[5] = "00dc";
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual StoredFormat Stored() const = 0;
  // Compresses one whole picture of the bound format into dst, at most
  // *dstLength bytes; *dstLength becomes the compressed length. time: the
  // picture's time in frame periods since the movie's first picture;
  // periods: the frame periods it stands for (at least 1). *key: in, a key
  // picture is asked for; out, whether the picture decodes by itself.
  virtual ULONG Compress(const BYTE* src, ULONG srcLength, uint64_t time, ULONG periods, BYTE* dst, ULONG* dstLength,
                         bool* key, std::string& why) = 0;
  // Raw codecs: the frame as stored (rows padded to 4 bytes, 24 bits a pel);
  // returns src itself when it is already in that form.
  virtual bool IsRaw() const { return false; }
  virtual const BYTE* StoreRaw(const BYTE* src) { return src; }
  // Only rows first to first + rows - 1 of the next picture (in the order
  // its rows come) differ from the source of the last compression, which
  // succeeded from the same buffer; for the next Compress alone.
  virtual void SetChangedRows(ULONG /*first*/, ULONG /*rows*/) {}
  // Every picture decodes by itself and depends on nothing but its source,
  // so the same source gives a picture that may stand again as it is.
  virtual bool EveryPictureKey() const { return false; }
  // The row order changed after binding (MMIOM_SETROWORDER).
  virtual ULONG SetBottomUp(bool bottomUp, std::string& why) = 0;
};

struct CodecSettings {
  SourceFormat Source;
  LONG Quality = -1;
};

struct CodecEntry {
  std::string Module;
  std::string Entry;
  FOURCC CompressType;
  std::string Description;
  // The largest compressed picture of this size and depth, bytes (0: the
  // codec cannot take it).
  size_t (*MaxOutput)(const CodecEntry& self, ULONG width, ULONG height, ULONG bitCount);
  std::unique_ptr<Codec> (*Create)(const CodecEntry& self, const CodecSettings& settings, ULONG* error,
                                   std::string& why);
  const ::codec_module* Table = nullptr;  // a module's table; null for a built-in codec
  std::string File;                       // the module's file
  std::string FileText;                   // the file as a report shows it
};

// The registry: module names compared without regard to ASCII case, entry
// names exactly; a null name matches any built-in codec. A built-in codec's
// module name is never looked for as a module file. Null when none matches,
// with the error value (MMIOERR_CODEC_...) and the reason, naming the file
// tried and the loader's own text. Entries live as long as the process.
const CodecEntry* LookUpCodec(const char* module, const char* entry, ULONG* error, std::string& why);

// The built-in codecs only.
const CodecEntry* FindBuiltInCodec(const char* module, const char* entry, bool* moduleKnown);

// Modules: the search path (folders, colon-separated) and the lookup of one
// module's entry.
void SetModuleSearchPath(const char* folders);
const CodecEntry* LookUpModule(const char* module, const char* entry, ULONG* error, std::string& why);
// The modules in the search path, for a report: "; in the codec search path
// <folders>: the modules A, B" (or none).
std::string ModulesText();

bool SameIgnoringCase(const char* a, const char* b);

// Why a lookup found nothing: the names tried and the codecs there are.
std::string CodecNotFoundText(const char* module, const char* entry);

}  // namespace mmio_detail
