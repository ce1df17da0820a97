#include "output_files.h"

#include <cstring>

#include "checks.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"

HMMIO MovieFile = nullptr;
HMMIO WaveFile = nullptr;

namespace {

// The video header goes over as a record of 80 bytes whose own length is 72;
// the words after its last field are zero.
struct VideoHeaderRecord {
  MMVIDEOHEADER Header;
  ULONG Tail[2];
};

void CopyName(char* field, size_t fieldSize, const std::string& name) {
  // Names longer than the field are refused at start-up; cut here all the
  // same, so that nothing is written past the field.
  size_t n = std::min(name.size(), fieldSize - 1);
  std::memcpy(field, name.data(), n);
  field[n] = 0;
}

}  // namespace

std::string MovieFileName(const std::string& outputName, LONG fileIndex) {
  if (fileIndex == 1) return outputName + ".AVI";
  if (fileIndex >= 2 && fileIndex <= 9) return outputName + "0" + std::to_string(fileIndex) + ".AVI";
  return outputName + std::to_string(fileIndex) + ".AVI";
}

std::string WaveFileName(const std::string& movieFileName) {
  return movieFileName.substr(0, movieFileName.size() - 3) + "WAV";
}

void SelectTrack(HMMIO file, LONG track) {
  MMEXTENDINFO info;
  std::memset(&info, 0, sizeof info);
  info.ulFlags = MMIO_TRACK;
  info.ulTrackID = track;
  CheckMmio("mmioSet", mmioSet(file, &info, MMIO_SET_EXTENDEDINFO), file);
}

void OpenOutputFiles() {
  const RecordingSettingsRec& s = RecordingSettings;
  LONG bytesWritten = 0;

  // The name is this recorder's alone, for every pair of the recording,
  // before any file is touched.
  if (FileIndex == 1) CheckMmio("mmioClaimName", static_cast<LONG>(mmioClaimName(s.OutputName.c_str())), nullptr);

  // 1, 2: the movie.
  const std::string movieName = MovieFileName(s.OutputName, FileIndex);
  MMIOINFO movieInfo;
  std::memset(&movieInfo, 0, sizeof movieInfo);
  movieInfo.ulFlags = MMIO_CREATE | MMIO_READWRITE;
  movieInfo.fccIOProc = FOURCC_AVI;
  movieInfo.aulInfo[3] = MMIO_MEDIATYPE_MOVIE;
  movieInfo.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
  MovieFile = mmioOpen(movieName.c_str(), &movieInfo, MMIO_CREATE | MMIO_READWRITE);
  // A failed open is reported at once with its own reason, not later as a
  // bad handle.
  if (!MovieFile) CheckMmio("mmioOpen movie", static_cast<LONG>(movieInfo.ulErrorRet), nullptr);

  // 3: the main header, with no track selected.
  MMTRACKINFO track;
  std::memset(&track, 0, sizeof track);
  track.ulTrackID = 0;
  track.ulMediaType = MMIO_MEDIATYPE_DIGITALVIDEO;
  MMMOVIEHEADER movie;
  std::memset(&movie, 0, sizeof movie);
  movie.ulStructLen = 64;
  movie.ulContentType = 0;
  movie.ulMediaType = MMIO_MEDIATYPE_MOVIE;
  movie.ulMovieCapsFlags = MOVIE_HAS_VIDEO | MOVIE_CAN_SEEK | MOVIE_CAN_SCAN;
  movie.ulSuggestedBufferSize =
      static_cast<ULONG>(CheckedMul32(CheckedMul32(CheckedMul32(BitCount, CaptureWidth), CaptureHeight) / 8, 2));
  movie.ulLength = static_cast<ULONG>(TotalFrames);
  movie.ulNumEntries = 1;
  movie.pmmTrackInfoList = &track;
  SelectTrack(MovieFile, MMIO_RESETTRACKS);
  CheckMmio("mmioSetHeader main", mmioSetHeader(MovieFile, &movie, 64, &bytesWritten, 0, 0));

  // 4: the video header, with track 0 selected.
  SelectTrack(MovieFile, 0);
  VideoHeaderRecord video;
  std::memset(&video, 0, sizeof video);
  MMVIDEOHEADER& v = video.Header;
  v.ulStructLen = 72;
  v.ulContentType = 1;
  v.ulMediaType = MMIO_MEDIATYPE_DIGITALVIDEO;
  v.ulWidth = static_cast<ULONG>(CaptureWidth);
  v.ulHeight = static_cast<ULONG>(CaptureHeight);
  v.ulScale = 100;
  v.ulRate = static_cast<ULONG>(Round(FMul(100.0, s.FramesPerSecond), "the frame rate in hundredths"));
  v.mmtimePerFrame =
      static_cast<ULONG>(RangeCheck(Round(FDiv(3000.0, s.FramesPerSecond), "the frame period in 1/3000 s"), 0,
                                    0x7FFFFFFF, "the frame period in 1/3000 s"));
  CheckMmio("mmioSetHeader video", mmioSetHeader(MovieFile, &video, 80, &bytesWritten, 0, 0));

  // 5: the audio header, written in step 11.
  MMAUDIOHEADER audio;
  std::memset(&audio, 0, sizeof audio);
  audio.ulHeaderLength = 40;
  audio.ulContentType = 2;
  audio.ulMediaType = MMIO_MEDIATYPE_AUDIO;
  WAVE_HEADER& w = audio.mmXWAVHeader.WAVEHeader;
  w.usFormatTag = 1;
  w.usChannels = static_cast<USHORT>(RangeCheck(s.Channels, 0, 0xFFFF, "the sound channels"));
  w.ulSamplesPerSec = static_cast<ULONG>(s.SampleRate);
  w.ulAvgBytesPerSec = static_cast<ULONG>(CheckedMul32(s.SampleRate, BlockAlign));
  w.usBlockAlign = static_cast<USHORT>(RangeCheck(BlockAlign, 0, 0xFFFF, "the bytes of a sample frame"));
  w.usBitsPerSample = static_cast<USHORT>(RangeCheck(int64_t{s.SampleBytes} * 8, 0, 0xFFFF, "the bits of a sample"));

  // 6: no track stays selected.
  SelectTrack(MovieFile, MMIO_RESETTRACKS);

  // 7: the codec's formats and settings.
  CODECVIDEOHEADER source, destination;
  std::memset(&source, 0, sizeof source);
  std::memset(&destination, 0, sizeof destination);
  source.ulStructLen = 32;
  source.cx = static_cast<ULONG>(CaptureWidth);
  source.cy = static_cast<ULONG>(CaptureHeight);
  source.cPlanes = 1;
  source.cBitCount = static_cast<USHORT>(RangeCheck(BitCount, 0, 0xFFFF, "the display's bits per pel"));
  source.ulColorEncoding = BitCount == 24 ? MMIO_RGB_24 : BitCount == 16 ? MMIO_RGB_5_6_5 : 0;
  destination = source;
  destination.ulColorEncoding = MMIO_COMPRESSED;
  CODECVIDEOCOMPRESSSETTINGS settings;
  settings.ulStructLen = 20;
  settings.lQuality = s.Quality;
  settings.lKeyFrameRate = -1;
  settings.ulScale = 100;
  settings.ulRate = v.ulRate;
  settings.lDataRate = -1;
  settings.lReserved = -1;
  CODECOPEN open;
  std::memset(&open, 0, sizeof open);
  open.ulFlags = 1;
  open.pControlHdr = nullptr;
  open.pSrcHdr = &source;
  open.pDstHdr = &destination;
  open.pOtherInfo = &settings;
  CODECASSOC assoc;
  assoc.pCodecOpen = &open;
  assoc.pCODECIniFileInfo = nullptr;

  // 8: the codec's registry entry.
  CODECINIFILEINFO ini;
  std::memset(&ini, 0, sizeof ini);
  ini.ulStructLen = 404;
  CopyName(ini.szDLLName, sizeof ini.szDLLName, s.CodecModule);
  CopyName(ini.szProcName, sizeof ini.szProcName, s.CodecEntryName);
  CheckMmio("mmioIniFileCODEC", mmioIniFileCODEC(&ini, MMIO_FINDPROC | MMIO_MATCHDLL | MMIO_MATCHPROCEDURENAME),
            nullptr);
  assoc.pCODECIniFileInfo = &ini;

  // 9: the codec bound to the video track.
  MMEXTENDINFO extend;
  std::memset(&extend, 0, sizeof extend);
  extend.ulStructLen = 24;
  extend.ulBufSize = 0;
  extend.ulFlags = MMIO_CODEC_ASSOC;
  extend.ulTrackID = 0;
  extend.ulNumCODECs = 1;
  extend.pCODECAssoc = &assoc;
  CheckMmio("MMIOM_SET", mmioSendMessage(MovieFile, MMIOM_SET, &extend, MMIO_SET_EXTENDEDINFO));
  // Frames come top row first unless the rows keep the bitmap's order.
  if (s.KeepRowOrder)
    CheckMmio("MMIOM_SETROWORDER", mmioSendMessage(MovieFile, MMIOM_SETROWORDER, nullptr, MMIO_ROWS_BOTTOMUP));

  // 10: the wave file.
  const std::string waveName = WaveFileName(movieName);
  MMIOINFO waveInfo;
  std::memset(&waveInfo, 0, sizeof waveInfo);
  waveInfo.ulFlags = MMIO_CREATE | MMIO_READWRITE;
  waveInfo.fccIOProc = FOURCC_WAVE;
  waveInfo.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
  WaveFile = mmioOpen(waveName.c_str(), &waveInfo, MMIO_CREATE | MMIO_READWRITE);
  if (!WaveFile) CheckMmio("mmioOpen audio", static_cast<LONG>(waveInfo.ulErrorRet), nullptr);

  // 11: the audio header. The wave file's failures are looked up on the wave
  // file: the movie's last error says nothing of them.
  CheckMmio("mmioSetHeader audio", mmioSetHeader(WaveFile, &audio, 40, &bytesWritten, 0, 0), WaveFile);
}
