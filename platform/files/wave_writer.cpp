#include "wave_writer.h"

#include <cstring>

#include "wave_format.h"

namespace mmio_detail {
namespace {

constexpr size_t HeaderSize = sizeof(WaveFileHeader);
constexpr size_t BufferSize = size_t{64} * 1024;  // bytes of sound gathered before a write

class WaveWriter : public MediaFile {
 public:
  ULONG Create(const char* path, const MMIOINFO&, std::string& why) override { return File.Create(path, why); }

  ULONG SetHeader(const void* header, LONG length, std::string& why) override {
    const auto* h = static_cast<const MMAUDIOHEADER*>(header);
    if (length != 40 || h->ulHeaderLength != 40) {
      why = "the audio header's length is not 40";
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (HeaderDone) {
      why = "the audio header was already written";
      return MMIOERR_WRONG_ORDER;
    }
    const WAVE_HEADER& w = h->mmXWAVHeader.WAVEHeader;
    if (w.usFormatTag != 1 || w.usChannels == 0 || w.ulSamplesPerSec == 0 ||
        (w.usBitsPerSample != 8 && w.usBitsPerSample != 16 && w.usBitsPerSample != 24 && w.usBitsPerSample != 32) ||
        w.usBlockAlign != w.usChannels * (w.usBitsPerSample / 8) ||
        w.ulAvgBytesPerSec != w.ulSamplesPerSec * w.usBlockAlign) {
      why = "the audio header is not a consistent PCM format (tag " + std::to_string(w.usFormatTag) + ", " +
            std::to_string(w.usChannels) + " channels, " + std::to_string(w.ulSamplesPerSec) + " samples/s, " +
            std::to_string(w.usBitsPerSample) + " bits, block " + std::to_string(w.usBlockAlign) + ")";
      return MMIOERR_INVALID_STRUCTURE;
    }
    Format = w;
    const WaveFileHeader empty = Header(0, 0);
    if (ULONG e = File.Append(&empty, sizeof empty, why)) return e;
    File.KeepPartialAppends(w.usBlockAlign);
    HeaderDone = true;
    Pending.reserve(BufferSize);
    return 0;
  }

  ULONG Write(const BYTE* data, LONG length, std::string& why) override {
    if (!HeaderDone) {
      why = "sound before the audio header";
      return MMIOERR_WRONG_ORDER;
    }
    if (length < 0 || (length > 0 && !data)) {
      why = "bad sound buffer";
      return MMIOERR_INVALID_PARAMETER;
    }
    const size_t n = static_cast<size_t>(length);
    if (File.End() + Pending.size() + n > 0xFFFFFFF0u) {
      why = "a WAVE file cannot exceed 4 GiB";
      return MMIOERR_FILE_TOO_LARGE;
    }
    if (Pending.size() + n <= BufferSize && !AppendFailed) {
      Pending.insert(Pending.end(), data, data + n);
    } else {
      if (ULONG e = AppendPending(data, n, why)) return e;
      AppendFailed = false;
    }
    return Durability.Tick(
        File, false,
        [&](std::string& w) -> ULONG {
          // While a movie's records bring the sizes up, its own clock would
          // only let the sound run ahead of the pictures after a kill.
          if (Followed) {
            Followed = false;
            return 0;
          }
          if (ULONG e = Flush(w)) return e;
          return UpdateSizes(w);
        },
        why);
  }

  // A failed append keeps the sound pending: the next write appends it
  // again at once and reports the failure.
  void FollowMovieRecord() override {
    if (!HeaderDone) return;
    std::string why;
    if (AppendPending(nullptr, 0, why) != 0) {
      AppendFailed = true;
      return;
    }
    if (UpdateSizes(why) == 0) Followed = true;
  }

  void Refresh(bool sync) override {
    if (!HeaderDone) return;
    std::string why;
    // After a failed write too: the header then describes what is on disk.
    Flush(why);
    UpdateSizes(why);
    if (sync) File.Sync(why);
  }

  ULONG Close(std::string& why) override {
    ULONG result = 0;
    if (HeaderDone) {
      result = Flush(why);
      // A trailing partial sample frame is dropped; an odd data size gets the
      // pad byte that RIFF asks for.
      uint64_t whole = DataBytes();
      if (result == 0 && HeaderSize + whole != File.End()) result = File.Truncate(HeaderSize + whole, why);
      if (result == 0 && whole % 2 == 1) {
        const unsigned char pad = 0;
        result = File.Append(&pad, 1, why);
      }
      if (ULONG e = UpdateSizes(why, whole); result == 0) result = e;
      if (ULONG e = File.Sync(why); result == 0) result = e;
    }
    std::string closeWhy;
    ULONG e = File.Close(closeWhy);
    if (result == 0 && e != 0) {
      why = closeWhy;
      result = e;
    }
    return result;
  }

 private:
  uint64_t DataBytes() const {
    uint64_t raw = File.End() - HeaderSize;
    return raw - raw % Format.usBlockAlign;
  }

  // What does not fit then is given up: a flush is the last try.
  ULONG Flush(std::string& why) {
    const ULONG e = AppendPending(nullptr, 0, why);
    Pending.clear();
    return e;
  }

  // Appends the pending sound and then `more`. When the file takes only a
  // part (a full disk, a size limit), that part stays, ending on a whole
  // sample frame, and what did not fit is what stays pending.
  ULONG AppendPending(const BYTE* more, size_t n, std::string& why) {
    if (Pending.empty() && n == 0) return 0;
    const uint64_t before = File.End();
    struct iovec pieces[2] = {{Pending.data(), Pending.size()}, {const_cast<BYTE*>(more), n}};
    const ULONG e = File.Append(pieces, n > 0 ? 2 : 1, why);
    if (e == 0) {
      Pending.clear();
      return 0;
    }
    const auto kept = static_cast<size_t>(File.End() - before);
    if (kept >= Pending.size()) {
      Pending.assign(more + (kept - Pending.size()), more + n);
    } else {
      Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(kept));
      if (n > 0) Pending.insert(Pending.end(), more, more + n);
    }
    return e;
  }

  // riffData: the bytes the RIFF list counts after the header (the samples
  // and the pad byte once it is there).
  WaveFileHeader Header(uint64_t dataBytes, uint64_t riffData) const {
    WaveFileHeader h{};
    SetTag(h.Riff.Id, "RIFF");
    h.Riff.Size = static_cast<uint32_t>(HeaderSize - 8 + riffData);
    SetTag(h.Riff.Type, "WAVE");
    SetTag(h.Fmt.Id, "fmt ");
    h.Fmt.Size = sizeof(PcmFormat);
    h.Format = {Format.usFormatTag,      Format.usChannels,   Format.ulSamplesPerSec,
                Format.ulAvgBytesPerSec, Format.usBlockAlign, Format.usBitsPerSample};
    SetTag(h.Data.Id, "data");
    h.Data.Size = static_cast<uint32_t>(dataBytes);
    return h;
  }

  // Rewrites the RIFF and data sizes for the whole sample frames on disk. The
  // pad byte is counted only once it is there (at close).
  // At close the caller names the data size: the pad byte is not part of it.
  ULONG UpdateSizes(std::string& why, uint64_t known = UINT64_MAX) {
    const uint64_t data = known != UINT64_MAX ? known : DataBytes();
    const uint64_t padded = data + data % 2;
    const WaveFileHeader header = Header(data, HeaderSize + padded > File.End() ? data : padded);
    return File.WriteAt(0, &header, sizeof header, why);
  }

  OutputFile File;
  WAVE_HEADER Format{};
  bool HeaderDone = false;
  bool Followed = false;      // a movie's record brought the sizes up since the last tick
  bool AppendFailed = false;  // the pending sound could not be appended: the next write tries at once
  std::vector<BYTE> Pending;
  DurabilityClock Durability;
};

}  // namespace

std::unique_ptr<MediaFile> NewWaveWriter() { return std::make_unique<WaveWriter>(); }

}  // namespace mmio_detail
