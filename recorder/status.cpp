#include "status.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "capture_thread.h"
#include "frame_write.h"
#include "globals.h"
#include "mci.h"
#include "output_files.h"
#include "rtl.h"
#include "settings.h"

namespace {

bool OnTerminal = false;
uint64_t LastRefreshNs = 0;
LONG NamedIndex = 0;
char MovieName[4096];    // escaped name of the current movie
char MovieOnDisk[4096];  // its name as the file system knows it
bool ShowedLine = false;

double Seconds(LONG periods) {
  double fps = RecordingSettings.FramesPerSecond;
  return fps > 0 ? periods / fps : 0.0;
}

// Periods that a picture or an unchanged pass had to stand for beyond its
// own, the recording being behind.
LONG Repeats() { return FramePeriods - PicturesWritten - UnchangedPeriods; }

double FileMegabytes(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return 0.0;
  return static_cast<double>(st.st_size) / 1e6;
}

// Names are built at a split only, never per picture.
void RefreshNames() {
  if (NamedIndex == FileIndex) return;
  NamedIndex = FileIndex;
  std::string name = MovieFileName(RecordingSettings.OutputName, FileIndex);
  std::snprintf(MovieOnDisk, sizeof MovieOnDisk, "%s", name.c_str());
  std::snprintf(MovieName, sizeof MovieName, "%s", EscapeControls(name).c_str());
}

bool Exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// Numbered pairs beyond the last one written are left from an earlier, longer
// recording of the same name: not replaced, and not part of this one.
std::string OlderPairsNote() {
  const std::string& base = RecordingSettings.OutputName;
  LONG last = FileIndex;
  while (last < 100000) {
    std::string movie = MovieFileName(base, last + 1);
    if (!Exists(movie) && !Exists(WaveFileName(movie))) break;
    ++last;
  }
  if (last == FileIndex) return {};
  std::string first = MovieFileName(base, FileIndex + 1);
  std::string end = WaveFileName(MovieFileName(base, last));
  return "; " + EscapeControls(first) + (last == FileIndex + 1 ? " and " : " to ") + EscapeControls(end) +
         " are left from an earlier recording";
}

}  // namespace

void StartProgress() {
  OnTerminal = StdErrIsTerminal();
  LastRefreshNs = MonotonicNs();
  NamedIndex = 0;
  ShowedLine = false;
}

void ReportProgress() {
  if (!OnTerminal) return;
  uint64_t now = MonotonicNs();
  if (now - LastRefreshNs < 1'000'000'000u) return;  // one refresh a second
  LastRefreshNs = now;
  RefreshNames();
  char line[4400];
  int n = std::snprintf(
      line, sizeof line,
      "\rvidloom: %.1f of %.1f s, %ld periods, %ld pictures, %ld unchanged, %ld lag, %s %.1f MB\x1b[K",
      Seconds(FramePeriods), Seconds(TotalFrames), static_cast<long>(FramePeriods), static_cast<long>(PicturesWritten),
      static_cast<long>(UnchangedPeriods), static_cast<long>(Repeats()), MovieName, FileMegabytes(MovieOnDisk));
  if (n > 0)
    WriteStdErr(
        std::string_view(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1));
  ShowedLine = true;
}

void ReportSummary() {
  std::string files;
  double bytes = 0;
  for (LONG i = 1; i <= FileIndex; ++i) {
    std::string movie = MovieFileName(RecordingSettings.OutputName, i);
    std::string wave = WaveFileName(movie);
    if (!files.empty()) files += ", ";
    files += EscapeControls(movie) + " and " + EscapeControls(wave);
    bytes += FileMegabytes(movie.c_str()) + FileMegabytes(wave.c_str());
  }
  // Sound that never reached the recording, and silence that stands for a
  // device that could not be read: said, never hidden.
  MCI_MIX_LOSSES losses{};
  char sound[256] = "";
  if (mciQueryLosses(&losses) == MCIERR_SUCCESS && losses.ulSamplesPerSec > 0) {
    double rate = losses.ulSamplesPerSec;
    int n = 0;
    if (losses.ulLostFrames > 0)
      n = std::snprintf(sound, sizeof sound, "; %.2f s of sound lost (%lu stalls, %lu overruns)",
                        losses.ulLostFrames / rate, static_cast<unsigned long>(losses.ulStalls),
                        static_cast<unsigned long>(losses.ulOverruns));
    if (losses.ulSilentFrames > 0 && n >= 0 && static_cast<size_t>(n) < sizeof sound)
      n += std::snprintf(sound + n, sizeof sound - static_cast<size_t>(n),
                         "; %.2f s of silence for a failed sound device", losses.ulSilentFrames / rate);
    if (losses.ulStartSilentFrames > 0 && n >= 0 && static_cast<size_t>(n) < sizeof sound)
      std::snprintf(sound + n, sizeof sound - static_cast<size_t>(n),
                    "; the first %.2f s are silence (the sound source sent nothing until then)",
                    losses.ulStartSilentFrames / rate);
  }
  char line[768];
  std::snprintf(line, sizeof line,
                "%.2f s recorded: %ld frame periods, %ld pictures, %ld unchanged, %ld repeated%s; %.1f MB in ",
                Seconds(FramePeriods), static_cast<long>(FramePeriods), static_cast<long>(PicturesWritten),
                static_cast<long>(UnchangedPeriods), static_cast<long>(Repeats()), sound, bytes);
  std::string text = ShowedLine ? "\r\x1b[K" : "";
  text += "vidloom: ";
  text += line;
  text += files;
  text += OlderPairsNote();
  text += "\n";
  WriteStdErr(text);
}
