// Texts of the media control results, with the reason of the last failure.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mixer.h"

namespace {

// Turns result codes into text in two layers: a fixed sentence per code, and the particular reason
// that Fail recorded last. Reasons and ALSA messages are kept per thread, so a reason must be
// asked for on the thread that failed. ALSA's messages arrive through a handler installed once,
// wait in AlsaMessage and are taken from there to be worked into a failure's text.
struct LastFailureRec {
  ULONG Code = 0;
  std::string Text;
};
thread_local LastFailureRec LastFailure;
thread_local std::string AlsaMessage;

const char* BaseText(ULONG code) {
  switch (code) {
    case MCIERR_SUCCESS: return "the command succeeded";
    case MCIERR_INVALID_DEVICE_ID: return "no audio device of that id is open";
    case MCIERR_UNRECOGNIZED_COMMAND: return "the audio device does not know that command";
    case MCIERR_MISSING_PARAMETER: return "the command's record is missing";
    case MCIERR_INVALID_FLAG: return "the command's flags are not valid";
    case MCIERR_UNSUPPORTED_DEVICE_TYPE: return "only the audio amp-mixer can be opened";
    case MCIERR_DEVICE_OPEN_FAILED: return "cannot open the audio device";
    case MCIERR_TOO_MANY_DEVICES: return "too many audio devices are open";
    case MCIERR_CONNECTOR_FAILED: return "cannot select the line-in connector";
    case MCIERR_UNSUPPORTED_CONNECTOR: return "only the line-in connector can be enabled";
    case MCIERR_UNSUPPORTED_FORMAT: return "the audio device refuses the sound format";
    case MCIERR_UNSUPPORTED_MODE: return "the audio mixer only records";
    case MCIERR_ALREADY_SET_UP: return "the audio mixer is already set up";
    case MCIERR_NOT_SET_UP: return "the audio mixer is not set up";
    case MCIERR_OUT_OF_MEMORY: return "out of memory for the audio mixer";
    case MCIERR_INVALID_BUFFER: return "the audio buffers are not valid";
    case MCIERR_MIXER_THREAD: return "the audio mixer's thread cannot do that";
    case MCIERR_NO_BUFFERS_GRANTED: return "the audio mixer granted no buffers";
    case MCIERR_INVALID_HANDLE: return "the audio mixer handle is not valid";
    case MCIERR_QUEUE_FULL: return "more audio buffers queued than the mixer holds";
    // Null, not a text, so that mciGetErrorString can tell an unknown code from a known one.
    default: return nullptr;
  }
}

void KeepAlsaMessage(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  (void)file;
  (void)line;
  (void)function;
  (void)err;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // A newer message replaces one not yet taken; vsnprintf has cut it to 255 characters.
  AlsaMessage = text;
}

}  // namespace

namespace mci {

// Returning the code lets a caller record and return in one statement, as StartMixerThread does.
ULONG Fail(ULONG code, const std::string& text) {
  LastFailure.Code = code;
  LastFailure.Text = text;
  return code;
}

std::string TakeAlsaMessage() {
  std::string m;
  // The swap leaves AlsaMessage empty, so a message is not attached to a later, unrelated failure.
  m.swap(AlsaMessage);
  return m;
}

void QuietAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(KeepAlsaMessage); });
}

}  // namespace mci

ULONG mciGetErrorString(ULONG ulError, PSZ pszBuffer, USHORT usLength) {
  if (pszBuffer == nullptr || usLength == 0) return MCIERR_MISSING_PARAMETER;
  const char* text = BaseText(ULONG_LOWD(ulError));
  ULONG rc = MCIERR_SUCCESS;
  if (text == nullptr) {
    text = "";
    // An unknown code still leaves the caller a terminated, empty string.
    rc = MCIERR_INVALID_FLAG;
  }
  // Room is kept for the terminator: with usLength 10, nine characters are copied. The zero check
  // above keeps the subtraction from wrapping.
  size_t n = std::min<size_t>(strlen(text), usLength - 1u);
  memcpy(pszBuffer, text, n);
  pszBuffer[n] = '\0';
  return rc;
}

ULONG mciGetErrorReason(ULONG ulError, PSZ pszBuffer, ULONG cbBuffer) {
  // The whole code is compared here, not its low word; any other code gives an empty reason.
  const std::string& text = ulError == LastFailure.Code ? LastFailure.Text : std::string();
  if (pszBuffer != nullptr && cbBuffer > 0) {
    size_t n = std::min<size_t>(text.size(), cbBuffer - 1u);
    memcpy(pszBuffer, text.data(), n);
    pszBuffer[n] = '\0';
  }
  // The full length, even when the copy was cut, so a call with a null buffer can ask for the
  // size; the terminator is not counted.
  return static_cast<ULONG>(text.size());
}
