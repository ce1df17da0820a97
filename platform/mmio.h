// Multimedia file services: movie (RIFF AVI) and wave (RIFF WAVE) files
// written through I/O procedures chosen at open, and the installable-codec
// registry with its codecs.
//
// Only the recording thread calls these, except the error-exit hook that the
// services register for themselves (it brings every open file's sizes up to
// date when the process ends through an error report).
//
// Results: 0 (MMIO_SUCCESS) is success. A failing call returns its error value
// (MMIOERR_..., 6500 and up) itself, never MMIO_ERROR, and also leaves it as
// the handle's last error (mmioGetLastError); the text of the failure, with
// the system's or the library's own reason, is kept beside it
// (mmioGetLastErrorText). Every operation on a null or closed handle fails with
// MMIOERR_INVALID_HANDLE and does nothing.
//
// Record lengths: records carry the length values that the program's records
// had on the 32-bit system (64, 72, 40, 32, 404, 24, 20, 28, 16). Address
// fields here are native 64-bit pointers, so a record may be larger than its
// length value; the services check the length value as the record's
// identification, never against sizeof.
#pragma once

#include "os2def.h"

// An open movie or wave file. Handle values are never reused within a process,
// so a closed handle stays invalid.
struct MmioFileHandle;
typedef MmioFileHandle* HMMIO;

typedef CHAR* PCHAR;

// Results.
constexpr LONG MMIO_SUCCESS = 0;
constexpr LONG MMIO_ERROR = -1;

// Error values, our own table.
constexpr ULONG MMIOERR_BASE = 6500;
constexpr ULONG MMIOERR_INVALID_HANDLE = 6501;  // null, closed or never opened
constexpr ULONG MMIOERR_OUTOFMEMORY = 6502;
constexpr ULONG MMIOERR_FILE_NOT_FOUND = 6503;     // a folder of the path does not exist
constexpr ULONG MMIOERR_ACCESS_DENIED = 6504;      // the file or its folder cannot be written
constexpr ULONG MMIOERR_CANNOTWRITE = 6505;        // a write failed (I/O error)
constexpr ULONG MMIOERR_DISK_FULL = 6506;          // no space left, or the file size limit reached
constexpr ULONG MMIOERR_INVALID_STRUCTURE = 6507;  // a record's length value or fields are wrong
constexpr ULONG MMIOERR_INVALID_PARAMETER = 6508;  // a bad flag, length or argument
constexpr ULONG MMIOERR_UNSUPPORTED_MESSAGE = 6509;
constexpr ULONG MMIOERR_INVALID_TRACK = 6510;  // no such track, or none selected
constexpr ULONG MMIOERR_WRONG_ORDER = 6511;    // e.g. a frame before the headers and codec
constexpr ULONG MMIOERR_CODEC_NOT_FOUND = 6512;
constexpr ULONG MMIOERR_CODEC_FAILED = 6513;      // the codec refused the format or the frame
constexpr ULONG MMIOERR_BUFFER_TOO_SMALL = 6514;  // the compressed frame exceeds the destination
constexpr ULONG MMIOERR_FILE_TOO_LARGE = 6515;    // a RIFF file cannot exceed 4 GiB
constexpr ULONG MMIOERR_CANNOTOPEN = 6516;        // any other reason an open failed
constexpr ULONG MMIOERR_NAME_IN_USE = 6517;       // another process records under the name

// mmioOpen flags (MMIOINFO.ulFlags and the open-flags argument).
constexpr ULONG MMIO_CREATE = 0x1;
constexpr ULONG MMIO_WRITE = 0x8;
constexpr ULONG MMIO_READWRITE = 0x10;

// MMIOINFO.ulTranslate.
constexpr ULONG MMIO_TRANSLATEDATA = 0x1;
constexpr ULONG MMIO_TRANSLATEHEADER = 0x2;

// Media types.
constexpr ULONG MMIO_MEDIATYPE_AUDIO = 0x2;
constexpr ULONG MMIO_MEDIATYPE_DIGITALVIDEO = 0x40;
constexpr ULONG MMIO_MEDIATYPE_MOVIE = 0x100;

// MMMOVIEHEADER.ulMovieCapsFlags.
constexpr ULONG MOVIE_HAS_VIDEO = 0x1;
constexpr ULONG MOVIE_HAS_AUDIO = 0x2;
constexpr ULONG MOVIE_CAN_SEEK = 0x4;
constexpr ULONG MOVIE_CAN_SCAN = 0x8;

// CODECVIDEOHEADER.ulColorEncoding.
constexpr ULONG MMIO_RGB_5_6_5 = 1;
constexpr ULONG MMIO_RGB_24 = 2;
constexpr ULONG MMIO_COMPRESSED = 8;

// mmioSet / MMIOM_SET.
constexpr ULONG MMIO_SET_EXTENDEDINFO = 0x1;
constexpr ULONG MMIO_TRACK = 0x1;          // MMEXTENDINFO.ulFlags: select ulTrackID
constexpr ULONG MMIO_CODEC_ASSOC = 0x100;  // MMEXTENDINFO.ulFlags: bind a codec to ulTrackID
constexpr LONG MMIO_RESETTRACKS = -1;      // track "none": the next header is the main header

// mmioIniFileCODEC flags.
constexpr ULONG MMIO_FINDPROC = 0x4;
constexpr ULONG MMIO_MATCHDLL = 0x80;
constexpr ULONG MMIO_MATCHPROCEDURENAME = 0x100;

// Messages.
constexpr USHORT MMIOM_SET = 0x0E13;
constexpr USHORT MMIOM_COMPRESS = 0x0E14;
constexpr USHORT MMIOM_MULTITRACKWRITE = 0x0E17;
// Our own: the row order of the frames that the program hands over, for the
// codec and for a movie that stores frames uncompressed. lParam1 is unused
// (null), lParam2 is MMIO_ROWS_TOPDOWN (the default, when never sent) or
// MMIO_ROWS_BOTTOMUP. Sent to the movie before its first frame, after MMIOM_SET
// or before it (the setting survives a new binding).
constexpr USHORT MMIOM_SETROWORDER = 0x0E80;
constexpr LONG MMIO_ROWS_TOPDOWN = 0;
constexpr LONG MMIO_ROWS_BOTTOMUP = 1;

constexpr FOURCC FOURCC_AVI = mmioFOURCC('A', 'V', 'I', ' ');
constexpr FOURCC FOURCC_WAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC FOURCC_MJPG = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC FOURCC_DIB = mmioFOURCC('D', 'I', 'B', ' ');

// Open information (length value 80 on the 32-bit system). The caller sets
// ulFlags, fccIOProc ("AVI " or "WAVE"), aulInfo[3] (MMIO_MEDIATYPE_MOVIE for
// a movie, 0 for a wave file) and ulTranslate (must include
// MMIO_TRANSLATEHEADER); a failed open leaves its error value in ulErrorRet.
struct MMIOINFO {
  ULONG ulFlags;
  FOURCC fccIOProc;
  PVOID pIOProc;
  ULONG ulErrorRet;
  LONG cchBuffer;
  PCHAR pchBuffer;
  PCHAR pchNext;
  PCHAR pchEndRead;
  PCHAR pchEndWrite;
  LONG lBufOffset;
  LONG lDiskOffset;
  ULONG aulInfo[4];
  LONG lLogicalFilePos;
  ULONG ulTranslate;
  FOURCC fccChildIOProc;
  PVOID pExtraInfoStruct;
  HMMIO hmmio;
};
typedef MMIOINFO* PMMIOINFO;

struct MMTRACKINFO {
  ULONG ulTrackID;
  ULONG ulMediaType;
  ULONG ulCountry;
  ULONG ulCodePage;
  ULONG ulReserved1;
  ULONG ulReserved2;
};
typedef MMTRACKINFO* PMMTRACKINFO;

// The movie's main header, written with no track selected; length value 64.
// ulLength is the planned frame count only: the file records the frames it
// really holds. ulSuggestedBufferSize goes into the file's headers.
struct MMMOVIEHEADER {
  ULONG ulStructLen;
  ULONG ulContentType;
  ULONG ulMediaType;
  ULONG ulMovieCapsFlags;
  ULONG ulMaxBytesPerSec;
  ULONG ulPaddingGranularity;
  ULONG ulSuggestedBufferSize;
  ULONG ulStart;
  ULONG ulLength;
  ULONG ulNextTrackID;
  ULONG ulNumEntries;
  PMMTRACKINFO pmmTrackInfoList;
  PSZ pszMovieTitle;
  ULONG ulCountry;
  ULONG ulCodePage;
  ULONG ulAvgBytesPerSec;
};
typedef MMMOVIEHEADER* PMMMOVIEHEADER;

typedef RGB2* PRGB2;

struct GENPAL {
  ULONG ulStartIndex;
  ULONG ulNumColors;
  PRGB2 prgb2Entries;
};

// The video track's header, written with track 0 selected; length value 72,
// handed over in a record of 80 (length argument 80). The frame rate is
// ulRate / ulScale; mmtimePerFrame is the frame period in 1/3000 s.
struct MMVIDEOHEADER {
  ULONG ulStructLen;
  ULONG ulContentType;
  ULONG ulMediaType;
  ULONG ulVideoCapsFlags;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulScale;
  ULONG ulRate;
  ULONG ulStart;
  ULONG ulLength;
  ULONG ulTotalFrames;
  ULONG ulInitialFrames;
  ULONG mmtimePerFrame;
  ULONG ulSuggestedBufferSize;
  GENPAL genpalVideo;
  PVOID pmmXDIBHeader;
};
typedef MMVIDEOHEADER* PMMVIDEOHEADER;

struct WAVE_HEADER {
  USHORT usFormatTag;  // 1: PCM
  USHORT usChannels;
  ULONG ulSamplesPerSec;
  ULONG ulAvgBytesPerSec;
  USHORT usBlockAlign;
  USHORT usBitsPerSample;  // 8: unsigned samples, 16: signed little-endian
};

struct XWAV_HEADERINFO {
  ULONG ulAudioLengthInMS;
  ULONG ulAudioLengthInBytes;
  PVOID pAdditionalInformation;
};

struct MMXWAV_HEADER {
  WAVE_HEADER WAVEHeader;
  XWAV_HEADERINFO XWAVHeaderInfo;
};

// The wave file's header; length value 40.
struct MMAUDIOHEADER {
  ULONG ulHeaderLength;
  ULONG ulContentType;
  ULONG ulMediaType;
  MMXWAV_HEADER mmXWAVHeader;
};
typedef MMAUDIOHEADER* PMMAUDIOHEADER;

// A codec's source or destination format; length value 32.
struct CODECVIDEOHEADER {
  ULONG ulStructLen;
  ULONG cx;
  ULONG cy;
  USHORT cPlanes;
  USHORT cBitCount;
  ULONG ulColorEncoding;  // source: MMIO_RGB_24, MMIO_RGB_5_6_5 or 0 (32-bit BGRX); destination: MMIO_COMPRESSED
  GENPAL genpal;
};
typedef CODECVIDEOHEADER* PCODECVIDEOHEADER;

// The compression settings that CODECOPEN.pOtherInfo points at: seven 32-bit
// fields, length value 20. -1 asks for the codec's default. lQuality 1 to 100
// is the JPEG quality of the Motion JPEG codec (other values are clamped);
// ulScale and ulRate repeat the video header's.
struct CODECVIDEOCOMPRESSSETTINGS {
  ULONG ulStructLen;
  LONG lQuality;
  LONG lKeyFrameRate;
  ULONG ulScale;
  ULONG ulRate;
  LONG lDataRate;
  LONG lReserved;
};
typedef CODECVIDEOCOMPRESSSETTINGS* PCODECVIDEOCOMPRESSSETTINGS;

struct CODECOPEN {
  ULONG ulFlags;
  PVOID pControlHdr;
  PVOID pSrcHdr;     // CODECVIDEOHEADER
  PVOID pDstHdr;     // CODECVIDEOHEADER
  PVOID pOtherInfo;  // CODECVIDEOCOMPRESSSETTINGS
};
typedef CODECOPEN* PCODECOPEN;

// A codec's registry entry; length value 404. The caller fills ulStructLen,
// szDLLName and szProcName (NUL-terminated within their fields); a successful
// lookup completes the rest.
struct CODECINIFILEINFO {
  ULONG ulStructLen;
  FOURCC fcc;  // the I/O procedure that uses the codec: "AVI "
  CHAR szDLLName[260];
  CHAR szProcName[32];
  ULONG ulCompressType;  // the stream's FOURCC: "MJPG", or "DIB " for raw frames
  ULONG ulCompressSubType;
  ULONG ulMediaType;
  ULONG ulCapsFlags;  // CODEC_... below
  ULONG ulFlags;
  CHAR szHWID[32];  // a short description
  ULONG ulMaxSrcBufLen;
  ULONG ulSyncMethod;
  ULONG fccPreferredFormat;
  ULONG ulXalignment;
  ULONG ulYalignment;
  ULONG ulSpecInfo[8];
};
typedef CODECINIFILEINFO* PCODECINIFILEINFO;

constexpr ULONG CODEC_COMPRESS = 0x1;
constexpr ULONG CODEC_DECOMPRESS = 0x2;

struct CODECASSOC {
  PVOID pCodecOpen;  // CODECOPEN
  PCODECINIFILEINFO pCODECIniFileInfo;
};
typedef CODECASSOC* PCODECASSOC;

// Track selection (mmioSet: ulFlags MMIO_TRACK and ulTrackID, every other
// field 0, ulStructLen included) and codec association (MMIOM_SET: length
// value 24, ulFlags MMIO_CODEC_ASSOC, ulTrackID 0, ulNumCODECs 1).
struct MMEXTENDINFO {
  ULONG ulStructLen;
  ULONG ulBufSize;
  ULONG ulFlags;
  LONG ulTrackID;
  ULONG ulNumCODECs;
  PCODECASSOC pCODECAssoc;
};
typedef MMEXTENDINFO* PMMEXTENDINFO;

// The compress request's run-time information (length value 20); the zero
// fields ask for the settings the codec was bound with. ulFurtherPeriods: the
// frame periods beyond its own that the picture will stand for, as the
// record written after it says (a codec that keeps key pictures a recording
// time apart counts them); at most 1,048,576. ulSourceUnchanged: 1 when
// the source holds the same picture as at the last request and the
// destination, the same buffer as then, still holds what that request put
// there; a codec whose every picture decodes by itself then hands back that
// picture again without compressing it. ulChangedRows > 0 (with
// ulSourceUnchanged 0): of that same source, only the rows
// ulChangedFirstRow to ulChangedFirstRow + ulChangedRows - 1 (counted in the
// order the rows lie in the buffer) differ; a codec may keep what it made of
// the others.
struct MMVIDEOCOMPRESSRUNINFO {
  ULONG ulStructLen;        // 20
  ULONG ulFurtherPeriods;   // 0 for a picture of one period
  ULONG ulSourceUnchanged;  // 0 or 1
  ULONG ulChangedFirstRow;  // 0 when not known
  ULONG ulChangedRows;      // 0: not known, the whole picture may differ
};
typedef MMVIDEOCOMPRESSRUNINFO* PMMVIDEOCOMPRESSRUNINFO;

constexpr ULONG MMCOMPRESS_FRAME = 0x2;  // MMCOMPRESS.ulFlags: one whole picture (every frame a key frame)
constexpr ULONG MMCOMPRESS_KEY = 0x4;    // MMCOMPRESS.ulFlags: this picture a key picture, where the codec has others

// The record of MMIOM_COMPRESS (lParam2 0); length value 28. The recording
// engine fills it once: ulStructLen 28, ulFlags MMCOMPRESS_FRAME, ulSrcBufLen
// PackedSize, pSrcBuf PackedFrame, pDstBuf CompressedFrame, pRunTimeInfo the
// MMVIDEOCOMPRESSRUNINFO; and sets ulDstBufLen to PackedSize before every
// request. The source must be one whole picture in the bound source format
// (rows packed end to end, in the row order of MMIOM_SETROWORDER). On success
// ulDstBufLen holds the compressed length; the codec never writes more than
// the ulDstBufLen it was handed and fails with MMIOERR_BUFFER_TOO_SMALL
// instead.
struct MMCOMPRESS {
  ULONG ulStructLen;
  ULONG ulFlags;
  ULONG ulSrcBufLen;
  PVOID pSrcBuf;
  ULONG ulDstBufLen;
  PVOID pDstBuf;
  PVOID pRunTimeInfo;  // MMVIDEOCOMPRESSRUNINFO, or null
};
typedef MMCOMPRESS* PMMCOMPRESS;

// One record of a track. The recording engine fills pRecord (CompressedFrame,
// or PackedFrame when frames go uncompressed), ulLength (the compressed length
// after each compression; PackedSize for uncompressed frames) and
// ulFurtherPeriods (n - 1 for a picture that stands for n frame periods); the
// other fields are 0. A movie with uncompressed frames takes only records of
// exactly one packed picture, or empty ones. An empty record (ulLength 0) is
// stored as an empty frame that repeats the picture before it.
struct RECORDTABWRITE {
  PVOID pRecord;
  ULONG ulReserved1;
  ULONG ulLength;
  ULONG ulReserved2;
  ULONG ulReserved3;
  ULONG ulReserved4;
  ULONG ulFurtherPeriods;  // the picture is shown this many more frame periods
};
typedef RECORDTABWRITE* PRECORDTABWRITE;

// The records of one track: ulTrackID 0 (the video track), ulNumEntries 1,
// pRecordTabList the RECORDTABWRITE.
struct TRACKMAPWRITE {
  LONG ulTrackID;
  ULONG ulNumEntries;
  PRECORDTABWRITE pRecordTabList;
};
typedef TRACKMAPWRITE* PTRACKMAPWRITE;

// The record of MMIOM_MULTITRACKWRITE (lParam2 16, its length value):
// ulNumTracks 1, pTrackMapList the TRACKMAPWRITE, ulFlags 0, ulReserved 0.
struct MMMULTITRACKWRITE {
  ULONG ulNumTracks;
  PTRACKMAPWRITE pTrackMapList;
  ULONG ulFlags;
  ULONG ulReserved;
};
typedef MMMULTITRACKWRITE* PMMMULTITRACKWRITE;

// Creates pszFileName (an existing file is replaced) with the I/O procedure
// of pmmioinfo->fccIOProc; ulOpenFlags must be MMIO_CREATE | MMIO_READWRITE
// (or MMIO_CREATE | MMIO_WRITE). On failure returns null and leaves the error
// value in pmmioinfo->ulErrorRet. A name that exists and is not a regular file
// (a named pipe, a folder, a device) is refused, never opened.
// The new file is written under a temporary name in the same folder; it takes
// its own name, replacing an earlier file, when the first record of any movie
// of the process is written (MMIOM_MULTITRACKWRITE: so the movie and the wave
// file of a pair together) or when it is closed. An error report ends the
// process with such files removed, the earlier ones byte for byte as they
// were; a kill leaves them as hidden files ".NAME.part-PID-N" beside.
HMMIO mmioOpen(PCSZ pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags);

// With MMIO_SET_EXTENDEDINFO and MMIO_TRACK in pExtendInfo->ulFlags: selects
// track pExtendInfo->ulTrackID (MMIO_RESETTRACKS: none) for the next header
// write. Movies only; the only track is 0.
LONG mmioSet(HMMIO hmmio, PMMEXTENDINFO pExtendInfo, ULONG ulFlags);

// Hands over a header: the MMMOVIEHEADER (length 64) with no track selected,
// the MMVIDEOHEADER (length 80) with track 0 selected, the MMAUDIOHEADER
// (length 40) of a wave file. Once per header, before any data.
// *plBytesWritten (may be null) receives the header length; ulReserved and
// ulFlags must be 0.
LONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten, ULONG ulReserved,
                   ULONG ulFlags);

// With MMIO_FINDPROC | MMIO_MATCHDLL | MMIO_MATCHPROCEDURENAME: finds the
// registered codec whose module name (compared without regard to ASCII case)
// and entry name (exactly) match, and completes the record. Built in:
// "ULCORT" (Motion JPEG) and "ZOMPA" (uncompressed), each as "CodecEntry";
// their names are never looked for as files. Any other module name is a
// codec module, the shared object <module>.so (name compared without case)
// in the first folder of the search path that holds one; its entry is the
// exported function of the entry name, which hands back the table of
// the public codec module header. A name with a "/", a module not found, one that
// does not load, lacks the entry or speaks another table version fail with
// MMIOERR_CODEC_NOT_FOUND, the reason (the file tried, the loader's text) in
// mmioGetLastErrorText(NULL). A loaded module stays loaded.
LONG mmioIniFileCODEC(PCODECINIFILEINFO pIniFile, ULONG ulFlags);

// Our own: the folders searched for codec modules, in order, separated by
// ":" (empty items are skipped). Replaces the earlier path; none by default.
void mmioSetCODECSearchPath(PCSZ pszFolders);

// Our own: the largest output of the codec that mmioIniFileCODEC(pIniFile,
// ulFlags) would find, for one picture in the source format pSrcHdr (cx, cy,
// cBitCount are read): the bytes a compressed-frame buffer needs, whatever
// the pels. It can exceed the raw picture (a JPEG of a few pels is mostly
// headers). Fails like mmioIniFileCODEC when no codec matches, and with
// MMIOERR_CODEC_FAILED when the codec cannot take that format.
LONG mmioQueryCODECMaxOutput(PCODECINIFILEINFO pIniFile, ULONG ulFlags, PCODECVIDEOHEADER pSrcHdr, PULONG pulMaxLength);

// MMIOM_SET (lParam1 MMEXTENDINFO with MMIO_CODEC_ASSOC, lParam2
// MMIO_SET_EXTENDEDINFO): binds the codec to track 0, copying all it needs;
// after the video header, before the first frame.
// MMIOM_COMPRESS (lParam1 MMCOMPRESS, lParam2 0): compresses one picture.
// MMIOM_MULTITRACKWRITE (lParam1 MMMULTITRACKWRITE, lParam2 16): appends each
// record as the next frame of track 0, followed by ulFurtherPeriods empty
// frames that repeat it; the file's sizes, counts and index are brought up to
// date after every record and its data flushed to the disk every few seconds.
// MMIOM_SETROWORDER: see above.
LONG mmioSendMessage(HMMIO hmmio, USHORT usMsg, PVOID lParam1, LONG lParam2);

// Appends cch bytes of sound to a wave file (after its header). Returns cch,
// or MMIO_ERROR with the last error set. Whole sample frames are counted in
// the file's data size; a trailing partial frame is dropped at close.
LONG mmioWrite(HMMIO hmmio, PCHAR pch, LONG cch);

// Our own: where the file this process created as pszFileName (the name
// given to mmioOpen) is now that it is closed: the name through its folder's
// new place when the folder was moved while the file was written (relative
// to the working folder where the name was), else pszFileName itself. At
// most cchBuffer - 1 bytes and a NUL go into pszBuffer; returns the length
// of the whole name.
ULONG mmioQueryFileName(PCSZ pszFileName, PSZ pszBuffer, ULONG cchBuffer);

// Completes the file on disk (a movie gets its index) and closes it; the
// handle is invalid afterwards, also when the result is not 0. usFlags is 0
// or MMIO_CLOSE_ASYNC: the file is then completed and closed on a thread of
// the services, and mmioClose returns at once; a failure there is given by
// mmioCheckClosed.
constexpr USHORT MMIO_CLOSE_ASYNC = 0x1;
USHORT mmioClose(HMMIO hmmio, USHORT usFlags);

// The first failure, not yet given, of a file closed with MMIO_CLOSE_ASYNC:
// its error value (0 when none), its text for mmioGetLastErrorText(null) on
// the calling thread. ulFlags is 0 or MMIO_WAIT_CLOSED: first waits until
// every such file is closed.
constexpr ULONG MMIO_WAIT_CLOSED = 0x1;
ULONG mmioCheckClosed(ULONG ulFlags);

// Claims an output base name (pszBaseName, the file names without their
// endings, folder included) for this process: a second process that claims the
// same name in the same folder fails with MMIOERR_NAME_IN_USE, the reason
// (naming the process that holds it) in mmioGetLastErrorText(nullptr). The
// claim covers every file name made from the base (the numbered pairs of a
// split too), leaves nothing on the disk, and ends with the process, however
// it ends. Claiming again a name the process holds succeeds; a folder that is
// not there is not claimed (the files' open reports it).
ULONG mmioClaimName(PCSZ pszBaseName);

// The error value of the handle's last failure, 0 when none;
// MMIOERR_INVALID_HANDLE for a null or closed handle.
ULONG mmioGetLastError(HMMIO hmmio);

// The text of the handle's last failure (for a null handle: of the calling
// thread's last failure that had no handle, such as a failed open), copied
// NUL-terminated into pszBuffer, cut to cbBuffer - 1 characters. Returns the
// full length of the text.
ULONG mmioGetLastErrorText(HMMIO hmmio, PSZ pszBuffer, ULONG cbBuffer);
