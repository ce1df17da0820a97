// mciSendCommand: the device table and the commands of the amp-mixer.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/pause.h"
#include "mixer.h"

namespace mci {

// Runs the amp-mixer's commands. mciSendCommand holds one lock for the whole command: MCI_OPEN
// claims a free slot of Devices, and the other messages find their slot by id and go to its
// handler. MCI_MIXSETUP configures the device and starts its thread; MCI_BUFFER then allocates the
// ring and, after setup, fits the device's period to the buffer size. Loss totals are kept outside
// the table under their own lock, so they can still be read once a device is closed.
MixerDevice Devices[MaxDevices];

namespace {

// Commands run one at a time; the mixer threads never take this lock.
std::mutex TableLock;

// An id is the slot's index plus 1, so 0 never names a device and id 1 is Devices[0]. A closed
// device's id finds nothing until its slot is opened again.
MixerDevice* Find(USHORT id) {
  if (id == 0 || id > MaxDevices) return nullptr;
  MixerDevice* d = &Devices[id - 1];
  return d->InUse ? d : nullptr;
}

// Harmless when nothing is allocated, since free accepts null. The null Memory is what lets Buffer
// allocate again; pBuffer pointers handed out earlier are dead after this.
void ReleaseBuffers(MixerDevice& d) {
  free(d.Memory);
  d.Memory = nullptr;
  d.BufferCount = 0;
}

ULONG Open(ULONG flags, PMCI_AMP_OPEN_PARMS p) {
  if (p == nullptr) return MCIERR_MISSING_PARAMETER;
  if (!(flags & MCI_OPEN_TYPE_ID))
    return Fail(MCIERR_INVALID_FLAG, "the audio mixer is opened by its device type (MCI_OPEN_TYPE_ID)");
  // The pointer field carries the device type as a number, not a string, so it is converted and
  // never dereferenced.
  auto type = static_cast<ULONG>(reinterpret_cast<uintptr_t>(p->pszDeviceType));
  if (ULONG_LOWD(type) != MCI_DEVTYPE_AUDIO_AMPMIX) return MCIERR_UNSUPPORTED_DEVICE_TYPE;
  MixerDevice* d = nullptr;
  for (auto& slot : Devices)
    if (!slot.InUse) {
      d = &slot;
      break;
    }
  if (d == nullptr) return MCIERR_TOO_MANY_DEVICES;
  const char* name = getenv("AUDIODEV");
  if (name == nullptr || *name == '\0') name = "default";
  ULONG rc = OpenPcm(*d, name);
  if (rc != MCIERR_SUCCESS) return rc;
  d->WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->WakeFd < 0) {
    // Saved first, because closing the PCM may change errno before the message is built.
    int e = errno;
    snd_pcm_close(d->Pcm);
    d->Pcm = nullptr;
    return Fail(MCIERR_OUT_OF_MEMORY, std::string("cannot make the audio mixer's wake-up: ") + strerror(e));
  }
  // Set only once the PCM and the wake-up both exist, so a failed open leaves the slot free.
  d->InUse = true;
  d->Id = static_cast<USHORT>(d - Devices + 1);
  p->usDeviceID = d->Id;
  return MCIERR_SUCCESS;
}

ULONG Close(MixerDevice& d) {
  if (OnMixerThread(d)) return Fail(MCIERR_MIXER_THREAD, "the audio mixer cannot be closed from its own event routine");
  // The mixer stops before the PCM, descriptor and memory it works with are released.
  StopMixer(d);
  if (d.Pcm != nullptr) snd_pcm_close(d.Pcm);
  d.Pcm = nullptr;
  close(d.WakeFd);
  d.WakeFd = -1;
  ReleaseBuffers(d);
  free(d.Scratch);
  d.Scratch = nullptr;
  free(d.Reserve);
  d.Reserve = nullptr;
  d.ReserveFrames = 0;
  d.SetUp = false;
  d.Event = nullptr;
  d.Name.clear();
  d.InUse = false;
  return MCIERR_SUCCESS;
}

ULONG Connector(MixerDevice& d, ULONG flags, PMCI_CONNECTOR_PARMS p) {
  if (p == nullptr) return MCIERR_MISSING_PARAMETER;
  if (!(flags & MCI_ENABLE_CONNECTOR) || !(flags & MCI_CONNECTOR_TYPE))
    return Fail(MCIERR_INVALID_FLAG, "the audio mixer only enables a connector named by its type");
  if (p->ulConnectorType != MCI_LINE_IN_CONNECTOR) return MCIERR_UNSUPPORTED_CONNECTOR;
  return EnableLineIn(d);
}

ULONG MixSetup(MixerDevice& d, ULONG flags, PMCI_MIXSETUP_PARMS p) {
  // Tested first, so it wins over MCI_MIXSETUP_INIT and needs no parameter block. The PCM stays
  // open and the ring stays allocated until MCI_BUFFER or MCI_CLOSE releases them.
  if (flags & MCI_MIXSETUP_DEINIT) {
    if (OnMixerThread(d))
      return Fail(MCIERR_MIXER_THREAD, "the audio mixer cannot be silenced from its own event routine");
    StopMixer(d);
    d.SetUp = false;
    return MCIERR_SUCCESS;
  }
  if (!(flags & MCI_MIXSETUP_INIT)) return MCIERR_INVALID_FLAG;
  if (p == nullptr) return MCIERR_MISSING_PARAMETER;
  if (d.SetUp) return MCIERR_ALREADY_SET_UP;
  if (p->ulFormatTag != MCI_WAVE_FORMAT_PCM)
    return Fail(MCIERR_UNSUPPORTED_FORMAT,
                "the audio mixer records PCM only, not format " + std::to_string(p->ulFormatTag));
  if (p->ulFormatMode != MCI_RECORD) return MCIERR_UNSUPPORTED_MODE;
  ULONG rc = ConfigurePcm(d, p->ulBitsPerSample, p->ulSamplesPerSec, p->ulChannels, SetUpPeriodUs);
  if (rc != MCIERR_SUCCESS) return rc;
  rc = AllocateScratch(d);
  if (rc == MCIERR_SUCCESS) rc = AllocateReserve(d);
  if (rc != MCIERR_SUCCESS) return rc;
  // Stored before the thread starts, so the thread finds the routine in place from the beginning.
  d.Event = p->pmixEvent;
  rc = StartMixerThread(d);
  if (rc != MCIERR_SUCCESS) return rc;
  {
    std::lock_guard<std::mutex> g(d.Lock);
    p->ulMixHandle = d.MixHandle;
  }
  p->pmixRead = MixerRead;
  p->pmixWrite = nullptr;
  // The suggested size is a tenth of a second, rounded down, plus one frame: 44100 Hz with 4-byte
  // frames gives (4410 + 1) * 4 = 17644 bytes.
  p->ulBufferSize = (d.Rate / 10 + 1) * d.FrameBytes;
  p->ulNumBuffers = 16;
  d.SetUp = true;
  return MCIERR_SUCCESS;
}

ULONG Buffer(MixerDevice& d, ULONG flags, PMCI_BUFFER_PARMS p) {
  if (flags & MCI_DEALLOCATE_MEMORY) {
    if (d.ThreadRunning) {
      std::lock_guard<std::mutex> g(d.Lock);
      if (d.Started)
        return Fail(MCIERR_INVALID_BUFFER,
                    "the audio buffers are in use: silence the mixer first (MCI_MIXSETUP_DEINIT)");
    }
    ReleaseBuffers(d);
    return MCIERR_SUCCESS;
  }
  if (!(flags & MCI_ALLOCATE_MEMORY)) return MCIERR_INVALID_FLAG;
  if (p == nullptr || p->pBufList == nullptr) return MCIERR_MISSING_PARAMETER;
  if (d.Memory != nullptr) return Fail(MCIERR_INVALID_BUFFER, "the audio buffers are already allocated");
  if (p->ulBufferSize == 0) return Fail(MCIERR_INVALID_BUFFER, "an audio buffer of 0 bytes cannot be allocated");
  // Whole buffers that fit the memory limit; the zero size refused above would divide by zero
  // here. The grant is the smallest of request, maximum and fit, so a caller may succeed with
  // fewer than it asked for and must read ulNumBuffers back.
  ULONG fit = MCI_MIX_MEMORY_LIMIT / p->ulBufferSize;
  ULONG n = std::min({p->ulNumBuffers, MCI_MIX_MAX_BUFFERS, fit});
  if (n == 0) {
    // Kept for the message, since the caller's count is overwritten with 0.
    ULONG wanted = p->ulNumBuffers;
    p->ulNumBuffers = 0;
    return Fail(MCIERR_NO_BUFFERS_GRANTED, "the audio mixer granted no buffers (" + std::to_string(wanted) +
                                               " wanted of " + std::to_string(p->ulBufferSize) + " bytes; it holds " +
                                               std::to_string(MCI_MIX_MEMORY_LIMIT) + " bytes)");
  }
  // Setup ran before the buffer size was known, so the period is fitted now, unless the mixer has
  // already started. A failure returns before any memory is allocated.
  if (d.SetUp) {
    std::lock_guard<std::mutex> g(d.Lock);
    if (!d.Started) {
      ULONG rc = FitPeriod(d, p->ulBufferSize);
      if (rc != MCIERR_SUCCESS) return rc;
    }
  }
  d.Memory = static_cast<BYTE*>(calloc(n, p->ulBufferSize));
  if (d.Memory == nullptr) return Fail(MCIERR_OUT_OF_MEMORY, "out of memory for the audio buffers");
  d.BufferCount = n;
  // One block is cut into consecutive buffers: at 17644 bytes each, entry 2 starts at byte 35288.
  // Only the n granted entries of the caller's list are filled.
  for (ULONG i = 0; i < n; ++i) {
    MCI_MIX_BUFFER& b = p->pBufList[i];
    b.ulStructLength = sizeof(MCI_MIX_BUFFER);
    b.pBuffer = d.Memory + static_cast<size_t>(i) * p->ulBufferSize;
    b.ulBufferLength = p->ulBufferSize;
  }
  p->ulNumBuffers = n;
  return MCIERR_SUCCESS;
}

}  // namespace

namespace {
// Separate from TableLock, so a query for losses does not wait for a running command.
std::mutex LossLock;
// One record for all devices, all zeros until the first RecordLosses.
MCI_MIX_LOSSES LastLosses{};

// Caps instead of wrapping: 4294967296 becomes 4294967295, not 0.
ULONG Saturated(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }
}  // namespace

// Replaces the previous figures rather than adding to them, under the lock mciQueryLosses copies
// them with.
void RecordLosses(const MixerDevice& d) {
  std::lock_guard<std::mutex> g(LossLock);
  LastLosses.ulSamplesPerSec = d.Rate;
  LastLosses.ulLostFrames = Saturated(d.LostFrames);
  LastLosses.ulStalls = Saturated(d.Stalls);
  LastLosses.ulOverruns = Saturated(d.Overruns);
  LastLosses.ulFailures = Saturated(d.Failures);
  LastLosses.ulSilentFrames = Saturated(d.SilentFrames);
  LastLosses.ulStartSilentFrames = Saturated(d.StartSilentFrames);
}

}  // namespace mci

ULONG mciQueryLosses(PMCI_MIX_LOSSES pLosses) {
  if (pLosses == nullptr) return MCIERR_MISSING_PARAMETER;
  std::lock_guard<std::mutex> g(mci::LossLock);
  *pLosses = mci::LastLosses;
  return MCIERR_SUCCESS;
}

ULONG mciQueryPause(PMCI_MIX_PAUSE pPause) {
  if (pPause == nullptr) return MCIERR_MISSING_PARAMETER;
  const mci::PauseFacts f = mci::QueryPause();
  pPause->fPaused = f.Paused ? 1 : 0;
  pPause->ulResumes = f.Resumes;
  // Whole milliseconds, rounded down: 1999999 ns gives 1. The cap keeps a very long pause from
  // wrapping to a small number.
  pPause->ulPausedMs = static_cast<ULONG>(std::min<uint64_t>(f.PausedNs / 1'000'000u, 0xFFFFFFFFu));
  return MCIERR_SUCCESS;
}

// Goes straight through without TableLock, so it does not queue behind a command.
ULONG mciHandOverPart(ULONG ulMixHandle, PULONG pulBytes) { return mci::HandOverPart(ulMixHandle, pulBytes); }

ULONG mciSendCommand(USHORT usDeviceID, USHORT usMessage, ULONG ulParam1, PVOID pParam2, USHORT usUserParm) {
  (void)usUserParm;
  using namespace mci;
  std::lock_guard<std::mutex> g(TableLock);
  // Handled before the lookup, because a device has no id until Open assigns one.
  if (usMessage == MCI_OPEN) return Open(ulParam1, static_cast<PMCI_AMP_OPEN_PARMS>(pParam2));
  MixerDevice* d = Find(usDeviceID);
  if (d == nullptr) return MCIERR_INVALID_DEVICE_ID;
  switch (usMessage) {
    case MCI_CLOSE: return Close(*d);
    case MCI_CONNECTOR: return Connector(*d, ulParam1, static_cast<PMCI_CONNECTOR_PARMS>(pParam2));
    case MCI_MIXSETUP: return MixSetup(*d, ulParam1, static_cast<PMCI_MIXSETUP_PARMS>(pParam2));
    case MCI_BUFFER: return Buffer(*d, ulParam1, static_cast<PMCI_BUFFER_PARMS>(pParam2));
    default: return MCIERR_UNRECOGNIZED_COMMAND;
  }
}
