#include <cstring>
#include <vector>

#include "builtin_codecs.h"
#include "pels.h"
#include "threads/strips.h"
#include "threads/work_pool.h"

namespace mmio_detail {
namespace {

// Uncompressed frames, stored as 24-bit B, G, R rows padded to 4 bytes: the
// form every reader of uncompressed movies takes, with no fourth byte that a
// reader could take for transparency, and a quarter smaller than 32 bits.
class RawCodec : public Codec {
 public:
  explicit RawCodec(const SourceFormat& source) : Source(source) {
    StoredStride = (Source.Width * 3 + 3) / 4 * 4;
    if (Source.BitCount != 24 || StoredStride != Source.Width * 3) Store.resize(size_t{StoredStride} * Source.Height);
    if (!Store.empty() && dos::WorthStrips(Source.Height, StoredStride)) Pool = dos::AcquireWorkPool();
  }
  ~RawCodec() override { dos::ReleaseWorkPool(Pool); }
  RawCodec(const RawCodec&) = delete;
  RawCodec& operator=(const RawCodec&) = delete;

  StoredFormat Stored() const override {
    StoredFormat f;
    f.Handler = 0;
    f.Compression = 0;
    f.BitCount = 24;
    f.ImageSize = StoredStride * Source.Height;
    f.TopDown = !Source.BottomUp;
    std::memcpy(f.ChunkId, "00db", 5);
    return f;
  }

  ULONG SetBottomUp(bool bottomUp, std::string&) override {
    Source.BottomUp = bottomUp;
    return 0;
  }

  ULONG Compress(const BYTE*, ULONG, uint64_t, ULONG, BYTE*, ULONG*, bool* key, std::string& why) override {
    *key = true;
    why = "the uncompressed codec does not compress";
    return MMIOERR_UNSUPPORTED_MESSAGE;
  }

  bool IsRaw() const override { return true; }

  ULONG StoredSize() const { return StoredStride * Source.Height; }

  const BYTE* StoreRaw(const BYTE* src) override {
    if (Store.empty()) return src;
    const size_t width = Source.Width;
    const size_t inStride = width * (Source.BitCount / 8);
    // A large picture's rows in strips at once (at 3840 x 2160 the packing
    // alone is about 4 ms on one core).
    dos::RunStrips(Pool, Source.Height, StoredStride, [&](size_t first, size_t end) {
      for (size_t y = first; y < end; ++y) {
        const BYTE* in = src + y * inStride;
        BYTE* out = Store.data() + y * StoredStride;
        if (Source.BitCount == 24) {
          std::memcpy(out, in, inStride);
        } else if (Source.BitCount == 32) {
          Pack32To24(in, out, width);
        } else {
          Convert565(in, out, width);
        }
        std::memset(out + width * 3, 0, StoredStride - width * 3);
      }
    });
    return Store.data();
  }

 private:
  SourceFormat Source;
  ULONG StoredStride = 0;
  std::vector<BYTE> Store;
  dos::WorkPool* Pool = nullptr;  // for the rows of a large picture; null for a small one
};

}  // namespace

std::unique_ptr<Codec> CreateRaw(const CodecEntry&, const CodecSettings& settings, ULONG* error, std::string&) {
  *error = 0;
  return std::make_unique<RawCodec>(settings.Source);
}

size_t RawMaxOutput(const CodecEntry&, ULONG width, ULONG height, ULONG) {
  return (size_t{width} * 3 + 3) / 4 * 4 * height;
}

}  // namespace mmio_detail
