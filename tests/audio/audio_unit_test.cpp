// The media-control check, the ring's set-up and sizing, and the event
// routine's protocol with a consumer that follows the recording loop. Runs on
// ALSA's null device and on names that do not exist, with no sound server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio_setup.h"
#include "audio_support.h"
#include "checks.h"
#include "mci.h"
#include "rtl.h"

using namespace audiotest;

namespace {

template <class F>
EMCIErr RaisesMci(F&& f) {
  try {
    f();
  } catch (const EMCIErr& e) {
    return e;
  }
  ADD_FAILURE() << "no EMCIErr raised";
  return EMCIErr(0);
}

TEST(CheckMci, OnlyTheLowWordDecides) {
  for (ULONG ok : {0x00000000u, 0x00010000u, 0x00070000u, 0xFFFF0000u}) EXPECT_NO_THROW(CheckMci(ok)) << std::hex << ok;

  // A failure with a non-zero high word: the whole value is kept and passed
  // to the platform, whose text is named by the low word.
  const ULONG result = 0x00070000u | MCIERR_DEVICE_OPEN_FAILED;
  EMCIErr e = RaisesMci([&] { CheckMci(result); });
  EXPECT_EQ(e.ErrorCode, result);
  EXPECT_STREQ(e.ClassName(), "EMCIErr");
  EXPECT_EQ(e.Message, "cannot open the audio device");

  // A value the platform has no text for gives an empty message.
  EMCIErr unknown = RaisesMci([] { CheckMci(0xABCD1234u); });
  EXPECT_EQ(unknown.ErrorCode, 0xABCD1234u);
  EXPECT_EQ(unknown.Message, "");
  EXPECT_EQ(unknown.Reason, "");  // not the last failure of this thread
}

TEST(CheckMci, ErrorStringIsCutToTheBuffer) {
  char small[8];
  memset(small, 'x', sizeof small);
  mciGetErrorString(MCIERR_DEVICE_OPEN_FAILED, small, sizeof small);
  EXPECT_STREQ(small, "cannot ");
}

TEST(SetUpAudio, MissingDeviceGivesItsReason) {
  setenv("AUDIODEV", "vl_no_such_device", 1);
  UseFormat(22050, 2, 2, 30.0);
  StderrCapture err;
  EMCIErr e = RaisesMci([] { SetUpAudio(); });
  EXPECT_EQ(ULONG_LOWD(e.ErrorCode), MCIERR_DEVICE_OPEN_FAILED);
  // The platform's text for the number, then the device and ALSA's reason.
  EXPECT_EQ(e.Message, "cannot open the audio device");
  EXPECT_EQ(e.Reason.rfind("cannot open the audio device 'vl_no_such_device': No such file or directory", 0), 0u)
      << e.Reason;
  // ALSA's own diagnostic is part of the text, not scattered on standard error.
  EXPECT_EQ(err.Text(), "");
}

struct SizingCase {
  LONG Rate, SampleBytes, Channels;
  double Fps;
  LONG BufferSize;
  double Fraction;
  LONG Granted;
};

TEST(SetUpAudio, SizesTheRingForOneFramePeriod) {
  setenv("AUDIODEV", "null", 1);
  const SizingCase cases[] = {
      {22050, 2, 2, 30.0, 2944, 0.0, 30},                  // the defaults: 735 frames of 4 bytes, one to spare
      {22050, 2, 1, 24.0, 1838, 0.75, 30},                 // 918.75 frames
      {22050, 1, 1, 30.0, 736, 0.0, 30},                   // 8-bit mono: one byte a frame
      {11025, 1, 2, 29.97, 736, 11025 / 29.97 - 367, 30},  // 367.87 frames of 2 bytes
      // 705,604-byte buffers: only 23 fit into the mixer's 16 MiB.
      {44100, 2, 2, 0.25, 705604, 0.0, static_cast<LONG>(MCI_MIX_MEMORY_LIMIT / 705604)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Rate << " Hz, " << c.SampleBytes << " bytes, " << c.Channels << " ch, "
                                    << c.Fps << " fps");
    UseFormat(c.Rate, c.SampleBytes, c.Channels, c.Fps);
    ASSERT_NO_THROW(SetUpAudio());
    EXPECT_EQ(AudioBufferSize, c.BufferSize);
    EXPECT_NEAR(SampleFraction, c.Fraction, 1e-9);
    EXPECT_EQ(AudioBufferCount, c.Granted);
    ASSERT_GE(MaxAudioBuffers, AudioBufferCount);
    for (LONG i = 0; i < MaxAudioBuffers; ++i) {
      if (i < AudioBufferCount) {
        ASSERT_NE(AudioBuffers[i].pBuffer, nullptr) << i;
        EXPECT_EQ(AudioBuffers[i].ulBufferLength, static_cast<ULONG>(c.BufferSize)) << i;
        if (i > 0) {
          EXPECT_GE(static_cast<BYTE*>(AudioBuffers[i].pBuffer) - static_cast<BYTE*>(AudioBuffers[i - 1].pBuffer),
                    c.BufferSize);
        }
        memset(AudioBuffers[i].pBuffer, 0x55, static_cast<size_t>(c.BufferSize));  // all of it is ours
      } else {
        EXPECT_EQ(AudioBuffers[i].pBuffer, nullptr) << i;
      }
    }
    EXPECT_NE(MixerRead, nullptr);
    ULONG posts = 0;
    DosQueryEventSem(BufferEvent, &posts);
    EXPECT_EQ(posts, 1u);  // created posted
    EndRecording();
  }
}

// The device's period once the buffers are known: half a buffer, also
// below the 10 ms the device is set up with (at 120 and 144 frames a second
// a 10 ms period completed the buffers in pairs, one picture for two
// periods), down to 2 ms; no longer than 50 ms.
TEST(SetUpAudio, TheDevicePeriodIsHalfABuffer) {
  setenv("AUDIODEV", "null", 1);
  struct PeriodCase {
    double Fps;
    double PeriodMs;
  };
  for (PeriodCase c : {PeriodCase{30.0, 1000.0 / 60}, PeriodCase{120.0, 1000.0 / 240}, PeriodCase{144.0, 1000.0 / 288},
                       PeriodCase{240.0, 1000.0 / 480}, PeriodCase{1000.0, 2.0}, PeriodCase{5.0, 50.0}}) {
    SCOPED_TRACE(testing::Message() << c.Fps << " fps");
    UseFormat(22050, 2, 2, c.Fps);
    ASSERT_NO_THROW(SetUpAudio());
    const mci::MixerDevice& d = mci::Devices[MixerDeviceId - 1];
    ASSERT_EQ(d.Rate, 22050u);
    EXPECT_NEAR(static_cast<double>(d.PeriodFrames) * 1000.0 / 22050.0, c.PeriodMs, 1000.0 / 22050.0 * 2);
    EndRecording();
  }
}

TEST(SetUpAudio, NoBufferGrantedIsASetUpFailure) {
  setenv("AUDIODEV", "null", 1);
  UseFormat(48000, 2, 2, 0.01);  // 19,200,004 bytes a buffer
  EMCIErr e = RaisesMci([] { SetUpAudio(); });
  EXPECT_EQ(ULONG_LOWD(e.ErrorCode), MCIERR_NO_BUFFERS_GRANTED);
  EXPECT_EQ(e.Message, "the audio mixer granted no buffers");
  EXPECT_EQ(e.Reason.rfind("the audio mixer granted no buffers (30 wanted of 19200004 bytes", 0), 0u) << e.Reason;
  EXPECT_EQ(mciSendCommand(MixerDeviceId, MCI_CLOSE, MCI_WAIT, nullptr, 0), MCIERR_SUCCESS);
}

// ALSA's null device gives whatever is asked at once; the mixer paces it by
// the clock, so a recording on it lasts the time it holds (it took 0.04 s
// for 3 s). The first buffers may come at once (less than the 50 ms a real
// device may be ahead at its start), every later one no earlier than its
// sound's time since the start.
TEST(NullDevice, IsPacedByTheClock) {
  setenv("AUDIODEV", "null", 1);
  const double fps = 30.0;
  const LONG total = 60;  // 2 s
  UseFormat(22050, 2, 2, fps);
  ASSERT_NO_THROW(SetUpAudio());
  Consumer c;
  const double start = static_cast<double>(MonotonicNs()) / 1e9;
  c.Prime();
  LONG drained = 0;
  std::vector<double> at;  // when each buffer was drained (s since the start)
  while (drained < total) {
    LONG n = c.WaitForFilled(5000);
    ASSERT_GT(n, 0) << "no buffer within 5 s after " << drained;
    for (LONG k = 0; k < n; ++k) {
      c.Requeue();
      at.push_back(static_cast<double>(MonotonicNs()) / 1e9 - start);
    }
    c.Drained(n);
    drained += n;
  }
  const double took = static_cast<double>(MonotonicNs()) / 1e9 - start;
  EndRecording();
  // The sound of each buffer: 735 sample frames, 1/30 s.
  for (size_t k = 0; k < at.size(); ++k)
    ASSERT_GE(at[k], static_cast<double>(k + 1) / fps - 0.05 - 0.001) << "buffer " << k << " came ahead of its time";
  EXPECT_GE(took, total / fps - 0.05);
  EXPECT_LT(took, total / fps + 0.5) << "the pace fell behind the clock";
}

TEST(SetUpAudio, RefusedFormatGivesItsReason) {
  setenv("AUDIODEV", "null", 1);
  UseFormat(22050, 3, 2, 30.0);  // 24-bit
  EMCIErr e = RaisesMci([] { SetUpAudio(); });
  EXPECT_EQ(ULONG_LOWD(e.ErrorCode), MCIERR_UNSUPPORTED_FORMAT);
  EXPECT_EQ(e.Message, "the audio device refuses the sound format");
  EXPECT_EQ(e.Reason, "the audio mixer records 8 or 16 bits per sample, not 24");
  EXPECT_EQ(mciSendCommand(MixerDeviceId, MCI_CLOSE, MCI_WAIT, nullptr, 0), MCIERR_SUCCESS);
}

// The event routine on its own, with the semaphores of a set-up.
class MixerEventProtocol : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DosCreateEventSem(nullptr, &BufferEvent, 0, TRUE), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &CountMutex, 0, FALSE), NO_ERROR);
    FilledBuffers = 0;
    WaitingForBuffer = false;
  }
  void TearDown() override {
    DosCloseMutexSem(CountMutex);
    DosCloseEventSem(BufferEvent);
  }
  static ULONG Posts() {
    ULONG n = 0;
    DosQueryEventSem(BufferEvent, &n);
    return n;
  }
};

TEST_F(MixerEventProtocol, CountsCompletionsAndWakesOnlyAWaitingLoop) {
  struct Case {
    ULONG Flags;
    bool Waiting;
    LONG Filled;  // FilledBuffers afterwards, from 2
    ULONG Posts;  // posts of BufferEvent afterwards, from reset
    bool WaitingAfter;
  };
  const Case cases[] = {
      {MIX_STREAM_ERROR, true, 2, 0, true},  // not a completion: nothing changes
      {MIX_STREAM_ERROR, false, 2, 0, false},
      {0, true, 2, 0, true},
      {MIX_READ_COMPLETE, false, 3, 0, false},  // the loop is not waiting: counted, no post
      {MIX_READ_COMPLETE, true, 3, 1, false},   // the loop waits: counted and woken
      {MIX_READ_COMPLETE | MIX_STREAM_ERROR, true, 3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.Flags << (c.Waiting ? ", waiting" : ""));
    ULONG ignored;
    DosResetEventSem(BufferEvent, &ignored);
    FilledBuffers = 2;
    WaitingForBuffer = c.Waiting;
    MixerEvent(0, nullptr, c.Flags);
    EXPECT_EQ(FilledBuffers.load(), c.Filled);
    EXPECT_EQ(Posts(), c.Posts);
    EXPECT_EQ(WaitingForBuffer, c.WaitingAfter);
  }
}

// A producer completes buffers at an uneven pace while a consumer follows
// the recording loop's protocol; every completion must be drained and no
// wait may outlast the producer. Run under ThreadSanitizer too.
TEST_F(MixerEventProtocol, NoWakeUpIsLostUnderStress) {
  constexpr LONG Total = 20000;
  constexpr LONG Ring = 30;
  std::atomic<LONG> drained{0};
  std::atomic<bool> timedOut{false};
  LONG waits = 0;

  std::thread consumer([&] {
    Consumer c;
    while (drained.load() < Total) {
      LONG n = c.WaitForFilled(10000);
      if (n == 0) {
        timedOut = true;
        return;
      }
      c.Drained(n);
      drained += n;
    }
    waits = c.Waits;
  });
  std::thread producer([&] {
    for (LONG i = 0; i < Total; ++i) {
      // A mixer holds at most the ring: it cannot run further ahead.
      while (i - drained.load() >= Ring) std::this_thread::yield();
      MixerEvent(0, nullptr, MIX_READ_COMPLETE);
      if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (i % 13 == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(timedOut.load()) << "the consumer was not woken after " << drained.load() << " buffers";
  EXPECT_EQ(drained.load(), Total);
  EXPECT_EQ(FilledBuffers.load(), 0);
  EXPECT_GT(waits, 20) << "the wait path was hardly taken";
}

}  // namespace
