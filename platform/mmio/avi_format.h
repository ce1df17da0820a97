// The RIFF AVI structures as they lie in the file: little-endian fields with
// no padding. Each record's size and the offsets that readers rely on are
// checked here, so that a field added or widened cannot shift the rest.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mmio_detail {

static_assert(std::endian::native == std::endian::little, "the records are written as they lie in memory");

using Tag = char[4];

inline void SetTag(Tag& field, const char (&tag)[5]) { std::memcpy(field, tag, 4); }

struct ChunkHeader {
  Tag Id;
  uint32_t Size;  // bytes after this header, without the pad byte
};
static_assert(sizeof(ChunkHeader) == 8);

struct ListHeader {
  Tag Id;         // "RIFF" or "LIST"
  uint32_t Size;  // bytes after the size field, the type included
  Tag Type;
};
static_assert(sizeof(ListHeader) == 12);

// avih
struct MainAviHeader {
  uint32_t MicroSecPerFrame;
  uint32_t MaxBytesPerSec;
  uint32_t PaddingGranularity;
  uint32_t Flags;
  uint32_t TotalFrames;
  uint32_t InitialFrames;
  uint32_t Streams;
  uint32_t SuggestedBufferSize;
  uint32_t Width;
  uint32_t Height;
  uint32_t Reserved[4];
};
static_assert(sizeof(MainAviHeader) == 56);
static_assert(offsetof(MainAviHeader, TotalFrames) == 16);

// strh
struct AviStreamHeader {
  Tag Type;
  uint32_t Handler;
  uint32_t Flags;
  uint16_t Priority;
  uint16_t Language;
  uint32_t InitialFrames;
  uint32_t Scale;
  uint32_t Rate;
  uint32_t Start;
  uint32_t Length;
  uint32_t SuggestedBufferSize;
  uint32_t Quality;
  uint32_t SampleSize;
  int16_t FrameLeft;
  int16_t FrameTop;
  int16_t FrameRight;
  int16_t FrameBottom;
};
static_assert(sizeof(AviStreamHeader) == 56);
static_assert(offsetof(AviStreamHeader, Scale) == 20 && offsetof(AviStreamHeader, Length) == 32);

// strf of a video stream
struct BitmapInfoHeader {
  uint32_t Size;
  int32_t Width;
  int32_t Height;  // negative: top row first
  uint16_t Planes;
  uint16_t BitCount;
  uint32_t Compression;
  uint32_t SizeImage;
  int32_t XPelsPerMeter;
  int32_t YPelsPerMeter;
  uint32_t ClrUsed;
  uint32_t ClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

// One entry of idx1.
struct OldIndexEntry {
  Tag ChunkId;
  uint32_t Flags;
  uint32_t Offset;  // of the chunk's header, from the "movi" type tag
  uint32_t Size;
};
static_assert(sizeof(OldIndexEntry) == 16);

constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr uint32_t AVIF_ISINTERLEAVED = 0x100;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;

}  // namespace mmio_detail
