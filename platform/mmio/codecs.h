// The codec registry and the built-in codecs: "ULCORT" (Motion JPEG through
// libjpeg-turbo) and "ZOMPA" (uncompressed frames).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mmio.h"

namespace mmio_detail {

// The picture the program hands over: packed rows of Width pels at BitCount
// bits (32: B, G, R, unused; 24: B, G, R; 16: 5-6-5, little-endian), top row
// first unless BottomUp.
struct SourceFormat {
  ULONG Width = 0;
  ULONG Height = 0;
  ULONG BitCount = 0;
  bool BottomUp = false;
  ULONG FrameSize() const { return Width * (BitCount / 8) * Height; }
};

// How the frames are stored in the movie.
struct StoredFormat {
  FOURCC Handler = 0;      // strh fccHandler
  ULONG Compression = 0;   // biCompression: 0 (BI_RGB) or a FOURCC
  ULONG BitCount = 24;     // biBitCount
  ULONG ImageSize = 0;     // biSizeImage
  bool TopDown = false;    // raw rows stored top row first (negative biHeight)
  char ChunkId[5] = "00dc";
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual StoredFormat Stored() const = 0;
  // Compresses one whole picture of the bound format into dst, at most
  // *dstLength bytes; *dstLength becomes the compressed length.
  virtual ULONG Compress(const BYTE* src, ULONG srcLength, BYTE* dst, ULONG* dstLength,
                         std::string& why) = 0;
  // Raw codecs: the frame as stored (rows padded to 4 bytes, 24 bits a pel);
  // returns src itself when it is already in that form.
  virtual bool IsRaw() const { return false; }
  // Whether the picture of the last Compress decodes on its own (the movie's
  // indexes mark it as a key picture); every picture of an intra-only codec.
  virtual bool LastWasKey() const { return true; }
  virtual const BYTE* StoreRaw(const BYTE* src) { return src; }
  // The row order changed after binding (MMIOM_SETROWORDER).
  virtual void SetBottomUp(bool bottomUp) = 0;
};

struct CodecSettings {
  SourceFormat Source;
  LONG Quality = -1;
};

struct CodecEntry {
  const char* Module;
  const char* Entry;
  FOURCC CompressType;
  const char* Description;
  std::unique_ptr<Codec> (*Create)(const CodecSettings& settings, ULONG* error, std::string& why);
};

// The registry: module names compared without regard to ASCII case, entry
// names exactly; a null name matches any. Null when none matches.
const CodecEntry* FindCodec(const char* module, const char* entry);

// Why a lookup found nothing: the names tried and the codecs there are.
std::string CodecNotFoundText(const char* module, const char* entry);

// The JPEG quality used for Quality -1: at 85 text edges show no ringing worth
// the name and smooth areas no banding, at two thirds of the bytes of 95.
constexpr int DefaultJpegQuality = 85;

}  // namespace mmio_detail
