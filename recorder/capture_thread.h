// The recording thread's procedure (its parameter is not used).
#pragma once

#include "os2def.h"

void CaptureThread(ULONG param);
