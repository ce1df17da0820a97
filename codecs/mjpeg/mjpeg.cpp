// Motion JPEG: every picture a baseline JPEG, through libjpeg-turbo; large
// pictures in strips on the worker pool (jpeg_strips.h).
#include <turbojpeg.h>

#include <atomic>
#include <cstring>

#include "builtin_codecs.h"
#include "jpeg_strips.h"
#include "pels.h"
#include "threads/work_pool.h"

namespace mmio_detail {
namespace {

std::atomic<int> ForcedStrips{-1};

// Below this many pels a picture is compressed in one piece on the caller:
// waking the workers and joining the strips then costs more than they save.
constexpr size_t FewestStripPels = size_t{640} * 480;

// Pels a second above which the strips are compressed at once on the pool.
// Below it one core compresses at the rate with most of a frame period to
// spare (1920 x 1080 at 60/s: about 6 ms of 16.7), and the strips run one
// after another on the caller: a strip compressed on another core reads pels
// the caller's core has just written, which cost 1.36 times the processor
// time a picture at 1920 x 1080 (perf, 4 cores against one). Strips still,
// so that a picture with a few rows drawn recompresses only theirs.
constexpr double FewestPoolPelsPerSecond = 150e6;
// Strips of a picture compressed on the caller alone: each costs a start
// and an end of the library's compressor, and fewer strips cost less.
constexpr unsigned SerialStripThreads = 4;

class MjpegCodec : public Codec {
 public:
  MjpegCodec(const SourceFormat& source, int quality) : Source(source), Quality(quality) {}
  ~MjpegCodec() override {
    if (Handle) tjDestroy(Handle);
    Strips.reset();
    dos::ReleaseWorkPool(Pool);
  }
  MjpegCodec(const MjpegCodec&) = delete;
  MjpegCodec& operator=(const MjpegCodec&) = delete;

  ULONG Init(std::string& why) {
    Handle = tjInitCompress();
    if (!Handle) {
      why = std::string("cannot start the JPEG compressor: ") + tjGetErrorStr2(nullptr);
      return MMIOERR_CODEC_FAILED;
    }
    unsigned long capacity = tjBufSize(static_cast<int>(Source.Width), static_cast<int>(Source.Height), Subsampling);
    if (capacity == static_cast<unsigned long>(-1)) {
      why = std::string("JPEG buffer size: ") + tjGetErrorStr2(nullptr);
      return MMIOERR_CODEC_FAILED;
    }
    if (Source.BitCount == 16) {
      // Every 5-6-5 value's B, G, R, X bytes, looked up per pel: a third of
      // the time of converting each pel's bits.
      Converted.resize(size_t{Source.Width} * Source.Height);
      Table565.resize(65536);
      for (unsigned v = 0; v < 65536; ++v) {
        BYTE bgr[3];
        BYTE pel[2] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
        Convert565(pel, bgr, 1);
        Table565[v] = bgr[0] | (uint32_t{bgr[1]} << 8) | (uint32_t{bgr[2]} << 16) | 0xFF000000u;
      }
    }
    if (ULONG rc = SetUpStrips(why); rc != 0) return rc;
    // Room of the bound's size for the one-piece compressor, to compress into
    // when the destination is shorter; strips write into the destination
    // alone, so a picture in strips has none (25 MB resident at 3840 x 2160).
    // Not written ahead: a destination of the bound's size (the recorder's)
    // leaves it untouched, and so not resident.
    if (!Strips) {
      Output = std::make_unique_for_overwrite<BYTE[]>(capacity);
      OutputSize = capacity;
    }
    return 0;
  }

  StoredFormat Stored() const override {
    StoredFormat f;
    f.Handler = FOURCC_MJPG;
    f.Compression = FOURCC_MJPG;
    f.BitCount = 24;
    f.ImageSize = Source.Width * Source.Height * 3;
    return f;
  }

  ULONG SetBottomUp(bool bottomUp, std::string&) override {
    Source.BottomUp = bottomUp;
    return 0;
  }

  bool EveryPictureKey() const override { return true; }

  void SetChangedRows(ULONG first, ULONG rows) override {
    ChangedFirst = first;
    ChangedRows = rows;
  }

  ULONG Compress(const BYTE* src, ULONG srcLength, uint64_t, ULONG, BYTE* dst, ULONG* dstLength, bool* key,
                 std::string& why) override {
    *key = true;
    const ULONG changedFirst = ChangedFirst, changedRows = ChangedRows;
    ChangedFirst = ChangedRows = 0;
    if (srcLength != Source.FrameSize()) {
      why = "the picture holds " + std::to_string(srcLength) + " bytes, the bound format " +
            std::to_string(Source.FrameSize());
      return MMIOERR_INVALID_PARAMETER;
    }
    if (Strips) return CompressInStrips(src, dst, dstLength, why, changedFirst, changedRows);
    const BYTE* pels = src;
    int format = TJPF_BGRX;
    int pitch = static_cast<int>(Source.Width) * 4;
    if (Source.BitCount == 24) {
      format = TJPF_BGR;
      pitch = static_cast<int>(Source.Width) * 3;
    } else if (Source.BitCount == 16) {
      const size_t n = Converted.size();
      for (size_t i = 0; i < n; ++i) Converted[i] = Table565[src[2 * i] | (unsigned{src[2 * i + 1]} << 8)];
      pels = reinterpret_cast<const BYTE*>(Converted.data());
    }
    // With TJFLAG_NOREALLOC the compressor takes the buffer to be
    // tjBufSize() long, so it writes straight into the destination only when
    // that is long enough, and otherwise into its own buffer first.
    const bool direct = *dstLength >= OutputSize;
    unsigned char* out = direct ? dst : Output.get();
    unsigned long size = OutputSize;
    // A JPEG picture has no bottom-up form: rows are compressed in the order
    // they come, so pictures whose rows keep the bitmap's order (bottom row
    // first) play upside down, as the user asked.
    int flags = TJFLAG_NOREALLOC;
    if (tjCompress2(Handle, pels, static_cast<int>(Source.Width), pitch, static_cast<int>(Source.Height), format, &out,
                    &size, Subsampling, Quality, flags) != 0) {
      why = std::string("JPEG compression: ") + tjGetErrorStr2(Handle);
      return MMIOERR_CODEC_FAILED;
    }
    if (size > *dstLength) {
      why = "the compressed picture needs " + std::to_string(size) + " bytes, the destination holds " +
            std::to_string(*dstLength);
      return MMIOERR_BUFFER_TOO_SMALL;
    }
    if (!direct) std::memcpy(dst, out, size);
    *dstLength = static_cast<ULONG>(size);
    return 0;
  }

  // 4:2:0: colour at half resolution both ways. Screen text is mostly dark on
  // light, carried by the full-resolution brightness, so it stays sharp;
  // 4:2:2 costs a sixth more time per picture (9.3 ms against 7.9 ms for a
  // dense 1920 x 1080 page at quality 90 on one core here) and 4:4:4 half
  // more, which a recording at 60 frames per second cannot spare.
  static constexpr int Subsampling = TJSAMP_420;

 private:
  // Large pictures are cut into strips, compressed at once, one thread for
  // each processor the process may run on, where one core would not keep
  // the rate with time to spare.
  ULONG SetUpStrips(std::string& why) {
    int strips = ForcedStrips.load();
    bool serial = false;
    if (strips < 0) {
      const double pels = static_cast<double>(Source.Width) * Source.Height;
      if (pels < FewestStripPels) return 0;
      serial = Source.Rate != 0 && Source.Scale != 0 && pels * Source.Rate / Source.Scale < FewestPoolPelsPerSecond;
      if (serial) {
        strips = static_cast<int>(JpegStripCount(Source.Width, Source.Height, SerialStripThreads));
      } else {
        Pool = dos::AcquireWorkPool();
        strips = static_cast<int>(JpegStripCount(Source.Width, Source.Height, dos::WorkPoolWorkers(Pool) + 1));
      }
    }
    if (strips >= 2) {
      if (!Pool && !serial) Pool = dos::AcquireWorkPool();
      Strips = std::make_unique<JpegStripCoder>();
      if (ULONG rc = Strips->Init(Source.Width, Source.Height, Source.BitCount != 24, Quality,
                                  static_cast<unsigned>(strips), Pool, why);
          rc != 0)
        return rc;
      if (Strips->Strips() >= 2) return 0;
      Strips.reset();  // a picture of one MCU row
    }
    dos::ReleaseWorkPool(Pool);
    Pool = nullptr;
    return 0;
  }

  ULONG CompressInStrips(const BYTE* src, BYTE* dst, ULONG* dstLength, std::string& why, ULONG changedFirst,
                         ULONG changedRows) {
    JpegSource source;
    source.Pels = src;
    source.Pitch = size_t{Source.Width} * (Source.BitCount / 8);
    source.FourBytes = Source.BitCount != 24;
    if (Source.BitCount == 16) {
      // Each strip converts its own rows, on its own thread.
      Src565 = src;
      source.Pels = reinterpret_cast<const BYTE*>(Converted.data());
      source.Pitch = size_t{Source.Width} * 4;
      source.Context = this;
      source.Prepare = [](void* context, ULONG firstRow, ULONG rows) {
        auto* self = static_cast<MjpegCodec*>(context);
        const size_t width = self->Source.Width, begin = firstRow * width, end = begin + size_t{rows} * width;
        const BYTE* in = self->Src565;
        uint32_t* out = self->Converted.data();
        for (size_t i = begin; i < end; ++i) out[i] = self->Table565[in[2 * i] | (unsigned{in[2 * i + 1]} << 8)];
      };
    }
    size_t size = 0;
    if (ULONG rc = Strips->Compress(source, dst, *dstLength, &size, why, changedFirst, changedRows); rc != 0) return rc;
    *dstLength = static_cast<ULONG>(size);
    return 0;
  }

  SourceFormat Source;
  int Quality;
  tjhandle Handle = nullptr;
  std::unique_ptr<BYTE[]> Output;
  size_t OutputSize = 0;
  std::vector<uint32_t> Converted;  // 16-bit pictures as B, G, R, X
  std::vector<uint32_t> Table565;
  const BYTE* Src565 = nullptr;             // the 16-bit picture being compressed in strips
  ULONG ChangedFirst = 0, ChangedRows = 0;  // SetChangedRows, for the next picture
  dos::WorkPool* Pool = nullptr;
  std::unique_ptr<JpegStripCoder> Strips;
};

int ClampQuality(LONG quality) {
  if (quality == -1) return DefaultJpegQuality;
  if (quality < 1) return 1;
  if (quality > 100) return 100;
  return static_cast<int>(quality);
}

}  // namespace

void SetJpegStrips(int strips) { ForcedStrips.store(strips < 0 ? -1 : strips); }

std::unique_ptr<Codec> CreateMjpeg(const CodecEntry&, const CodecSettings& settings, ULONG* error, std::string& why) {
  auto codec = std::make_unique<MjpegCodec>(settings.Source, ClampQuality(settings.Quality));
  *error = codec->Init(why);
  if (*error != 0) return nullptr;
  return codec;
}

size_t MjpegMaxOutput(const CodecEntry&, ULONG width, ULONG height, ULONG) {
  unsigned long n = tjBufSize(static_cast<int>(width), static_cast<int>(height), MjpegCodec::Subsampling);
  return n == static_cast<unsigned long>(-1) ? 0 : n;
}

}  // namespace mmio_detail
