// The mixer thread: reads the capture PCM into the queued buffers in queue
// order and reports each filled buffer to the event routine.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audio/pace.h"
#include "audio/pause.h"
#include "mixer.h"
#include "rtl.h"
#include "threads/thread_start.h"

namespace mci {

namespace {

// No sound and no error for this long: a stall (a sound server held up, or
// this program stopped). Said once on standard error; the capture goes on
// and the sound is recorded again when it comes.
constexpr uint64_t StallNs = 3'000'000'000ull;
// Sound that arrives this much later than the clock says, and stays behind
// for ConcludeNs of steady flow (a sound server may deliver what it kept
// in a burst), never arrived: it is counted as lost. Smaller delays are the
// ordinary jitter of a device or server.
constexpr uint64_t LateToleranceNs = 200'000'000ull;
constexpr uint64_t ConcludeNs = 1'000'000'000ull;
// A device that fails is opened again this often.
constexpr uint64_t ReopenNs = 1'000'000'000ull;
// With no buffer queued, the device is drained (and the sound lost) only
// after the loop has had this long to hand buffers back.
constexpr uint64_t NoBufferGraceNs = 100'000'000ull;
// A silence clock further behind than this was starved of buffers; it
// restarts from now instead of catching up in a burst.
constexpr uint64_t SilenceSlackNs = 100'000'000ull;
// At a resume, the sound from before it that a sound server kept for a
// stopped process is dropped as it comes, for this long at most.
constexpr uint64_t DropForNs = 2'000'000'000ull;
// A device that has delivered more sound than the clock says could have
// been played since its capture started, by more than AheadNs and
// AheadPpm of that time, delivers faster than real time (ALSA's null device
// gives whatever is asked at once): from then on each buffer is handed over
// no earlier than its sound's time on the clock, so that the recording
// lasts as long as it holds. A device cannot deliver sound before it is
// played; the margins allow for what a sound server hands over at the start
// and for a device clock that runs fast (real ones are off by well under
// 0.1 %).
constexpr uint64_t AheadNs = 50'000'000ull;
constexpr uint64_t AheadPpm = 5000;
// A source that starts idle sends nothing at first: a suspended sound server
// resumes it only when the capture connects, and a server whose sink renders
// ahead (2 s while no client asks for less, as a player at its default
// latency does not) hands out the next block only when the one rendered
// before the capture connected has played out, 0 to 2 s later. Sound that
// has not begun this long after the capture started is late for good: from
// then until it comes, silence stands for it at the pace of the clock from
// the start, so that the recording goes on from its first period. Longer
// than a device's or server's first period with ordinary jitter.
constexpr uint64_t StartGraceNs = 200'000'000ull;

uint64_t NowNs() { return MonotonicNs(); }

void Wake(MixerDevice& d) {
  uint64_t one = 1;
  WriteAll(d.WakeFd, &one, sizeof one);  // a full counter (EAGAIN) already wakes the thread
}

// Waits for a wake-up, for the PCM (when pcm is set) or until deadlineNs
// (0: none). Returns the PCM's poll events (0 when it was not polled).
unsigned short WaitFor(MixerDevice& d, bool pcm, uint64_t deadlineNs) {
  pollfd fds[MaxPollFds + 1];
  int n = 0;
  if (pcm) {
    n = snd_pcm_poll_descriptors(d.Pcm, fds, MaxPollFds);
    if (n < 0) n = 0;
  }
  fds[n] = pollfd{d.WakeFd, POLLIN, 0};
  // To the nanosecond: a deadline rounded up to whole milliseconds would
  // hand buffers over up to a millisecond off their pace.
  timespec timeout{};
  if (deadlineNs != 0) {
    uint64_t now = NowNs();
    uint64_t left = deadlineNs > now ? deadlineNs - now : 0;
    timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000ull);
    timeout.tv_nsec = static_cast<long>(left % 1'000'000'000ull);
  }
  int r = ppoll(fds, static_cast<nfds_t>(n) + 1, deadlineNs != 0 ? &timeout : nullptr, nullptr);
  unsigned short revents = 0;
  if (r > 0) {
    if (fds[n].revents & POLLIN) {
      uint64_t v;
      ssize_t got = read(d.WakeFd, &v, sizeof v);
      (void)got;
    }
    if (n > 0) snd_pcm_poll_descriptors_revents(d.Pcm, fds, static_cast<unsigned>(n), &revents);
  }
  return revents;
}

struct Current {
  PMCI_MIX_BUFFER Buf = nullptr;
  ULONG Want = 0;      // bytes to record, whole frames
  ULONG Got = 0;       // bytes recorded so far
  uint64_t DueNs = 0;  // with a failed device: when its silence is due
};

struct ThreadState {
  Current Cur;
  bool PcmRunning = false;
  uint64_t FramesBefore = 0;  // frames recorded into completed buffers
  uint64_t LastSoundNs = 0;
  uint64_t SilenceClockNs = 0;  // with a failed device: silence made up to here
  uint64_t LostIdle = 0;
  uint64_t LostOverrun = 0;
  uint64_t LostStall = 0;
  bool EverStarted = false;
  // Before the device's first sound: the start of the clock that silence
  // keeps until then, and the frames of silence made since.
  bool SoundYet = false;
  uint64_t StartClockNs = 0;
  uint64_t StartSilent = 0;
  // Frames kept in the reserve (the oldest at ReserveHead), waiting for
  // buffers.
  ULONG ReserveHead = 0, ReserveCount = 0;
  // The sound clock: frames read from the device, and a moment at which the
  // device was empty and on time (AnchorNs, with AnchorDelivered frames read
  // by then). Sound that falls behind it for good was lost.
  uint64_t Delivered = 0;
  uint64_t AnchorNs = 0, AnchorDelivered = 0;
  uint64_t BehindSinceNs = 0;    // 0: on time
  uint64_t BehindFrames = 0;     // how far behind then
  uint64_t FlowSinceNs = 0;      // sound arriving without a gap since
  uint64_t NoBufferSinceNs = 0;  // no buffer queued since (0: one is)
  bool StallSaid = false;
  // The steady pace of hand-overs, and the moment at which the current
  // buffer, all in, is handed over (0: none held).
  Pace Paced;
  uint64_t HandOverAtNs = 0;
  uint64_t AllInAtNs = 0;  // when the current buffer's sound was all in (0: not yet)
  // The clock that paces a device faster than real time: when its capture
  // started, the frames read by then, and whether it has been found ahead.
  uint64_t ClockStartNs = 0, ClockStartDelivered = 0;
  bool FasterThanClock = false;
  // A failed device: since when, and when it is opened again.
  uint64_t FailedAtNs = 0, ReopenAtNs = 0;
  std::string FailReason;
  // Paused (in effect, since PausedAtNs); resuming (since ResumedAtNs),
  // with DropOwed frames of sound from before the resume still to drop; the
  // first buffer after a pause still to come.
  bool Paused = false, Resuming = false, AfterPause = false;
  uint64_t PausedAtNs = 0, ResumedAtNs = 0, DropOwed = 0;
};

std::string Escaped(const std::string& s) { return EscapeControls(s); }

double SecondsOf(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A notice on standard error, on a line of its own (the runtime ends an open
// status line first).
__attribute__((format(printf, 1, 2))) void Notice(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
  text[length - 1] = '\n';  // a notice cut to fit still ends its line
  WriteStdErr(std::string_view(text, length));
}

// The device reported an error: it is closed, the queued buffers fill with
// silence at the real-time pace, and it is opened again once a second.
void DeviceFailed(MixerDevice& d, ThreadState& s, const std::string& reason) {
  std::string lib = TakeAlsaMessage();
  // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string&& for an
  // overlapping copy of 2^63 bytes (-Wrestrict, GCC bug 105329).
  std::string why = reason;
  if (!lib.empty()) {
    why += " (";
    why += lib;
    why += ')';
  }
  d.Failed = true;
  ++d.Failures;
  Notice(
      "audio mixer: the device '%s' failed: %s; silence stands for the sound until it can be opened again "
      "(tried once a second)\n",
      Escaped(d.Name).c_str(), Escaped(why).c_str());
  if (d.Pcm != nullptr) snd_pcm_close(d.Pcm);
  d.Pcm = nullptr;
  s.PcmRunning = false;
  s.StallSaid = false;
  uint64_t now = NowNs();
  s.FailedAtNs = now;
  s.ReopenAtNs = now + ReopenNs;
  s.SilenceClockNs = now;
  s.Cur.DueNs = 0;
  TakeAlsaMessage();
}

// Opens a failed device again in the format it had. True when it is back.
bool Reopen(MixerDevice& d, ThreadState& s) {
  uint64_t now = NowNs();
  s.ReopenAtNs = now + ReopenNs;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, d.Name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
    TakeAlsaMessage();
    return false;
  }
  d.Pcm = pcm;
  snd_pcm_uframes_t period = d.PeriodFrames;
  unsigned periodUs = static_cast<unsigned>(uint64_t{period} * 1'000'000u / d.Rate);
  if (ConfigurePcm(d, d.Bits, d.Rate, d.Channels, periodUs) != MCIERR_SUCCESS ||
      (d.PeriodFrames > period && AllocateScratch(d) != MCIERR_SUCCESS)) {
    snd_pcm_close(d.Pcm);
    d.Pcm = nullptr;
    TakeAlsaMessage();
    return false;
  }
  // Silence for the time the device could not be read, up to now; the rest
  // of the current buffer is sound again.
  if (s.Cur.Buf != nullptr) {
    uint64_t frames = (now > s.SilenceClockNs ? now - s.SilenceClockNs : 0) * d.Rate / 1'000'000'000ull;
    ULONG room = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
    ULONG fill = static_cast<ULONG>(std::min<uint64_t>(frames, room)) * d.FrameBytes;
    memset(static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got, d.Bits == 8 ? 0x80 : 0x00, fill);
    s.Cur.Got += fill;
    d.SilentFrames += fill / d.FrameBytes;
    s.Cur.DueNs = 0;
  }
  d.Failed = false;
  s.PcmRunning = false;
  Notice("audio mixer: the device '%s' is back after %.1f s; the recording has its sound again\n",
         Escaped(d.Name).c_str(), SecondsOf(now - s.FailedAtNs));
  return true;
}

// Called whenever the device is found empty: compares what it delivered
// with the clock, and counts what has stayed behind for good as lost.
void CheckTheClock(MixerDevice& d, ThreadState& s, uint64_t now) {
  uint64_t expected = (now - s.AnchorNs) * d.Rate / 1'000'000'000ull;
  uint64_t got = s.Delivered - s.AnchorDelivered;
  uint64_t behind = expected > got ? expected - got : 0;
  // On time: the clock starts again from now (a device a little slower
  // than ours is not behind for good). Only where sound came since the last
  // start: a stall looked at every few milliseconds is a few milliseconds
  // behind each time, and would never be counted.
  if (behind * 1'000'000'000ull / d.Rate <= LateToleranceNs && s.Delivered > s.AnchorDelivered) {
    s.AnchorNs = now;
    s.AnchorDelivered = s.Delivered;
    s.BehindSinceNs = 0;
    return;
  }
  // Still catching up (a burst under way): the second starts again.
  uint64_t tolerance = LateToleranceNs * d.Rate / 1'000'000'000ull;
  if (s.BehindSinceNs == 0 || behind + tolerance < s.BehindFrames) {
    s.BehindSinceNs = now;
    s.BehindFrames = behind;
  }
  // Sound flowing for a second, still as far behind: what is missing never
  // comes.
  if (now - std::max(s.BehindSinceNs, s.FlowSinceNs) < ConcludeNs || now - s.LastSoundNs > LateToleranceNs) return;
  s.LostStall += behind;
  ++d.Stalls;
  Notice("audio mixer: %.2f s of sound from '%s' never arrived (a stall); they are missing from the recording\n",
         static_cast<double>(behind) / d.Rate, Escaped(d.Name).c_str());
  s.AnchorNs = now;
  s.AnchorDelivered = s.Delivered;
  s.BehindSinceNs = 0;
}

void Complete(MixerDevice& d, ThreadState& s) {
  PMCI_MIX_BUFFER b = s.Cur.Buf;
  {
    std::lock_guard<std::mutex> g(d.Lock);
    d.Head = (d.Head + 1) % MCI_MIX_MAX_BUFFERS;
    --d.Count;
  }
  b->ulBufferLength = s.Cur.Got;
  b->ulTime = static_cast<ULONG>(s.FramesBefore * 1000u / d.Rate);
  s.FramesBefore += s.Cur.Got / d.FrameBytes;
  const uint64_t now = NowNs();
  d.HandOverNs[d.Completed % MixerDevice::HandOversKept] = now;
  d.AllInNs[d.Completed % MixerDevice::HandOversKept] = s.AllInAtNs != 0 ? s.AllInAtNs : now;
  ++d.Completed;
  s.Cur = Current{};
  s.HandOverAtNs = 0;
  s.AllInAtNs = 0;
  if (s.AfterPause) {
    s.AfterPause = false;
    FirstBufferAfterPause();
  }
  // An exception that leaves the event routine ends the process with the
  // runtime's report, as on any thread.
  if (d.Event != nullptr) RunOutermost([&] { d.Event(0, b, MIX_READ_COMPLETE); });
}

// When the current buffer, its sound all in by now, is handed over: at the
// steady pace of audio/pace.h, against the frames' own time since the
// capture started.
uint64_t HandOverAt(MixerDevice& d, ThreadState& s, uint64_t now) {
  const uint64_t framesNs = s.Delivered / d.Rate * 1'000'000'000ull + s.Delivered % d.Rate * 1'000'000'000ull / d.Rate;
  const int64_t late = static_cast<int64_t>(now) - static_cast<int64_t>(framesNs);
  const auto bufferNs = static_cast<int64_t>(uint64_t{s.Cur.Got / d.FrameBytes} * 1'000'000'000ull / d.Rate);
  return now + static_cast<uint64_t>(PaceHold(s.Paced, late, bufferNs));
}

// When the sound read so far is due on the clock since the capture started.
uint64_t ClockDueNs(const MixerDevice& d, const ThreadState& s) {
  const uint64_t frames = s.Delivered - s.ClockStartDelivered;
  return s.ClockStartNs + frames / d.Rate * 1'000'000'000ull + frames % d.Rate * 1'000'000'000ull / d.Rate;
}

// Notes a device found further ahead of the clock than a real one can be.
void CheckAheadOfClock(const MixerDevice& d, ThreadState& s, uint64_t now) {
  if (s.FasterThanClock) return;
  const uint64_t margin = AheadNs + (now - s.ClockStartNs) / 1'000'000u * AheadPpm;
  if (ClockDueNs(d, s) > now + margin) s.FasterThanClock = true;
}

void Overrun(MixerDevice& d, ThreadState& s) {
  snd_pcm_status_t* st;
  snd_pcm_status_alloca(&st);
  uint64_t lost = d.BufferFrames;
  if (snd_pcm_status(d.Pcm, st) >= 0) {
    // The device buffer is dropped, and nothing was kept from the moment of
    // the overrun to now.
    lost = snd_pcm_status_get_avail(st);
    snd_htimestamp_t trig, now;
    snd_pcm_status_get_trigger_htstamp(st, &trig);
    snd_pcm_status_get_htstamp(st, &now);
    if (snd_pcm_status_get_state(st) == SND_PCM_STATE_XRUN && trig.tv_sec != 0) {
      double gap =
          static_cast<double>(now.tv_sec - trig.tv_sec) + static_cast<double>(now.tv_nsec - trig.tv_nsec) / 1e9;
      if (gap > 0) lost += static_cast<uint64_t>(gap * d.Rate);
    }
  }
  int err = snd_pcm_prepare(d.Pcm);
  if (err >= 0) err = snd_pcm_start(d.Pcm);
  if (err < 0) {
    // Not an overrun after all: the device is gone.
    DeviceFailed(d, s, snd_strerror(err));
    return;
  }
  ++d.Overruns;
  s.LostOverrun += lost;
  // Counted here, not again by the clock.
  s.AnchorNs = NowNs();
  s.AnchorDelivered = s.Delivered;
  s.BehindSinceNs = 0;
}

// Before the first sound, once the start's grace is over: silence into the
// current buffer for the time since the clock's start that the device has
// not sent (less what it holds now, which stands for the end of that time).
// True when that completed the buffer.
bool StartSilence(MixerDevice& d, ThreadState& s) {
  const uint64_t now = NowNs();
  if (now - s.StartClockNs < StartGraceNs) return false;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(d.Pcm);
  const uint64_t held = avail > 0 ? static_cast<uint64_t>(avail) : 0;
  const uint64_t due = (now - s.StartClockNs) * d.Rate / 1'000'000'000ull;
  if (due <= s.StartSilent + held) return false;
  const ULONG room = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
  const ULONG fill = static_cast<ULONG>(std::min<uint64_t>(due - s.StartSilent - held, room));
  memset(static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got, d.Bits == 8 ? 0x80 : 0x00, size_t{fill} * d.FrameBytes);
  s.Cur.Got += fill * d.FrameBytes;
  s.StartSilent += fill;
  s.Delivered += fill;
  d.StartSilentFrames += fill;
  if (s.Cur.Got < s.Cur.Want) return false;
  Complete(d, s);
  return true;
}

// The current buffer from the reserve, the oldest sound first; handed over
// at once when full (it is sound that waited for a buffer, late already).
void FromReserve(MixerDevice& d, ThreadState& s) {
  while (s.ReserveCount > 0 && s.Cur.Got < s.Cur.Want) {
    const ULONG room = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
    const ULONG run = std::min({room, s.ReserveCount, d.ReserveFrames - s.ReserveHead});
    if (run == 0) break;
    memcpy(static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got, d.Reserve + size_t{s.ReserveHead} * d.FrameBytes,
           size_t{run} * d.FrameBytes);
    s.Cur.Got += run * d.FrameBytes;
    s.ReserveHead = (s.ReserveHead + run) % d.ReserveFrames;
    s.ReserveCount -= run;
  }
  if (s.ReserveCount == 0) s.ReserveHead = 0;
  if (s.Cur.Got >= s.Cur.Want) Complete(d, s);
}

// One step with a working device: reads what is there, or waits for it.
void RecordStep(MixerDevice& d, ThreadState& s) {
  if (!s.PcmRunning) {
    int err = snd_pcm_start(d.Pcm);
    if (err < 0 && err != -EBADFD) {
      DeviceFailed(d, s, std::string("cannot start the capture: ") + snd_strerror(err));
      return;
    }
    s.PcmRunning = true;
    s.LastSoundNs = s.AnchorNs = s.FlowSinceNs = s.ClockStartNs = NowNs();
    s.AnchorDelivered = s.ClockStartDelivered = s.Delivered;
    s.BehindSinceNs = 0;
    if (!s.SoundYet) {
      s.StartClockNs = s.LastSoundNs;
      s.StartSilent = 0;
    }
  }
  if (!s.SoundYet && s.Cur.Buf != nullptr && StartSilence(d, s)) return;
  BYTE* dst;
  snd_pcm_uframes_t want;
  bool intoReserve = false;
  if (s.Cur.Buf != nullptr) {
    dst = static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got;
    want = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
  } else if (s.ReserveCount < d.ReserveFrames) {
    // No buffer queued: the recording thread is held up (its X server
    // stalled). The sound is kept for it, up to the reserve's length.
    const ULONG tail = (s.ReserveHead + s.ReserveCount) % d.ReserveFrames;
    dst = d.Reserve + size_t{tail} * d.FrameBytes;
    want = std::min<snd_pcm_uframes_t>({d.ReserveFrames - tail, d.ReserveFrames - s.ReserveCount, d.PeriodFrames});
    intoReserve = true;
  } else {
    // No buffer queued: the sound waits in the device (after a stall a
    // sound server hands over what it kept in a burst that outruns the
    // ring) until the loop has had NoBufferGraceNs to hand buffers back and
    // the device is three quarters full; beyond that it is drained, and
    // lost, so that the device does not overrun.
    uint64_t now = NowNs();
    // A device faster than real time never overruns: nothing is drained
    // (and no sound counted lost) until a buffer comes back.
    if (s.FasterThanClock) {
      WaitFor(d, false, now + NoBufferGraceNs);
      return;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(d.Pcm);
    snd_pcm_uframes_t keep = d.BufferFrames * 3 / 4;
    bool full = avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= keep;
    if (!full || now - s.NoBufferSinceNs < NoBufferGraceNs) {
      uint64_t wait = full ? s.NoBufferSinceNs + NoBufferGraceNs - now
                           : (keep - static_cast<snd_pcm_uframes_t>(avail)) * 1'000'000'000ull / d.Rate;
      WaitFor(d, false, now + std::max<uint64_t>(wait, 1'000'000ull));
      return;
    }
    dst = d.Scratch;
    want = avail > 0 ? std::min<snd_pcm_uframes_t>(d.PeriodFrames, static_cast<snd_pcm_uframes_t>(avail) - keep + 1)
                     : d.PeriodFrames;
  }
  snd_pcm_sframes_t n = snd_pcm_readi(d.Pcm, dst, want);
  if (n > 0) {
    uint64_t now = NowNs();
    if (now - s.LastSoundNs > LateToleranceNs) s.FlowSinceNs = now;
    if (s.StallSaid) {
      Notice("audio mixer: sound from '%s' %s %.1f s\n", Escaped(d.Name).c_str(),
             s.SoundYet ? "again after" : "began after", SecondsOf(now - s.LastSoundNs));
      s.StallSaid = false;
    }
    if (!s.SoundYet) {
      // The clock of lost sound starts with the first sound.
      s.SoundYet = true;
      s.AnchorNs = s.FlowSinceNs = now;
      s.AnchorDelivered = s.Delivered;
      s.BehindSinceNs = 0;
    }
    s.LastSoundNs = now;
    s.Delivered += static_cast<uint64_t>(n);
    CheckAheadOfClock(d, s, now);
    if (s.Cur.Buf != nullptr) {
      s.Cur.Got += static_cast<ULONG>(n) * d.FrameBytes;
      if (s.Cur.Got >= s.Cur.Want) {
        s.AllInAtNs = now;
        s.HandOverAtNs = HandOverAt(d, s, now);
        if (s.FasterThanClock) s.HandOverAtNs = std::max(s.HandOverAtNs, ClockDueNs(d, s));
        if (s.HandOverAtNs <= now) Complete(d, s);
      }
    } else if (intoReserve) {
      s.ReserveCount += static_cast<ULONG>(n);
    } else {
      s.LostIdle += static_cast<uint64_t>(n);
    }
  } else if (n == 0 || n == -EAGAIN) {
    const uint64_t now = NowNs();
    if (s.SoundYet) CheckTheClock(d, s, now);
    // Woken when the current buffer can be completed, not only when the
    // device has a whole period more: reads fall across the buffers' ends,
    // so a buffer that waited for the period after its own last frames came
    // up to a period late, and its picture was grabbed that much off its
    // time (completions spread over 22 ms at 24/s, 10 ms at 60/s, where a
    // moving window's frames then fell on both sides of the grabs). Half a
    // millisecond after its frames are due, the thread reads what is there.
    uint64_t deadline = s.StallSaid ? 0 : s.LastSoundNs + StallNs;
    if (s.Cur.Buf != nullptr && want < d.PeriodFrames) {
      uint64_t due = now + uint64_t{want} * 1'000'000'000ull / d.Rate + 500'000ull;
      if (deadline == 0 || due < deadline) deadline = due;
    }
    if (!s.SoundYet && s.Cur.Buf != nullptr) {
      // When the start's grace is over, or the rest of this buffer's
      // silence is due.
      uint64_t due = now - s.StartClockNs < StartGraceNs
                         ? s.StartClockNs + StartGraceNs
                         : s.StartClockNs + (s.StartSilent + want) * 1'000'000'000ull / d.Rate;
      if (deadline == 0 || due < deadline) deadline = due;
    }
    unsigned short ev = WaitFor(d, true, deadline);
    if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
      // Let the next read tell the state; a device that is gone says so there.
      snd_pcm_state_t st = snd_pcm_state(d.Pcm);
      if (st == SND_PCM_STATE_DISCONNECTED) DeviceFailed(d, s, "the device was disconnected");
    } else if (!s.StallSaid && NowNs() - s.LastSoundNs > StallNs) {
      // Not a failure: the sound is recorded again when it comes.
      if (s.SoundYet)
        Notice(
            "audio mixer: no sound from '%s' for 3 s (the sound server, or this program, held up); "
            "the recording goes on when it comes\n",
            Escaped(d.Name).c_str());
      else
        Notice(
            "audio mixer: no sound from '%s' in the first 3 s of the recording; silence stands for it until it "
            "comes\n",
            Escaped(d.Name).c_str());
      s.StallSaid = true;
    }
  } else if (n == -EPIPE) {
    Overrun(d, s);
  } else if (n == -EINTR) {
    // interrupted: read again
  } else {
    int err = snd_pcm_recover(d.Pcm, static_cast<int>(n), 1);
    if (err >= 0) err = snd_pcm_start(d.Pcm);
    if (err < 0 && err != -EBADFD) DeviceFailed(d, s, snd_strerror(static_cast<int>(n)));
  }
}

// One step with a failed device: the current buffer is completed with
// silence when its time has come.
void SilenceStep(MixerDevice& d, ThreadState& s) {
  if (s.Cur.DueNs == 0) {
    uint64_t now = NowNs();
    if (s.SilenceClockNs + SilenceSlackNs < now) s.SilenceClockNs = now;
    ULONG frames = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
    s.Cur.DueNs = s.SilenceClockNs + static_cast<uint64_t>(frames) * 1'000'000'000ull / d.Rate;
  }
  if (NowNs() < s.Cur.DueNs) {
    WaitFor(d, false, std::min(s.Cur.DueNs, s.ReopenAtNs));
    return;
  }
  ULONG rest = s.Cur.Want - s.Cur.Got;
  memset(static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got, d.Bits == 8 ? 0x80 : 0x00, rest);
  d.SilentFrames += rest / d.FrameBytes;
  s.SilenceClockNs = s.Cur.DueNs;
  s.Cur.Got = s.Cur.Want;
  Complete(d, s);
}

// Frames read and dropped from a running device, at most frames (all that it
// holds with frames < 0); an overrun is no loss here. False when the device
// failed.
bool DropFrames(MixerDevice& d, ThreadState& s, int64_t frames) {
  while (frames != 0) {
    snd_pcm_uframes_t want = d.PeriodFrames;
    if (frames > 0) want = std::min<snd_pcm_uframes_t>(want, static_cast<snd_pcm_uframes_t>(frames));
    snd_pcm_sframes_t n = snd_pcm_readi(d.Pcm, d.Scratch, want);
    if (n > 0) {
      if (frames > 0) frames -= n;
      continue;
    }
    if (n == 0 || n == -EAGAIN) return true;
    if (n == -EINTR) continue;
    int err = n == -EPIPE || n == -ESTRPIPE ? snd_pcm_prepare(d.Pcm) : snd_pcm_recover(d.Pcm, static_cast<int>(n), 1);
    if (err >= 0) err = snd_pcm_start(d.Pcm);
    if (err < 0 && err != -EBADFD) {
      DeviceFailed(d, s, snd_strerror(err));
      return false;
    }
    return true;
  }
  return true;
}

// Paused: no buffer is filled or handed over. The device goes on delivering
// and its sound is read and dropped, so that it neither overruns nor (a
// sound server's source) goes idle. At the resume the sound it delivered
// before that moment is dropped too: what it holds, and what a sound server
// kept for a stopped process (its delay beyond the time since the resume),
// which comes in a burst. The current buffer then goes on with the sound
// from the resume, so the files join the stretches without a gap.
void PauseStep(MixerDevice& d, ThreadState& s, bool started) {
  const bool reading = started && !d.Failed && s.PcmRunning;
  if (PauseWanted()) {
    s.DropOwed = 0;
    if (!s.Paused) {
      s.Paused = true;
      s.PausedAtNs = NowNs();
      PauseTookEffect(s.PausedAtNs);  // a Ctrl-Z stops the process in here
      return;
    }
    if (!reading) {
      WaitFor(d, false, 0);
      return;
    }
    if (DropFrames(d, s, -1)) WaitFor(d, true, 0);
    return;
  }
  uint64_t now = NowNs();
  if (s.Paused) {
    const uint64_t at = PauseEnded();
    s.Paused = false;
    s.Resuming = true;
    s.ResumedAtNs = now;
    snd_pcm_sframes_t delay = 0;
    if (reading && snd_pcm_delay(d.Pcm, &delay) < 0) {
      DropFrames(d, s, -1);  // an overrun while the process was stopped
      delay = 0;
    }
    // Never more than the pause and the device's buffer held.
    const uint64_t since = (now > at ? now - at : 0) * d.Rate / 1'000'000'000ull;
    const uint64_t most = (now - s.PausedAtNs) * d.Rate / 1'000'000'000ull + d.BufferFrames;
    const uint64_t held = delay > 0 ? std::min<uint64_t>(static_cast<uint64_t>(delay), most) : 0;
    s.DropOwed = held > since ? held - since : 0;
  }
  if (s.DropOwed > 0 && reading && now - s.ResumedAtNs < DropForNs) {
    snd_pcm_sframes_t n = snd_pcm_readi(d.Pcm, d.Scratch, std::min<uint64_t>(d.PeriodFrames, s.DropOwed));
    if (n > 0) {
      s.DropOwed -= static_cast<uint64_t>(n);
    } else if (n == 0 || n == -EAGAIN) {
      WaitFor(d, true, s.ResumedAtNs + DropForNs);
    } else if (n != -EINTR) {
      s.DropOwed = 0;  // an overrun or an error: what DropFrames does with it
      DropFrames(d, s, -1);
    }
    if (s.DropOwed > 0) return;
  }
  // The clocks start again from here: the pause is neither a stall nor a
  // failed device's silence.
  now = NowNs();
  s.DropOwed = 0;
  s.Resuming = false;
  s.LastSoundNs = s.AnchorNs = s.FlowSinceNs = now;
  s.AnchorDelivered = s.Delivered;
  s.BehindSinceNs = 0;
  s.StallSaid = false;
  s.Paced = Pace{};
  s.HandOverAtNs = 0;
  s.SilenceClockNs = now;
  s.Cur.DueNs = 0;
  if (s.NoBufferSinceNs != 0) s.NoBufferSinceNs = now;
  s.AfterPause = started;
}

// Answers a HandOverPart: the current buffer goes with the device's sound
// that is in it, however little.
void AnswerPart(MixerDevice& d, ThreadState& s) {
  ULONG bytes = 0;
  if (s.Cur.Buf != nullptr && s.SoundYet && s.Cur.Got > 0) {
    bytes = s.Cur.Got;
    Complete(d, s);
  }
  std::lock_guard<std::mutex> g(d.Lock);
  d.PartAsked = false;
  d.PartAnswered = true;
  d.PartBytes = bytes;
  d.PartDone.notify_all();
}

void MixerThread(MixerDevice& d) {
  // Sound is the recording's clock: where the system allows it, this thread
  // runs above the threads that consume its buffers (5 steps of nice value).
  dos::ChangeThreadNice(5);

  ThreadState s;
  TakePauses(d.WakeFd);
  for (;;) {
    bool started, part;
    {
      std::lock_guard<std::mutex> g(d.Lock);
      if (d.Stop) break;
      part = d.PartAsked;
      if (s.Cur.Buf == nullptr && d.Count > 0) {
        s.Cur.Buf = d.Queue[d.Head];
        s.Cur.Want = s.Cur.Buf->ulBufferLength / d.FrameBytes * d.FrameBytes;
      }
      if (s.Cur.Buf != nullptr) s.NoBufferSinceNs = 0;
      else if (s.NoBufferSinceNs == 0) s.NoBufferSinceNs = NowNs();
      started = d.Started;
      d.WantsBuffer = s.Cur.Buf == nullptr;
    }
    s.EverStarted = s.EverStarted || started;
    if (part) {
      AnswerPart(d, s);
    } else if (started && s.Cur.Buf != nullptr && s.Cur.Got >= s.Cur.Want) {
      // Held to the pace, or a buffer that asks for no whole frame; one all
      // in before a pause is handed over in it.
      if (NowNs() < s.HandOverAtNs) {
        WaitFor(d, false, s.HandOverAtNs);
      } else {
        Complete(d, s);
      }
    } else if (s.Cur.Buf != nullptr && s.ReserveCount > 0 && !s.Paused && !s.Resuming) {
      // Sound kept while the recording thread was held up came before any
      // pause asked since: it goes in first.
      FromReserve(d, s);
    } else if (s.Paused || s.Resuming || PauseWanted()) {
      PauseStep(d, s, started);
    } else if (!started) {
      WaitFor(d, false, 0);
    } else if (d.Failed) {
      if (NowNs() >= s.ReopenAtNs && Reopen(d, s)) continue;
      if (s.Cur.Buf == nullptr) WaitFor(d, false, s.ReopenAtNs);
      else SilenceStep(d, s);
    } else {
      RecordStep(d, s);
    }
  }
  StopTakingPauses();
  {
    // A hand-over asked as the thread stops gets none.
    std::lock_guard<std::mutex> g(d.Lock);
    d.PartAsked = false;
    d.PartAnswered = true;
    d.PartBytes = 0;
    d.PartDone.notify_all();
  }
  // A stall that has not ended by now: the sound since the last that came.
  if (s.PcmRunning && !d.Failed && !s.Paused && s.SoundYet) {
    uint64_t now = NowNs();
    if (now - s.LastSoundNs > LateToleranceNs) {
      uint64_t expected = (now - s.AnchorNs) * d.Rate / 1'000'000'000ull;
      uint64_t got = s.Delivered - s.AnchorDelivered;
      if (expected > got) {
        s.LostStall += expected - got;
        ++d.Stalls;
      }
    }
  }
  d.LostFrames = s.LostIdle + s.LostOverrun + s.LostStall;
  d.StallFrames = s.LostStall;
  RecordLosses(d);
  // A clean recording says nothing; losses and failures are never silent.
  if (s.EverStarted && (d.LostFrames > 0 || d.Overruns > 0 || d.Failures > 0)) {
    Notice(
        "audio mixer: %llu buffers recorded from '%s'; %llu overruns, %llu frames lost in them, "
        "%llu frames lost in %llu stalls, %llu frames lost while no buffer was queued%s\n",
        static_cast<unsigned long long>(d.Completed), Escaped(d.Name).c_str(),
        static_cast<unsigned long long>(d.Overruns), static_cast<unsigned long long>(s.LostOverrun),
        static_cast<unsigned long long>(s.LostStall), static_cast<unsigned long long>(d.Stalls),
        static_cast<unsigned long long>(s.LostIdle),
        d.Failures > 0
            ? (", " + std::to_string(d.SilentFrames) + " frames of silence while the device could not be read").c_str()
            : "");
  }
}

std::atomic<ULONG> Generation{0};

}  // namespace

ULONG StartMixerThread(MixerDevice& d) {
  {
    std::lock_guard<std::mutex> g(d.Lock);
    d.Head = d.Count = 0;
    d.Started = d.Stop = false;
    d.PartAsked = d.PartAnswered = false;
    d.WantsBuffer = true;
    d.MixHandle = ((++Generation & 0x0FFFFFFFu) << 4) | d.Id;
  }
  d.Completed = d.Overruns = d.LostFrames = d.SilentFrames = d.StallFrames = 0;
  d.Stalls = d.Failures = 0;
  d.Failed = false;
  ResetPauses();
  // Signals belong to the program's own threads, not to this one (the
  // starter's default).
  int rc = dos::StartThread(
      dos::ThreadOptions{}, [&d] { MixerThread(d); }, &d.Thread);
  if (rc != 0) {
    std::lock_guard<std::mutex> g(d.Lock);
    d.MixHandle = 0;
    return Fail(MCIERR_MIXER_THREAD, std::string("cannot start the audio mixer's thread: ") + strerror(rc));
  }
  d.ThreadRunning = true;
  // Named for thread listings (top -H, perf); a name that cannot be set is
  // no fault.
  pthread_setname_np(d.Thread, MixerThreadName);
  return MCIERR_SUCCESS;
}

void StopMixer(MixerDevice& d) {
  if (!d.ThreadRunning) return;
  {
    std::lock_guard<std::mutex> g(d.Lock);
    d.Stop = true;
    d.MixHandle = 0;  // later reads are refused
  }
  Wake(d);
  // Only a join of this very thread can fail (EDEADLK): StopMixer is never
  // called from the event routine.
  dos::JoinThread(d.Thread);
  d.ThreadRunning = false;
  if (d.Pcm != nullptr) snd_pcm_drop(d.Pcm);
  std::lock_guard<std::mutex> g(d.Lock);
  d.Head = d.Count = 0;
  d.Started = d.Stop = false;
}

bool OnMixerThread(const MixerDevice& d) { return d.ThreadRunning && pthread_equal(pthread_self(), d.Thread); }

ULONG MixerRead(ULONG handle, PMCI_MIX_BUFFER buffers, ULONG count) {
  if (buffers == nullptr || count == 0) return MCIERR_MISSING_PARAMETER;
  ULONG slot = handle & 0x0Fu;
  if (handle == 0 || slot == 0 || slot > MaxDevices) return MCIERR_INVALID_HANDLE;
  MixerDevice& d = Devices[slot - 1];
  bool wake;
  {
    std::lock_guard<std::mutex> g(d.Lock);
    if (d.MixHandle != handle) return MCIERR_INVALID_HANDLE;
    if (d.Count + count > MCI_MIX_MAX_BUFFERS) return MCIERR_QUEUE_FULL;
    for (ULONG i = 0; i < count; ++i)
      if (buffers[i].pBuffer == nullptr) return MCIERR_INVALID_BUFFER;
    for (ULONG i = 0; i < count; ++i) d.Queue[(d.Head + d.Count + i) % MCI_MIX_MAX_BUFFERS] = &buffers[i];
    d.Count += count;
    d.Started = true;
    wake = d.WantsBuffer;
    d.WantsBuffer = false;
  }
  if (wake) Wake(d);
  return MCIERR_SUCCESS;
}

ULONG HandOverPart(ULONG handle, ULONG* bytes) {
  if (bytes == nullptr) return MCIERR_MISSING_PARAMETER;
  *bytes = 0;
  ULONG slot = handle & 0x0Fu;
  if (handle == 0 || slot == 0 || slot > MaxDevices) return MCIERR_INVALID_HANDLE;
  MixerDevice& d = Devices[slot - 1];
  std::unique_lock<std::mutex> g(d.Lock);
  if (d.MixHandle != handle || !d.ThreadRunning) return MCIERR_INVALID_HANDLE;
  d.PartAsked = true;
  d.PartAnswered = false;
  g.unlock();
  Wake(d);
  g.lock();
  // The thread answers within one step of its loop; the bound is for a
  // process held up by a debugger, not for ordinary use (seconds).
  d.PartDone.wait_for(g, std::chrono::seconds(5), [&] { return d.PartAnswered; });
  *bytes = d.PartAnswered ? d.PartBytes : 0;
  d.PartAsked = false;
  return MCIERR_SUCCESS;
}

}  // namespace mci
