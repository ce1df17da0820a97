#include "capture_thread.h"

#include "audio_setup.h"
#include "capture_surface.h"
#include "checks.h"
#include "doscalls.h"
#include "frame_write.h"
#include "globals.h"
#include "mci.h"
#include "mmio.h"
#include "output_files.h"
#include "pmwin.h"
#include "rtl.h"
#include "settings.h"
#include "status.h"

// A test build links its allocation counter here; the program has none.
void AllocationWatchBegin() __attribute__((weak));
void AllocationWatchEnd() __attribute__((weak));

double SampleAccumulator = 0.0;
LONG FramePeriods = 0;
LONG ShortPeriodBytes = 0;

namespace {

// A wait for sound re-tests StopRequested this often (ms), so a stop ends the
// recording promptly even when no sound arrives (paused, say), and the status
// line still shows how things are.
constexpr ULONG StopPollMs = 100;

MCI_MIX_BUFFER& RingEntry(LONG index) {
  return AudioBuffers[RangeCheck(index, 0, MaxAudioBuffers - 1, "the sound buffer ring index")];
}

// A stop before the first buffer has filled still records what has come:
// the buffer being filled is handed over with it (by the event routine, as
// any buffer), and the pass takes its picture at once. False when no sound
// had come.
bool TakeTheSoundSoFar() {
  ULONG bytes = 0;
  if (FramePeriods != 0 || mciHandOverPart(MixerHandle, &bytes) != MCIERR_SUCCESS || bytes == 0) return false;
  ShortPeriodBytes = static_cast<LONG>(bytes);
  return FilledBuffers.load() > 0;
}

// Waits until at least one buffer has filled. False when a stop was
// requested while none had, and no sound had come before the first.
bool WaitForSound() {
  DosRequestMutexSem(CountMutex, SEM_INDEFINITE_WAIT);
  bool empty = FilledBuffers.load() == 0;
  if (empty) {
    ULONG posts = 0;
    DosResetEventSem(BufferEvent, &posts);
    WaitingForBuffer = true;
  }
  DosReleaseMutexSem(CountMutex);
  if (!empty) return true;
  while (DosWaitEventSem(BufferEvent, StopPollMs) == ERROR_TIMEOUT) {
    if (StopRequested.load()) return FilledBuffers.load() > 0 || TakeTheSoundSoFar();
    ReportProgress();
  }
  return true;
}

}  // namespace

LONG NextBufferLength() {
  SampleAccumulator = SampleAccumulator + SampleFraction;
  if (SampleAccumulator >= 1.0) {
    SampleAccumulator = SampleAccumulator - 1.0;
    return AudioBufferSize;
  }
  return AudioBufferSize - BlockAlign;
}

void CaptureThread(ULONG param) {
  (void)param;
  const auto& s = RecordingSettings;

  TotalFrames = Round(FMul(static_cast<double>(s.RecordSeconds), s.FramesPerSecond), "the frame periods to record");
  CaptureSurface surface = CreateCaptureSurface();
  FileIndex = 1;
  BlockAlign = CheckedMul32(s.SampleBytes, s.Channels);
  OpenOutputFiles();
  SetUpAudio();
  PrepareMovieRecords(surface);
  FilledBuffers = 0;
  NextBuffer = 0;
  DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 30, 0);

  SampleAccumulator = 0.0;
  for (LONG i = 0; i < AudioBufferCount; ++i) RingEntry(i).ulBufferLength = static_cast<ULONG>(NextBufferLength());
  FramePeriods = 0;
  ShortPeriodBytes = 0;
  StartProgress();
  MixerRead(MixerHandle, &RingEntry(0), static_cast<ULONG>(AudioBufferCount));

  if (AllocationWatchBegin) AllocationWatchBegin();
  while (FramePeriods <= TotalFrames && !StopRequested.load()) {
    if (!WaitForSound()) break;
    LONG n = FilledBuffers.load();

    GrabPicture(surface);
    ReportWindowShown(surface.WindowPS);

    for (LONG k = 0; k < n; ++k) {
      MCI_MIX_BUFFER& b = RingEntry(NextBuffer);
      // Checked as the movie's writes are: sound that cannot be written ends
      // the recording with the wave file's own error, never in silence.
      LONG length = static_cast<LONG>(b.ulBufferLength);
      LONG written = mmioWrite(WaveFile, static_cast<PCHAR>(b.pBuffer), length);
      CheckMmio("mmioWrite audio", written == length ? 0 : MMIO_ERROR, WaveFile);
      b.ulBufferLength = static_cast<ULONG>(NextBufferLength());
      MixerRead(MixerHandle, &b, 1);
      NextBuffer = (NextBuffer + 1) % AudioBufferCount;
    }

    DosRequestMutexSem(CountMutex, SEM_INDEFINITE_WAIT);
    FilledBuffers = FilledBuffers.load() - n;
    DosReleaseMutexSem(CountMutex);

    FramePeriods = FramePeriods + n;
    WriteFrame(surface, n);
    ReportProgress();
  }
  if (AllocationWatchEnd) AllocationWatchEnd();
  EndProgress();

  // A closed handle keeps no text: the reason is the thread's last failure.
  CheckMmio("mmioClose", static_cast<LONG>(mmioClose(MovieFile, 0)), nullptr);
  CheckMmio("mmioClose audio", static_cast<LONG>(mmioClose(WaveFile, 0)), nullptr);
  // A pair of an earlier split still being completed is waited for.
  CheckMmio("mmioClose", static_cast<LONG>(mmioCheckClosed(MMIO_WAIT_CLOSED)), nullptr);
  ReleaseCaptureSurface(surface);
  // The mixer is silenced before the semaphores its event routine uses go.
  CloseAudio();
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
  ReportSummary();
  WinPostMsg(ClientWindow, WM_CLOSE, 0, 0);
}
