/*
 * Records test pictures through mmio messages and reads the resulting movies back with command
 * line tools. SetUpRecording fills the global settings and has to come before the output files are
 * opened. A picture then goes from Pattern through Pack into a FrameWriter, which has the open
 * movie compress it, unless frames pass raw, and then sends the record. Probe and
 * DecodeFirstPicture run their tools through Shell, and Expected gives the pels to compare with
 * after 16 bit packing.
 */
#include "mmio_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "globals.h"
#include "rtl.h"
#include "settings.h"

namespace mmio_test {

// A single quote can't stand inside a single-quoted word, so each one closes the word, adds an
// escaped quote and opens the word again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

static std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// popen pipes standard output alone, so the errors go by way of a temporary file. Status is the
// exit code, or -1 when the shell did not exit normally.
RunResult Shell(const std::string& command) {
  char errName[] = "/tmp/vlmmio-err.XXXXXX";
  int fd = mkstemp(errName);
  if (fd >= 0) close(fd);
  RunResult r;
  FILE* p = popen((command + " 2>" + errName).c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  int status = pclose(p);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after pclose has waited for the command, and before the file is removed.
  r.Err = Slurp(errName);
  unlink(errName);
  return r;
}

std::string Probe(const std::string& file, const std::string& stream, const std::string& entry,
                  const std::string& extra) {
  RunResult r = Shell("ffprobe -v error " + extra + " -select_streams " + stream + " -show_entries " + entry +
                      " -of default=noprint_wrappers=1:nokey=1 " + Quote(file));
  while (!r.Out.empty() && (r.Out.back() == '\n' || r.Out.back() == '\r')) r.Out.pop_back();
  // A failure comes back as text, so a comparison with the wanted value fails and shows the
  // reason.
  return r.Status == 0 ? r.Out : "ffprobe failed: " + r.Err;
}

std::vector<BYTE> DecodeFirstPicture(const std::string& file, LONG width, LONG height, std::string* errors) {
  RunResult r = Shell("ffmpeg -nostdin -v error -i " + Quote(file) + " -frames:v 1 -f rawvideo -pix_fmt bgr24 -");
  if (errors) *errors = r.Err;
  std::vector<BYTE> pels(r.Out.begin(), r.Out.end());
  // Pels of any other size than one whole picture give an empty result, which is how a failed
  // decode shows.
  if (pels.size() != static_cast<size_t>(width) * height * 3) pels.clear();
  return pels;
}

std::vector<BYTE> Pattern(LONG width, LONG height, int number) {
  std::vector<BYTE> p(static_cast<size_t>(width) * height * 3);
  for (LONG y = 0; y < height; ++y)
    for (LONG x = 0; x < width; ++x) {
      BYTE* q = &p[(static_cast<size_t>(y) * width + x) * 3];
      // Blue is flat and tells pictures apart: 40, 90, 140, 190, then 40 again for number 4.
      q[0] = static_cast<BYTE>(40 + 50 * (number % 4));
      // Green grows downwards and red to the right, so a flipped picture shows. One row or column
      // gives 0 instead of a division by zero.
      q[1] = static_cast<BYTE>(height > 1 ? y * 255 / (height - 1) : 0);
      q[2] = static_cast<BYTE>(width > 1 ? x * 255 / (width - 1) : 0);
    }
  return p;
}

std::vector<BYTE> Pack(const std::vector<BYTE>& bgr, LONG width, LONG height, LONG bitCount, bool bottomUp) {
  const size_t bytes = static_cast<size_t>(bitCount / 8);
  std::vector<BYTE> out(static_cast<size_t>(width) * height * bytes);
  for (LONG y = 0; y < height; ++y) {
    LONG row = bottomUp ? height - 1 - y : y;
    for (LONG x = 0; x < width; ++x) {
      const BYTE* s = &bgr[(static_cast<size_t>(y) * width + x) * 3];
      BYTE* d = &out[(static_cast<size_t>(row) * width + x) * bytes];
      if (bitCount == 16) {
        // 5-6-5 bits, low byte first: B, G, R of 40, 255, 255 make 0xFFE5, stored as E5 FF.
        unsigned v = ((s[2] >> 3) << 11) | ((s[1] >> 2) << 5) | (s[0] >> 3);
        d[0] = static_cast<BYTE>(v);
        d[1] = static_cast<BYTE>(v >> 8);
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        if (bitCount == 32) d[3] = 0;
      }
    }
  }
  return out;
}

std::vector<BYTE> Expected(const std::vector<BYTE>& bgr, LONG width, LONG height, LONG bitCount) {
  if (bitCount != 16) return bgr;
  std::vector<BYTE> out = bgr;
  (void)width, (void)height;
  for (size_t i = 0; i < out.size(); i += 3) {
    unsigned b = out[i] >> 3, g = out[i + 1] >> 2, r = out[i + 2] >> 3;
    // The top bits are repeated below, so 31 widens to 255 and not 248; a blue of 40 becomes 5,
    // then 41.
    out[i] = static_cast<BYTE>((b << 3) | (b >> 2));
    out[i + 1] = static_cast<BYTE>((g << 2) | (g >> 4));
    out[i + 2] = static_cast<BYTE>((r << 3) | (r >> 2));
  }
  return out;
}

FrameWriter::FrameWriter(LONG packedSize, bool passRaw)
    : PackedSize(packedSize),
      PassRaw(passRaw),
      Packed(static_cast<size_t>(packedSize)),
      Compressed(static_cast<size_t>(packedSize)) {
  std::memset(&RunInfo, 0, sizeof RunInfo);
  RunInfo.ulStructLen = 20;
  std::memset(&Request, 0, sizeof Request);
  Request.ulStructLen = 28;
  Request.ulFlags = MMCOMPRESS_FRAME;
  Request.ulSrcBufLen = static_cast<ULONG>(PackedSize);
  // The structures point into this object's own buffers and members, so the buffers must keep
  // their size, and a memberwise copy would still point at the first writer.
  Request.pSrcBuf = Packed.data();
  Request.ulDstBufLen = static_cast<ULONG>(PackedSize);
  Request.pDstBuf = Compressed.data();
  Request.pRunTimeInfo = &RunInfo;
  std::memset(&Entry, 0, sizeof Entry);
  Entry.pRecord = PassRaw ? Packed.data() : Compressed.data();
  Entry.ulLength = static_cast<ULONG>(PackedSize);
  std::memset(&Map, 0, sizeof Map);
  Map.ulTrackID = 0;
  Map.ulNumEntries = 1;
  Map.pRecordTabList = &Entry;
  std::memset(&Multitrack, 0, sizeof Multitrack);
  Multitrack.ulNumTracks = 1;
  Multitrack.pTrackMapList = &Map;
}

// The picture lasts n periods, n at least 1, stored as the periods after the first. A failed
// compression returns its error before any record is sent.
LONG FrameWriter::Write(HMMIO movie, const std::vector<BYTE>& packed, LONG n) {
  Entry.ulFurtherPeriods = static_cast<ULONG>(n - 1);
  std::memcpy(Packed.data(), packed.data(), std::min(packed.size(), Packed.size()));
  if (!PassRaw) {
    // Room on the way in, compressed length on the way out: without the reset the next picture
    // would have only the last one's length as room.
    Request.ulDstBufLen = static_cast<ULONG>(PackedSize);
    if (LONG r = mmioSendMessage(movie, MMIOM_COMPRESS, &Request, 0)) return r;
    Entry.ulLength = Request.ulDstBufLen;
  }
  // Raw records get their full length back here, since WriteEmpty leaves it at 0.
  Entry.ulLength = PassRaw ? static_cast<ULONG>(PackedSize) : Entry.ulLength;
  return mmioSendMessage(movie, MMIOM_MULTITRACKWRITE, &Multitrack, 16);
}

LONG WriteOneRecord(HMMIO movie, LONG packedSize) {
  FrameWriter writer(packedSize, true);
  return writer.Write(movie, std::vector<BYTE>(static_cast<size_t>(packedSize)), 1);
}

LONG FrameWriter::WriteEmpty(HMMIO movie, LONG n) {
  Entry.ulFurtherPeriods = static_cast<ULONG>(n - 1);
  Entry.ulLength = 0;
  return mmioSendMessage(movie, MMIOM_MULTITRACKWRITE, &Multitrack, 16);
}

void SetUpRecording(const std::string& outputName, const std::string& codec, LONG width, LONG height, LONG bitCount,
                    double fps, bool keepRowOrder) {
  RecordingSettingsRec& s = RecordingSettings;
  s.OutputName = outputName;
  s.RecordSeconds = 10;
  s.Quality = -1;
  s.FramesPerSecond = fps;
  s.CodecModule = codec;
  s.CodecEntryName = "CodecEntry";
  s.SampleRate = 22050;
  s.SampleBytes = 2;
  s.Channels = 2;
  s.KeepRowOrder = keepRowOrder;
  s.PassRawFrames = codec == "ZOMPA";
  CaptureWidth = width;
  CaptureHeight = height;
  BitCount = bitCount;
  // 10 seconds at 30 frames per second make 300 frames.
  TotalFrames = Round(s.RecordSeconds * fps);
  FileIndex = 1;
  BlockAlign = s.SampleBytes * s.Channels;
}

uint32_t ReadU32(const std::string& file, long offset) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(offset);
  // Bytes that can't be read stay 0, so a missing file gives 0.
  unsigned char b[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(b), 4);
  // Low byte first; the top byte is widened to unsigned before its shift, which could otherwise
  // reach the sign bit of an int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace mmio_test
