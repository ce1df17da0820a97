// One picture per loop pass: the bitmap's bits read, rows packed (top row
// first unless KeepRowOrder), compressed unless frames go raw, and written as
// one movie record standing for n frame periods; the file pair is split when
// the movie has received more than MaxMovieBytes of records.
#pragma once

#include "capture_surface.h"
#include "mmio.h"
#include "os2def.h"

// Frame records a movie may receive before the pair is split, in bytes.
constexpr LONG MaxMovieBytes = 2000000000;

// The write records, made once per recording and reused for every picture.
extern MMVIDEOCOMPRESSRUNINFO CompressRunInfo;
extern MMCOMPRESS CompressRequest;
extern RECORDTABWRITE FrameRecordEntry;
extern TRACKMAPWRITE FrameTrackMap;
extern MMMULTITRACKWRITE MultitrackRequest;
// Bytes of frame records in the current movie (headers, framing and index
// not counted).
extern LONG MovieBytes;

// Fills the write records from the surface and sets MovieBytes to 0.
void PrepareMovieRecords(CaptureSurface& surface);

// Writes the surface's picture as one record that stands for n frame
// periods (n >= 1), and splits the file pair after it when the movie has
// grown past MaxMovieBytes.
void WriteFrame(CaptureSurface& surface, LONG n);
