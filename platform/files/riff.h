// Little-endian fields of RIFF files, put into byte buffers.
#pragma once

#include <cstdint>
#include <cstring>

namespace mmio_detail {

inline void PutU16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline void PutTag(unsigned char* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

}  // namespace mmio_detail
