// The movie and wave files of one file pair: names, headers and the codec
// binding.
#pragma once

#include <string>

#include "mmio.h"
#include "os2def.h"

// The open pair; only the recording thread uses them. Null before the first
// pair is opened.
extern HMMIO MovieFile;
extern HMMIO WaveFile;

// Opens the pair numbered by FileIndex, writes the movie's main and video
// headers, binds the codec of CodecModule / CodecEntryName to the video track,
// and writes the wave file's audio header. With KeepRowOrder it also tells the
// movie that frames come bottom row first (MMIOM_SETROWORDER). Raises
// Exception (through CheckMmio) when a call fails, ERangeError when a header
// value is out of its field's range.
void OpenOutputFiles();

// Selects track (-1: none) of file for the next header write; raises through
// CheckMmio ("mmioSet").
void SelectTrack(HMMIO file, LONG track);

// The movie file name of a pair: OutputName, the index for 2 and up (two
// digits at least), ".AVI".
std::string MovieFileName(const std::string& outputName, LONG fileIndex);
// The wave file name that goes with a movie file name.
std::string WaveFileName(const std::string& movieFileName);
