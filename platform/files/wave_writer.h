// The "WAVE" I/O procedure: RIFF WAVE with a PCM format chunk and one data
// chunk whose size always describes whole sample frames already written.
#pragma once

#include <memory>
#include <vector>

#include "media_file.h"
#include "output_file.h"

namespace mmio_detail {

std::unique_ptr<MediaFile> NewWaveWriter();

}  // namespace mmio_detail
