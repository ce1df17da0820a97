// The WAVE file's header as it lies in the file: the RIFF list, the PCM
// format chunk and the data chunk's header, 44 bytes before the samples.
// Each offset that readers rely on is checked here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "riff.h"

namespace mmio_detail {

// fmt: PCM (WAVE_FORMAT_PCM, 16 bytes)
struct PcmFormat {
  uint16_t FormatTag;  // 1: PCM
  uint16_t Channels;
  uint32_t SamplesPerSec;
  uint32_t AvgBytesPerSec;
  uint16_t BlockAlign;  // bytes of one sample frame, all channels
  uint16_t BitsPerSample;
};
static_assert(sizeof(PcmFormat) == 16);

struct WaveFileHeader {
  ListHeader Riff;  // "RIFF", the whole file after the size field, "WAVE"
  ChunkHeader Fmt;  // "fmt ", 16
  PcmFormat Format;
  ChunkHeader Data;  // "data", the sample bytes without the pad byte
};
static_assert(sizeof(WaveFileHeader) == 44);
static_assert(offsetof(WaveFileHeader, Riff.Size) == 4 && offsetof(WaveFileHeader, Format) == 20 &&
              offsetof(WaveFileHeader, Data.Size) == 40);

}  // namespace mmio_detail
