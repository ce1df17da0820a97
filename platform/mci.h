// Media control services: the audio amp-mixer, recording line-in sound
// through ALSA into buffers that the caller queues.
//
// One device is an ALSA capture PCM: the device named by the environment
// variable AUDIODEV, else "default" (on a desktop that reaches PulseAudio or
// PipeWire). Commands are synchronous (MCI_WAIT is implied). A result's low
// 16 bits are 0 on success (MCIERR_SUCCESS); otherwise they are one of the
// MCIERR_ values below: mciGetErrorString gives its text, and
// mciGetErrorReason, on the thread that received the result, the failure's
// own reason (the device's name, ALSA's own text).
//
// Life of a recording:
//   MCI_OPEN (MCI_OPEN_TYPE_ID, device type MCI_DEVTYPE_AUDIO_AMPMIX)
//   MCI_CONNECTOR (MCI_ENABLE_CONNECTOR | MCI_CONNECTOR_TYPE, line-in)
//   MCI_MIXSETUP (MCI_MIXSETUP_INIT, MCI_RECORD): format and event routine;
//       gives ulMixHandle and pmixRead and starts the mixer thread, idle
//   MCI_BUFFER (MCI_ALLOCATE_MEMORY): up to ulNumBuffers buffers of
//       ulBufferSize bytes; ulNumBuffers becomes what was granted (0 when
//       not even one fits the mixer's memory of MCI_MIX_MEMORY_LIMIT bytes)
//   pmixRead(ulMixHandle, buffers, count): queues buffers; the first call
//       starts the capture. The mixer thread fills them strictly in queue
//       order, ulBufferLength bytes each (rounded down to whole sample
//       frames), sets ulBufferLength to the bytes recorded and calls the
//       event routine (ulStatus 0, the buffer, MIX_READ_COMPLETE) once per
//       filled buffer, on the mixer thread, with no lock of the mixer held
//       (the routine may queue buffers again).
//
// Silencing the mixer: MCI_MIXSETUP with MCI_MIXSETUP_DEINIT, or MCI_CLOSE,
// stops the capture and the mixer thread before it returns. From then on the
// event routine is never called again, so the semaphores it uses may be
// closed. Buffers still queued are dropped without completion. Both commands
// report the mixer's fault counts on standard error. MCI_CLOSE also releases
// the buffers of MCI_BUFFER and the device; neither command may be sent from
// inside the event routine (MCIERR_MIXER_THREAD).
//
// Faults while recording are the mixer's own and are reported on standard
// error, never returned (mciQueryLosses gives their counts): an overrun is
// recovered and its frames counted as lost; while no buffer is queued the
// device is still read (so it does not overrun) and those frames are counted
// as lost; a stall (no sound and no error: a sound server held up, or this
// process stopped) is waited out, and the sound that never came is counted
// as lost once the flow is back (to within 0.2 s); a device that reports an
// error (unplugged, sound server gone) is reported, closed and opened again
// once a second, and meanwhile the queued buffers are completed with
// silence at the real-time pace, for the time it could not be read only.
//
// Line-in: on a hardware card whose mixer has an enumerated capture-source
// control with a "Line" item, MCI_CONNECTOR selects it; on any other device
// (a sound server, a plug-in) the device's own input is the line-in and the
// command succeeds unchanged.
#pragma once

#include "os2def.h"

// Results.
constexpr ULONG MCIERR_SUCCESS = 0;
constexpr ULONG MCIERR_BASE = 5000;
constexpr ULONG MCIERR_INVALID_DEVICE_ID = MCIERR_BASE + 1;  // no open device of that id
constexpr ULONG MCIERR_UNRECOGNIZED_COMMAND = MCIERR_BASE + 2;
constexpr ULONG MCIERR_MISSING_PARAMETER = MCIERR_BASE + 3;  // a null record
constexpr ULONG MCIERR_INVALID_FLAG = MCIERR_BASE + 4;
constexpr ULONG MCIERR_UNSUPPORTED_DEVICE_TYPE = MCIERR_BASE + 5;
constexpr ULONG MCIERR_DEVICE_OPEN_FAILED = MCIERR_BASE + 6;  // ALSA's reason
constexpr ULONG MCIERR_TOO_MANY_DEVICES = MCIERR_BASE + 7;
constexpr ULONG MCIERR_CONNECTOR_FAILED = MCIERR_BASE + 8;  // ALSA's reason
constexpr ULONG MCIERR_UNSUPPORTED_CONNECTOR = MCIERR_BASE + 9;
constexpr ULONG MCIERR_UNSUPPORTED_FORMAT = MCIERR_BASE + 10;  // refused format, with ALSA's reason
constexpr ULONG MCIERR_UNSUPPORTED_MODE = MCIERR_BASE + 11;    // only MCI_RECORD is offered
constexpr ULONG MCIERR_ALREADY_SET_UP = MCIERR_BASE + 12;
constexpr ULONG MCIERR_NOT_SET_UP = MCIERR_BASE + 13;
constexpr ULONG MCIERR_OUT_OF_MEMORY = MCIERR_BASE + 14;
constexpr ULONG MCIERR_INVALID_BUFFER = MCIERR_BASE + 15;      // size 0, too many, or unknown
constexpr ULONG MCIERR_MIXER_THREAD = MCIERR_BASE + 16;        // thread could not start, or called from it
constexpr ULONG MCIERR_NO_BUFFERS_GRANTED = MCIERR_BASE + 17;  // MCI_BUFFER granted none: set-up fails
constexpr ULONG MCIERR_INVALID_HANDLE = MCIERR_BASE + 18;      // pmixRead with a stale mixer handle
constexpr ULONG MCIERR_QUEUE_FULL = MCIERR_BASE + 19;          // more buffers queued than allocated

// Messages.
constexpr USHORT MCI_OPEN = 1;
constexpr USHORT MCI_CLOSE = 2;
constexpr USHORT MCI_CONNECTOR = 28;
constexpr USHORT MCI_BUFFER = 62;
constexpr USHORT MCI_MIXSETUP = 63;

// Flags common to all messages.
constexpr ULONG MCI_NOTIFY = 0x00000001;  // not offered: commands always complete on return
constexpr ULONG MCI_WAIT = 0x00000002;
// MCI_OPEN
constexpr ULONG MCI_OPEN_TYPE_ID = 0x00001000;  // pszDeviceType holds a device type number
// MCI_CONNECTOR
constexpr ULONG MCI_ENABLE_CONNECTOR = 0x00000100;
constexpr ULONG MCI_CONNECTOR_TYPE = 0x00000800;
// MCI_MIXSETUP
constexpr ULONG MCI_MIXSETUP_INIT = 0x00010000;
constexpr ULONG MCI_MIXSETUP_DEINIT = 0x00020000;  // silences the mixer (see above)
// MCI_BUFFER
constexpr ULONG MCI_ALLOCATE_MEMORY = 0x00040000;
constexpr ULONG MCI_DEALLOCATE_MEMORY = 0x00080000;

// Device types, connector types, formats and modes.
constexpr USHORT MCI_DEVTYPE_WAVEFORM_AUDIO = 7;
constexpr USHORT MCI_DEVTYPE_AUDIO_AMPMIX = 9;
constexpr ULONG MCI_LINE_IN_CONNECTOR = 9;
constexpr ULONG MCI_WAVE_FORMAT_PCM = 1;
constexpr ULONG MCI_RECORD = 14;

// Event flags of the mixer's event routine.
constexpr ULONG MIX_READ_COMPLETE = 0x00000001;
constexpr ULONG MIX_STREAM_ERROR = 0x00000080;

// Most bytes the mixer allocates for one device's buffers; MCI_BUFFER grants
// the requested number of buffers or as many as fit into this.
constexpr ULONG MCI_MIX_MEMORY_LIMIT = 16u * 1024u * 1024u;
// Most buffers one MCI_BUFFER call allocates.
constexpr ULONG MCI_MIX_MAX_BUFFERS = 64;

constexpr ULONG MAKEULONG(USHORT low, USHORT high) {
  return static_cast<ULONG>(low) | (static_cast<ULONG>(high) << 16);
}
constexpr USHORT ULONG_LOWD(ULONG value) { return static_cast<USHORT>(value & 0xFFFFu); }
constexpr USHORT ULONG_HIWD(ULONG value) { return static_cast<USHORT>(value >> 16); }

struct MCI_AMP_OPEN_PARMS {
  HWND hwndCallback;
  USHORT usDeviceID;  // out: the device id for later commands
  USHORT usReserved0;
  PSZ pszDeviceType;  // with MCI_OPEN_TYPE_ID: MAKEULONG(device type, 0) cast to PSZ
  PSZ pszElementName;
  PSZ pszAlias;
  PVOID pDevDataPtr;
};
typedef MCI_AMP_OPEN_PARMS* PMCI_AMP_OPEN_PARMS;

struct MCI_CONNECTOR_PARMS {
  HWND hwndCallback;
  ULONG ulReturn;
  ULONG ulConnectorType;
  ULONG ulConnectorIndex;
};
typedef MCI_CONNECTOR_PARMS* PMCI_CONNECTOR_PARMS;

struct MCI_MIX_BUFFER {
  ULONG ulStructLength;
  PVOID pBuffer;         // the sound data, set by MCI_BUFFER
  ULONG ulBufferLength;  // in: bytes to record; after completion: bytes recorded
  ULONG ulFlags;
  ULONG ulUserParm;
  ULONG ulTime;  // after completion: ms of sound recorded before this buffer
  ULONG ulReserved1;
  ULONG ulReserved2;
};
typedef MCI_MIX_BUFFER* PMCI_MIX_BUFFER;

// The read entry: queues count buffers, starting at pBuffer (an array).
typedef ULONG (*PMIXERPROC)(ULONG ulHandle, PMCI_MIX_BUFFER pBuffer, ULONG ulNumBuffers);
// The event routine: called on the mixer thread once per event.
typedef LONG (*PMIXEREVENT)(ULONG ulStatus, PMCI_MIX_BUFFER pBuffer, ULONG ulFlags);

struct MCI_MIXSETUP_PARMS {
  HWND hwndCallback;
  ULONG ulBitsPerSample;  // 8 (unsigned) or 16 (signed little-endian)
  ULONG ulFormatTag;      // MCI_WAVE_FORMAT_PCM
  ULONG ulSamplesPerSec;
  ULONG ulChannels;
  ULONG ulFormatMode;     // MCI_RECORD
  ULONG ulDeviceType;     // MCI_DEVTYPE_WAVEFORM_AUDIO
  ULONG ulMixHandle;      // out
  PMIXERPROC pmixWrite;   // out: null, playback is not offered
  PMIXERPROC pmixRead;    // out
  PMIXEREVENT pmixEvent;  // in: the event routine
  PVOID pExtendedInfo;
  ULONG ulBufferSize;  // out: a suggested size, 0.1 s of sound
  ULONG ulNumBuffers;  // out: a suggested count
};
typedef MCI_MIXSETUP_PARMS* PMCI_MIXSETUP_PARMS;

struct MCI_BUFFER_PARMS {
  HWND hwndCallback;
  ULONG ulStructLength;
  ULONG ulNumBuffers;  // in: wanted; out: granted
  ULONG ulBufferSize;  // bytes of each buffer
  ULONG ulMinToStart;
  ULONG ulSrcStart;
  ULONG ulTgtStart;
  PMCI_MIX_BUFFER pBufList;  // ulNumBuffers entries; pBuffer and ulBufferLength set for each granted
};
typedef MCI_BUFFER_PARMS* PMCI_BUFFER_PARMS;

// The fault counts of the last recording that ended on any device (at
// MCI_MIXSETUP_DEINIT or MCI_CLOSE), for a summary; all zero before one has.
struct MCI_MIX_LOSSES {
  ULONG ulSamplesPerSec;  // the rate the frame counts are in
  ULONG ulLostFrames;     // sample frames that never reached a buffer: overruns, stalls, no buffer queued
  ULONG ulStalls;         // times the sound stopped coming, without an error, and some of it never came
  ULONG ulOverruns;
  ULONG ulFailures;           // times the device failed and was opened again (or not)
  ULONG ulSilentFrames;       // frames of silence that stand for the time a failed device could not be read
  ULONG ulStartSilentFrames;  // frames of silence before the device's first sound (a source that starts idle)
};
typedef MCI_MIX_LOSSES* PMCI_MIX_LOSSES;
ULONG mciQueryLosses(PMCI_MIX_LOSSES pLosses);

// The recording's pause (SIGTSTP and SIGUSR1 ask for it, SIGCONT ends it):
// whether it is in effect now, how many times the first buffer after a
// pause has been handed over, and the time paused in the current or last
// recording, the pause in effect included.
struct MCI_MIX_PAUSE {
  ULONG fPaused;     // 1 while paused
  ULONG ulResumes;   // buffers handed over first after a pause
  ULONG ulPausedMs;  // time paused
};
typedef MCI_MIX_PAUSE* PMCI_MIX_PAUSE;
ULONG mciQueryPause(PMCI_MIX_PAUSE pPause);

// Our own: a stop before the first buffer has filled keeps the sound that
// has come. Hands over the buffer being filled on ulMixHandle's device with
// the sound from the device that is in it (never when none, or only the
// silence of a source that has not begun, is), through the event routine as
// any buffer, its ulBufferLength the bytes it holds; returns once the mixer
// has answered. *pulBytes: that length, 0 when no buffer was handed over.
ULONG mciHandOverPart(ULONG ulMixHandle, PULONG pulBytes);

// Sends a command to a device (usDeviceID 0 for MCI_OPEN). usUserParm is unused.
ULONG mciSendCommand(USHORT usDeviceID, USHORT usMessage, ULONG ulParam1, PVOID pParam2, USHORT usUserParm);

// Writes the NUL-terminated text of ulError (its low 16 bits name the error)
// into pszBuffer of usLength bytes, cut to fit. An unknown value writes an
// empty text and returns MCIERR_INVALID_FLAG.
ULONG mciGetErrorString(ULONG ulError, PSZ pszBuffer, USHORT usLength);

// Our own: when ulError is the last failure this thread received, writes that
// failure's own reason (which device, and why, in ALSA's or the system's
// words), NUL-terminated and cut to cbBuffer - 1 bytes; otherwise an empty
// text. Returns the full length of the reason.
ULONG mciGetErrorReason(ULONG ulError, PSZ pszBuffer, ULONG cbBuffer);
