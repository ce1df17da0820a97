// The program end to end on a sound server set up as a desktop's, with
// nothing playing: its source is suspended when the recording starts, and
// sends its first sound only about 2 s later
// (tests/fixtures/virtual_line_in.sh --desktop, under a private X server).
// A player plays a beep at a known moment, as a user's application would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr int Width = 320, Height = 240;
constexpr double Fps = 30;

// A WAVE file of silence with a 1 kHz beep of half scale from its start, at
// 22050 Hz, 16-bit stereo.
void WriteBeep(const std::string& path, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * 22050);
  std::string data;
  for (uint32_t i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000 * i / 22050.0)));
    for (int ch = 0; ch < 2; ++ch) data.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string f = "RIFF" + u32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
                  u32(22050) + u32(22050 * 4) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) +
                  data;
  std::ofstream(path, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
}

// Where the first sample of at least a tenth of full scale is, in seconds
// (-1: none), in 16-bit stereo sound at 22050 Hz.
double Onset(const std::string& sound) {
  for (size_t i = 0; i + 2 <= sound.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, sound.data() + i, 2);
    // The sample frame (4 bytes) the sample is in, as time.
    const size_t frame = i / 4;
    if (std::abs(v) >= 3277) return static_cast<double>(frame) / 22050.0;
  }
  return -1;
}

// The movie's pictures at the frame rate, one for each period (repeats and
// unchanged periods stand for the picture before them), RGB24 rows top first.
std::vector<std::vector<uint8_t>> Periods(const std::string& movie) {
  std::string raw = Shell("ffmpeg -nostdin -v error -i " + Quote(movie) +
                          " -fps_mode cfr -r 30 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const size_t size = size_t{Width} * Height * 3;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t off = 0; off + size <= raw.size(); off += size)
    frames.emplace_back(raw.begin() + static_cast<long>(off), raw.begin() + static_cast<long>(off + size));
  return frames;
}

// The recording starts while the source is suspended. The movie holds the
// window from the first period on (its picture at 1 s shows the window's
// clock 1 s after the recorder's window appeared), the wave file holds
// silence until the source's first sound and then the beep where the server
// played it, by the player's own report: on PipeWire 1 s after the recorder
// appeared, on PulseAudio when the waking source sent its first sound; all
// within two periods. The
// recording takes the time asked, not that and the source's waking.
TEST(DesktopSound, AnIdleSourceCostsNeitherPicturesNorTheBeepsPlace) {
  const char* desktop = getenv("VL_LINE_IN_DESKTOP");
  ASSERT_TRUE(desktop != nullptr && strcmp(desktop, "yes") == 0) << "run through virtual_line_in.sh --desktop";
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "5", "--counter", "--clock"}));
  double origin = -1;
  size_t at = window.Proc.Out.find(" clock ");
  ASSERT_NE(at, std::string::npos) << window.Proc.Out;
  origin = std::atof(window.Proc.Out.c_str() + at + 7);
  TempDir dir;
  const std::string beep = dir.Path + "/beep.wav";
  WriteBeep(beep, 0.5);
  // Idle as the fixture left it, or, after an earlier run in the same
  // server, once module-suspend-on-idle has suspended it again (5 s).
  const double idleFrom = Now();
  while (Shell("pactl list short sinks").find("SUSPENDED") == std::string::npos && Now() - idleFrom < 10) usleep(50000);
  ASSERT_NE(Shell("pactl list short sinks").find("SUSPENDED"), std::string::npos) << "the source was not idle";

  NoSanitizerExitSleep();
  Child rec;
  const double started = Now();
  rec.Start({VL_VIDLOOM, "/S:5", "/T:QIVU", "out"}, false, dir.Path);
  // The recorder appears: its control window is mapped, at some moment
  // between the start of the last look that did not find it (appearedFrom)
  // and the end of the one that did (appeared). On 2 busy cores a look took
  // 76 ms, more than two periods.
  double appeared = -1, appearedFrom = started;
  while (appeared < 0 && Now() - started < 10 * SlowFactor) {
    rec.Pump(0);
    const double look = Now();
    if (!Shell("xdotool search --onlyvisible --name '^Vidloom$' 2>/dev/null").empty()) appeared = Now();
    else appearedFrom = look;
  }
  ASSERT_GT(appeared, 0) << rec.Err;
  while (Now() < appeared + 1.0) rec.Pump(1);
  // Where the beep was played is the server's word, not ours: the player's
  // stream reports "Stream started." when the server begins to play it
  // (PulseAudio plays it when the source's first sound comes, since the sink
  // rendered 2 s ahead at its resume; PipeWire within 30 ms).
  Child player;
  const double asked = Now();
  player.Start({"/usr/bin/paplay", "-v", beep});
  double played = -1;
  while (played < 0 && Now() - asked < 10 * SlowFactor && !player.Ended()) {
    player.Pump(1);
    rec.Pump(0);
    if (player.Err.find("Stream started.") != std::string::npos) played = Now();
  }
  ASSERT_GT(played, 0) << "the player never said it started: " << player.Err;
  const int code = rec.Wait(20 * SlowFactor);
  const double wall = Now() - started;
  EXPECT_EQ(player.Wait(5), 0) << player.Err;
  ASSERT_EQ(code, 0) << rec.Err;
  printf(
      "recorder appeared %.3f s after its start (%.3f s after the last look that missed it), beep asked for %.3f s "
      "and played %.3f s after that; %.2f s from start to end\n",
      appeared - started, appeared - appearedFrom, asked - appeared, played - appeared, wall);
  printf("%s", rec.Err.c_str());
  EXPECT_LT(wall, 5.0 + 1.0 * SlowFactor) << "the recording waited for the source";

  // The summary says how long the start was silent (PulseAudio's source
  // starts 2 s late; PipeWire's at once), and no sound was lost.
  double silent = 0;
  at = rec.Err.find("; the first ");
  const char* server = getenv("VL_LINE_IN_SERVER");
  if (server == nullptr || strcmp(server, "pipewire") != 0) {
    ASSERT_NE(at, std::string::npos) << rec.Err;
  }
  if (at != std::string::npos) silent = std::atof(rec.Err.c_str() + at + 12);
  EXPECT_EQ(rec.Err.find("never arrived"), std::string::npos) << rec.Err;
  EXPECT_EQ(rec.Err.find("sound lost"), std::string::npos) << rec.Err;

  // The window from the first period: the picture at 1 s.
  auto frames = Periods(dir.Path + "/out.AVI");
  ASSERT_GE(frames.size(), static_cast<size_t>(4.9 * Fps)) << "periods in the movie";
  const double shown = ReadCounter(frames[30].data(), Width, Height) / 100.0 + origin;
  printf("the picture at 1 s shows the window %.3f s after the recorder appeared\n", shown - appeared);
  // Pictures are taken as the sound arrives: on PipeWire that is 50 to 80 ms
  // after its time (measured: the picture at 1 s showed the window 1.052 to
  // 1.081 s after the recorder appeared, in 6 runs), on PulseAudio within
  // 40 ms. Three periods there, two here.
  // A sanitizer's build takes pictures later still (its passes take longer
  // than a period: 1.19 s under ThreadSanitizer), never earlier; the fault
  // this finds shows as 2 s.
  const double late = (server != nullptr && strcmp(server, "pipewire") == 0 ? 3 : 2) / Fps;
  EXPECT_GE(shown - appearedFrom, 1.0 - late);
  EXPECT_LE(shown - appeared, 1.0 + (SlowFactor > 1 ? 0.5 : late));

  // The sound: silence, then the beep where it was played.
  std::string sound = WaveData(dir.Path + "/out.WAV");
  EXPECT_NEAR(static_cast<double>(sound.size()) / (22050 * 4), 5.0, 0.1);
  const double onset = Onset(sound);
  const double expected = played - appeared, expectedBy = played - appearedFrom;
  printf("%.2f s of silence at the start; the beep %.3f s into the wave file, expected %.3f to %.3f s\n", silent, onset,
         expected, expectedBy);
  // Both files start when the capture starts, which a sanitizer's build
  // reaches up to 0.5 s after its window appeared (its pictures show the
  // same: the one at 1 s showed the window 1.199 s after it appeared, and
  // the beep was 0.853 s in, under ThreadSanitizer on PipeWire): there the
  // beep may come that much earlier in the files, never later.
  const double setUp = SlowFactor > 1 ? 0.5 : 0.0;
  EXPECT_LE(onset, expectedBy + 2 / Fps);
  EXPECT_GE(onset, expected - 2 / Fps - setUp);
  EXPECT_GE(onset, played - appeared - 2 / Fps - setUp) << "sound before it was played";
}

}  // namespace

namespace {

// AUDIODEV=monitor records what the desktop plays (its default output's
// monitor) where the default source is a line-in: a beep
// played to the default output is in that recording, and not in one of the
// default source.
TEST(DesktopSound, TheDefaultOutputsMonitorRecordsWhatTheDesktopPlays) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "160x120"}));
  // A line-in that nothing plays into: the default source.
  std::string module = Shell("pactl load-module module-null-sink sink_name=line rate=22050 channels=2");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(std::system("pactl set-default-source line.monitor"), 0);
  TempDir dir;
  const std::string beep = dir.Path + "/beep.wav";
  WriteBeep(beep, 3.0);
  NoSanitizerExitSleep();
  auto record = [&](const char* device, const std::string& name) {
    setenv("AUDIODEV", device, 1);
    Child rec;
    rec.Start({VL_VIDLOOM, "/S:4", "/T:QIVU", name}, false, dir.Path);
    Child player;
    player.Start({"/usr/bin/paplay", beep});
    const int code = rec.Wait(20 * SlowFactor);
    player.Wait(10);
    EXPECT_EQ(code, 0) << rec.Err;
    printf("AUDIODEV=%s: %s", device, rec.Err.c_str());
    return Onset(WaveData(dir.Path + "/" + name + ".WAV"));
  };
  const double monitor = record("monitor", "desktop");
  const double line = record("default", "line");
  setenv("AUDIODEV", "default", 1);
  std::system("pactl set-default-source vl.monitor");
  std::system(("pactl unload-module " + module).c_str());
  printf("the beep %.3f s into the monitor's recording, %.3f s into the line-in's\n", monitor, line);
  EXPECT_GE(monitor, 0) << "the desktop's sound is not in the monitor's recording";
  EXPECT_LT(line, 0) << "the desktop's sound is in the line-in's recording";
}

}  // namespace
