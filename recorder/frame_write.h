// One picture per loop pass: the bitmap's bits read, rows packed (top row
// first unless KeepRowOrder), compressed unless frames go raw, and written as
// one movie record standing for n frame periods; the file pair is split when
// the movie has received more than MaxMovieBytes of records. A pass whose
// picture the graphics services report unchanged since the last one is
// written as an empty record (a repeat of the last picture), unless a real
// picture is due: the first of each movie, and one every
// PictureIntervalSeconds of the movie's periods (counted from its first).
#pragma once

#include "capture_surface.h"
#include "mmio.h"
#include "os2def.h"

// Frame records a movie may receive before the pair is split, in bytes.
constexpr LONG MaxMovieBytes = 2000000000;
// Longest stretch of recording without a real picture, seconds: what a seek,
// a cut or a killed file may need of history.
constexpr double PictureIntervalSeconds = 2.0;

// The write records, made once per recording and reused for every picture.
extern MMVIDEOCOMPRESSRUNINFO CompressRunInfo;
extern MMCOMPRESS CompressRequest;
extern RECORDTABWRITE FrameRecordEntry;
extern TRACKMAPWRITE FrameTrackMap;
extern MMMULTITRACKWRITE MultitrackRequest;
// Bytes of frame records in the current movie (headers, framing and index
// not counted). Empty records add nothing, so 0 also means that the movie
// holds no picture yet.
extern LONG MovieBytes;
// Since recording began: passes written as a real picture, and passes whose
// unchanged picture was written as an empty record. Every further period of
// a pass (lag) is a repeat, counted by neither.
extern LONG PicturesWritten;
extern LONG UnchangedPeriods;

// Fills the write records from the surface and sets MovieBytes to 0.
void PrepareMovieRecords(CaptureSurface& surface);

// The bits (SourceBits) into the packed picture (PackedFrame): each row
// without its padding, top row first unless KeepRowOrder; a large
// picture's rows in strips at once on several processors.
void PackRows(CaptureSurface& surface);

// Writes the surface's picture as one record that stands for n frame
// periods (n >= 1), and splits the file pair after it when the movie has
// grown past MaxMovieBytes.
void WriteFrame(CaptureSurface& surface, LONG n);
