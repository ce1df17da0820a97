// The RIFF AVI structures as they lie in the file: little-endian fields with
// no padding. Each record's size and the offsets that readers rely on are
// checked here, so that a field added or widened cannot shift the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "riff.h"

namespace mmio_detail {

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

// The OpenDML index of a stream: a super index ("indx" in the stream's list)
// whose entries point at standard index chunks ("ix00" among the chunks),
// each of which lists chunks by their file position.
struct IndexHeader {
  uint16_t LongsPerEntry;  // 4 for a super index, 2 for a standard one
  uint8_t IndexSubType;
  uint8_t IndexType;  // AVI_INDEX_OF_INDEXES or AVI_INDEX_OF_CHUNKS
  uint32_t EntriesInUse;
  Tag ChunkId;             // of the chunks indexed
  uint32_t BaseOffsetLow;  // standard index: what its entries' offsets count from
  uint32_t BaseOffsetHigh;
  uint32_t Reserved;
};
static_assert(sizeof(IndexHeader) == 24);

struct SuperIndexEntry {
  uint32_t OffsetLow;  // of the standard index chunk's header in the file
  uint32_t OffsetHigh;
  uint32_t Size;      // of that chunk, its header included
  uint32_t Duration;  // frame periods it indexes
};
static_assert(sizeof(SuperIndexEntry) == 16);

struct StandardIndexEntry {
  uint32_t Offset;  // of the chunk's data, from the base offset
  uint32_t Size;    // of the chunk's data; bit 31 set: not a key picture
};
static_assert(sizeof(StandardIndexEntry) == 8);

constexpr uint8_t AVI_INDEX_OF_INDEXES = 0;
constexpr uint8_t AVI_INDEX_OF_CHUNKS = 1;
constexpr uint32_t AVI_INDEX_DELTAFRAME = 0x80000000u;
constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr uint32_t AVIF_ISINTERLEAVED = 0x100;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;

}  // namespace mmio_detail
