// The "AVI " I/O procedure: a RIFF AVI movie with one video stream, written
// so that a kill at any moment leaves a file that readers decode up to
// within a second of the kill.
#pragma once

#include <memory>

#include "media_file.h"

namespace mmio_detail {

std::unique_ptr<MediaFile> NewAviWriter();

}  // namespace mmio_detail
