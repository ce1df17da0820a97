// The built-in codecs, "ULCORT" (Motion JPEG through libjpeg-turbo) and
// "ZOMPA" (uncompressed frames), as the codec registry of the file services
// lists them.
#pragma once

#include <memory>
#include <string>

#include "files/codecs.h"

namespace mmio_detail {

std::unique_ptr<Codec> CreateMjpeg(const CodecEntry& self, const CodecSettings& settings, ULONG* error,
                                   std::string& why);
size_t MjpegMaxOutput(const CodecEntry& self, ULONG width, ULONG height, ULONG bitCount);

std::unique_ptr<Codec> CreateRaw(const CodecEntry& self, const CodecSettings& settings, ULONG* error, std::string& why);
size_t RawMaxOutput(const CodecEntry& self, ULONG width, ULONG height, ULONG bitCount);

// The JPEG quality used for Quality -1: at 85 text edges show no ringing worth
// the name and smooth areas no banding, at two thirds of the bytes of 95.
constexpr int DefaultJpegQuality = 85;

// For tests and benchmarks: Motion JPEG codecs set up from now on cut each
// picture into this many strips (0 or 1: one piece; capped by the picture's
// MCU rows), whatever its size and the processors; -1 (the default): by the
// picture's size and the worker pool.
void SetJpegStrips(int strips);

}  // namespace mmio_detail
