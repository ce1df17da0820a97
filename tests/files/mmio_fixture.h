// Shared pieces of the file-service tests: a private folder, a picture with
// a known pattern, the write records filled as the recording engine fills
// them, and the independent reader (ffprobe / ffmpeg) run on our files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmio.h"
#include "os2def.h"
#include "test_support.h"

namespace mmio_test {

using vltest::TempDir;

// Runs a shell command; returns its exit status, standard output and error.
struct RunResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};
RunResult Shell(const std::string& command);
std::string Quote(const std::string& s);

// ffprobe's value of one entry (e.g. "stream=codec_name") of the first
// stream of the given type ("v" or "a").
std::string Probe(const std::string& file, const std::string& stream, const std::string& entry,
                  const std::string& extra = "");

// The first decoded picture as B, G, R bytes, top row first.
std::vector<BYTE> DecodeFirstPicture(const std::string& file, LONG width, LONG height, std::string* errors);

// A picture of width x height pels, top row first, as B, G, R bytes: red
// rises to the right, green towards the bottom, blue marks the picture's
// number.
std::vector<BYTE> Pattern(LONG width, LONG height, int number);

// The same picture packed at bitCount bits (32: B, G, R, 0; 24: B, G, R; 16:
// 5-6-5), rows top first or bottom first.
std::vector<BYTE> Pack(const std::vector<BYTE>& bgr, LONG width, LONG height, LONG bitCount, bool bottomUp);
// What a 16-bit pel of the packed picture stands for in 8-bit B, G, R.
std::vector<BYTE> Expected(const std::vector<BYTE>& bgr, LONG width, LONG height, LONG bitCount);

// The write records of one recording, filled once as the recording engine
// fills them, and one write per picture.
class FrameWriter {
 public:
  FrameWriter(LONG packedSize, bool passRaw);
  // Copies the packed picture in, compresses it unless raw, and writes it
  // as one record standing for n frame periods. Returns the first failing
  // result, 0 when all succeed.
  LONG Write(HMMIO movie, const std::vector<BYTE>& packed, LONG n);
  // Writes an empty record standing for n frame periods: the last picture
  // unchanged, as the recording engine writes it.
  LONG WriteEmpty(HMMIO movie, LONG n);
  LONG LastLength() const { return static_cast<LONG>(Entry.ulLength); }
  // What the next compress requests say of their source (ulSourceUnchanged).
  void SetSourceUnchanged(bool unchanged) { RunInfo.ulSourceUnchanged = unchanged ? 1 : 0; }

 private:
  LONG PackedSize;
  bool PassRaw;
  std::vector<BYTE> Packed, Compressed;
  MMVIDEOCOMPRESSRUNINFO RunInfo;
  MMCOMPRESS Request;
  RECORDTABWRITE Entry;
  TRACKMAPWRITE Map;
  MMMULTITRACKWRITE Multitrack;
};

// Writes one record of packedSize bytes (a raw picture, whatever the codec)
// into movie: a pair takes its names with its first record, and one closed
// without any replaces nothing and leaves no file.
LONG WriteOneRecord(HMMIO movie, LONG packedSize);

// Sets the settings and shared globals for a recording of width x height
// pels at bitCount bits through codec, into dir/out.
void SetUpRecording(const std::string& outputName, const std::string& codec, LONG width, LONG height, LONG bitCount,
                    double fps, bool keepRowOrder = false);

// Reads a 32-bit little-endian value of a file at offset.
uint32_t ReadU32(const std::string& file, long offset);

}  // namespace mmio_test
