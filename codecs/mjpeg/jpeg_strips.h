// One JPEG picture compressed on several cores: horizontal strips, each a
// whole number of MCU rows (16 pel rows at 4:2:0), compressed at once on the
// worker pool and joined into one standard baseline JPEG with restart
// markers. A restart resets what the entropy coder carries from one MCU to
// the next (the DC predictions) and nothing else, so the joined picture
// holds the same coefficients as the picture compressed in one piece with
// the same settings, and decodes to exactly the same pels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os2def.h"

namespace dos {
struct WorkPool;
}

namespace mmio_detail {

// The picture to compress: Height rows of Width pels, Pitch bytes apart,
// as B, G, R, X (FourBytes) or B, G, R bytes. Prepare, when set, is called
// on the strip's own thread before the strip's rows are read, to make them
// (a conversion from another depth, say).
struct JpegSource {
  const BYTE* Pels = nullptr;
  size_t Pitch = 0;
  bool FourBytes = true;
  void (*Prepare)(void* context, ULONG firstRow, ULONG rows) = nullptr;
  void* Context = nullptr;
};

// How many strips a Width x Height picture is cut into on `threads` threads
// at once; 1: compress it in one piece.
unsigned JpegStripCount(ULONG width, ULONG height, unsigned threads);

class JpegStripCoder {
 public:
  JpegStripCoder();
  ~JpegStripCoder();
  JpegStripCoder(const JpegStripCoder&) = delete;
  JpegStripCoder& operator=(const JpegStripCoder&) = delete;

  // Compressors for about `strips` strips (fewer where the picture has fewer
  // MCU rows, more where one strip would hold more MCUs than a restart
  // interval can count), at quality 1 to 100, 4:2:0, the standard Huffman
  // tables and the DCT that tjCompress2 takes at that quality. pool: where
  // the strips run (null: all on the caller). 0 or MMIOERR_CODEC_FAILED with
  // the library's text.
  ULONG Init(ULONG width, ULONG height, bool fourBytes, int quality, unsigned strips, dos::WorkPool* pool,
             std::string& why);
  unsigned Strips() const { return static_cast<unsigned>(Parts.size()); }
  ULONG StripRows() const { return RowsPerStrip; }

  // Compresses source into dst (capacity bytes); *size: the picture's bytes.
  // MMIOERR_CODEC_FAILED with the library's text of the first strip that
  // failed, or MMIOERR_BUFFER_TOO_SMALL; the compressors stay usable.
  // changedRows > 0: only rows changedFirst to changedFirst + changedRows - 1
  // differ from the source of the last compression, which succeeded; the
  // strips without any of them keep what they made then (a line of text
  // typed on a 1920 x 1080 page compresses one strip of 30).
  ULONG Compress(const JpegSource& source, BYTE* dst, size_t capacity, size_t* size, std::string& why,
                 ULONG changedFirst = 0, ULONG changedRows = 0);

  struct Strip;

 private:
  ULONG Width = 0, Height = 0, RowsPerStrip = 0;
  bool Made = false;          // every strip holds its part of the last picture
  std::vector<unsigned> Due;  // the strips compressed for this picture
  dos::WorkPool* Pool = nullptr;
  std::vector<std::unique_ptr<Strip>> Parts;
};

// For tests: the strip (0 first) whose output room is cut to a few bytes, so
// that the library fails it as a real overflow; -1 (the default): none.
void SetFailingJpegStrip(int strip);

}  // namespace mmio_detail
