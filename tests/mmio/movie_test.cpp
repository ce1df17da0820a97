// Movies and wave files made through OpenOutputFiles and the write records,
// read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "globals.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "settings.h"

using namespace mmio_test;

namespace {

struct PictureCase {
  const char* Codec;
  LONG BitCount;
  bool KeepRowOrder;
};

std::string Name(const PictureCase& c) {
  return std::string(c.Codec) + " " + std::to_string(c.BitCount) + (c.KeepRowOrder ? " bottom-up" : "");
}

double MeanDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return a.empty() ? 1e9 : sum / static_cast<double>(a.size());
}

void ClosePair() {
  EXPECT_EQ(mmioClose(MovieFile, 0), 0);
  EXPECT_EQ(mmioClose(WaveFile, 0), 0);
}

// Every combination of codec, display depth and row order: the stream is what
// the codec says, the size and frame rate are the headers', and the first
// picture comes back as written (raw exactly, Motion JPEG closely), the
// right way up (Motion JPEG of bottom-up rows upside down). 37 pels across gives rows that are no multiple of 4 bytes.
TEST(Movie, PicturesComeBackAsWrittenTheRightWayUp) {
  const PictureCase cases[] = {
      {"ZOMPA", 32, false}, {"ZOMPA", 24, false}, {"ZOMPA", 16, false}, {"ZOMPA", 24, true},
      {"ULCORT", 32, false}, {"ULCORT", 24, false}, {"ULCORT", 16, false}, {"ULCORT", 32, true},
  };
  const LONG w = 37, h = 24;
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(Name(c));
    TempDir dir;
    SetUpRecording(dir / "out", c.Codec, w, h, c.BitCount, 29.97, c.KeepRowOrder);
    OpenOutputFiles();
    const LONG packedSize = w * h * c.BitCount / 8;
    FrameWriter writer(packedSize, RecordingSettings.PassRawFrames);
    std::vector<BYTE> picture = Pattern(w, h, 1);
    ASSERT_EQ(writer.Write(MovieFile, Pack(picture, w, h, c.BitCount, c.KeepRowOrder), 1), 0);
    ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 2), w, h, c.BitCount, c.KeepRowOrder), 1), 0);
    if (!RecordingSettings.PassRawFrames) {
      EXPECT_LT(writer.LastLength(), packedSize);
    }
    ClosePair();

    const std::string movie = dir / "out.AVI";
    const bool raw = std::string(c.Codec) == "ZOMPA";
    EXPECT_EQ(Probe(movie, "v", "stream=codec_name"), raw ? "rawvideo" : "mjpeg");
    EXPECT_EQ(Probe(movie, "v", "stream=width"), std::to_string(w));
    EXPECT_EQ(Probe(movie, "v", "stream=height"), std::to_string(h));
    EXPECT_EQ(Probe(movie, "v", "stream=r_frame_rate"), "2997/100");
    EXPECT_EQ(Probe(movie, "v", "stream=nb_frames"), "2");
    std::string errors;
    std::vector<BYTE> got = DecodeFirstPicture(movie, w, h, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(got.size(), picture.size());
    std::vector<BYTE> want = Expected(picture, w, h, c.BitCount);
    // A raw movie describes its row order; Motion JPEG stores the rows as
    // they come, so bottom-up rows play upside down.
    const bool upsideDown = !raw && c.KeepRowOrder;
    if (upsideDown) {
      std::vector<BYTE> flipped(want.size());
      const size_t row = static_cast<size_t>(w) * 3;
      for (LONG y = 0; y < h; ++y)
        std::copy_n(want.begin() + static_cast<long>(y * row), row, flipped.begin() + static_cast<long>((h - 1 - y) * row));
      want = flipped;
    }
    if (raw) {
      EXPECT_TRUE(got == want) << "mean difference " << MeanDifference(got, want);
    } else {
      EXPECT_LT(MeanDifference(got, want), 4.0);
      // The top row is dark in green, the bottom row bright (the other way
      // round when upside down).
      const BYTE top = got[1], bottom = got[(static_cast<size_t>(h - 1) * w) * 3 + 1];
      EXPECT_LT(upsideDown ? bottom : top, 40);
      EXPECT_GT(upsideDown ? top : bottom, 215);
    }
  }
}

// A picture that stands for several frame periods is followed by empty
// frames: the movie's length is the number of periods, each picture is shown
// from its own period on, and the header counts the frames the file holds,
// not the planned length.
TEST(Movie, RepeatedPeriodsKeepTheMovieInStep) {
  for (const char* codec : {"ZOMPA", "ULCORT"}) {
    SCOPED_TRACE(codec);
    TempDir dir;
    const LONG w = 64, h = 32;
    SetUpRecording(dir / "out", codec, w, h, 24, 25.0);
    TotalFrames = 1000;
    OpenOutputFiles();
    FrameWriter writer(w * h * 3, RecordingSettings.PassRawFrames);
    const LONG periods[] = {1, 4, 2};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 24, false), periods[i]), 0);
    ClosePair();
    const std::string movie = dir / "out.AVI";
    EXPECT_EQ(Probe(movie, "v", "stream=nb_frames"), "7");
    EXPECT_EQ(Probe(movie, "v", "stream=duration"), "0.280000");
    // The pictures' presentation times: 0, then 1, then 5 periods.
    EXPECT_EQ(Probe(movie, "v", "packet=pts"), "0\n1\n5");
    RunResult all = Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -vsync passthrough -f rawvideo -pix_fmt bgr24 -");
    EXPECT_EQ(all.Err, "");
    const size_t frame = static_cast<size_t>(w) * h * 3;
    ASSERT_EQ(all.Out.size(), 3 * frame);
    for (int i = 0; i < 3; ++i) {
      // Blue tells the pictures apart: 40 + 50 * number.
      EXPECT_NEAR(static_cast<unsigned char>(all.Out[i * frame]), 40 + 50 * i, 6) << "picture " << i;
    }
  }
}

// An unchanged picture is written as an empty record, uncompressed movies
// included: it repeats the picture before it, only real pictures are
// packets to a reader, and a raw record of any other short length is still
// refused. (FFmpeg shows a picture for one period after the last packet,
// whatever the length: the recording engine ends a movie on a real picture.)
TEST(Movie, EmptyRecordsRepeatTheLastPicture) {
  for (const char* codec : {"ZOMPA", "ULCORT"}) {
    SCOPED_TRACE(codec);
    TempDir dir;
    const LONG w = 64, h = 32;
    SetUpRecording(dir / "out", codec, w, h, 32, 25.0);
    TotalFrames = 1000;
    OpenOutputFiles();
    FrameWriter writer(w * h * 4, RecordingSettings.PassRawFrames);
    ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 0), w, h, 32, false), 1), 0);
    ASSERT_EQ(writer.WriteEmpty(MovieFile, 1), 0);
    ASSERT_EQ(writer.WriteEmpty(MovieFile, 3), 0);
    ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 1), w, h, 32, false), 1), 0);
    if (RecordingSettings.PassRawFrames) {
      RECORDTABWRITE shortRecord{};
      std::vector<BYTE> bytes(16);
      shortRecord.pRecord = bytes.data();
      shortRecord.ulLength = 16;
      TRACKMAPWRITE map{0, 1, &shortRecord};
      MMMULTITRACKWRITE request{1, &map, 0, 0};
      EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &request, 16), MMIOERR_INVALID_STRUCTURE);
    }
    ClosePair();
    const std::string movie = dir / "out.AVI";
    EXPECT_EQ(Probe(movie, "v", "stream=nb_frames"), "6");
    EXPECT_EQ(Probe(movie, "v", "packet=pts"), "0\n5");
    EXPECT_EQ(Probe(movie, "v", "packet=flags"), "K_\nK_");
    RunResult all =
        Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 -");
    EXPECT_EQ(all.Err, "");
    const size_t frame = static_cast<size_t>(w) * h * 3;
    ASSERT_EQ(all.Out.size(), 2 * frame);
    EXPECT_NEAR(static_cast<unsigned char>(all.Out[0]), 40, 6);
    EXPECT_NEAR(static_cast<unsigned char>(all.Out[frame]), 90, 6);
  }
}

TEST(Wave, FormatAndLengthAreTheHeadersAndTheBytesWritten) {
  struct Case {
    LONG Channels, SampleBytes;
    const char* Codec;
  } cases[] = {{2, 2, "pcm_s16le"}, {1, 1, "pcm_u8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Codec);
    TempDir dir;
    SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30.0);
    RecordingSettings.Channels = c.Channels;
    RecordingSettings.SampleBytes = c.SampleBytes;
    BlockAlign = c.Channels * c.SampleBytes;
    OpenOutputFiles();
    // 22050 sample frames in buffers of 735, then half a sample frame that
    // must not be counted.
    std::vector<char> sound(static_cast<size_t>(735 * BlockAlign));
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size())), static_cast<LONG>(sound.size()));
    if (BlockAlign > 1) mmioWrite(WaveFile, sound.data(), 1);
    ClosePair();
    const std::string wave = dir / "out.WAV";
    EXPECT_EQ(Probe(wave, "a", "stream=codec_name"), c.Codec);
    EXPECT_EQ(Probe(wave, "a", "stream=sample_rate"), "22050");
    EXPECT_EQ(Probe(wave, "a", "stream=channels"), std::to_string(c.Channels));
    EXPECT_EQ(Probe(wave, "a", "stream=duration"), "1.000000");
    EXPECT_EQ(std::filesystem::file_size(wave), 44u + 22050u * BlockAlign);
    RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(wave) + " -f null -");
    EXPECT_EQ(decode.Err, "");
  }
}

}  // namespace
