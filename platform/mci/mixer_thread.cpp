// The mixer thread: reads the capture PCM into the queued buffers in queue
// order and reports each filled buffer to the event routine.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "doscalls/thread_start.h"
#include "mixer.h"
#include "rtl.h"

namespace mci {

namespace {

// No sound at all for this long from a running device means it is gone
// (a sound server that hangs rather than closes its connection).
constexpr uint64_t StallNs = 3'000'000'000ull;
// A silence clock further behind than this was starved of buffers; it
// restarts from now instead of catching up in a burst.
constexpr uint64_t SilenceSlackNs = 100'000'000ull;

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
  int timeoutMs = -1;
  if (deadlineNs != 0) {
    uint64_t now = NowNs();
    timeoutMs = deadlineNs > now ? static_cast<int>((deadlineNs - now + 999'999) / 1'000'000) : 0;
  }
  int r = poll(fds, static_cast<nfds_t>(n) + 1, timeoutMs);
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
  uint64_t SilenceClockNs = 0;
  uint64_t LostIdle = 0;
  uint64_t LostOverrun = 0;
  bool EverStarted = false;
};

std::string Escaped(const std::string& s) { return EscapeControls(s); }

void FailForGood(MixerDevice& d, ThreadState& s, const std::string& reason) {
  d.Failed = true;
  std::string lib = TakeAlsaMessage();
  // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string&& for an
  // overlapping copy of 2^63 bytes (-Wrestrict, GCC bug 105329).
  std::string detail;
  if (!lib.empty()) {
    detail = " (";
    detail += Escaped(lib);
    detail += ')';
  }
  fprintf(stderr, "audio mixer: the device '%s' failed: %s%s; the recording goes on with silence\n",
          Escaped(d.Name).c_str(), Escaped(reason).c_str(), detail.c_str());
  snd_pcm_drop(d.Pcm);
  s.PcmRunning = false;
  s.SilenceClockNs = NowNs();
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
  ++d.Completed;
  s.Cur = Current{};
  // An exception that leaves the event routine ends the process with the
  // runtime's report, as on any thread.
  if (d.Event != nullptr) RunOutermost([&] { d.Event(0, b, MIX_READ_COMPLETE); });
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
      double gap = static_cast<double>(now.tv_sec - trig.tv_sec) + static_cast<double>(now.tv_nsec - trig.tv_nsec) / 1e9;
      if (gap > 0) lost += static_cast<uint64_t>(gap * d.Rate);
    }
  }
  int err = snd_pcm_prepare(d.Pcm);
  if (err >= 0) err = snd_pcm_start(d.Pcm);
  if (err < 0) {
    // Not an overrun after all: the device is gone.
    FailForGood(d, s, snd_strerror(err));
    return;
  }
  ++d.Overruns;
  s.LostOverrun += lost;
}

// One step with a working device: reads what is there, or waits for it.
void RecordStep(MixerDevice& d, ThreadState& s) {
  if (!s.PcmRunning) {
    int err = snd_pcm_start(d.Pcm);
    if (err < 0 && err != -EBADFD) {
      FailForGood(d, s, std::string("cannot start the capture: ") + snd_strerror(err));
      return;
    }
    s.PcmRunning = true;
    s.LastSoundNs = NowNs();
  }
  BYTE* dst;
  snd_pcm_uframes_t want;
  if (s.Cur.Buf != nullptr) {
    dst = static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got;
    want = (s.Cur.Want - s.Cur.Got) / d.FrameBytes;
  } else {
    dst = d.Scratch;  // keeps the device drained while no buffer is queued
    want = d.PeriodFrames;
  }
  snd_pcm_sframes_t n = snd_pcm_readi(d.Pcm, dst, want);
  if (n > 0) {
    s.LastSoundNs = NowNs();
    if (s.Cur.Buf != nullptr) {
      s.Cur.Got += static_cast<ULONG>(n) * d.FrameBytes;
      if (s.Cur.Got >= s.Cur.Want) Complete(d, s);
    } else {
      s.LostIdle += static_cast<uint64_t>(n);
    }
  } else if (n == 0 || n == -EAGAIN) {
    unsigned short ev = WaitFor(d, true, s.LastSoundNs + StallNs);
    if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
      // Let the next read tell the state; a device that is gone says so there.
      snd_pcm_state_t st = snd_pcm_state(d.Pcm);
      if (st == SND_PCM_STATE_DISCONNECTED) FailForGood(d, s, "the device was disconnected");
    } else if (NowNs() - s.LastSoundNs > StallNs) {
      FailForGood(d, s, "it delivered no sound for 3 seconds");
    }
  } else if (n == -EPIPE) {
    Overrun(d, s);
  } else if (n == -EINTR) {
    // interrupted: read again
  } else {
    int err = snd_pcm_recover(d.Pcm, static_cast<int>(n), 1);
    if (err >= 0) err = snd_pcm_start(d.Pcm);
    if (err < 0 && err != -EBADFD) FailForGood(d, s, snd_strerror(static_cast<int>(n)));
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
    WaitFor(d, false, s.Cur.DueNs);
    return;
  }
  ULONG rest = s.Cur.Want - s.Cur.Got;
  memset(static_cast<BYTE*>(s.Cur.Buf->pBuffer) + s.Cur.Got, d.Bits == 8 ? 0x80 : 0x00, rest);
  d.SilentFrames += rest / d.FrameBytes;
  s.SilenceClockNs = s.Cur.DueNs;
  s.Cur.Got = s.Cur.Want;
  Complete(d, s);
}

void MixerThread(MixerDevice& d) {
  // Sound is the recording's clock: where the system allows it, this thread
  // runs above the threads that consume its buffers (5 steps of nice value).
  dos::ChangeThreadNice(5);

  ThreadState s;
  for (;;) {
    bool started;
    {
      std::lock_guard<std::mutex> g(d.Lock);
      if (d.Stop) break;
      if (s.Cur.Buf == nullptr && d.Count > 0) {
        s.Cur.Buf = d.Queue[d.Head];
        s.Cur.Want = s.Cur.Buf->ulBufferLength / d.FrameBytes * d.FrameBytes;
      }
      started = d.Started;
    }
    s.EverStarted = s.EverStarted || started;
    if (!started) {
      WaitFor(d, false, 0);
    } else if (s.Cur.Buf != nullptr && s.Cur.Got >= s.Cur.Want) {
      Complete(d, s);  // a buffer that asks for no whole frame
    } else if (d.Failed) {
      if (s.Cur.Buf == nullptr)
        WaitFor(d, false, 0);
      else
        SilenceStep(d, s);
    } else {
      RecordStep(d, s);
    }
  }
  d.LostFrames = s.LostIdle + s.LostOverrun;
  // A clean recording says nothing; losses and failures are never silent.
  if (s.EverStarted && (d.Overruns > 0 || s.LostOverrun > 0 || s.LostIdle > 0 || d.Failed)) {
    fprintf(stderr,
            "audio mixer: %llu buffers recorded from '%s'; %llu overruns, %llu frames lost in them, "
            "%llu frames lost while no buffer was queued%s\n",
            static_cast<unsigned long long>(d.Completed), Escaped(d.Name).c_str(),
            static_cast<unsigned long long>(d.Overruns), static_cast<unsigned long long>(s.LostOverrun),
            static_cast<unsigned long long>(s.LostIdle),
            d.Failed ? (", " + std::to_string(d.SilentFrames) + " frames of silence after the device failed").c_str()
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
    d.MixHandle = ((++Generation & 0x0FFFFFFFu) << 4) | d.Id;
  }
  d.Completed = d.Overruns = d.LostFrames = d.SilentFrames = 0;
  d.Failed = false;
  // Signals belong to the program's own threads, not to this one (the
  // starter's default).
  int rc = dos::StartThread(dos::ThreadOptions{}, [&d] { MixerThread(d); }, &d.Thread);
  if (rc != 0) {
    std::lock_guard<std::mutex> g(d.Lock);
    d.MixHandle = 0;
    return Fail(MCIERR_MIXER_THREAD, std::string("cannot start the audio mixer's thread: ") + strerror(rc));
  }
  d.ThreadRunning = true;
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
  snd_pcm_drop(d.Pcm);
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
  {
    std::lock_guard<std::mutex> g(d.Lock);
    if (d.MixHandle != handle) return MCIERR_INVALID_HANDLE;
    if (d.Count + count > MCI_MIX_MAX_BUFFERS) return MCIERR_QUEUE_FULL;
    for (ULONG i = 0; i < count; ++i)
      if (buffers[i].pBuffer == nullptr) return MCIERR_INVALID_BUFFER;
    for (ULONG i = 0; i < count; ++i) d.Queue[(d.Head + d.Count + i) % MCI_MIX_MAX_BUFFERS] = &buffers[i];
    d.Count += count;
    d.Started = true;
  }
  Wake(d);
  return MCIERR_SUCCESS;
}

}  // namespace mci
