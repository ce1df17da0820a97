/*
 * Prepares line-in recording and keeps count of the sound buffers the mixer has filled. SetUpAudio
 * opens the device, then leaves its id, the mixer handle, the read routine and the ring in globals
 * for the recording loop. While recording runs, the mixer reports to MixerEvent, which shares its
 * count and wake-up flag with that loop under CountMutex. SetUpAudio has to succeed first:
 * MixerEvent uses its semaphores and CloseAudio its device id.
 */
#include "audio_setup.h"

#include <cstring>
#include <string>

#include "checks.h"
#include "globals.h"
#include "rtl.h"
#include "settings.h"

USHORT MixerDeviceId = 0;
ULONG MixerHandle = 0;
PMIXERPROC MixerRead = nullptr;
MCI_MIX_BUFFER AudioBuffers[MaxAudioBuffers];
LONG AudioBufferCount = 0;
LONG AudioBufferSize = 0;
double SampleFraction = 0.0;
std::atomic<LONG> FilledBuffers{0};
LONG NextBuffer = 0;
bool WaitingForBuffer = false;
HEV BufferEvent = nullptr;
HMTX CountMutex = nullptr;

void SetUpAudio() {
  // 1. The amp-mixer, by its device type.
  MCI_AMP_OPEN_PARMS open;
  memset(&open, 0, sizeof open);
  // With MCI_OPEN_TYPE_ID this pointer field carries a number, not a string: the device type in
  // the low word and 0 in the high word.
  open.pszDeviceType = reinterpret_cast<PSZ>(static_cast<uintptr_t>(MAKEULONG(MCI_DEVTYPE_AUDIO_AMPMIX, 0)));
  CheckMci(mciSendCommand(0, MCI_OPEN, MCI_WAIT | MCI_OPEN_TYPE_ID, &open, 0));
  MixerDeviceId = open.usDeviceID;

  // 2. Line-in as the recording source.
  MCI_CONNECTOR_PARMS connector;
  memset(&connector, 0, sizeof connector);
  connector.ulConnectorType = MCI_LINE_IN_CONNECTOR;
  CheckMci(mciSendCommand(MixerDeviceId, MCI_CONNECTOR, MCI_WAIT | MCI_ENABLE_CONNECTOR | MCI_CONNECTOR_TYPE,
                          &connector, 0));

  // 3. Recording in the settings' PCM format, reported to MixerEvent.
  MCI_MIXSETUP_PARMS setup;
  memset(&setup, 0, sizeof setup);
  setup.ulBitsPerSample = static_cast<ULONG>(RecordingSettings.SampleBytes * 8);
  setup.ulFormatTag = MCI_WAVE_FORMAT_PCM;
  setup.ulSamplesPerSec = static_cast<ULONG>(RecordingSettings.SampleRate);
  setup.ulChannels = static_cast<ULONG>(RecordingSettings.Channels);
  setup.ulFormatMode = MCI_RECORD;
  setup.ulDeviceType = MCI_DEVTYPE_WAVEFORM_AUDIO;
  setup.pmixEvent = MixerEvent;
  CheckMci(mciSendCommand(MixerDeviceId, MCI_MIXSETUP, MCI_WAIT | MCI_MIXSETUP_INIT, &setup, 0));
  MixerHandle = setup.ulMixHandle;
  MixerRead = setup.pmixRead;

  // 4. One video frame period of sound per buffer, one sample frame to spare.
  double x = FDiv(static_cast<double>(RecordingSettings.SampleRate), RecordingSettings.FramesPerSecond);
  // At 44100 samples a second, 8 pictures a second and a BlockAlign of 4, x is 5512.5: the buffer
  // holds 5513 sample frames, or 22052 bytes, and SampleFraction keeps the 0.5 that Trunc drops.
  AudioBufferSize = CheckedMul32(CheckedAdd32(Trunc(x, "the sample frames of a frame period"), 1), BlockAlign);
  SampleFraction = x - Int(x);

  // 5. The ring.
  memset(AudioBuffers, 0, sizeof AudioBuffers);
  MCI_BUFFER_PARMS buffers;
  memset(&buffers, 0, sizeof buffers);
  buffers.ulStructLength = 32;
  buffers.ulNumBuffers = MaxAudioBuffers;
  buffers.ulBufferSize = static_cast<ULONG>(AudioBufferSize);
  buffers.pBufList = AudioBuffers;
  CheckMci(mciSendCommand(MixerDeviceId, MCI_BUFFER, MCI_WAIT | MCI_ALLOCATE_MEMORY, &buffers, 0));
  // The mixer writes back how many buffers it granted, which may be fewer than asked for; the
  // check keeps the count within AudioBuffers.
  AudioBufferCount =
      static_cast<LONG>(RangeCheck(buffers.ulNumBuffers, 0, MaxAudioBuffers, "the sound buffers the mixer granted"));
  // Without a buffer the mixer never completes one and the loop would wait
  // for ever.
  if (AudioBufferCount == 0) RaiseObject(EMCIErr(MCIERR_NO_BUFFERS_GRANTED));

  // 6. The wake-up and its guard.
  APIRET rc = DosCreateEventSem(nullptr, &BufferEvent, 0, TRUE);
  if (rc != NO_ERROR) Raise<Exception>("cannot create the buffer event semaphore (error " + std::to_string(rc) + ")");
  rc = DosCreateMutexSem(nullptr, &CountMutex, 0, FALSE);
  if (rc != NO_ERROR) Raise<Exception>("cannot create the buffer count mutex (error " + std::to_string(rc) + ")");
}

LONG MixerEvent(ULONG ulStatus, PMCI_MIX_BUFFER pBuffer, ULONG ulFlags) {
  (void)ulStatus;
  (void)pBuffer;
  if (!(ulFlags & MIX_READ_COMPLETE)) return 0;
  DosRequestMutexSem(CountMutex, SEM_INDEFINITE_WAIT);
  FilledBuffers.fetch_add(1);
  // Counting and testing the flag under one lock means a loop that checks the count and sets the
  // flag under the same lock cannot miss a wake-up. Clearing the flag gives one post per wait;
  // later completions only raise the count.
  if (WaitingForBuffer) {
    DosPostEventSem(BufferEvent);
    WaitingForBuffer = false;
  }
  DosReleaseMutexSem(CountMutex);
  return 0;
}

void CloseAudio() {
  MCI_MIXSETUP_PARMS setup;
  memset(&setup, 0, sizeof setup);
  CheckMci(mciSendCommand(MixerDeviceId, MCI_MIXSETUP, MCI_WAIT | MCI_MIXSETUP_DEINIT, &setup, 0));
  CheckMci(mciSendCommand(MixerDeviceId, MCI_CLOSE, MCI_WAIT, nullptr, 0));
}
