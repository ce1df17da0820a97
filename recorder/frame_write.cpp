#include "frame_write.h"

#include <algorithm>
#include <cstring>

#include "checks.h"
#include "doscalls.h"
#include "globals.h"
#include "mci.h"
#include "output_files.h"
#include "pmgpi.h"
#include "pointer.h"
#include "rtl.h"
#include "settings.h"

MMVIDEOCOMPRESSRUNINFO CompressRunInfo;
MMCOMPRESS CompressRequest;
RECORDTABWRITE FrameRecordEntry;
TRACKMAPWRITE FrameTrackMap;
MMMULTITRACKWRITE MultitrackRequest;
LONG MovieBytes = 0;
LONG PicturesWritten = 0;
LONG UnchangedPeriods = 0;

namespace {

// Frame periods between two real pictures at most, and those the current
// movie held before this pass. The real pictures due by time fall on the
// multiples of the interval counted from the movie's first period, the
// times at which a codec with key pictures makes its keys.
LONG PictureIntervalPeriods = 1;
LONG PeriodsInMovie = 0;
LONG PeriodsWritten = 0;  // since recording began
ULONG SeenResumes = 0;    // pauses whose end the movie has a picture for

// The first pass after a pause (whose first buffer the mixer has handed
// over) is a real picture, and a key picture where the codec makes others:
// where the pause was, a player or an editor may start.
bool FirstAfterPause() {
  MCI_MIX_PAUSE pause{};
  if (mciQueryPause(&pause) != MCIERR_SUCCESS || pause.ulResumes == SeenResumes) return false;
  SeenResumes = pause.ulResumes;
  return true;
}

// The pair closed at the last split is completed in the background; a
// failure there ends the recording as a failed close would have. Checked
// after each record, so that the new pair holds its first record (and takes
// its names) before the report.
void CheckClosedPair() { CheckMmio("mmioClose", static_cast<LONG>(mmioCheckClosed(0)), nullptr); }

void WritePass(CaptureSurface& surface, LONG n, bool ending, bool again);

// The rows [first, end) of the bits into the packed picture, turned top row
// first unless the rows keep their order: one strip of PackRows. Each row is
// its own copy, and each row offset is checked against the buffer it
// indexes: a whole packed row must fit behind it.
void CopyRows(PVOID context, ULONG first, ULONG end) {
  const CaptureSurface& surface = *static_cast<const CaptureSurface*>(context);
  const bool keepOrder = RecordingSettings.KeepRowOrder;
  const int64_t lastFrom = int64_t{surface.SourceSize} - surface.PackedStride;
  const int64_t lastTo = int64_t{surface.PackedSize} - surface.PackedStride;
  // A picture beyond the caches is read back from memory by the codec.
  const bool uncached = static_cast<size_t>(surface.PackedSize) >= UncachedMoveBytes;
  for (LONG i = static_cast<LONG>(first); i < static_cast<LONG>(end); ++i) {
    LONG d = keepOrder ? i : CaptureHeight - 1 - i;
    int64_t from = RangeCheck(int64_t{i} * surface.SourceStride, 0, lastFrom, "the row offset into the bits");
    int64_t to = RangeCheck(int64_t{d} * surface.PackedStride, 0, lastTo, "the row offset into the packed picture");
    BYTE* row = surface.PackedFrame + to;
    const BYTE* bits = surface.SourceBits + from;
    if (uncached) {
      MoveUncached(row, bits, static_cast<size_t>(surface.PackedStride));
    } else {
      std::memcpy(row, bits, static_cast<size_t>(surface.PackedStride));
    }
  }
}

}  // namespace

void PackRows(CaptureSurface& surface) {
  DosRunStrips(surface.RowStrips, static_cast<ULONG>(CaptureHeight), CopyRows, &surface);
}

void PrepareMovieRecords(CaptureSurface& surface) {
  const bool raw = RecordingSettings.PassRawFrames;

  CompressRunInfo = MMVIDEOCOMPRESSRUNINFO{};
  CompressRunInfo.ulStructLen = 20;

  CompressRequest = MMCOMPRESS{};
  CompressRequest.ulStructLen = 28;
  CompressRequest.ulFlags = MMCOMPRESS_FRAME;
  CompressRequest.ulSrcBufLen = static_cast<ULONG>(surface.PackedSize);
  CompressRequest.pSrcBuf = surface.PackedFrame;
  CompressRequest.ulDstBufLen = static_cast<ULONG>(surface.CompressedSize);
  CompressRequest.pDstBuf = surface.CompressedFrame;
  CompressRequest.pRunTimeInfo = &CompressRunInfo;

  FrameRecordEntry = RECORDTABWRITE{};
  FrameRecordEntry.pRecord = raw ? surface.PackedFrame : surface.CompressedFrame;
  FrameRecordEntry.ulLength = static_cast<ULONG>(surface.PackedSize);
  FrameRecordEntry.ulFurtherPeriods = 0;

  FrameTrackMap = TRACKMAPWRITE{};
  FrameTrackMap.ulTrackID = 0;
  FrameTrackMap.ulNumEntries = 1;
  FrameTrackMap.pRecordTabList = &FrameRecordEntry;

  MultitrackRequest = MMMULTITRACKWRITE{};
  MultitrackRequest.ulNumTracks = 1;
  MultitrackRequest.pTrackMapList = &FrameTrackMap;
  MultitrackRequest.ulFlags = 0;
  MultitrackRequest.ulReserved = 0;

  MovieBytes = 0;
  PicturesWritten = 0;
  UnchangedPeriods = 0;
  PeriodsInMovie = 0;
  PeriodsWritten = 0;
  SeenResumes = 0;
  double interval = PictureIntervalSeconds * RecordingSettings.FramesPerSecond;
  PictureIntervalPeriods = interval >= 1.0 ? (interval < 1e9 ? static_cast<LONG>(interval) : 1000000000) : 1;
}

// A movie ends on real pictures where its end is known: the last three
// periods of its time, and a pass that a stop came before. Readers show the
// last picture for a length of their own guessing, whatever repeats follow
// it: FFmpeg for one period, or when it makes a constant rate for the middle
// one of the last three gaps between pictures. So a lagging pass that ends
// the movie is written as its picture standing for all but its last periods,
// then the same picture once for each of them (up to three): a 34-period
// last pass after pictures 2 s apart played 25 periods long in FFmpeg.
void WriteFrame(CaptureSurface& surface, LONG n) {
  const bool ending = CheckedAdd32(PeriodsWritten, n) >= TotalFrames - 1 || StopRequested.load();
  const LONG singles = ending ? std::min<LONG>(n - 1, 3) : 0;
  WritePass(surface, n - singles, ending, false);
  for (LONG i = 0; i < singles; ++i) WritePass(surface, 1, true, true);
}

namespace {

// One record standing for n periods. again: the picture is the one just
// written, whatever the last grab found.
void WritePass(CaptureSurface& surface, LONG n, bool ending, bool again) {
  FrameRecordEntry.ulFurtherPeriods = static_cast<ULONG>(n - 1);
  // The codec learns them before it compresses: a key picture due at any of
  // the periods is due at this picture.
  CompressRunInfo.ulFurtherPeriods = FrameRecordEntry.ulFurtherPeriods;

  // Unchanged: the bits, and the packed picture made from them, are still
  // those of the last picture, the pointer drawn into it (/C) included.
  PeriodsWritten = CheckedAdd32(PeriodsWritten, n);
  const bool bitsUnchanged = again || GpiQueryBitmapUnchanged(surface.MemoryPS) != FALSE;
  const bool unchanged = bitsUnchanged && (again || !PointerMoved(surface));
  // This pass's periods of the movie, first to last, hold a multiple of
  // the interval.
  const LONG first = PeriodsInMovie, last = CheckedAdd32(PeriodsInMovie, n - 1);
  const bool onTheInterval =
      first % PictureIntervalPeriods == 0 || first / PictureIntervalPeriods != last / PictureIntervalPeriods;
  PeriodsInMovie = CheckedAdd32(PeriodsInMovie, n);
  const bool resumed = !again && FirstAfterPause();
  const bool pictureDue = MovieBytes == 0 || onTheInterval || ending || resumed;
  if (unchanged && !pictureDue) {
    FrameRecordEntry.ulLength = 0;
    LONG result = mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &MultitrackRequest, 16);
    CheckMmio("MMIOM_MULTITRACKWRITE", result);
    CheckClosedPair();
    UnchangedPeriods = UnchangedPeriods + 1;
    return;  // MovieBytes is as it was, and was tested after the last picture
  }

  // The rows of the packed picture that may differ from the last one, where
  // the platform knows them: a codec may then compress those alone.
  CompressRunInfo.ulChangedFirstRow = 0;
  CompressRunInfo.ulChangedRows = 0;
  if (!unchanged) {
    LONG firstLine = 0, lines = 0;
    // Bits unchanged (only the pointer moved): the bits are those of the
    // last picture, and no line of theirs differs.
    bool known = bitsUnchanged;
    if (!bitsUnchanged) {
      known = GpiQueryBitmapChangedLines(surface.MemoryPS, &firstLine, &lines) != FALSE && lines > 0 &&
              firstLine >= 0 && lines <= CaptureHeight - firstLine;
      if (GpiQueryBitmapBits(surface.MemoryPS, 0, CaptureHeight, surface.SourceBits, &surface.BitsInfo) !=
          CaptureHeight)
        RaiseCaptureFailure("GpiQueryBitmapBits");
    }

    PackRows(surface);
    DrawPointer(surface, known, firstLine, lines);
    if (known && lines > 0) {
      const LONG top = RecordingSettings.KeepRowOrder ? firstLine : CaptureHeight - firstLine - lines;
      CompressRunInfo.ulChangedFirstRow = static_cast<ULONG>(top);
      CompressRunInfo.ulChangedRows = static_cast<ULONG>(lines);
    }
  }

  if (!RecordingSettings.PassRawFrames) {
    CompressRunInfo.ulSourceUnchanged = unchanged ? 1 : 0;
    CompressRequest.ulFlags = resumed ? MMCOMPRESS_FRAME | MMCOMPRESS_KEY : MMCOMPRESS_FRAME;
    CompressRequest.ulDstBufLen = static_cast<ULONG>(surface.CompressedSize);
    LONG result = mmioSendMessage(MovieFile, MMIOM_COMPRESS, &CompressRequest, 0);
    CheckMmio("MMIOM_COMPRESS", result);
    FrameRecordEntry.ulLength = CompressRequest.ulDstBufLen;
  } else {
    FrameRecordEntry.ulLength = static_cast<ULONG>(surface.PackedSize);
  }

  LONG result = mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &MultitrackRequest, 16);
  CheckMmio("MMIOM_MULTITRACKWRITE", result);
  CheckClosedPair();

  MovieBytes = CheckedAdd32(MovieBytes, static_cast<LONG>(FrameRecordEntry.ulLength));
  PicturesWritten = PicturesWritten + 1;

  if (MovieBytes > MaxMovieBytes) {
    // The old pair gets its index and goes to the disk off this thread, so
    // that the recording does not stall while the new pair begins.
    CheckMmio("mmioClose", static_cast<LONG>(mmioClose(MovieFile, MMIO_CLOSE_ASYNC)), nullptr);
    CheckMmio("mmioClose audio", static_cast<LONG>(mmioClose(WaveFile, MMIO_CLOSE_ASYNC)), nullptr);
    FileIndex = FileIndex + 1;
    OpenOutputFiles();
    MovieBytes = 0;
    PeriodsInMovie = 0;
  }
}

}  // namespace
