// Test support for the audio ring: settings, a consumer that follows the
// recording loop's wait protocol, and the reset between recordings.
#pragma once

#include <string>

#include "audio_setup.h"
#include "doscalls.h"
#include "globals.h"
#include "settings.h"

namespace audiotest {

inline void UseFormat(LONG rate, LONG sampleBytes, LONG channels, double fps) {
  RecordingSettings.SampleRate = rate;
  RecordingSettings.SampleBytes = sampleBytes;
  RecordingSettings.Channels = channels;
  RecordingSettings.FramesPerSecond = fps;
  BlockAlign = sampleBytes * channels;
}

// The consumer side of the ring, as the recording loop runs it, with a bound
// on the wait so that a lost wake-up fails the test instead of hanging it.
struct Consumer {
  double SampleAccumulator = 0.0;
  LONG Waits = 0;                     // passes that found no buffer and waited
  ULONG Asked[MaxAudioBuffers] = {};  // bytes asked of each buffer at its hand-over

  LONG NextBufferLength() {
    SampleAccumulator += SampleFraction;
    if (SampleAccumulator >= 1.0) {
      SampleAccumulator -= 1.0;
      return AudioBufferSize;
    }
    return AudioBufferSize - BlockAlign;
  }

  // Primes the ring: every buffer to the mixer in one call.
  void Prime() {
    FilledBuffers = 0;
    NextBuffer = 0;
    SampleAccumulator = 0.0;
    for (LONG i = 0; i < AudioBufferCount; ++i)
      Asked[i] = AudioBuffers[i].ulBufferLength = static_cast<ULONG>(NextBufferLength());
    MixerRead(MixerHandle, &AudioBuffers[0], static_cast<ULONG>(AudioBufferCount));
  }

  // Waits until a buffer has filled; returns n, or 0 when none came within
  // timeoutMs.
  LONG WaitForFilled(ULONG timeoutMs) {
    DosRequestMutexSem(CountMutex, SEM_INDEFINITE_WAIT);
    bool empty = FilledBuffers.load() == 0;
    if (empty) {
      ULONG posts;
      DosResetEventSem(BufferEvent, &posts);
      WaitingForBuffer = true;
    }
    DosReleaseMutexSem(CountMutex);
    if (empty) {
      ++Waits;
      if (DosWaitEventSem(BufferEvent, timeoutMs) != NO_ERROR) return 0;
    }
    return FilledBuffers.load();
  }

  // Hands buffer b back to the mixer with the next length and advances.
  void Requeue() {
    MCI_MIX_BUFFER& b = AudioBuffers[NextBuffer];
    Asked[NextBuffer] = b.ulBufferLength = static_cast<ULONG>(NextBufferLength());
    MixerRead(MixerHandle, &b, 1);
    NextBuffer = (NextBuffer + 1) % AudioBufferCount;
  }

  void Drained(LONG n) {
    DosRequestMutexSem(CountMutex, SEM_INDEFINITE_WAIT);
    FilledBuffers -= n;
    DosReleaseMutexSem(CountMutex);
  }
};

// Silences and closes the mixer and the semaphores, so that the next test
// sets up afresh.
inline void EndRecording() {
  CloseAudio();
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
  CountMutex = nullptr;
  BufferEvent = nullptr;
}

// Standard error of the process into a file while alive; Text() reads it.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();

 private:
  int Saved = -1;
  std::string Path;
};

}  // namespace audiotest
