#include "avi_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "avi_format.h"
#include "codecs.h"
#include "output_file.h"

// Layout: RIFF "AVI " { LIST hdrl { avih, LIST strl { strh vids, strf,
// indx } }, LIST movi { ix00, 00dc ..., ix00, 00dc ... }, idx1 }.
// The header region has a size fixed at the first frame, so the sizes and
// counts in it are rewritten in place. After every record they describe
// exactly the whole chunks written, and so does the OpenDML index: the super
// index (indx) points at standard index chunks (ix00), each made in full
// ahead of the chunks it lists and filled in as they are written, each for
// at most IndexSpanMs of frame periods. A killed recorder thus leaves a file
// whose header, sizes and index agree on its last picture, seekable in
// readers that trust the index. idx1 is written once, at close, after the
// last chunk.

namespace mmio_detail {
namespace {

// The headers ahead of the super index's entries.
struct HeaderRegion {
  ListHeader Riff;
  ListHeader Hdrl;
  ChunkHeader AvihChunk;
  MainAviHeader Avih;
  ListHeader Strl;
  ChunkHeader StrhChunk;
  AviStreamHeader Strh;
  ChunkHeader StrfChunk;
  BitmapInfoHeader Strf;
  ChunkHeader IndxChunk;
  IndexHeader Indx;
};
static_assert(sizeof(HeaderRegion) == 244 && offsetof(HeaderRegion, Indx) == 220);

// A standard index chunk's header.
struct StandardIndexChunk {
  ChunkHeader Chunk;
  IndexHeader Index;
};
static_assert(sizeof(StandardIndexChunk) == 32);

constexpr int64_t IndexSpanMs = 4000;
// Super index entries: the planned length in spans, and this many more;
// never fewer than MinSpans, never more than MaxSpans (beyond that, only
// idx1 lists the chunks).
constexpr size_t SpareSpans = 4;
constexpr size_t MinSpans = 64;
constexpr size_t MaxSpans = 65536;
constexpr size_t SmallRewrite = 4096;  // bytes of headers rewritten in one piece
constexpr ULONG MaxFurtherPeriods = 1u << 20;
constexpr size_t RepeatBlock = 512;          // empty chunks per piece of a write
constexpr uint64_t RiffLimit = 0xFFFFFFF0u;  // a RIFF size is 32 bits

struct IndexEntry {
  uint32_t Offset;  // of the chunk's header, from the "movi" tag
  uint32_t Size;    // 0: the previous picture shown one more frame period
  bool Key;
};

// One standard index chunk: where it lies, and which entries of the whole
// index it lists.
struct Span {
  uint64_t At;
  size_t First;
  size_t Count = 0;
  size_t Written = 0;  // entries of it on disk
};

class AviWriter : public MediaFile {
 public:
  ULONG Create(const char* path, const MMIOINFO& info, std::string& why) override {
    if (info.aulInfo[3] != 0 && info.aulInfo[3] != MMIO_MEDIATYPE_MOVIE) {
      why = "the AVI I/O procedure writes movies only";
      return MMIOERR_INVALID_PARAMETER;
    }
    return File.Create(path, why);
  }

  ULONG SelectTrack(LONG track, std::string& why) override {
    if (track != MMIO_RESETTRACKS && track != 0) {
      why = "the movie has no track " + std::to_string(track);
      return MMIOERR_INVALID_TRACK;
    }
    Track = track;
    return 0;
  }

  ULONG SetHeader(const void* header, LONG length, std::string& why) override {
    if (Started) {
      why = "headers after the first frame";
      return MMIOERR_WRONG_ORDER;
    }
    return Track == MMIO_RESETTRACKS ? SetMainHeader(*static_cast<const MMMOVIEHEADER*>(header), length, why)
                                     : SetVideoHeader(*static_cast<const MMVIDEOHEADER*>(header), length, why);
  }

  ULONG SendMessage(USHORT message, PVOID param1, LONG param2, std::string& why) override {
    switch (message) {
      case MMIOM_SET: return Bind(static_cast<const MMEXTENDINFO*>(param1), param2, why);
      case MMIOM_COMPRESS: return Compress(static_cast<MMCOMPRESS*>(param1), param2, why);
      case MMIOM_MULTITRACKWRITE: return WriteTracks(static_cast<const MMMULTITRACKWRITE*>(param1), param2, why);
      case MMIOM_SETROWORDER: return SetRowOrder(param1, param2, why);
      default: return MediaFile::SendMessage(message, param1, param2, why);
    }
  }

  void Refresh(bool sync) override {
    if (!Started) return;
    std::string why;
    UpdateHeader(false, why);
    if (sync) File.Sync(why);
  }

  ULONG Finish(std::string& why) override {
    Finished = true;
    ULONG result = 0;
    if (!Started && HaveMain && HaveVideo) result = Start(why);
    if (Started) {
      bool indexed = false;
      if (result == 0) {
        result = WriteIndex(why);
        indexed = result == 0;
      }
      std::string more;
      if (ULONG e = UpdateHeader(indexed, result ? more : why); result == 0) result = e;
    }
    return result;
  }

  ULONG Close(std::string& why) override {
    ULONG result = Finished ? 0 : Finish(why);
    if (Started) {
      std::string more;
      if (ULONG e = File.Sync(result ? more : why); result == 0) result = e;
    }
    std::string more;
    ULONG e = File.Close(result ? more : why);
    return result ? result : e;
  }

 private:
  ULONG SetMainHeader(const MMMOVIEHEADER& h, LONG length, std::string& why) {
    if (length != 64 || h.ulStructLen != 64) {
      why = "the movie header's length is not 64";
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (h.ulMediaType != MMIO_MEDIATYPE_MOVIE || !(h.ulMovieCapsFlags & MOVIE_HAS_VIDEO) || h.ulNumEntries != 1 ||
        !h.pmmTrackInfoList || h.pmmTrackInfoList[0].ulTrackID != 0 ||
        h.pmmTrackInfoList[0].ulMediaType != MMIO_MEDIATYPE_DIGITALVIDEO) {
      why = "the movie header does not describe one video track 0";
      return MMIOERR_INVALID_STRUCTURE;
    }
    Main = h;
    Main.pmmTrackInfoList = nullptr;
    Main.pszMovieTitle = nullptr;
    HaveMain = true;
    return 0;
  }

  ULONG SetVideoHeader(const MMVIDEOHEADER& h, LONG length, std::string& why) {
    if (length != 80 || h.ulStructLen != 72) {
      why = "the video header is not a record of 80 with the length 72";
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (h.ulMediaType != MMIO_MEDIATYPE_DIGITALVIDEO || h.ulWidth < 1 || h.ulWidth > 32767 || h.ulHeight < 1 ||
        h.ulHeight > 32767 || h.ulScale == 0 || h.ulRate == 0 || h.mmtimePerFrame > 0x7FFFFFFFu) {
      why = "bad video header: " + std::to_string(h.ulWidth) + " x " + std::to_string(h.ulHeight) + " pels, rate " +
            std::to_string(h.ulRate) + " / " + std::to_string(h.ulScale);
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (Codec && (h.ulWidth != Source.Width || h.ulHeight != Source.Height)) {
      why = "the video header's size differs from the bound codec's";
      return MMIOERR_INVALID_STRUCTURE;
    }
    Video = h;
    Video.genpalVideo.prgb2Entries = nullptr;
    Video.pmmXDIBHeader = nullptr;
    HaveVideo = true;
    return 0;
  }

  ULONG Bind(const MMEXTENDINFO* info, LONG flags, std::string& why) {
    if (flags != static_cast<LONG>(MMIO_SET_EXTENDEDINFO) || !info) {
      why = "MMIOM_SET takes an MMEXTENDINFO with MMIO_SET_EXTENDEDINFO";
      return MMIOERR_INVALID_PARAMETER;
    }
    if (info->ulStructLen != 24 || !(info->ulFlags & MMIO_CODEC_ASSOC) || info->ulNumCODECs != 1 ||
        !info->pCODECAssoc || !info->pCODECAssoc->pCodecOpen || !info->pCODECAssoc->pCODECIniFileInfo) {
      why = "the codec association is not one codec with its records";
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (info->ulTrackID != 0) {
      why = "the movie has no track " + std::to_string(info->ulTrackID);
      return MMIOERR_INVALID_TRACK;
    }
    if (!HaveVideo || Started) {
      why = Started ? "a codec binding after the first frame" : "a codec binding before the video header";
      return MMIOERR_WRONG_ORDER;
    }
    const CODECINIFILEINFO& ini = *info->pCODECAssoc->pCODECIniFileInfo;
    if (ini.ulStructLen != 404 || !std::memchr(ini.szDLLName, 0, sizeof ini.szDLLName) ||
        !std::memchr(ini.szProcName, 0, sizeof ini.szProcName)) {
      why = "the codec registry record is not a record of 404 with terminated names";
      return MMIOERR_INVALID_STRUCTURE;
    }
    ULONG lookup = 0;
    const CodecEntry* entry = LookUpCodec(ini.szDLLName, ini.szProcName, &lookup, why);
    if (!entry) return lookup;
    const auto& open = *static_cast<const CODECOPEN*>(info->pCODECAssoc->pCodecOpen);
    const auto* src = static_cast<const CODECVIDEOHEADER*>(open.pSrcHdr);
    const auto* dst = static_cast<const CODECVIDEOHEADER*>(open.pDstHdr);
    const auto* settings = static_cast<const CODECVIDEOCOMPRESSSETTINGS*>(open.pOtherInfo);
    if (!src || !dst || src->ulStructLen != 32 || dst->ulStructLen != 32 || (settings && settings->ulStructLen != 20)) {
      why = "the codec's formats are not records of 32, or its settings not one of 20";
      return MMIOERR_INVALID_STRUCTURE;
    }
    const bool formatOk = (src->cBitCount == 32 && src->ulColorEncoding == 0) ||
                          (src->cBitCount == 24 && src->ulColorEncoding == MMIO_RGB_24) ||
                          (src->cBitCount == 16 && src->ulColorEncoding == MMIO_RGB_5_6_5);
    if (!formatOk || src->cPlanes != 1 || src->cx != Video.ulWidth || src->cy != Video.ulHeight) {
      why = entry->Module + std::string(" cannot take ") + std::to_string(src->cx) + " x " + std::to_string(src->cy) +
            " pels at " + std::to_string(src->cBitCount) + " bits, encoding " + std::to_string(src->ulColorEncoding) +
            " (it takes the video header's size at 32, 24 or 16 bits)";
      return MMIOERR_CODEC_FAILED;
    }
    CodecSettings s;
    s.Source.Width = src->cx;
    s.Source.Height = src->cy;
    s.Source.BitCount = src->cBitCount;
    s.Source.BottomUp = BottomUp;
    s.Source.Rate = Video.ulRate;
    s.Source.Scale = Video.ulScale;
    s.Quality = settings ? settings->lQuality : -1;
    ULONG error = 0;
    std::unique_ptr<mmio_detail::Codec> codec = entry->Create(*entry, s, &error, why);
    if (!codec) return error ? error : MMIOERR_CODEC_FAILED;
    Codec = std::move(codec);
    CodecName = entry->Module;
    Source = s.Source;
    // What the frames will need is made here, so that writing a frame
    // allocates nothing (the index grows past its reservation only in a
    // movie longer than planned).
    Prepare();
    Index.reserve(std::min<size_t>(size_t{Main.ulLength} + 64, size_t{1} << 20));
    return 0;
  }

  ULONG SetRowOrder(PVOID param1, LONG order, std::string& why) {
    if (param1 || (order != MMIO_ROWS_TOPDOWN && order != MMIO_ROWS_BOTTOMUP)) {
      why = "MMIOM_SETROWORDER takes no record and MMIO_ROWS_TOPDOWN or MMIO_ROWS_BOTTOMUP";
      return MMIOERR_INVALID_PARAMETER;
    }
    if (Started) {
      why = "the row order after the first frame";
      return MMIOERR_WRONG_ORDER;
    }
    BottomUp = order == MMIO_ROWS_BOTTOMUP;
    Source.BottomUp = BottomUp;
    if (Codec) return Codec->SetBottomUp(BottomUp, why);
    return 0;
  }

  ULONG Compress(MMCOMPRESS* request, LONG param2, std::string& why) {
    if (!request || param2 != 0) {
      why = "MMIOM_COMPRESS takes an MMCOMPRESS and 0";
      return MMIOERR_INVALID_PARAMETER;
    }
    const auto* run = static_cast<const MMVIDEOCOMPRESSRUNINFO*>(request->pRunTimeInfo);
    if (request->ulStructLen != 28 || !request->pSrcBuf || !request->pDstBuf || (run && run->ulStructLen != 20)) {
      why = "the compress request is not a record of 28 with its buffers";
      return MMIOERR_INVALID_STRUCTURE;
    }
    const ULONG further = run ? run->ulFurtherPeriods : 0;
    if (further > MaxFurtherPeriods) {
      why = "the compress request's picture stands for " + std::to_string(further) + " further periods, at most " +
            std::to_string(MaxFurtherPeriods);
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (!Codec) {
      why = "no codec is bound to the movie";
      return MMIOERR_WRONG_ORDER;
    }
    // The same picture again: an 8 ms compression of a 1920 x 1080 page
    // saved for each real picture that a still window's recording owes by
    // time, every 2 s.
    if (run && run->ulSourceUnchanged == 1 && Codec->EveryPictureKey() && Last.Length > 0 &&
        Last.Source == request->pSrcBuf && Last.SourceLength == request->ulSrcBufLen &&
        Last.Destination == request->pDstBuf && Last.Length <= request->ulDstBufLen) {
      request->ulDstBufLen = Last.Length;
      LastKey = true;
      return 0;
    }
    const bool sameBuffers = Last.Length > 0 && Last.Source == request->pSrcBuf &&
                             Last.SourceLength == request->ulSrcBufLen && Last.Destination == request->pDstBuf;
    if (run && run->ulSourceUnchanged == 0 && run->ulChangedRows > 0 && sameBuffers)
      Codec->SetChangedRows(run->ulChangedFirstRow, run->ulChangedRows);
    Last = LastOutput{};
    // The picture's time: the frame periods already in the movie.
    bool key = (request->ulFlags & MMCOMPRESS_KEY) != 0;
    ULONG e = Codec->Compress(static_cast<const BYTE*>(request->pSrcBuf), request->ulSrcBufLen, Index.size(),
                              further + 1, static_cast<BYTE*>(request->pDstBuf), &request->ulDstBufLen, &key, why);
    // An empty record stands for the picture before it: right for a
    // picture the program said is unchanged, a lost picture for any other.
    if (e == 0 && request->ulDstBufLen == 0 && !(run && run->ulSourceUnchanged == 1)) {
      why = CodecName + " gave 0 bytes for a new picture, which the movie would show as the picture before it";
      e = MMIOERR_CODEC_FAILED;
    }
    if (e == 0) {
      LastKey = key;
      Last = {request->pSrcBuf, request->ulSrcBufLen, request->pDstBuf, request->ulDstBufLen};
    }
    return e;
  }

  ULONG WriteTracks(const MMMULTITRACKWRITE* request, LONG length, std::string& why) {
    if (!request || length != 16) {
      why = "MMIOM_MULTITRACKWRITE takes an MMMULTITRACKWRITE and its length 16";
      return MMIOERR_INVALID_PARAMETER;
    }
    if (request->ulNumTracks == 0 || !request->pTrackMapList) {
      why = "the write request names no track";
      return MMIOERR_INVALID_STRUCTURE;
    }
    if (!Codec) {
      why = HaveVideo ? "a frame before the codec binding" : "a frame before the headers";
      return MMIOERR_WRONG_ORDER;
    }
    // Check everything first, so that a bad request writes nothing.
    for (ULONG t = 0; t < request->ulNumTracks; ++t) {
      const TRACKMAPWRITE& map = request->pTrackMapList[t];
      if (map.ulTrackID != 0) {
        why = "the movie has no track " + std::to_string(map.ulTrackID);
        return MMIOERR_INVALID_TRACK;
      }
      if (map.ulNumEntries > 0 && !map.pRecordTabList) {
        why = "a track map without its records";
        return MMIOERR_INVALID_STRUCTURE;
      }
      for (ULONG r = 0; r < map.ulNumEntries; ++r) {
        const RECORDTABWRITE& rec = map.pRecordTabList[r];
        if ((!rec.pRecord && rec.ulLength > 0) || rec.ulFurtherPeriods > MaxFurtherPeriods ||
            (Codec->IsRaw() && rec.ulLength != 0 && rec.ulLength != Source.FrameSize())) {
          why = "bad record: " + std::to_string(rec.ulLength) + " bytes" +
                (Codec->IsRaw() ? " (an uncompressed frame holds " + std::to_string(Source.FrameSize()) + ")" : "") +
                ", " + std::to_string(rec.ulFurtherPeriods) + " further periods";
          return MMIOERR_INVALID_STRUCTURE;
        }
      }
    }
    if (!Started)
      if (ULONG e = Start(why)) return e;
    for (ULONG t = 0; t < request->ulNumTracks; ++t) {
      const TRACKMAPWRITE& map = request->pTrackMapList[t];
      for (ULONG r = 0; r < map.ulNumEntries; ++r)
        if (ULONG e = WriteRecord(map.pRecordTabList[r], why)) return e;
    }
    return Durability.Tick(
        File, true, [&](std::string& w) { return UpdateHeader(false, w); }, why);
  }

  ULONG WriteRecord(const RECORDTABWRITE& rec, std::string& why) {
    const BYTE* data = static_cast<const BYTE*>(rec.pRecord);
    ULONG size = rec.ulLength;
    if (Codec->IsRaw() && size > 0) {  // an empty record repeats the last picture
      data = Codec->StoreRaw(data);
      size = Stored.ImageSize;
    }
    const bool key = size > 0 && (Codec->IsRaw() || LastKey);
    const uint64_t chunks = 1 + uint64_t{rec.ulFurtherPeriods};
    // The standard index chunks that the record's chunks open, each made in
    // full ahead of them.
    const uint64_t room = Spans.empty() ? 0 : SpanEntries - Spans.back().Count;
    uint64_t newSpans = chunks > room ? (chunks - room + SpanEntries - 1) / SpanEntries : 0;
    newSpans = std::min<uint64_t>(newSpans, SpanCapacity - Spans.size());
    const uint64_t grows = newSpans * SpanChunk.size() + 8 + size + size % 2 + 8 * (chunks - 1);
    if (File.End() + grows + 8 + 16 * (Index.size() + chunks) > RiffLimit) {
      why = "the movie would exceed the 4 GiB that a RIFF file can hold";
      return MMIOERR_FILE_TOO_LARGE;
    }
    ChunkHeader chunk;
    std::memcpy(chunk.Id, Stored.ChunkId, 4);
    chunk.Size = size;
    static const unsigned char pad = 0;
    Pieces.clear();
    for (uint64_t i = 0; i < newSpans; ++i) Pieces.push_back({SpanChunk.data(), SpanChunk.size()});
    Pieces.push_back({&chunk, sizeof chunk});
    if (size > 0) Pieces.push_back({const_cast<BYTE*>(data), size});
    if (size % 2) Pieces.push_back({const_cast<unsigned char*>(&pad), 1});
    for (uint64_t left = chunks - 1; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, RepeatBlock));
      Pieces.push_back({Repeats.data(), n * sizeof(ChunkHeader)});
      left -= n;
    }
    const uint64_t at = File.End();
    if (ULONG e = File.Append(Pieces.data(), static_cast<int>(Pieces.size()), why)) return e;
    size_t span = room > 0 ? Spans.size() - 1 : Spans.size();
    for (uint64_t i = 0; i < newSpans; ++i) Spans.push_back({at + i * SpanChunk.size(), 0});
    uint32_t offset = static_cast<uint32_t>(at + newSpans * SpanChunk.size() - MoviTag);
    for (uint64_t i = 0; i < chunks; ++i) {
      const bool first = i == 0;
      Index.push_back({offset, first ? size : 0, first && key});
      offset += first ? 8 + size + size % 2 : 8;
      if (span < Spans.size() && Spans[span].Count == SpanEntries) ++span;
      if (span < Spans.size()) {
        if (Spans[span].Count++ == 0) Spans[span].First = Index.size() - 1;
      }
    }
    return 0;
  }

  // What the header region and the index chunks need, made before the first
  // frame so that writing frames allocates nothing.
  void Prepare() {
    if (Prepared) return;
    Stored = Codec ? Codec->Stored() : StoredFormat{};
    Repeats.resize(RepeatBlock * sizeof(ChunkHeader));
    ChunkHeader empty;
    std::memcpy(empty.Id, Stored.ChunkId, 4);
    empty.Size = 0;
    for (size_t i = 0; i < RepeatBlock; ++i) std::memcpy(&Repeats[i * sizeof empty], &empty, sizeof empty);
    // Frame periods of IndexSpanMs, at least one, at most what a chunk's size
    // field holds many times over.
    const uint64_t periods = uint64_t{Video.ulRate} * IndexSpanMs / (uint64_t{Video.ulScale} * 1000);
    SpanEntries = static_cast<size_t>(std::clamp<uint64_t>(periods, 1, 1u << 16));
    const uint64_t planned = (uint64_t{Main.ulLength} + SpanEntries - 1) / SpanEntries + SpareSpans;
    SpanCapacity = static_cast<size_t>(std::clamp<uint64_t>(planned, MinSpans, MaxSpans));
    SuperEntriesAt = sizeof(HeaderRegion);
    MoviHeaderAt = SuperEntriesAt + sizeof(SuperIndexEntry) * SpanCapacity;
    MoviTag = MoviHeaderAt + offsetof(ListHeader, Type);
    Region.assign(MoviHeaderAt + sizeof(ListHeader), 0);
    StandardIndexChunk head{};
    SetTag(head.Chunk.Id, "ix00");
    head.Chunk.Size = static_cast<uint32_t>(sizeof head.Index + sizeof(StandardIndexEntry) * SpanEntries);
    head.Index.LongsPerEntry = sizeof(StandardIndexEntry) / 4;
    head.Index.IndexType = AVI_INDEX_OF_CHUNKS;
    std::memcpy(head.Index.ChunkId, Stored.ChunkId, 4);
    // Entries count from the start of the file: it stays below 4 GiB.
    SpanChunk.assign(sizeof head + sizeof(StandardIndexEntry) * SpanEntries, 0);
    std::memcpy(SpanChunk.data(), &head, sizeof head);
    SpanWrite.resize(sizeof(IndexHeader) + sizeof(StandardIndexEntry) * SpanEntries);
    Spans.reserve(SpanCapacity);
    Pieces.reserve(SpanCapacity + 3 + MaxFurtherPeriods / RepeatBlock + 1);
    Prepared = true;
  }

  // Writes the header region, its sizes at 0, ahead of the first frame.
  ULONG Start(std::string& why) {
    Prepare();
    Stored = Codec ? Codec->Stored() : StoredFormat{};  // the row order may have changed since
    // An empty movi list holds its type alone.
    PutHeader(0, static_cast<uint32_t>(Region.size() - MoviTag), 0, 0);
    if (ULONG e = File.Append(Region.data(), Region.size(), why)) return e;
    Started = true;
    return 0;
  }

  ULONG WriteIndex(std::string& why) {
    std::vector<unsigned char> idx(sizeof(ChunkHeader) + sizeof(OldIndexEntry) * Index.size());
    ChunkHeader head;
    SetTag(head.Id, "idx1");
    head.Size = static_cast<uint32_t>(sizeof(OldIndexEntry) * Index.size());
    std::memcpy(idx.data(), &head, sizeof head);
    unsigned char* p = idx.data() + sizeof head;
    for (const IndexEntry& e : Index) {
      OldIndexEntry entry;
      std::memcpy(entry.ChunkId, Stored.ChunkId, 4);
      entry.Flags = e.Key ? AVIIF_KEYFRAME : 0;
      entry.Offset = e.Offset;
      entry.Size = e.Size;
      std::memcpy(p, &entry, sizeof entry);
      p += sizeof entry;
    }
    MoviEnd = File.End();
    return File.Append(idx.data(), idx.size(), why);
  }

  // Brings the standard index chunks, the RIFF size, the movi list's size,
  // and the headers with the counts and the super index, in that order, up
  // to what is on disk now; with idx1, the movie ends before it. Each state a
  // copy or a kill may find between these writes is a whole movie: the RIFF
  // first takes in the chunks appended behind the movi list (whole chunks at
  // its level), the list then takes them in, and only then do the counts
  // and the super index name them. The final pass, with idx1 behind a movi
  // list that already ends where idx1 begins, sets the list before the RIFF
  // takes idx1 in, so that no entry of idx1 ever points outside the list.
  ULONG UpdateHeader(bool indexed, std::string& why) {
    const size_t firstChanged = FirstOpenSpan;
    for (size_t i = FirstOpenSpan; i < Spans.size(); ++i) {
      Span& sp = Spans[i];
      if (sp.Written < sp.Count) {
        // The chunk's count and all its entries so far, in one write.
        IndexHeader head;
        std::memcpy(&head, SpanChunk.data() + sizeof(ChunkHeader), sizeof head);
        head.EntriesInUse = static_cast<uint32_t>(sp.Count);
        std::memcpy(SpanWrite.data(), &head, sizeof head);
        unsigned char* entries = SpanWrite.data() + sizeof head;
        for (size_t k = 0; k < sp.Count; ++k) {
          const IndexEntry& e = Index[sp.First + k];
          const StandardIndexEntry entry = {static_cast<uint32_t>(e.Offset + MoviTag + sizeof(ChunkHeader)),
                                            e.Size | (e.Key ? 0 : AVI_INDEX_DELTAFRAME)};
          std::memcpy(entries + sizeof entry * k, &entry, sizeof entry);
        }
        if (ULONG e = File.WriteAt(sp.At + sizeof(ChunkHeader), SpanWrite.data(),
                                   sizeof head + sizeof(StandardIndexEntry) * sp.Count, why))
          return e;
        sp.Written = sp.Count;
      }
      SuperIndexEntry entry;
      entry.OffsetLow = static_cast<uint32_t>(sp.At);
      entry.OffsetHigh = static_cast<uint32_t>(sp.At >> 32);
      entry.Size = static_cast<uint32_t>(SpanChunk.size());
      entry.Duration = static_cast<uint32_t>(sp.Count);
      std::memcpy(&Region[SuperEntriesAt + sizeof entry * i], &entry, sizeof entry);
    }
    const uint64_t end = File.End();
    const uint64_t moviEnd = indexed ? MoviEnd : end;
    PutHeader(static_cast<uint32_t>(end - 8), static_cast<uint32_t>(moviEnd - MoviTag),
              static_cast<uint32_t>(Index.size()), indexed ? AVIF_HASINDEX : 0);
    const size_t riffSizeAt = offsetof(HeaderRegion, Riff) + offsetof(ChunkHeader, Size);
    auto writeRiffSize = [&] { return File.WriteAt(riffSizeAt, &Region[riffSizeAt], sizeof(uint32_t), why); };
    auto writeMoviSize = [&] { return File.WriteAt(MoviHeaderAt, &Region[MoviHeaderAt], sizeof(ListHeader), why); };
    if (ULONG e = indexed ? writeMoviSize() : writeRiffSize()) return e;
    if (ULONG e = indexed ? writeRiffSize() : writeMoviSize()) return e;
    // The headers and the super index up to its last entry in use, in one
    // write while that is small (the entries before the open span's are
    // rewritten as they stand); in a long movie the changed entries apart.
    const size_t through = SuperEntriesAt + sizeof(SuperIndexEntry) * Spans.size();
    if (through <= SmallRewrite) {
      if (ULONG e = File.WriteAt(0, Region.data(), through, why)) return e;
    } else {
      const size_t from = SuperEntriesAt + sizeof(SuperIndexEntry) * firstChanged;
      if (ULONG e = File.WriteAt(from, &Region[from], through - from, why)) return e;
      if (ULONG e = File.WriteAt(0, Region.data(), sizeof(HeaderRegion), why)) return e;
    }
    if (!Spans.empty()) FirstOpenSpan = Spans.size() - 1;
    return 0;
  }

  // The headers into the region; the super index's entries are kept there by
  // UpdateHeader.
  void PutHeader(uint32_t riffSize, uint32_t moviSize, uint32_t frames, uint32_t flags) {
    HeaderRegion h{};
    SetTag(h.Riff.Id, "RIFF");
    h.Riff.Size = riffSize;
    SetTag(h.Riff.Type, "AVI ");
    SetTag(h.Hdrl.Id, "LIST");
    h.Hdrl.Size = static_cast<uint32_t>(MoviHeaderAt - offsetof(HeaderRegion, Hdrl.Type));
    SetTag(h.Hdrl.Type, "hdrl");
    SetTag(h.AvihChunk.Id, "avih");
    h.AvihChunk.Size = sizeof h.Avih;
    MainAviHeader& a = h.Avih;
    a.MicroSecPerFrame = static_cast<uint32_t>((uint64_t{Video.mmtimePerFrame} * 1000 + 1) / 3);  // 1/3000 s to µs
    a.MaxBytesPerSec = Main.ulMaxBytesPerSec;
    a.PaddingGranularity = Main.ulPaddingGranularity;
    a.Flags = flags | AVIF_ISINTERLEAVED;
    a.TotalFrames = frames;
    a.Streams = 1;
    a.SuggestedBufferSize = SuggestedBuffer();
    a.Width = Video.ulWidth;
    a.Height = Video.ulHeight;
    SetTag(h.Strl.Id, "LIST");
    h.Strl.Size = static_cast<uint32_t>(MoviHeaderAt - offsetof(HeaderRegion, Strl.Type));
    SetTag(h.Strl.Type, "strl");
    SetTag(h.StrhChunk.Id, "strh");
    h.StrhChunk.Size = sizeof h.Strh;
    AviStreamHeader& s = h.Strh;
    SetTag(s.Type, "vids");
    s.Handler = Stored.Handler;
    s.Scale = Video.ulScale;
    s.Rate = Video.ulRate;
    s.Length = frames;
    s.SuggestedBufferSize = SuggestedBuffer();
    s.Quality = 0xFFFFFFFFu;  // the codec's
    s.FrameRight = static_cast<int16_t>(Video.ulWidth);
    s.FrameBottom = static_cast<int16_t>(Video.ulHeight);
    SetTag(h.StrfChunk.Id, "strf");
    h.StrfChunk.Size = sizeof h.Strf;
    BitmapInfoHeader& f = h.Strf;
    f.Size = sizeof f;
    f.Width = static_cast<int32_t>(Video.ulWidth);
    f.Height = Stored.TopDown ? -static_cast<int32_t>(Video.ulHeight) : static_cast<int32_t>(Video.ulHeight);
    f.Planes = 1;
    f.BitCount = static_cast<uint16_t>(Stored.BitCount);
    f.Compression = Stored.Compression;
    f.SizeImage = Stored.ImageSize;
    SetTag(h.IndxChunk.Id, "indx");
    h.IndxChunk.Size = static_cast<uint32_t>(MoviHeaderAt - offsetof(HeaderRegion, Indx));
    h.Indx.LongsPerEntry = sizeof(SuperIndexEntry) / 4;
    h.Indx.IndexType = AVI_INDEX_OF_INDEXES;
    h.Indx.EntriesInUse = static_cast<uint32_t>(Spans.size());
    std::memcpy(h.Indx.ChunkId, Stored.ChunkId, 4);
    std::memcpy(Region.data(), &h, sizeof h);
    ListHeader movi;
    SetTag(movi.Id, "LIST");
    movi.Size = moviSize;
    SetTag(movi.Type, "movi");
    std::memcpy(&Region[MoviHeaderAt], &movi, sizeof movi);
  }

  uint32_t SuggestedBuffer() const {
    uint32_t s = Main.ulSuggestedBufferSize ? Main.ulSuggestedBufferSize : Video.ulSuggestedBufferSize;
    return std::max<uint32_t>(s, Stored.ImageSize + 8);
  }

  OutputFile File;
  LONG Track = MMIO_RESETTRACKS;
  MMMOVIEHEADER Main{};
  MMVIDEOHEADER Video{};
  bool HaveMain = false;
  bool HaveVideo = false;
  bool BottomUp = false;
  std::unique_ptr<mmio_detail::Codec> Codec;
  std::string CodecName;  // its module name, for reports
  SourceFormat Source;
  StoredFormat Stored;
  bool Started = false;
  bool LastKey = true;  // whether the picture of the last compression decodes by itself
  struct LastOutput {   // the buffers and length of the last compression
    const void* Source = nullptr;
    ULONG SourceLength = 0;
    const void* Destination = nullptr;
    ULONG Length = 0;
  } Last;
  bool Prepared = false;
  uint64_t MoviEnd = 0;
  size_t SuperEntriesAt = 0;          // file offsets of the super index's entries,
  size_t MoviHeaderAt = 0;            // of the movi list's header,
  bool Finished = false;              // index and header written (or failed) by Finish
  size_t MoviTag = 0;                 // and of its type tag, from which idx1 counts
  std::vector<unsigned char> Region;  // the file's bytes up to the first chunk
  size_t SpanEntries = 0;             // entries of a standard index chunk
  size_t SpanCapacity = 0;            // entries of the super index
  std::vector<Span> Spans;
  size_t FirstOpenSpan = 0;              // the spans before it are on disk for good
  std::vector<unsigned char> SpanChunk;  // a standard index chunk as made, with no entries in use
  std::vector<unsigned char> SpanWrite;  // a standard index chunk's count and entries, as written
  std::vector<IndexEntry> Index;
  std::vector<struct iovec> Pieces;
  std::vector<unsigned char> Repeats;
  DurabilityClock Durability;
};

}  // namespace

std::unique_ptr<MediaFile> NewAviWriter() { return std::make_unique<AviWriter>(); }

}  // namespace mmio_detail
