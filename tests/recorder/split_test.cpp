// A real split, uncompressed and in Motion JPEG: raw 1920 x 1080 pictures of
// 8,294,400 bytes each carry the first movie past 2,000,000,000 bytes of
// records with the 242nd record, Motion JPEG pictures of random pels with
// about the 570th; the recording goes on in out02.AVI and out02.WAV without
// a stall, and the two pairs together hold every frame period and every
// sample once.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

std::string WaveData(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t p = s.find("data");
  if (p == std::string::npos || p + 8 > s.size()) return {};
  uint32_t size;
  std::memcpy(&size, s.data() + p + 4, 4);
  return s.substr(p + 8, std::min<size_t>(size, s.size() - p - 8));
}

uint16_t Sample(const std::string& d, size_t i) {
  uint16_t v;
  std::memcpy(&v, d.data() + 2 * i, 2);
  return v;
}

long Breaks(const std::string& d) {
  long n = 0;
  for (size_t i = 1; i < d.size() / 2; ++i)
    if (static_cast<uint16_t>(Sample(d, i - 1) + 1) != Sample(d, i)) ++n;
  return n;
}

uint32_t CounterOf(const std::string& file, bool last) {
  // The last picture: from the last 3 s, as a lagging recorder's picture
  // stands for up to 30 periods (1.5 s at 20/s) and the records after it
  // are empty; only the last decoded is kept (each is 6 MB).
  const std::string out = file + ".last.rgb";
  std::string raw;
  if (last) {
    Shell("ffmpeg -nostdin -v error -y -sseof -3 -i " + Quote(file) +
          " -f image2 -update 1 -c:v rawvideo -pix_fmt rgb24 " + Quote(out) + " 2>/dev/null");
    raw = ReadFile(out);
    std::remove(out.c_str());
  } else {
    raw = Shell("ffmpeg -nostdin -v error -i " + Quote(file) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  }
  const size_t size = size_t{1920} * 1080 * 3;
  if (raw.size() < size) return 0xFFFFFFFFu;
  return ReadCounter(reinterpret_cast<const uint8_t*>(raw.data()), 1920, 1080);
}

// The presentation times of a movie's pictures, in frame periods; the empty
// records that repeat a picture leave gaps.
std::vector<long> PictureTimes(const std::string& movie) {
  std::vector<long> times;
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + Quote(movie)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) times.push_back(std::atol(line.c_str()));
  return times;
}

// The repeats after each picture but the last.
std::vector<long> Repeats(const std::vector<long>& times) {
  std::vector<long> r;
  for (size_t i = 1; i < times.size(); ++i) r.push_back(times[i] - times[i - 1] - 1);
  return r;
}

// The sizes of a movie's pictures as stored, in bytes.
std::vector<uint64_t> PictureSizes(const std::string& movie) {
  std::vector<uint64_t> sizes;
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " + Quote(movie)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sizes.push_back(std::strtoull(line.c_str(), nullptr, 10));
  return sizes;
}

struct SplitCase {
  const char* Codec;
  const char* Fps;
  bool Noise;  // random pels: Motion JPEG pictures of about 3.5 MB
};

void PrintTo(const SplitCase& k, std::ostream* os) { *os << k.Codec << " at " << k.Fps << "/s"; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, TheRecordThatCrossesTheLimitEndsTheFirstPair) {
  const SplitCase& k = GetParam();
  const bool raw = std::string(k.Codec) == "ZOMPA";
  TempDir dir;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.Path.c_str(), &fs), 0);
  double freeGb = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1e9;
  if (freeGb < 5) GTEST_SKIP() << "needs 5 GB free in /tmp, has " << freeGb;

  Fixture window;
  std::vector<std::string> look{"--title", "QIVU",      "--size", "1920x1080", "--pos",
                                "0,0",     "--animate", "30",     "--counter"};
  if (k.Noise) look.push_back("--noise");
  ASSERT_TRUE(window.Start(look));
  // Recorded until the second pair holds a few pictures, then stopped: a
  // loaded machine takes fewer pictures in a given time (each is 3.5 to 8 MB).
  Child c;
  c.Start({VL_VIDLOOM, std::string("/D:") + k.Codec, std::string("/F:") + k.Fps, "/S:120", "/Q:100"}, false, dir.Path);
  double until = Now() + 150;
  std::error_code ec;
  while (Now() < until && !(std::filesystem::file_size(dir / "out02.AVI", ec) > 60'000'000 && !ec)) c.Pump(50);
  kill(c.Pid, SIGINT);
  ASSERT_EQ(c.Wait(60), 0) << c.Err;
  Summary sum = ReadSummary(c.Err);
  ASSERT_TRUE(std::filesystem::exists(dir / "out02.AVI")) << c.Err << " (the limit was not reached)";
  const double fps = std::atof(k.Fps);

  // The records handed over (for ZOMPA 32-bit pels, stored at 24 bits) pass
  // 2,000,000,000 bytes with the first movie's last record.
  std::vector<uint64_t> stored = PictureSizes(dir / "out.AVI");
  ASSERT_FALSE(stored.empty());
  uint64_t handed = 0;
  for (uint64_t size : stored) handed += raw ? uint64_t{1920} * 1080 * 4 : size;
  const uint64_t lastHanded = raw ? uint64_t{1920} * 1080 * 4 : stored.back();
  EXPECT_GT(handed, 2000000000u);
  EXPECT_LE(handed - lastHanded, 2000000000u);
  if (raw) {
    EXPECT_EQ(stored.size(), 242u) << "records in the first movie";
  }

  auto first = Probe(dir / "out.AVI");
  auto second = Probe(dir / "out02.AVI");
  ASSERT_TRUE(std::filesystem::exists(dir / "out02.WAV"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out03.AVI"));
  long periods = std::atol(first["nb_frames"].c_str()) + std::atol(second["nb_frames"].c_str());
  EXPECT_EQ(periods, sum.Periods) << "every frame period once, across the pair";
  EXPECT_EQ(DecodeErrors(dir / "out02.AVI"), "");

  // The new movie's first period holds a picture, shown for no more periods
  // than the longest stay of any other picture: the split did not stall the
  // recording.
  std::vector<long> a = PictureTimes(dir / "out.AVI"), b = PictureTimes(dir / "out02.AVI");
  ASSERT_GE(a.size(), 2u);
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0], 0);
  std::vector<long> elsewhere = Repeats(a), after = Repeats(b);
  const long seam = after.front();
  elsewhere.insert(elsewhere.end(), after.begin() + 1, after.end());
  const long most = *std::max_element(elsewhere.begin(), elsewhere.end());
  EXPECT_LE(seam, most) << "repeats of the new movie's first picture";
  std::fprintf(stderr, "repeats at the seam %ld, at most %ld elsewhere\n", seam, most);

  // The pictures go on from where the first movie left off.
  uint32_t lastOfFirst = CounterOf(dir / "out.AVI", true);
  uint32_t firstOfSecond = CounterOf(dir / "out02.AVI", false);
  EXPECT_LE(lastOfFirst, firstOfSecond);
  EXPECT_LT(firstOfSecond - lastOfFirst, 20u) << lastOfFirst << " then " << firstOfSecond;

  // Every sample once: the counting pattern runs on across the two files.
  std::string sa = WaveData(dir / "out.WAV"), sb = WaveData(dir / "out02.WAV");
  ASSERT_GT(sa.size(), 4u);
  ASSERT_GT(sb.size(), 4u);
  EXPECT_EQ(Breaks(sa), 0);
  EXPECT_EQ(Breaks(sb), 0);
  EXPECT_EQ(static_cast<uint16_t>(Sample(sa, sa.size() / 2 - 1) + 1), Sample(sb, 0));
  double frames = static_cast<double>(sa.size() + sb.size()) / 4.0;
  EXPECT_NEAR(frames, sum.Periods * 22050.0 / fps, 1.0);
}

// The old pair is completed while the recording goes on; when that fails (here
// the file size limit leaves no room for the first movie's idx1) the failure
// ends the recording as a failed close: "mmioClose" with the reason, at the
// latest one frame period later, and both movies keep what they hold.
TEST(SplitFailure, AFailureWhileTheOldPairIsCompletedEndsTheRecording) {
  TempDir dir;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.Path.c_str(), &fs), 0);
  double freeGb = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1e9;
  if (freeGb < 3) GTEST_SKIP() << "needs 3 GB free in /tmp, has " << freeGb;
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "1920x1080", "--pos", "0,0", "--animate", "30", "--counter"}));
  // The old movie's idx1, written in the background once the new pair has
  // begun, meets a full file (EFBIG, as a file-size limit between its last
  // chunk and idx1 would give). The fault is tied to the idx1 chunk, not to a
  // byte count: a lagging recorder's repeats move where the chunks end. The
  // sync that follows takes 2 s: the report must not wait for it.
  setenv("LD_PRELOAD", VL_WRITE_FAULT, 1);
  setenv("VL_FAIL_TAG", "idx1", 1);
  setenv("VL_FAIL_FILE", "/out.AVI", 1);
  Child c;
  c.Start({VL_VIDLOOM, "/D:ZOMPA", "/F:20", "/S:120"}, false, dir.Path);
  unsetenv("LD_PRELOAD");
  unsetenv("VL_FAIL_TAG");
  unsetenv("VL_FAIL_FILE");
  std::string box;
  for (double until = Now() + 150; Now() < until && box.empty();) {
    c.Pump(200);
    box = Shell("xdotool search --name '^Application Error$' 2>/dev/null | head -n 1");
  }
  ASSERT_FALSE(box.empty()) << "no error box\n" << c.Err;
  c.Pump(300);
  Shell("xdotool key --window " + box.substr(0, box.find('\n')) + " Return");
  EXPECT_EQ(c.Wait(20), 1) << c.Err;
  EXPECT_NE(c.Err.find("MMIO Error: 6 (0000196Ah) in mmioClose"), std::string::npos) << c.Err;
  EXPECT_NE(c.Err.find("out.AVI"), std::string::npos) << c.Err;
  EXPECT_NE(c.Err.find("File too large"), std::string::npos) << c.Err;

  // The first movie lacks idx1 but its sizes, counts and OpenDML index hold
  // all 242 pictures; the second holds what came before the report.
  auto first = Probe(dir / "out.AVI");
  EXPECT_EQ(first["nb_read_packets"], "242");
  EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
  auto second = Probe(dir / "out02.AVI");
  EXPECT_GE(std::atol(second["nb_read_packets"].c_str()), 1);
  EXPECT_LE(std::atol(second["nb_frames"].c_str()), 20) << "the failure was reported late";
  EXPECT_EQ(DecodeErrors(dir / "out02.AVI"), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, Split,
                         ::testing::Values(SplitCase{"ZOMPA", "20", false}, SplitCase{"ULCORT", "25", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.Codec); });

}  // namespace
