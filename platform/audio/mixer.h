// Private to the media control services: one open amp-mixer device.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mci.h"

namespace mci {

constexpr size_t MaxDevices = 8;
constexpr size_t MaxPollFds = 8;

struct MixerDevice {
  // Written by the commands (one caller at a time per device, under the
  // device table's lock); read by the mixer thread only while it runs.
  bool InUse = false;
  USHORT Id = 0;
  std::string Name;  // the ALSA device name
  snd_pcm_t* Pcm = nullptr;

  bool SetUp = false;  // MCI_MIXSETUP_INIT done, not yet de-initialised
  ULONG Rate = 0, Channels = 0, Bits = 0, FrameBytes = 0;
  snd_pcm_uframes_t PeriodFrames = 0;
  snd_pcm_uframes_t BufferFrames = 0;
  PMIXEREVENT Event = nullptr;

  BYTE* Memory = nullptr;  // the buffers of MCI_BUFFER, one block
  ULONG BufferCount = 0;
  BYTE* Scratch = nullptr;  // where frames go while no buffer is queued, one period
  // Sound kept while no buffer is queued (the recording thread held up: an
  // X server that stalls), ReserveSeconds of the set-up's format, taken at
  // the set-up; used by the mixer thread only, while it runs.
  BYTE* Reserve = nullptr;
  ULONG ReserveFrames = 0;

  int WakeFd = -1;  // eventfd: buffers queued, or stop
  bool ThreadRunning = false;
  pthread_t Thread{};

  // The queue, between pmixRead and the mixer thread.
  std::mutex Lock;
  ULONG MixHandle = 0;  // 0 while not set up
  PMCI_MIX_BUFFER Queue[MCI_MIX_MAX_BUFFERS] = {};
  ULONG Head = 0, Count = 0;
  bool Started = false;  // the first buffers were queued: capture runs
  bool Stop = false;
  // The mixer thread has no buffer to fill and waits for one: only then does
  // a queued buffer wake it (a wake-up while it fills one costs a poll, a
  // read and the sound server client's locking, for nothing).
  bool WantsBuffer = false;
  // A hand-over of the buffer being filled, with the sound it holds, asked
  // (HandOverPart) and answered by the mixer thread: the bytes handed over
  // (0: none, no sound had come).
  bool PartAsked = false, PartAnswered = false;
  ULONG PartBytes = 0;
  std::condition_variable PartDone;

  // Fault counts: written by the mixer thread, read after it has ended.
  uint64_t Completed = 0;
  uint64_t Overruns = 0;
  uint64_t LostFrames = 0;
  uint64_t SilentFrames = 0;
  uint64_t StartSilentFrames = 0;  // before the first sound came
  uint64_t StallFrames = 0;        // of LostFrames: in stalls
  uint64_t Stalls = 0;
  uint64_t Failures = 0;  // times the device failed and was closed
  bool Failed = false;    // failed now: closed (Pcm null), opened again once a second
  // When the last buffers were handed over to the event routine (monotonic
  // ns; buffer i at HandOverNs[i % HandOversKept]), for the tests of their
  // pace: written by the mixer thread, read after it has ended.
  static constexpr size_t HandOversKept = 512;
  uint64_t HandOverNs[HandOversKept] = {};
  // When the sound of each of those buffers was all in (read from the
  // device), before any hold to the pace.
  uint64_t AllInNs[HandOversKept] = {};
};

extern MixerDevice Devices[MaxDevices];

// The mixer thread's name (at most 15 characters).
constexpr const char* MixerThreadName = "audio mixer";

// Failure results: records the text of this failure (for mciGetErrorString on
// this thread) and returns code.
ULONG Fail(ULONG code, const std::string& text);
// The reason ALSA's library gave last on this thread, if any ("" otherwise);
// clears it.
std::string TakeAlsaMessage();
// Routes ALSA's own diagnostics away from standard error (they become part
// of our error texts instead). Idempotent.
void QuietAlsa();

// pcm.cpp
// The device name (AUDIODEV=monitor) that records what the desktop plays:
// the monitor of the sound server's default output, on PulseAudio and on
// PipeWire, whichever answers.
constexpr const char* MonitorDevice = "monitor";
ULONG OpenPcm(MixerDevice& d, const char* name);
// periodUs: the device period asked for, in microseconds (the device picks
// the nearest it has).
ULONG ConfigurePcm(MixerDevice& d, ULONG bits, ULONG rate, ULONG channels, unsigned periodUs);
// Every wake-up of the mixer thread (and of a sound server's client) costs
// CPU, so once the buffer length is known the period becomes half a buffer
// (at 30 frames a second 16.7 ms: 60 wake-ups a second, not the 100 of the
// set-up's 10 ms), no longer than 50 ms, a tenth of the device buffer. A
// whole buffer is too long: a sound server that is a little late then hands
// over two buffers at once, and the picture of the first is lost. For the
// same reason the 10 ms of the set-up is no floor: at 120 and 144 frames a
// second (buffers of 8.3 and 6.9 ms) a 10 ms period completes buffers in
// pairs, and a pass takes one picture for both. The floor is 2 ms (500
// wake-ups a second at most, a few tenths of a per cent of a core); a device
// that has no such period gives the nearest it has.
constexpr unsigned SetUpPeriodUs = 10000, MinPeriodUs = 2000, MaxPeriodUs = 50000;
// Sets the period to about half a buffer of bufferBytes; only while the
// capture has not started.
ULONG FitPeriod(MixerDevice& d, ULONG bufferBytes);
// The drain buffer (Scratch) for one period of the current format.
ULONG AllocateScratch(MixerDevice& d);
constexpr ULONG ReserveSeconds = 5;
// The reserve (Reserve) for ReserveSeconds of the current format.
ULONG AllocateReserve(MixerDevice& d);
ULONG EnableLineIn(MixerDevice& d);

// Keeps the fault counts of d's last recording for mciQueryLosses.
void RecordLosses(const MixerDevice& d);

// mixer_thread.cpp
ULONG StartMixerThread(MixerDevice& d);
// Stops the capture and the thread; after it returns the event routine is
// not called again. Writes the fault counts to standard error when the
// mixer had started recording.
void StopMixer(MixerDevice& d);
bool OnMixerThread(const MixerDevice& d);
ULONG MixerRead(ULONG handle, PMCI_MIX_BUFFER buffers, ULONG count);
// Has the mixer thread hand over the buffer it is filling with the sound
// from the device that is in it (none when only silence or nothing is);
// returns when the thread has answered, after the event routine has seen
// the buffer. *bytes: its length, 0 when none was handed over.
ULONG HandOverPart(ULONG handle, ULONG* bytes);

}  // namespace mci
