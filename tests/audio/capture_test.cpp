// Real capture through the mixer: a private PulseAudio paces an ALSA device
// whose samples come from a file of known values (tests/fixtures/
// virtual_line_in.sh starts it; each test case runs in a harness of its own,
// whose pattern matches the format named in the case).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio_setup.h"
#include "audio_support.h"
#include "checks.h"

using namespace audiotest;

namespace {

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string TaskFile(long tid, const char* file) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/" + file);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The mixer's thread, by its name ("audio mixer"); -1 when there is not
// exactly one.
long MixerThread() {
  long found = -1;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long t = strtol(e->d_name, nullptr, 10);
    if (TaskFile(t, "comm") != "audio mixer\n") continue;
    if (found != -1) {
      found = -1;
      break;
    }
    found = t;
  }
  closedir(d);
  return found;
}

// Times the thread has gone to sleep (poll, futex and the like) so far.
long Sleeps(long tid) {
  std::string status = TaskFile(tid, "status");
  size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 24, nullptr, 10);
}

// The line-in's server is PipeWire (virtual_line_in.sh --pipewire), reached
// through pipewire-pulse, not PulseAudio.
bool OnPipeWire() {
  const char* server = getenv("VL_LINE_IN_SERVER");
  return server != nullptr && strcmp(server, "pipewire") == 0;
}

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* dev = getenv("AUDIODEV");
    ASSERT_TRUE(dev != nullptr && strcmp(dev, "paced") == 0) << "run through tests/fixtures/virtual_line_in.sh";
  }
};

// The counting pattern of the harness: sample k holds k modulo 2^bits.
struct Pattern {
  int Bits;
  uint32_t Next = 0;  // the value the next sample must hold
  uint64_t Samples = 0;

  uint32_t Modulus() const { return Bits == 8 ? 256u : 65536u; }
  uint32_t Sample(const MCI_MIX_BUFFER& b, ULONG j) const {
    if (Bits == 8) return static_cast<const uint8_t*>(b.pBuffer)[j];
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t*>(b.pBuffer) + size_t{2} * j, 2);
    return v;
  }
  // Checks that b continues the pattern; returns the number of samples
  // skipped at its start (0 when it follows on), or -1 with a mismatch inside.
  long Follow(const MCI_MIX_BUFFER& b, std::string* error) {
    ULONG count = b.ulBufferLength / static_cast<ULONG>(Bits / 8);
    long skipped = 0;
    for (ULONG j = 0; j < count; ++j) {
      uint32_t v = Sample(b, j);
      if (v != Next) {
        if (j != 0 || Samples == 0) {
          *error = "sample " + std::to_string(Samples) + " (" + std::to_string(j) + " in its buffer) is " +
                   std::to_string(v) + ", not " + std::to_string(Next);
          return -1;
        }
        skipped = static_cast<long>((v + Modulus() - Next) % Modulus());
      }
      Next = (v + 1) % Modulus();
      ++Samples;
    }
    return skipped;
  }
};

// How far times[from...] keep to a steady line (least squares through
// them): the root mean square of their distances from it, in seconds, and
// the share within 0.5 ms of it.
struct LineFit {
  double Rms = 0, CloseShare = 0;
};
LineFit FitLine(const std::vector<double>& times, size_t from) {
  const double m = static_cast<double>(times.size() - from);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = from; k < times.size(); ++k) {
    const double x = static_cast<double>(k - from), y = times[k] - times[from];
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx), start = (sy - slope * sx) / m;
  double squares = 0;
  size_t close = 0;
  for (size_t k = from; k < times.size(); ++k) {
    const double off = times[k] - times[from] - (start + slope * static_cast<double>(k - from));
    squares += off * off;
    if (std::fabs(off) <= 0.0005) ++close;
  }
  return LineFit{std::sqrt(squares / m), static_cast<double>(close) / m};
}

// The times (s) at which the mixer handed the first total buffers over, as
// the device that completed most recorded them.
void HandOverTimes(LONG total, std::vector<double>* times, std::vector<double>* allIn = nullptr) {
  const mci::MixerDevice* device = &mci::Devices[0];
  for (const mci::MixerDevice& d : mci::Devices)
    if (d.Completed > device->Completed) device = &d;
  ASSERT_GE(device->Completed, static_cast<uint64_t>(total));
  ASSERT_LE(device->Completed, mci::MixerDevice::HandOversKept);
  times->resize(static_cast<size_t>(total));
  for (size_t k = 0; k < times->size(); ++k) (*times)[k] = static_cast<double>(device->HandOverNs[k]) / 1e9;
  if (allIn == nullptr) return;
  allIn->resize(times->size());
  for (size_t k = 0; k < allIn->size(); ++k) (*allIn)[k] = static_cast<double>(device->AllInNs[k]) / 1e9;
}

// How far the times between neighbours of times[from...] stray from their
// mean: the 90th percentile of the distances, in seconds. A stall on a busy
// machine that sets all later times back by the same amount moves only one
// interval, where it would move a whole line.
double IntervalSpread(const std::vector<double>& times, size_t from) {
  const double mean = (times.back() - times[from]) / static_cast<double>(times.size() - 1 - from);
  std::vector<double> off(times.size() - 1 - from);
  for (size_t k = from; k + 1 < times.size(); ++k) off[k - from] = std::fabs(times[k + 1] - times[k] - mean);
  std::sort(off.begin(), off.end());
  return off[off.size() * 9 / 10];
}

// The share of the times between neighbours of times[from...] that are
// within 0.5 ms of their mean. Judged between neighbours, a stall that sets
// every later hand-over back alike (the pace then starts again from the
// deliveries) spoils one interval, not the whole line after it.
double CloseIntervalShare(const std::vector<double>& times, size_t from) {
  const double mean = (times.back() - times[from]) / static_cast<double>(times.size() - 1 - from);
  size_t close = 0;
  for (size_t k = from; k + 1 < times.size(); ++k)
    if (std::fabs(times[k + 1] - times[k] - mean) <= 0.0005) ++close;
  return static_cast<double>(close) / static_cast<double>(times.size() - 1 - from);
}

// Records total buffers through the ring as the recording loop does and
// checks that the counting pattern arrives exactly once and in order.
void CountingPatternArrivesInOrder(LONG rate, LONG sampleBytes, LONG channels, double fps, LONG total,
                                   bool evenPace = false) {
  UseFormat(rate, sampleBytes, channels, fps);
  ASSERT_NO_THROW(SetUpAudio());
  ASSERT_EQ(AudioBufferCount, MaxAudioBuffers);
  Consumer c;
  Pattern p{static_cast<int>(sampleBytes * 8)};
  double cpu0 = CpuSeconds();
  c.Prime();
  std::vector<double> drainedAt;
  std::string error;
  LONG done = 0;
  while (done < total) {
    LONG n = c.WaitForFilled(5000);
    ASSERT_GT(n, 0) << "no buffer filled within 5 s after " << done;
    double now = Seconds();
    for (LONG k = 0; k < n; ++k, ++done) {
      const MCI_MIX_BUFFER& b = AudioBuffers[NextBuffer];
      ASSERT_EQ(b.ulBufferLength, c.Asked[NextBuffer]) << "buffer " << done;
      ASSERT_EQ(p.Follow(b, &error), 0) << "buffer " << done << ": " << error;
      drainedAt.push_back(now);
      c.Requeue();
    }
    c.Drained(n);
  }
  double cpu = CpuSeconds() - cpu0;
  double wall = drainedAt.back() - drainedAt.front();

  // Completions at the frame period on average (the first second or so
  // settles the sound server's pace).
  size_t from = drainedAt.size() / 3;
  double mean = (drainedAt.back() - drainedAt[from]) / static_cast<double>(drainedAt.size() - 1 - from);
  printf("%zu buffers; mean %.2f ms between completions (period %.2f ms); %.3f s CPU in %.3f s\n", drainedAt.size(),
         mean * 1000, 1000 / fps, cpu, wall);
  EXPECT_NEAR(mean, 1.0 / fps, 0.12 / fps) << "mean time between completions";
  // On time, each: a picture is grabbed when its buffer completes, so the
  // completions come at a steady pace to within a fraction of a period, not
  // whenever the device's next period came (that spread them over half a
  // period, 22 ms at 24/s).
  const LineFit drained = FitLine(drainedAt, from);
  const double spread = IntervalSpread(drainedAt, from);
  printf(
      "completions off a steady line by %.2f ms (root mean square); 90 %% of the times between them within "
      "%.2f ms of their mean\n",
      drained.Rms * 1000, spread * 1000);
  EXPECT_LT(spread, 0.003) << "completions off their times";
  // No busy waiting: the recording costs a small part of one core.
  EXPECT_LT(cpu, 0.3 * wall) << cpu << " s of CPU in " << wall << " s";

  // Silenced: no completion after the mixer is closed, though buffers were
  // queued; the semaphores can then go.
  StderrCapture err;
  CloseAudio();
  LONG filled = FilledBuffers.load();
  timespec pause{0, 200'000'000};
  nanosleep(&pause, nullptr);
  EXPECT_EQ(FilledBuffers.load(), filled);
  std::string report = err.Text();
  EXPECT_EQ(report, "") << "a clean recording reports nothing";
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);

  // At an even pace, as the mixer hands them over (what the consumer saw
  // also holds its own wake-ups, which a busy machine spreads): sound comes
  // from the server in portions of a few milliseconds that fall anywhere in
  // a buffer's last moments, and buffers handed over as their last portion
  // came would spread over them.
  std::vector<double> handedOver;
  ASSERT_NO_FATAL_FAILURE(HandOverTimes(total, &handedOver));
  const LineFit mixer = FitLine(handedOver, from);
  const double closeIntervals = CloseIntervalShare(handedOver, from);
  printf(
      "hand-overs off a steady line by %.2f ms (root mean square), %.0f %% within 0.5 ms of it; %.0f %% of the "
      "times between them within 0.5 ms of their mean\n",
      mixer.Rms * 1000, mixer.CloseShare * 100, closeIntervals * 100);
  // Handed over as their last portions came, nearly every interval would
  // be off by part of a portion (several ms); a busy machine that wakes the
  // mixer 1 to 3 ms late now and then (ThreadSanitizer on 2 cores: 68 to 96 %
  // of the intervals within 0.5 ms) spoils a pair of intervals each time.
  if (evenPace) {
    EXPECT_GE(closeIntervals, 0.6) << "buffers handed over at an uneven pace";
  }
}

TEST_F(CaptureTest, Stereo16CountingPatternAcrossTheRing) {
  // 918.75 frames a period: buffers of 918 and 919 frames; 64 buffers wrap
  // the ring of 30 twice.
  CountingPatternArrivesInOrder(22050, 2, 2, 24.0, 64);
}

// 153.125 frames a period (6.9 ms, below the 10 ms that the device is set
// up with, in device periods of 3.5 ms): 400 buffers of 153 and 154 frames
// wrap the ring 13 times.
TEST_F(CaptureTest, Stereo16At144FramesASecondAcrossTheRing) { CountingPatternArrivesInOrder(22050, 2, 2, 144.0, 400); }

TEST_F(CaptureTest, Mono8CountingPatternAcrossTheRing) { CountingPatternArrivesInOrder(22050, 1, 1, 30.0, 70); }

// The pace of the hand-overs holds on a machine with time to spare, which
// is how this test is run (alone); on one whose cores are all taken, the
// sound server's portions and the mixer's own wake-ups come late as well.
TEST_F(CaptureTest, BuffersAreHandedOverAtAnEvenPace) { CountingPatternArrivesInOrder(48000, 2, 2, 30.0, 120, true); }

// After this process stood still for a moment (a stall, as a busy machine
// gives), the hand-overs come back to their pace: the pace keeps to the
// latest delivery it has seen lately, and the stall's is not kept for long.
// A shell stops and continues this process (13 ms and the shell's own
// time: longer than two buffers at 144/s, so that one is handed over late,
// and shorter than the 20 ms that would start a new pace at once). Alone,
// as the even pace above.
TEST_F(CaptureTest, AfterAStallTheHandOversComeBackToTheirPace) {
  constexpr double Fps = 144;
  constexpr LONG Total = 432;  // 3 s
  UseFormat(48000, 2, 2, Fps);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  c.Prime();
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(std::system(("(sleep 1.2; kill -STOP " + pid + "; sleep 0.013; kill -CONT " + pid + ") &").c_str()), 0);
  LONG done = 0;
  while (done < Total) {
    LONG n = c.WaitForFilled(5000);
    ASSERT_GT(n, 0) << "no buffer filled within 5 s after " << done;
    for (LONG k = 0; k < n; ++k, ++done) c.Requeue();
    c.Drained(n);
  }
  CloseAudio();
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
  std::vector<double> handedOver, allIn;
  ASSERT_NO_FATAL_FAILURE(HandOverTimes(Total, &handedOver, &allIn));
  auto at = [&](size_t k) { return handedOver[k]; };
  // The pace before the stall (0.2 to 0.9 s after the first hand-over),
  // carried on to the last half second.
  const size_t first = 30, last = 130, tail = 360;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = first; k < last; ++k) {
    const double x = static_cast<double>(k), y = at(k) - at(first);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double m = static_cast<double>(last - first);
  const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx), start = (sy - slope * sx) / m;
  auto off = [&](size_t k) { return at(k) - at(first) - (start + slope * static_cast<double>(k)); };
  double during = 0, after = 0, before = 0;
  for (size_t k = first; k < last; ++k) before += off(k) * off(k) / m;
  before = std::sqrt(before);
  for (size_t k = last; k < tail; ++k) during = std::max(during, off(k));
  for (size_t k = tail; k < static_cast<size_t>(Total); ++k) after += off(k) / static_cast<double>(Total - tail);
  // The sound's own arrival against the same line: the latest before the
  // stall and in the last half second.
  auto in = [&](size_t k) { return allIn[k] - at(first) - (start + slope * static_cast<double>(k)); };
  double inBefore = -1, inAfter = -1;
  for (size_t k = first; k < last; ++k) inBefore = std::max(inBefore, in(k));
  for (size_t k = tail; k < static_cast<size_t>(Total); ++k) inAfter = std::max(inAfter, in(k));
  printf("the sound all in at most %.2f ms after the line before the stall, %.2f ms in the last half second\n",
         inBefore * 1000, inAfter * 1000);
  printf(
      "hand-overs before the stall %.2f ms off their line (root mean square); after it at most %.2f ms later; "
      "in the last half second %.2f ms\n",
      before * 1000, during * 1000, after * 1000);
  ASSERT_GT(during, 0.005) << "no stall seen: the test did not stop this process";
  // Back to the pace, or earlier (the pace then is the latest of fewer
  // deliveries than before the stall); within the spread the machine gave
  // the hand-overs before it (a sanitizer's build spreads them more).
  EXPECT_LT(after, std::max(0.002, 3 * before)) << "the hand-overs kept the stall's lateness";
}

// Buffers handed over while the mixer fills one do not wake its thread: it
// takes the next when the current one is full. 29 buffers are handed over
// one at a time, 2 ms apart, while the first fills (33 ms at 30/s): the
// thread is woken only by the sound, a few times, not 29 times.
TEST_F(CaptureTest, BuffersHandedOverWhileOneFillsDoNotWakeTheMixer) {
  // pipewire-pulse hands a record stream its sound in portions of a few
  // milliseconds, whatever the fragment asked: there the sound alone wakes
  // the thread more often than buffers are handed over (34 sleeps while 14
  // were, 2 ms apart), and the count cannot tell the two apart.
  if (OnPipeWire()) GTEST_SKIP() << "the sound wakes the thread every few ms on PipeWire";
  UseFormat(22050, 2, 2, 30.0);
  ASSERT_NO_THROW(SetUpAudio());
  long mixer = MixerThread();
  ASSERT_NE(mixer, -1) << "the mixer's thread is not to be told apart";
  Consumer c;
  Pattern p{16};
  std::string error;
  FilledBuffers = 0;
  NextBuffer = 0;
  for (LONG i = 0; i < AudioBufferCount; ++i)
    c.Asked[i] = AudioBuffers[i].ulBufferLength = static_cast<ULONG>(c.NextBufferLength());
  ASSERT_EQ(MixerRead(MixerHandle, &AudioBuffers[0], 1), MCIERR_SUCCESS);
  // The capture runs once the first sound has come into the first buffer.
  double start = Seconds();
  long sleeps0 = -1;
  long handedOver = 0;
  timespec gap{0, 2'000'000};
  for (LONG i = 1; i < AudioBufferCount; ++i) {
    if (i == 2) sleeps0 = Sleeps(mixer);
    ASSERT_EQ(MixerRead(MixerHandle, &AudioBuffers[i], 1), MCIERR_SUCCESS);
    if (i >= 2) ++handedOver;
    nanosleep(&gap, nullptr);
  }
  long sleeps = Sleeps(mixer) - sleeps0;
  double took = Seconds() - start;
  // One wake-up for each sound period of 16.7 ms (the device's: half a
  // buffer), with room for a few more.
  long periods = static_cast<long>(took / 0.0167) + 1;
  printf("%ld buffers handed over in %.3f s: the mixer's thread slept %ld times\n", handedOver, took, sleeps);
  EXPECT_LE(sleeps, periods + 4) << handedOver << " buffers handed over in " << took << " s";
  EXPECT_LT(sleeps, handedOver / 2) << handedOver << " buffers handed over in " << took << " s";

  // The sound is whole and in order all the same.
  for (LONG done = 0; done < AudioBufferCount;) {
    LONG n = c.WaitForFilled(5000);
    ASSERT_GT(n, 0) << "no buffer filled within 5 s after " << done;
    for (LONG k = 0; k < n; ++k, ++done) {
      ASSERT_EQ(p.Follow(AudioBuffers[NextBuffer], &error), 0) << "buffer " << done << ": " << error;
      NextBuffer = (NextBuffer + 1) % AudioBufferCount;
    }
    c.Drained(n);
  }
  StderrCapture err;
  CloseAudio();
  EXPECT_EQ(err.Text(), "") << "a clean recording reports nothing";
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
}

// A stop before the first buffer has filled: the buffer being filled is
// handed over with the sound in it, through the event routine, and the next
// one goes on where it ended, so that two such hand-overs lose nothing
// between them. Buffers of 2 s (0.5 periods a second), asked for after 0.5
// and 0.3 s.
TEST_F(CaptureTest, TheBufferBeingFilledIsHandedOverWithTheSoundSoFar) {
  UseFormat(22050, 2, 2, 0.5);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  Pattern p{16};
  std::string error;
  c.Prime();
  for (double wait : {0.5, 0.3}) {
    timespec t{0, static_cast<long>(wait * 1e9)};
    nanosleep(&t, nullptr);
    ULONG bytes = 0;
    ASSERT_EQ(mciHandOverPart(MixerHandle, &bytes), MCIERR_SUCCESS);
    // The event routine has seen it by the time the call returns.
    ASSERT_EQ(FilledBuffers.load(), 1) << "after " << wait << " s";
    const MCI_MIX_BUFFER& b = AudioBuffers[NextBuffer];
    EXPECT_EQ(b.ulBufferLength, bytes);
    EXPECT_GT(bytes, 0u) << "no sound in " << wait << " s";
    EXPECT_LT(bytes, c.Asked[NextBuffer]);
    EXPECT_EQ(bytes % 4, 0u) << "whole sample frames";
    EXPECT_EQ(p.Follow(b, &error), 0) << error;
    c.Requeue();
    c.Drained(1);
  }
  EXPECT_EQ(mciHandOverPart(MixerHandle + 1, nullptr), MCIERR_MISSING_PARAMETER);
  ULONG bytes = 0;
  EXPECT_EQ(mciHandOverPart(0, &bytes), MCIERR_INVALID_HANDLE);
  CloseAudio();
  ULONG after = 7;
  EXPECT_EQ(mciHandOverPart(MixerHandle, &after), MCIERR_INVALID_HANDLE) << "the mixer is closed";
  EXPECT_EQ(after, 0u);
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
}

// Buffers the loop does not hand back for holdSeconds (its thread held up):
// the mixer keeps up to 5 s of sound meanwhile and hands it over, in order,
// once buffers come back; beyond that (and what the device itself holds)
// the device is drained, and exactly the frames drained are reported lost.
// Returns the samples missing where the sound goes on.
long HoldTheRing(double holdSeconds, std::string* report) {
  UseFormat(22050, 2, 2, 30.0);
  EXPECT_NO_THROW(SetUpAudio());
  Consumer c;
  Pattern p{16};
  std::string error;
  c.Prime();
  double start = Seconds();
  while (FilledBuffers.load() < AudioBufferCount && Seconds() - start < 5) c.WaitForFilled(1000);
  EXPECT_EQ(FilledBuffers.load(), AudioBufferCount);
  timespec hold{static_cast<time_t>(holdSeconds), static_cast<long>(std::fmod(holdSeconds, 1.0) * 1e9)};
  nanosleep(&hold, nullptr);
  long skipped = 0;
  // The ring, then as much again as the hold lasted: what was kept.
  const LONG total = AudioBufferCount + static_cast<LONG>(holdSeconds * 30);
  for (LONG done = 0; done < total && skipped >= 0;) {
    LONG n = done == 0 ? AudioBufferCount : c.WaitForFilled(5000);
    EXPECT_GT(n, 0) << "no buffer filled within 5 s after " << done;
    if (n <= 0) break;
    for (LONG k = 0; k < n && skipped >= 0; ++k, ++done) {
      long s = p.Follow(AudioBuffers[NextBuffer], &error);
      EXPECT_GE(s, 0) << "buffer " << done << ": " << error;
      skipped = s < 0 ? -1 : skipped + s;
      c.Requeue();
    }
    c.Drained(n);
  }
  StderrCapture err;
  CloseAudio();
  *report = err.Text();
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
  return skipped;
}

TEST_F(CaptureTest, Stereo16FramesWithoutBufferAreKeptForFiveSeconds) {
  std::string report;
  EXPECT_EQ(HoldTheRing(4.5, &report), 0) << report;
  EXPECT_EQ(report, "") << "a recording that lost nothing reports nothing";
}

TEST_F(CaptureTest, Stereo16FramesWithoutBufferBeyondTheReserveAreCountedAsLost) {
  std::string report;
  long skipped = HoldTheRing(6.5, &report);
  ASSERT_GE(skipped, 0);
  // 6.5 s held, 5 s kept, up to 0.5 s in the device.
  EXPECT_GT(skipped, 2 * 22050 * 1 / 2) << "more than 0.5 s of samples should be missing";
  EXPECT_LT(skipped, 2 * 22050 * 3 / 2) << "no more than 1.5 s of samples should be missing";
  EXPECT_NE(report.find(", " + std::to_string(skipped / 2) + " frames lost while no buffer was queued"),
            std::string::npos)
      << report << "(skipped " << skipped << " samples)";
}

// The sound server dies during the recording: the mixer says so once and
// goes on completing buffers with silence at the frame rate; once the
// server is back, the device is opened again and sound comes again.
TEST_F(CaptureTest, FailedDeviceGoesOnWithSilenceAtPaceUntilItIsBack) {
  const char* pid = getenv("VL_LINE_IN_PULSE_PID");
  ASSERT_NE(pid, nullptr);
  UseFormat(22050, 2, 2, 30.0);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  StderrCapture err;
  c.Prime();
  auto drain = [&](LONG total, std::vector<double>* times, bool* allSilent) {
    for (LONG done = 0; done < total;) {
      LONG n = c.WaitForFilled(5000);
      ASSERT_GT(n, 0) << "no buffer filled within 5 s after " << done;
      for (LONG k = 0; k < n; ++k, ++done) {
        const MCI_MIX_BUFFER& b = AudioBuffers[NextBuffer];
        EXPECT_EQ(b.ulBufferLength, static_cast<ULONG>(AudioBufferSize - BlockAlign));
        if (allSilent != nullptr) {
          for (ULONG j = 0; j < b.ulBufferLength; ++j)
            if (static_cast<const uint8_t*>(b.pBuffer)[j] != 0) *allSilent = false;
        }
        if (times != nullptr) times->push_back(Seconds());
        c.Requeue();
      }
      c.Drained(n);
    }
  };
  drain(10, nullptr, nullptr);
  ASSERT_EQ(kill(atoi(pid), SIGKILL), 0);
  drain(15, nullptr, nullptr);  // the failure is noticed within these
  std::vector<double> times;
  bool allSilent = true;
  drain(45, &times, &allSilent);
  EXPECT_TRUE(allSilent);
  double mean = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  printf("after the failure: mean %.2f ms between completions of silence\n", mean * 1000);
  EXPECT_NEAR(mean, 1.0 / 30, 0.1 / 30);
  // The server restarted: within a few seconds the buffers hold sound again
  // (the tone), and go on at the frame rate.
  std::string revive = std::string(VL_LINE_IN) + " revive " + getenv("VL_LINE_IN_DIR");
  ASSERT_EQ(system(revive.c_str()), 0);
  bool sound = false;
  for (int i = 0; i < 6 * 30 && !sound; ++i) {
    bool silent = true;
    drain(1, nullptr, &silent);
    sound = !silent;
  }
  EXPECT_TRUE(sound) << "no sound within 6 s after the server was back";
  // A new server hands over what it gathered while starting in a burst:
  // the pace is measured from a second after the sound came back, over 2 s.
  drain(30, nullptr, nullptr);
  times.clear();
  drain(60, &times, nullptr);
  mean = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  EXPECT_NEAR(mean, 1.0 / 30, 0.15 / 30);
  CloseAudio();
  std::string text = err.Text();
  size_t at = text.find("the device 'paced' failed: ");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("failed: ", at + 30), std::string::npos) << "reported more than once: " << text;
  EXPECT_NE(text.find("the device 'paced' is back after "), std::string::npos) << text;
  EXPECT_NE(text.find("frames of silence while the device could not be read"), std::string::npos) << text;
  MCI_MIX_LOSSES losses{};
  ASSERT_EQ(mciQueryLosses(&losses), MCIERR_SUCCESS);
  EXPECT_EQ(losses.ulFailures, 1u);
  EXPECT_GT(losses.ulSilentFrames, 22050u) << "silence stands for more than a second";
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
}

// The sound stops coming without an error, for 4 s: the server stopped
// (it delivers what it missed when it goes on) or its sink suspended (that
// time never comes). Neither is a failure: the counting pattern goes on in
// order, never silence; what never came is counted and said.
struct StallCase {
  const char* Name;
  const char* Hold;         // shell command that holds the sound up
  const char* Release;      // and the one that lets it go
  double LostMin, LostMax;  // seconds of sound lost
  // On PipeWire: pipewire-pulse stopped keeps none of what came meanwhile
  // (PipeWire goes on and drops it), and a sink whose monitor is read is not
  // suspended at all (the request succeeds, the sound goes on).
  bool OnPipeWire;
  double PipeWireLostMin, PipeWireLostMax;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.Name; }

class Stall : public CaptureTest, public testing::WithParamInterface<StallCase> {};

TEST_P(Stall, IsWaitedOutAndTheSoundRecordedAgain) {
  const StallCase& sc = GetParam();
  if (OnPipeWire() && !sc.OnPipeWire) GTEST_SKIP() << "pipewire-pulse does not suspend a sink whose monitor is read";
  const double lostMin = OnPipeWire() ? sc.PipeWireLostMin : sc.LostMin;
  const double lostMax = OnPipeWire() ? sc.PipeWireLostMax : sc.LostMax;
  UseFormat(22050, 2, 2, 30.0);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  Pattern p{16};
  std::string error;
  StderrCapture err;
  c.Prime();
  // Drains total buffers, or what comes within seconds when total is 0.
  auto drain = [&](LONG total, double seconds) {
    double until = Seconds() + seconds;
    for (LONG done = 0; total > 0 ? done < total : Seconds() < until;) {
      LONG n = c.WaitForFilled(total > 0 ? 10000 : 50);
      if (total == 0 && n == 0) continue;
      ASSERT_GT(n, 0) << "no buffer filled within 10 s after " << done;
      for (LONG k = 0; k < n; ++k, ++done) {
        ASSERT_EQ(p.Follow(AudioBuffers[NextBuffer], &error), 0) << "buffer " << done << ": " << error;
        c.Requeue();
      }
      c.Drained(n);
    }
  };
  drain(20, 0);
  ASSERT_EQ(system(sc.Hold), 0);
  double held = Seconds();
  drain(0, 4.0);  // waiting meanwhile, as the recording loop does
  ASSERT_EQ(system(sc.Release), 0);
  printf("held for %.2f s\n", Seconds() - held);
  drain(90, 0);  // 3 s of sound after the stall, in order
  CloseAudio();
  std::string text = err.Text();
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  EXPECT_NE(text.find("no sound from 'paced' for 3 s"), std::string::npos) << text;
  MCI_MIX_LOSSES losses{};
  ASSERT_EQ(mciQueryLosses(&losses), MCIERR_SUCCESS);
  double lost = losses.ulLostFrames / 22050.0;
  printf("%s: %.2f s counted as lost in %lu stalls\n", sc.Name, lost, static_cast<unsigned long>(losses.ulStalls));
  EXPECT_GE(lost, lostMin) << text;
  EXPECT_LE(lost, lostMax) << text;
  if (lostMin > 0) {
    EXPECT_NE(text.find(" never arrived"), std::string::npos) << text;
  }
  EXPECT_EQ(losses.ulFailures, 0u);
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
}

INSTANTIATE_TEST_SUITE_P(Ways, Stall,
                         testing::Values(StallCase{"ServerStopped", "kill -STOP $(cat $VL_LINE_IN_DIR/pulse.pid)",
                                                   "kill -CONT $(cat $VL_LINE_IN_DIR/pulse.pid)", 0.0, 0.5, true, 3.5,
                                                   4.6},
                                         StallCase{"SinkSuspended", "pactl suspend-sink vl 1",
                                                   "pactl suspend-sink vl 0", 3.5, 4.6, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A desktop's sound server with nothing playing has suspended its source;
// resumed by the capture, it sends its first sound only about 2 s later (its
// sink renders 2 s ahead at the resume, before the capture's stream is
// there, and renders again only when that time has passed). The buffers go
// on at the frame rate from the first, holding silence until the sound
// comes: counted once as silence at the start, never as sound lost.
TEST(DesktopSource, StartsIdleAndSilenceStandsForItAtPaceFromTheFirstBuffer) {
  const char* desktop = getenv("VL_LINE_IN_DESKTOP");
  ASSERT_TRUE(desktop != nullptr && strcmp(desktop, "yes") == 0) << "run through virtual_line_in.sh --desktop";
  UseFormat(22050, 2, 2, 30.0);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  StderrCapture err;
  const double primed = Seconds();
  c.Prime();
  std::vector<double> times;
  for (LONG done = 0; done < 120;) {
    LONG n = c.WaitForFilled(5000);
    ASSERT_GT(n, 0) << "no buffer filled within 5 s after " << done;
    for (LONG k = 0; k < n; ++k, ++done) {
      EXPECT_EQ(AudioBuffers[NextBuffer].ulBufferLength, static_cast<ULONG>(AudioBufferSize - BlockAlign));
      times.push_back(Seconds() - primed);
      c.Requeue();
    }
    c.Drained(n);
  }
  CloseAudio();
  // The 120th buffer's sound ends 4 s after the start; a buffer is handed
  // over when its sound is due, after 0.2 s of grace for the first.
  printf("first buffer after %.3f s, the 120th after %.3f s\n", times.front(), times.back());
  EXPECT_LT(times.front(), 0.35) << "the first buffer waited for the source";
  EXPECT_NEAR(times[60], 61.0 / 30, 0.1);
  EXPECT_NEAR(times.back(), 4.0, 0.15);
  std::string text = err.Text();
  EXPECT_EQ(text.find("never arrived"), std::string::npos) << text;
  MCI_MIX_LOSSES losses{};
  ASSERT_EQ(mciQueryLosses(&losses), MCIERR_SUCCESS);
  const double silent = losses.ulStartSilentFrames / 22050.0;
  printf("%.2f s of silence at the start\n", silent);
  // PulseAudio's source starts 2 s late (doc/design.md); PipeWire's sends
  // sound at once, and no silence stands for it.
  if (OnPipeWire()) EXPECT_LT(silent, 0.1);
  else EXPECT_GT(silent, 0.2) << "this server's source was expected to start late";
  EXPECT_LT(silent, 3.0);
  EXPECT_EQ(losses.ulLostFrames, 0u) << text;
  DosCloseMutexSem(CountMutex);
  DosCloseEventSem(BufferEvent);
}
}  // namespace
