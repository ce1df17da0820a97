// Line-in sound: the amp-mixer opened for recording, its ring of one-frame
// buffers, and the event routine that counts filled buffers and wakes the
// recording loop.
#pragma once

#include <atomic>

#include "doscalls.h"
#include "mci.h"
#include "os2def.h"

constexpr LONG MaxAudioBuffers = 30;  // entries of the ring; ring indexes are 0 to 29

extern USHORT MixerDeviceId;                          // the opened amp-mixer
extern ULONG MixerHandle;                             // first argument of every MixerRead call
extern PMIXERPROC MixerRead;                          // hands buffers to the mixer to be filled
extern MCI_MIX_BUFFER AudioBuffers[MaxAudioBuffers];  // the ring
extern LONG AudioBufferCount;                         // buffers the mixer granted, 1 to 30
extern LONG AudioBufferSize;                          // bytes: capacity of every buffer
extern double SampleFraction;                         // fractional sample frames per video frame, 0 <= value < 1
// Buffers filled and not yet drained: raised by MixerEvent and lowered by the
// recording loop, both under CountMutex; the loop also reads it once per pass
// without the mutex, which is why it is atomic (that read also makes the
// mixer's writes into the filled buffers visible to the loop).
extern std::atomic<LONG> FilledBuffers;
extern LONG NextBuffer;        // ring index of the oldest buffer not yet drained
extern bool WaitingForBuffer;  // under CountMutex: the loop waits, or is about to
extern HEV BufferEvent;        // wakes the loop; created posted
extern HMTX CountMutex;        // guards FilledBuffers and WaitingForBuffer

// Opens the amp-mixer on line-in in the format of RecordingSettings, sizes
// and allocates the ring, creates BufferEvent and CountMutex. Needs
// BlockAlign. Raises EMCIErr for a failed mixer command or a mixer that
// grants no buffer (MCIERR_NO_BUFFERS_GRANTED), Exception when a semaphore
// cannot be created, and the runtime's exceptions for bad numbers.
void SetUpAudio();

// The mixer's event routine: counts a filled buffer and wakes a waiting loop.
LONG MixerEvent(ULONG ulStatus, PMCI_MIX_BUFFER pBuffer, ULONG ulFlags);

// Silences the mixer and closes it (MCI_MIXSETUP_DEINIT, then MCI_CLOSE):
// after it returns MixerEvent is never called again, so the recording thread
// calls it before it closes CountMutex and BufferEvent. The ring's buffers
// are released with the device. Raises EMCIErr when a command fails.
void CloseAudio();
