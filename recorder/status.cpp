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
uint64_t StartNs = 0, EndNs = 0;  // when the sound began, when the loop ended
LONG NamedIndex = 0;
char MovieName[4096];    // escaped name of the current movie
char MovieOnDisk[4096];  // its name as the file system knows it
bool ShowedLine = false;
bool WindowAway = false;
char AwayNote[64] = "";  // for the status line while the window is away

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

// A recording that took longer than the time it holds, by more than half a
// second and more than 1 % of that time, ran slow: what happened meanwhile is
// missing from it. Below that lie the start (the first buffer comes a period
// and the sound server's latency after the sound is started) and a device
// clock a little slower than ours.
constexpr double SlowSeconds = 0.5;
constexpr double SlowShare = 0.01;

// "; it ran slow: ..." with the time it took, the sound of the time missing
// and the periods that repeat a picture; empty when it kept pace.
std::string SlowNote() {
  uint64_t end = EndNs != 0 ? EndNs : MonotonicNs();
  // The time paused went by without being recorded, as it should.
  MCI_MIX_PAUSE pause{};
  const double pausedSeconds = mciQueryPause(&pause) == MCIERR_SUCCESS ? pause.ulPausedMs / 1000.0 : 0.0;
  double took = static_cast<double>(end - StartNs) / 1e9 - pausedSeconds;
  double held = Seconds(FramePeriods);
  double behind = took - held;
  if (!(behind > SlowSeconds && behind > SlowShare * held)) return {};
  char text[256];
  std::snprintf(text, sizeof text,
                "; it ran slow: %.2f s went by for these %.2f s, so the sound of %.2f s is missing and %ld frame "
                "periods repeat the picture before them",
                took, held, behind, static_cast<long>(Repeats()));
  return text;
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

// The last pair that holds a picture: one opened at a split and ended
// before its first took no names (0: the recording holds none).
LONG LastPairRecorded() {
  if (PicturesWritten == 0) return 0;
  return FileIndex > 1 && MovieBytes == 0 ? FileIndex - 1 : FileIndex;
}

// Numbered pairs beyond the last one written are left from an earlier, longer
// recording of the same name: not replaced, and not part of this one.
std::string OlderPairsNote() {
  const std::string& base = RecordingSettings.OutputName;
  const LONG written = LastPairRecorded();
  LONG last = written;
  while (last < 100000) {
    std::string movie = MovieFileName(base, last + 1);
    if (!Exists(movie) && !Exists(WaveFileName(movie))) break;
    ++last;
  }
  if (last == written) return {};
  std::string first = MovieFileName(base, written + 1);
  std::string end = WaveFileName(MovieFileName(base, last));
  return "; " + EscapeControls(first) + (last == written + 1 ? " and " : " to ") + EscapeControls(end) +
         " are left from an earlier recording";
}

// Where a file of the recording is now: its folder may have been moved
// while it was written.
std::string PlaceOf(const std::string& name) {
  char place[4096];
  const ULONG length = mmioQueryFileName(name.c_str(), place, sizeof place);
  return length < sizeof place ? std::string(place, length) : name;
}

// A recording without a picture leaves no file: said instead of the
// summary, with the earlier pair that stays as it was.
std::string NothingRecorded() {
  const std::string movie = MovieFileName(RecordingSettings.OutputName, 1);
  const std::string wave = WaveFileName(movie);
  std::string text = "vidloom: nothing was recorded (";
  text += TotalFrames < 0 ? "the recording time is below 0" : "stopped before any sound arrived";
  const bool movieKept = Exists(movie), waveKept = Exists(wave);
  if (movieKept && waveKept)
    text += "); the earlier " + EscapeControls(movie) + " and " + EscapeControls(wave) + " are kept as they were";
  else if (movieKept || waveKept)
    text += "); the earlier " + EscapeControls(movieKept ? movie : wave) + " is kept as it was";
  else text += "); " + EscapeControls(movie) + " and " + EscapeControls(wave) + " were not written";
  return text + "\n";
}

}  // namespace

void StartProgress() {
  OnTerminal = StdErrIsTerminal();
  LastRefreshNs = StartNs = MonotonicNs();
  EndNs = 0;
  NamedIndex = 0;
  ShowedLine = false;
  WindowAway = false;
  AwayNote[0] = '\0';
}

void ReportProgress() {
  if (!OnTerminal) return;
  uint64_t now = MonotonicNs();
  if (now - LastRefreshNs < 1'000'000'000u) return;  // one refresh a second
  LastRefreshNs = now;
  RefreshNames();
  MCI_MIX_PAUSE pause{};
  const bool paused = mciQueryPause(&pause) == MCIERR_SUCCESS && pause.fPaused != 0;
  char line[4400];
  int n = std::snprintf(
      line, sizeof line,
      "\rvidloom: %s%.1f of %.1f s, %ld periods, %ld pictures, %ld unchanged, %ld lag, %s %.1f MB%s\x1b[K",
      paused ? "paused at " : "", Seconds(FramePeriods), Seconds(TotalFrames), static_cast<long>(FramePeriods),
      static_cast<long>(PicturesWritten), static_cast<long>(UnchangedPeriods), static_cast<long>(Repeats()), MovieName,
      FileMegabytes(MovieOnDisk), AwayNote);
  if (n > 0)
    WriteStdErr(
        std::string_view(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1));
  ShowedLine = true;
}

void EndProgress() { EndNs = MonotonicNs(); }

void ReportWindowShown(HPS windowPS) {
  const bool away = !WinIsPSWindowShown(windowPS);
  if (away == WindowAway) return;
  WindowAway = away;
  // The time of the first period this pass's picture stands for.
  const double at = Seconds(FramePeriods);
  char line[160];
  int n = away ? std::snprintf(line, sizeof line,
                               "%svidloom: the window to record went away at %.2f s; its last picture repeats\n",
                               ShowedLine ? "\r\x1b[K" : "", at)
               : std::snprintf(line, sizeof line, "%svidloom: the window to record is back at %.2f s\n",
                               ShowedLine ? "\r\x1b[K" : "", at);
  if (away) {
    std::snprintf(AwayNote, sizeof AwayNote, ", the window away since %.2f s", at);
  } else {
    AwayNote[0] = '\0';
  }
  if (n > 0)
    WriteStdErr(
        std::string_view(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1));
  // The status line, cleared for the notice, comes back at the next pass.
  if (ShowedLine) LastRefreshNs = MonotonicNs() - 1'000'000'000u;
}

void ReportSummary() {
  if (LastPairRecorded() == 0) {
    WriteStdErr((ShowedLine ? "\r\x1b[K" : "") + NothingRecorded());
    return;
  }
  std::string files;
  double bytes = 0;
  for (LONG i = 1; i <= LastPairRecorded(); ++i) {
    std::string name = MovieFileName(RecordingSettings.OutputName, i);
    std::string movie = PlaceOf(name);
    std::string wave = PlaceOf(WaveFileName(name));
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
  // A stop in the first period: the movie's one picture stands for the
  // period, the sound for the time that had gone by.
  char shortPeriod[96] = "";
  if (ShortPeriodBytes > 0 && BlockAlign > 0 && RecordingSettings.SampleRate > 0)
    std::snprintf(shortPeriod, sizeof shortPeriod, "; stopped %.2f s into the first period: the sound ends there",
                  static_cast<double>(ShortPeriodBytes) / BlockAlign / RecordingSettings.SampleRate);
  // The time paused is not in the files, and not in the time recorded.
  MCI_MIX_PAUSE pause{};
  char paused[64] = "";
  if (mciQueryPause(&pause) == MCIERR_SUCCESS && pause.ulPausedMs > 0)
    std::snprintf(paused, sizeof paused, "; %.2f s paused", pause.ulPausedMs / 1000.0);
  char line[832];
  std::snprintf(line, sizeof line,
                "%.2f s recorded: %ld frame periods, %ld pictures, %ld unchanged, %ld repeated%s%s%s%s; %.1f MB in ",
                Seconds(FramePeriods), static_cast<long>(FramePeriods), static_cast<long>(PicturesWritten),
                static_cast<long>(UnchangedPeriods), static_cast<long>(Repeats()), SlowNote().c_str(), shortPeriod,
                sound, paused, bytes);
  std::string text = ShowedLine ? "\r\x1b[K" : "";
  text += "vidloom: ";
  text += line;
  text += files;
  text += OlderPairsNote();
  text += "\n";
  WriteStdErr(text);
}
