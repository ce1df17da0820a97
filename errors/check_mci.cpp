#include <cstring>

#include "checks.h"
#include "mci.h"

namespace {

// The platform's text of a result: up to the first NUL of 128 bytes, all 128
// when there is none; empty where the platform gives no text.
std::string MciErrorText(ULONG result) {
  char buffer[128];
  memset(buffer, 0, sizeof buffer);
  mciGetErrorString(result, buffer, sizeof buffer);
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// Which device and why, where the platform knows it.
std::string MciErrorReason(ULONG result) {
  char buffer[512];
  ULONG length = mciGetErrorReason(result, buffer, sizeof buffer);
  if (length < sizeof buffer) return buffer;
  std::string whole(length + 1, '\0');
  mciGetErrorReason(result, whole.data(), length + 1);
  whole.resize(length);
  return whole;
}

}  // namespace

EMCIErr::EMCIErr(ULONG result) : Exception(MciErrorText(result)), ErrorCode(result) { Reason = MciErrorReason(result); }

void CheckMci(ULONG result) {
  if ((result & 0xFFFFu) == 0) return;
  RaiseObject(EMCIErr(result));
}
