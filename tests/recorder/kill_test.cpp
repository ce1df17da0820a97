// A recording ended by SIGKILL at a moment of a table: FFmpeg, GStreamer,
// mediainfo and VLC read the movie to the same length, the sound ends with
// it, and each reader seeks to the middle and lands within one key-picture
// interval of the moment asked (read from the fixture window's picture
// counter).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr int Width = 320, Height = 240;
constexpr double Fps = 20, Period = 1 / Fps;

struct KillCase {
  const char* Codec;
  double KillAfter;  // seconds after the start
  // How far from the moment asked a seek may land, in seconds: a seek goes to
  // the key picture at or before it. Every Motion JPEG and uncompressed
  // picture is a key picture; H.264 has one at least every 10 s.
  double KeyInterval = Period;
  // H.264 at a high quality, so that the counter's cells read back true
  // through the lossy pictures.
  const char* Quality = nullptr;
};

void PrintTo(const KillCase& k, std::ostream* os) { *os << k.Codec << " killed after " << k.KillAfter << " s"; }

std::string CaseName(const ::testing::TestParamInfo<KillCase>& info) {
  return std::string(info.param.Codec) + "_" + std::to_string(static_cast<int>(info.param.KillAfter * 1000)) + "ms";
}

double ToDouble(const std::string& s) { return s.empty() ? -1 : std::strtod(s.c_str(), nullptr); }

uint32_t Counter(const std::string& rgb) {
  if (rgb.size() < static_cast<size_t>(Width) * Height * 3) return 0xFFFFFFFFu;
  return ReadCounter(reinterpret_cast<const uint8_t*>(rgb.data()), Width, Height);
}

// The empty records (repeats of the picture before) at the end of the
// periods the movie's header counts: FFmpeg's constant-rate decode gives a
// frame for a repeat only when a picture follows it, so a movie killed
// after a lagging pass decodes to that many frames fewer than it holds.
long TrailingRepeats(const std::string& movie) {
  const std::string f = ReadFile(movie);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= f.size()) std::memcpy(&v, f.data() + at, 4);
    return v;
  };
  const size_t avih = f.find("avih"), movi = f.find("movi");
  if (avih == std::string::npos || movi == std::string::npos) return -1;
  const uint32_t counted = u32(avih + 8 + 16);
  std::vector<uint32_t> sizes;
  for (size_t p = movi + 4; p + 8 <= f.size() && sizes.size() < counted;) {
    const uint32_t size = u32(p + 4);
    if (f.compare(p, 4, "00dc") == 0 || f.compare(p, 4, "00db") == 0) sizes.push_back(size);
    p += 8 + size + (size & 1);
  }
  long trailing = 0;
  while (!sizes.empty() && sizes.back() == 0) {
    sizes.pop_back();
    ++trailing;
  }
  return trailing;
}

std::string FirstPicture(const std::string& movie, const std::string& before = "") {
  return Shell("ffmpeg -nostdin -v error " + before + "-i " + Quote(movie) +
               " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// VLC refuses to run as root: there it runs as nobody, with a home of its own.
std::string AsPlayer(const std::string& home) {
  std::string env = "env HOME=" + Quote(home) + " ";
  return geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " + env : env;
}

class KilledRecording : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledRecording, ReadersAgreeOnTheLengthAndSeekWhereAsked) {
  const KillCase& k = GetParam();
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);  // VLC, as nobody, reads the movie and writes beside it
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--animate", "25", "--counter"}))
      << window.Proc.Err;
  Child c;
  const double start = Now();
  std::vector<std::string> args{VL_VIDLOOM, std::string("/D:") + k.Codec, "/F:20", "/S:60"};
  if (k.Quality != nullptr) args.push_back(std::string("/Q:") + k.Quality);
  c.Start(args, false, dir.Path);
  const std::string movie = dir / "out.AVI", wave = dir / "out.WAV";
  while (Now() < start + k.KillAfter) c.Pump(10);
  // A start slowed by load or a sanitizer puts the moment off until the
  // movie holds the periods judged below, and one more: FFmpeg's constant
  // rate may leave out an empty record at the end.
  const long before = WaitForCount(c, movie, "nb_frames", 21, 30);
  ASSERT_EQ(kill(c.Pid, SIGKILL), 0);
  c.Wait(10);

  // The whole movie period by period, as FFmpeg decodes it from the start.
  std::vector<std::vector<uint8_t>> frames = Frames(movie, Width, Height);
  ASSERT_GE(before, 21) << c.Err;
  EXPECT_GE(CountSoFar(movie, "nb_frames"), before) << "the periods the movie held before the kill";
  ASSERT_GE(frames.size(), 20u) << c.Err;
  std::vector<uint32_t> counters;
  counters.reserve(frames.size());
  for (const auto& f : frames) counters.push_back(ReadCounter(f.data(), Width, Height));
  // The counter reads back true from every picture (a misread shows as a step
  // back), or the seeks below could not be judged by it.
  for (size_t i = 1; i < counters.size(); ++i)
    ASSERT_GE(counters[i], counters[i - 1]) << "the counter at picture " << i;
  // The movie's length: every frame FFmpeg decoded, and the repeats after
  // the last picture that it gives no frame of their own.
  const long trailing = TrailingRepeats(movie);
  ASSERT_GE(trailing, 0) << "the movie's header and movi list";
  const double decoded = static_cast<double>(frames.size() + static_cast<size_t>(trailing)) * Period;
  EXPECT_EQ(DecodeErrors(movie), "");

  // What each reader takes for the length, against the pictures decoded.
  auto probe = Probe(movie);
  const double ffmpegLength = ToDouble(probe["duration"]);
  const double mediainfoLength = ToDouble(Shell("mediainfo --Inform='Video;%Duration%' " + Quote(movie))) / 1000.0;
  const std::string middleCmd = VL_GST_SEEK " " + Quote(movie) + " ";
  const double soundLength = ToDouble(Probe(wave)["duration"]);
  EXPECT_NEAR(ffmpegLength, decoded, Period + 1e-6) << "the header against the chunks";
  EXPECT_NEAR(mediainfoLength, decoded, Period + 1e-6);
  // A period is 1102.5 sample frames at 22050/20: a period's sound is
  // whole to within one of them.
  EXPECT_NEAR(soundLength, decoded, Period + 1.0 / 22050 + 1e-6) << "the sound against the movie";

  // Each reader seeks to the middle: it lands on a picture shown within one
  // key-picture interval of the moment asked.
  const double middle = std::floor(static_cast<double>(frames.size()) / 2.0) * Period;
  // Where each reader landed, in seconds before (-) or after the moment.
  auto near = [&](const char* reader, uint32_t counter) {
    for (size_t i = 0; i < counters.size(); ++i)
      if (counters[i] == counter && std::fabs(static_cast<double>(i) * Period - middle) <= k.KeyInterval + 1e-6) {
        ::testing::Test::RecordProperty(std::string(reader) + "_landed",
                                        std::to_string(static_cast<double>(i) * Period - middle));
        return true;
      }
    return false;
  };
  char at[32];
  std::snprintf(at, sizeof at, "%.3f", middle);

  const uint32_t ffmpegAt = Counter(FirstPicture(movie, std::string("-ss ") + at + " "));
  EXPECT_TRUE(near("FFmpeg", ffmpegAt)) << "FFmpeg landed on picture " << ffmpegAt << " for " << at << " s";

  const std::string lengthFile = dir / "gst-length";
  const uint32_t gstAt = Counter(Shell(middleCmd + at + " 2>" + Quote(lengthFile)));
  EXPECT_TRUE(near("GStreamer", gstAt)) << "GStreamer landed on picture " << gstAt << " for " << at << " s";
  const double gstLength = ToDouble(Shell("cat " + Quote(lengthFile)));
  EXPECT_NEAR(gstLength, decoded, Period + 1e-6) << "GStreamer's length";

  // VLC plays from the moment into a copy, whose first picture is where it
  // landed.
  const std::string copy = dir / "vlc.avi";
  std::string log =
      Shell(AsPlayer(dir.Path) + "timeout 60 cvlc -q --play-and-exit --no-audio --start-time=" + at + " " +
            Quote(movie) + " --sout " + Quote("#std{access=file,mux=avi,dst=" + copy + "}") + " 2>&1");
  const uint32_t vlcAt = Counter(FirstPicture(copy));
  EXPECT_TRUE(near("VLC", vlcAt)) << "VLC landed on picture " << vlcAt << " for " << at << " s\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledRecording,
                         ::testing::Values(KillCase{"ULCORT", 2.7}, KillCase{"ULCORT", 4.35}, KillCase{"ULCORT", 6.1},
                                           KillCase{"ZOMPA", 3.2}, KillCase{"ZOMPA", 5.55},
                                           KillCase{"H264", 3.45, 10.0, "90"}, KillCase{"H264", 12.2, 10.0, "90"},
                                           KillCase{"H264", 23.85, 10.0, "90"}),
                         CaseName);

}  // namespace
