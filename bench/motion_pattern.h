// The full-motion picture of the benchmark: a new whole-window picture for
// every frame number, so that no two pictures are alike, and the frame number
// itself written into the pels where a lossy codec keeps it readable. Shared by
// the window that draws it and the tool that compares recordings with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace motion {

// The frame number: CounterBits blocks of Block x Block pels along the top
// left, white for a one, black for a zero (most significant bit first), and
// below them the same bits inverted, so that a torn or damaged block shows.
constexpr int CounterBits = 24;
constexpr int Block = 16;  // pels; a multiple of the JPEG block and MCU sizes

// B, G, R, unused: the 32-bit TrueColor layout of a 24-bit depth X server.
inline uint32_t Bgrx(uint32_t r, uint32_t g, uint32_t b) { return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF); }

// One row of frame `frame`, `width` pels, row y from the top.
inline void DrawRow(uint32_t* out, int width, int height, int y, uint32_t frame) {
  // A diagonal gradient that slides by 3 pels a frame, eight coloured bars
  // that move 7 pels a frame to the right, and a white band moving down.
  const uint32_t f = frame;
  const int barWidth = width / 24 + 8;
  const int period = width / 8 + 1;
  const int bandTop = static_cast<int>((f * 5) % static_cast<uint32_t>(height));
  const bool inBand = y >= bandTop && y < bandTop + 24;
  static constexpr uint32_t BarColour[8] = {0xE03030, 0x30E030, 0x3030E0, 0xE0E030,
                                            0x30E0E0, 0xE030E0, 0xF0F0F0, 0x101010};
  const uint32_t g = (static_cast<uint32_t>(y) * 255u / static_cast<uint32_t>(height) + f) & 0xFF;
  const int shift = static_cast<int>((f * 7) % static_cast<uint32_t>(period));
  // (x + period - shift) kept as quotient and remainder by period, stepped
  // along the row rather than divided at every pel.
  int inPeriod = (period - shift) % period, bar = (period - shift) / period;
  for (int x = 0; x < width; ++x, ++inPeriod) {
    if (inPeriod == period) inPeriod = 0, ++bar;
    uint32_t v;
    if (inBand) {
      v = 0xF8F8F8;
    } else if (inPeriod < barWidth) {
      v = BarColour[bar & 7];
    } else {
      uint32_t r = (static_cast<uint32_t>(x) + static_cast<uint32_t>(y) / 2 + 3 * f) & 0xFF;
      uint32_t b = (static_cast<uint32_t>(x) / 4 + 2 * f) & 0xFF;
      v = Bgrx(r, g, b);
    }
    out[x] = v;
  }
  if (y < 2 * Block)
    for (int i = 0; i < CounterBits && (i + 1) * Block <= width; ++i) {
      bool one = ((frame >> (CounterBits - 1 - i)) & 1u) != 0;
      if (y >= Block) one = !one;
      for (int x = i * Block; x < (i + 1) * Block; ++x) out[x] = one ? 0xFFFFFF : 0x000000;
    }
}

// The whole picture, rows `stride` bytes apart, top row first.
inline void Draw(uint8_t* pels, int width, int height, size_t stride, uint32_t frame) {
  for (int y = 0; y < height; ++y)
    DrawRow(reinterpret_cast<uint32_t*>(pels + stride * static_cast<size_t>(y)), width, height, y, frame);
}

// The frame number read back from a picture of B, G, R(, X) pels
// (bytesPerPel 3 or 4), top row first; -1 when the blocks do not agree.
inline long ReadCounter(const uint8_t* pels, size_t stride, int bytesPerPel) {
  auto level = [&](int bx, int by) {
    // The mean green of the block's middle 8 x 8 pels.
    int sum = 0;
    for (int y = by * Block + 4; y < by * Block + 12; ++y)
      for (int x = bx * Block + 4; x < bx * Block + 12; ++x)
        sum += pels[stride * static_cast<size_t>(y) + static_cast<size_t>(x * bytesPerPel) + 1];
    return sum / 64;
  };
  long value = 0;
  for (int i = 0; i < CounterBits; ++i) {
    int a = level(i, 0), b = level(i, 1);
    bool one = a > 160 && b < 96, zero = a < 96 && b > 160;
    if (!one && !zero) return -1;
    value = value << 1 | (one ? 1 : 0);
  }
  return value;
}

}  // namespace motion
