// The recording settings: read once from the command line before any window
// exists, constant afterwards, so no lock guards them.
#pragma once

#include <string>

#include "os2def.h"

struct RecordingSettingsRec {
  std::string OutputName;  // base name of the file pair, without ".AVI"
  LONG RecordSeconds;      // /S adds n, /M adds 60 * n
  LONG Quality;            // handed to the codec; -1 is its default
  double FramesPerSecond;
  std::string CodecModule;
  std::string CodecEntryName;
  LONG SampleRate;   // samples per second
  LONG SampleBytes;  // 2 for 16-bit sound, 1 for 8-bit
  LONG Channels;     // 2 for stereo, 1 for mono
  std::string TargetTitle;
  bool KeepRowOrder;      // rows stay bottom row first
  bool RecordWholeFrame;  // the whole frame, decorations included
  bool PassRawFrames;     // derived: the codec module is the uncompressed one
  // /I: the window to record by its id (0: by TargetTitle), or picked with
  // a click (/I alone); either way the title is not looked at.
  ULONG TargetWindowId;
  bool PickTargetWindow;
};

extern RecordingSettingsRec RecordingSettings;

// Longest argument, and longest codec entry name (it goes into a 32-byte field).
constexpr size_t MaxArgumentLength = 255;
constexpr size_t MaxCodecEntryNameLength = 31;
// The highest sampling rate recorded, samples per second.
constexpr LONG MaxSampleRate = 384000;

// Reads the program's arguments (set by SetProgramArguments) into
// RecordingSettings. Raises Exception, EConvertError or EZeroDivide; also
// Exception, naming the option, for a frame rate, sampling rate or length
// that no recording can work with. A quality outside 1 to 100 (and not -1)
// is clamped, with a note on standard error.
void ReadCommandLine();

// The words of the command line after the program name, as the shell split
// them; main hands them over before ReadCommandLine runs.
void SetProgramArguments(int argc, char** argv);
