#include "jpeg_strips.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>

#include "mmio.h"
#include "threads/work_pool.h"

namespace mmio_detail {

namespace {

constexpr ULONG McuSize = 16;             // pels each way at 4:2:0
constexpr ULONG MostRestartMcus = 65535;  // the restart interval is 16 bits
// A strip below this many MCU rows costs more to set up and join than its
// thread saves (each strip has its own headers and table set-up, some
// 0.05 ms); at two strips a thread the threads finish close together
// however the picture's detail lies.
constexpr ULONG FewestStripMcuRows = 4;
constexpr unsigned StripsPerThread = 2;
// Room that a failing strip is given: less than its headers.
constexpr size_t FailingRoom = 16;

std::atomic<int> FailingStrip{-1};

// libjpeg reports an error by calling error_exit, which must not return:
// it jumps back to the strip's own setjmp, on the thread that runs the
// strip, with the library's text kept.
struct StripError {
  jpeg_error_mgr Manager;  // first: cinfo->err points here
  std::jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX];
};

}  // namespace

struct JpegStripCoder::Strip {
  jpeg_compress_struct Compressor{};
  StripError Error{};
  jpeg_destination_mgr Destination{};
  bool Created = false;
  ULONG FirstRow = 0, Rows = 0;
  std::unique_ptr<BYTE[]> Out;  // untouched until written: resident only as far as used
  size_t Capacity = 0, Room = 0, Used = 0;
  size_t ScanBegin = 0;  // where the entropy-coded data starts in Out
  std::vector<JSAMPROW> RowPointers;
  const JpegSource* Source = nullptr;
  bool Failed = false;
};

namespace {

using Strip = JpegStripCoder::Strip;

[[noreturn]] void ExitWithText(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<StripError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->Text);
  std::longjmp(error->Jump, 1);
}

void StartDestination(j_compress_ptr cinfo) {
  auto* strip = static_cast<Strip*>(cinfo->client_data);
  cinfo->dest->next_output_byte = strip->Out.get();
  cinfo->dest->free_in_buffer = strip->Room;
}

// The room is the most the strip can take (tjBufSize): running out of it is
// an error, not a reason to grow.
boolean OutOfRoom(j_compress_ptr cinfo) {
  ERREXIT(cinfo, JERR_BUFFER_SIZE);
  return FALSE;
}

void EndDestination(j_compress_ptr cinfo) {
  auto* strip = static_cast<Strip*>(cinfo->client_data);
  strip->Used = strip->Room - cinfo->dest->free_in_buffer;
}

// Runs on the strip's thread. No object with a destructor lives in this
// frame: the library's error jumps straight back into it.
void CompressStrip(Strip* strip) {
  jpeg_compress_struct* c = &strip->Compressor;
  strip->Failed = false;
  if (setjmp(strip->Error.Jump) != 0) {
    jpeg_abort_compress(c);
    strip->Failed = true;
    return;
  }
  const JpegSource* source = strip->Source;
  if (source->Prepare) source->Prepare(source->Context, strip->FirstRow, strip->Rows);
  for (ULONG y = 0; y < strip->Rows; ++y)
    strip->RowPointers[y] = const_cast<JSAMPROW>(source->Pels + (size_t{strip->FirstRow} + y) * source->Pitch);
  jpeg_start_compress(c, TRUE);
  while (c->next_scanline < c->image_height)
    jpeg_write_scanlines(c, strip->RowPointers.data() + c->next_scanline, c->image_height - c->next_scanline);
  jpeg_finish_compress(c);
}

// Sets a strip's compressor up once; its settings outlive each picture.
bool SetUpStrip(Strip* strip, ULONG width, bool fourBytes, int quality, ULONG restartMcus) {
  jpeg_compress_struct* c = &strip->Compressor;
  c->err = jpeg_std_error(&strip->Error.Manager);
  strip->Error.Manager.error_exit = ExitWithText;
  if (setjmp(strip->Error.Jump) != 0) {
    if (strip->Created) jpeg_destroy_compress(c);
    strip->Created = false;
    return false;
  }
  jpeg_create_compress(c);
  strip->Created = true;
  c->client_data = strip;
  strip->Destination.init_destination = StartDestination;
  strip->Destination.empty_output_buffer = OutOfRoom;
  strip->Destination.term_destination = EndDestination;
  c->dest = &strip->Destination;
  c->image_width = width;
  c->image_height = strip->Rows;
  c->input_components = fourBytes ? 4 : 3;
  c->in_color_space = fourBytes ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  // What tjCompress2 takes without TJFLAG_ACCURATEDCT.
  c->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(c, JCS_YCbCr);
  c->comp_info[0].h_samp_factor = 2;
  c->comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
  // Each strip's headers then carry the interval (DRI) that the joined
  // picture needs; a strip of exactly one interval ends without a marker.
  c->restart_interval = restartMcus;
  return true;
}

// Where the entropy-coded data of a strip's JPEG starts (after its SOS
// segment) and, for the first strip, where its SOF's height is; 0 if the
// library wrote something else.
size_t ScanStart(const BYTE* jpeg, size_t size, size_t* heightAt) {
  size_t at = 2;
  if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 0;
  while (at + 4 <= size && jpeg[at] == 0xFF) {
    const BYTE marker = jpeg[at + 1];
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xC0 && heightAt) *heightAt = at + 5;
    at += 2 + length;
    if (marker == 0xDA) return at <= size ? at : 0;
  }
  return 0;
}

}  // namespace

unsigned JpegStripCount(ULONG width, ULONG height, unsigned threads) {
  if (threads < 2 || width == 0 || height == 0) return 1;
  const ULONG mcuRows = (height + McuSize - 1) / McuSize;
  const unsigned wanted = threads * StripsPerThread;
  const ULONG fewest = std::max<ULONG>(1, std::min<ULONG>(FewestStripMcuRows, mcuRows / threads));
  const ULONG most = std::max<ULONG>(1, mcuRows / fewest);
  return static_cast<unsigned>(std::min<ULONG>(wanted, most));
}

JpegStripCoder::JpegStripCoder() = default;

JpegStripCoder::~JpegStripCoder() {
  for (auto& strip : Parts)
    if (strip->Created) jpeg_destroy_compress(&strip->Compressor);
}

ULONG JpegStripCoder::Init(ULONG width, ULONG height, bool fourBytes, int quality, unsigned strips, dos::WorkPool* pool,
                           std::string& why) {
  Width = width;
  Height = height;
  Pool = pool;
  const ULONG mcusPerRow = (width + McuSize - 1) / McuSize;
  const ULONG mcuRows = (height + McuSize - 1) / McuSize;
  if (width == 0 || height == 0 || mcusPerRow > MostRestartMcus) {
    why = "a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pels cannot be cut into strips";
    return MMIOERR_CODEC_FAILED;
  }
  strips = std::max(1u, strips);
  ULONG stripMcuRows = (mcuRows + strips - 1) / strips;
  stripMcuRows = std::min(stripMcuRows, MostRestartMcus / mcusPerRow);
  RowsPerStrip = stripMcuRows * McuSize;
  const ULONG count = (mcuRows + stripMcuRows - 1) / stripMcuRows;
  for (ULONG i = 0; i < count; ++i) {
    auto strip = std::make_unique<Strip>();
    strip->FirstRow = i * RowsPerStrip;
    strip->Rows = std::min(RowsPerStrip, height - strip->FirstRow);
    strip->RowPointers.resize(strip->Rows);
    const unsigned long room = tjBufSize(static_cast<int>(width), static_cast<int>(strip->Rows), TJSAMP_420);
    if (room == static_cast<unsigned long>(-1)) {
      why = std::string("JPEG buffer size: ") + tjGetErrorStr2(nullptr);
      return MMIOERR_CODEC_FAILED;
    }
    strip->Capacity = room;
    strip->Out = std::make_unique_for_overwrite<BYTE[]>(room);
    const bool made = SetUpStrip(strip.get(), width, fourBytes, quality, stripMcuRows * mcusPerRow);
    Parts.push_back(std::move(strip));
    if (!made) {
      why = std::string("cannot set up the JPEG compressor: ") + Parts.back()->Error.Text;
      return MMIOERR_CODEC_FAILED;
    }
  }
  Due.reserve(Parts.size());
  return 0;
}

ULONG JpegStripCoder::Compress(const JpegSource& source, BYTE* dst, size_t capacity, size_t* size, std::string& why,
                               ULONG changedFirst, ULONG changedRows) {
  const int failing = FailingStrip.load(std::memory_order_relaxed);
  const bool some = Made && changedRows > 0 && changedFirst < Height && changedRows <= Height - changedFirst;
  Due.clear();
  for (size_t i = 0; i < Parts.size(); ++i) {
    Strip& s = *Parts[i];
    if (some && (s.FirstRow + s.Rows <= changedFirst || s.FirstRow >= changedFirst + changedRows)) continue;
    s.Source = &source;
    s.Room = static_cast<int>(i) == failing ? FailingRoom : s.Capacity;
    s.Failed = false;
    Due.push_back(static_cast<unsigned>(i));
  }
  Made = false;
  dos::RunPieces(Pool, static_cast<unsigned>(Due.size()), [this](unsigned i) { CompressStrip(Parts[Due[i]].get()); });

  for (const auto& strip : Parts) {
    if (strip->Failed) {
      why = "JPEG compression of rows " + std::to_string(strip->FirstRow) + " to " +
            std::to_string(strip->FirstRow + strip->Rows - 1) + ": " + strip->Error.Text;
      return MMIOERR_CODEC_FAILED;
    }
  }
  // The first strip's headers, its height made the picture's; then each
  // strip's entropy-coded data, the next restart marker (RST0 to RST7 in
  // turn) between each two; then the end of the picture.
  size_t heightAt = 0;
  const Strip& first = *Parts.front();
  const size_t headers = ScanStart(first.Out.get(), first.Used, &heightAt);
  size_t total = headers + 2;
  for (size_t i = 0; i < Parts.size(); ++i) {
    Strip& s = *Parts[i];
    s.ScanBegin = ScanStart(s.Out.get(), s.Used, nullptr);
    if (s.ScanBegin == 0 || s.Used < s.ScanBegin + 2 || s.Out[s.Used - 2] != 0xFF || s.Out[s.Used - 1] != 0xD9 ||
        heightAt == 0) {
      why = "JPEG compression of rows " + std::to_string(s.FirstRow) + ": the library's output has no scan";
      return MMIOERR_CODEC_FAILED;
    }
    total += s.Used - 2 - s.ScanBegin + (i > 0 ? 2 : 0);
  }
  if (total > capacity) {
    why = "the compressed picture needs " + std::to_string(total) + " bytes, the destination holds " +
          std::to_string(capacity);
    return MMIOERR_BUFFER_TOO_SMALL;
  }
  BYTE* out = dst;
  std::memcpy(out, first.Out.get(), headers);
  out[heightAt] = static_cast<BYTE>(Height >> 8);
  out[heightAt + 1] = static_cast<BYTE>(Height);
  out += headers;
  for (size_t i = 0; i < Parts.size(); ++i) {
    const Strip& s = *Parts[i];
    if (i > 0) {
      *out++ = 0xFF;
      *out++ = static_cast<BYTE>(0xD0 + (i - 1) % 8);
    }
    const size_t n = s.Used - 2 - s.ScanBegin;
    std::memcpy(out, s.Out.get() + s.ScanBegin, n);
    out += n;
  }
  *out++ = 0xFF;
  *out++ = 0xD9;
  *size = total;
  Made = true;
  return 0;
}

void SetFailingJpegStrip(int strip) { FailingStrip.store(strip < 0 ? -1 : strip); }

}  // namespace mmio_detail
