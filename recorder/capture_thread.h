// The recording thread: audio-paced loop from start-up to teardown.
#pragma once

#include "os2def.h"

// The thread's procedure (its parameter is not used). Ends by posting
// WM_CLOSE to the control window.
void CaptureThread(ULONG param);

// Length in bytes of the next buffer handed to the mixer: AudioBufferSize or
// one sample frame less, so that over any run of buffers the sound matches
// SampleRate / FramesPerSecond sample frames per buffer to within one.
LONG NextBufferLength();

// Fractional sample frames carried from one buffer to the next.
extern double SampleAccumulator;
// Audio buffers drained since recording began: the recording's clock.
extern LONG FramePeriods;
// Bytes of sound in the recording's only period when a stop came before its
// buffer had filled, and took what had come (0: every period is whole).
extern LONG ShortPeriodBytes;
