// The records every RIFF file is made of, as they lie in the file:
// little-endian fields with no padding, written as they lie in memory.
#pragma once

#include <bit>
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

}  // namespace mmio_detail
