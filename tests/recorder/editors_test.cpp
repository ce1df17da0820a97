// The README's command that puts a recording's pair into one Matroska file
// for editors, run as it stands there on recordings with unchanged periods
// in every codec, and the result read back: the pictures as they were, each
// at its time, and the sound as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

// The README's line that begins "ffmpeg -i name.AVI", with name replaced.
std::string ReadmeCommand(const std::string& name) {
  std::istringstream in(ReadFile(VL_README));
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("ffmpeg -i name.AVI");
    if (p == std::string::npos) continue;
    std::string cmd = line.substr(p);
    for (size_t q; (q = cmd.find("name.")) != std::string::npos;) cmd.replace(q, 4, name);
    return cmd;
  }
  return {};
}

// The times (s) of a stream's packets that hold something, in file order.
std::vector<double> PictureTimes(const std::string& file, const char* entry) {
  std::istringstream in(Shell(std::string("ffprobe -v error -select_streams v:0 -show_entries packet=") + entry +
                              ",size -of csv=p=0 " + Quote(file) + " 2>/dev/null"));
  std::vector<double> t;
  std::string line;
  while (std::getline(in, line)) {
    double time = 0;
    long size = 0;
    if (std::sscanf(line.c_str(), "%lf,%ld", &time, &size) == 2 && size > 0) t.push_back(time);
  }
  return t;
}

// The decoded pictures' checksums, one a line, each picture once.
std::string PictureSums(const std::string& file) {
  return Shell("ffmpeg -nostdin -v error -i " + Quote(file) +
               " -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null | grep -v '^#' | awk -F, '{print $NF}'");
}

struct CodecCase {
  const char* Name;
  std::vector<std::string> Args;
};

TEST(Editors, OneMatroskaFileHoldsThePicturesAtTheirTimesAndTheSound) {
  NoSanitizerExitSleep();
  const std::string cmd = ReadmeCommand("clip");
  ASSERT_NE(cmd, "") << "no \"ffmpeg -i name.AVI\" line in " << VL_README;
  setenv("VIDLOOM_CODEC_PATH", H264_MODULE_DIR, 1);
  Fixture window;
  // A new picture every 150 ms at 30 frames a second: most periods unchanged.
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "160x120", "--animate", "150", "--counter"}))
      << window.Proc.Err;
  const double fps = 30;
  for (const CodecCase& c : {CodecCase{"Motion JPEG", {}}, CodecCase{"uncompressed", {"/D:ZOMPA"}},
                             CodecCase{"H.264", {"/D:h264"}}, CodecCase{"8-bit mono", {"/8", "/O"}}}) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::vector<std::string> args{VL_VIDLOOM, "/S:3", "clip"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Child rec;
    rec.Start(args, false, dir.Path);
    ASSERT_EQ(rec.Wait(60), 0) << rec.Err;
    Summary sum = ReadSummary(rec.Err);
    ASSERT_GT(sum.Unchanged, 0) << rec.Err;

    const std::string out = Shell("cd " + Quote(dir.Path) + " && " + cmd + " -nostdin -v warning 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0\n"), std::string::npos) << cmd << "\n" << out;
    // Without setts=pts=DTS FFmpeg warns of H.264 pictures without times.
    EXPECT_EQ(out.find("Timestamps are unset"), std::string::npos) << out;
    const std::string mkv = dir / "clip.mkv";
    EXPECT_EQ(DecodeErrors(mkv), "");
    auto streams = Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quote(mkv));
    EXPECT_EQ(streams, "video\naudio\n");

    // Every picture, none of the empty frames, each at its time in the movie
    // (Matroska counts in milliseconds).
    std::vector<double> inMovie = PictureTimes(dir / "clip.AVI", "dts_time");
    std::vector<double> inMkv = PictureTimes(mkv, "pts_time");
    ASSERT_EQ(inMkv.size(), inMovie.size());
    EXPECT_EQ(static_cast<long>(inMkv.size()), sum.Pictures);
    for (size_t k = 0; k < inMkv.size(); ++k) ASSERT_NEAR(inMkv[k], inMovie[k], 0.001) << "picture " << k;
    const std::string sums = PictureSums(dir / "clip.AVI");
    EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), sum.Pictures);
    EXPECT_EQ(PictureSums(mkv), sums) << "the pictures differ";
    // The sound as it was: the same samples, as long as the frame periods,
    // and the last picture (the recording ended by its time) in its last
    // period.
    const bool eightBit = c.Args.size() == 2;
    const std::string pcm = Shell("ffmpeg -nostdin -v error -i " + Quote(mkv) + " -map 0:a -c:a copy -f " +
                                  (eightBit ? "u8" : "s16le") + " - 2>/dev/null");
    const std::string wave = WaveData(dir / "clip.WAV");
    EXPECT_EQ(pcm.size(), wave.size());
    EXPECT_TRUE(pcm == wave) << "the sound differs";
    const double soundSeconds = static_cast<double>(wave.size()) / (eightBit ? 1 : 4) / 22050;
    EXPECT_NEAR(soundSeconds, sum.Periods / fps, 1 / fps);
    ASSERT_FALSE(inMkv.empty());
    EXPECT_NEAR(inMkv.back() + 1 / fps, soundSeconds, 1 / fps) << "the pictures end away from the sound";
  }
}

}  // namespace
