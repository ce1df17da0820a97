// Movies and wave files made through OpenOutputFiles and the write records,
// read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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
  LONG Width = 37, Height = 24;
};

std::string Name(const PictureCase& c) {
  return std::string(c.Codec) + " " + std::to_string(c.BitCount) + (c.KeepRowOrder ? " bottom-up" : "") + " " +
         std::to_string(c.Width) + " x " + std::to_string(c.Height);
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
// right way up (Motion JPEG of bottom-up rows upside down). 37 and 1001 pels
// across give rows that are no multiple of 4 bytes; 1001 x 1100 pictures are
// packed in strips on several threads.
TEST(Movie, PicturesComeBackAsWrittenTheRightWayUp) {
  const PictureCase cases[] = {
      {"ZOMPA", 32, false},
      {"ZOMPA", 24, false},
      {"ZOMPA", 16, false},
      {"ZOMPA", 24, true},
      {"ULCORT", 32, false},
      {"ULCORT", 24, false},
      {"ULCORT", 16, false},
      {"ULCORT", 32, true},
      {"ZOMPA", 32, false, 1001, 1100},
      {"ZOMPA", 16, true, 1001, 1100},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(Name(c));
    const LONG w = c.Width, h = c.Height;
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
        std::copy_n(want.begin() + static_cast<long>(y * row), row,
                    flipped.begin() + static_cast<long>((h - 1 - y) * row));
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
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 24, false), periods[i]), 0);
    ClosePair();
    const std::string movie = dir / "out.AVI";
    EXPECT_EQ(Probe(movie, "v", "stream=nb_frames"), "7");
    EXPECT_EQ(Probe(movie, "v", "stream=duration"), "0.280000");
    // The pictures' presentation times: 0, then 1, then 5 periods.
    EXPECT_EQ(Probe(movie, "v", "packet=pts"), "0\n1\n5");
    RunResult all =
        Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -vsync passthrough -f rawvideo -pix_fmt bgr24 -");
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

// A picture said to be unchanged is handed back as the last one was
// compressed, without a compression: the source below does change, so only a
// picture not compressed anew comes back as the first. Said of a source that
// is not the one compressed last, it is compressed.
TEST(Movie, AnUnchangedPictureIsTheLastCompressedOneAgain) {
  TempDir dir;
  const LONG w = 64, h = 32;
  SetUpRecording(dir / "out", "ULCORT", w, h, 32, 25.0);
  TotalFrames = 1000;
  OpenOutputFiles();
  FrameWriter writer(w * h * 4, false);
  ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 0), w, h, 32, false), 1), 0);
  const LONG first = writer.LastLength();
  writer.SetSourceUnchanged(true);
  ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 1), w, h, 32, false), 1), 0);
  EXPECT_EQ(writer.LastLength(), first);
  writer.SetSourceUnchanged(false);
  ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, 1), w, h, 32, false), 1), 0);
  ClosePair();
  const std::string movie = dir / "out.AVI";
  EXPECT_EQ(Probe(movie, "v", "packet=flags"), "K_\nK_\nK_");
  RunResult all =
      Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 -");
  EXPECT_EQ(all.Err, "");
  const size_t frame = static_cast<size_t>(w) * h * 3;
  ASSERT_EQ(all.Out.size(), 3 * frame);
  EXPECT_EQ(all.Out.substr(0, frame), all.Out.substr(frame, frame));
  EXPECT_NE(all.Out.substr(frame, frame), all.Out.substr(2 * frame, frame));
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
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size())), static_cast<LONG>(sound.size()));
    if (BlockAlign > 1) mmioWrite(WaveFile, sound.data(), 1);
    ASSERT_EQ(WriteOneRecord(MovieFile, 8 * 8 * 4), 0);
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

namespace {

// The movie's structure as a reader walks it, independent of the writer.
struct Walk {
  std::string Bytes;
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= Bytes.size()) std::memcpy(&v, Bytes.data() + at, 4);
    return v;
  }
  std::string Tag(size_t at) const { return at + 4 <= Bytes.size() ? Bytes.substr(at, 4) : ""; }
  // The position of the first chunk or list tagged tag within [from, to).
  size_t Find(const std::string& tag, size_t from, size_t to) const {
    for (size_t at = from; at + 8 <= to;) {
      if (Tag(at) == tag) return at;
      if (Tag(at) == "LIST" || Tag(at) == "RIFF") {
        size_t inner = Find(tag, at + 12, std::min<size_t>(to, at + 8 + U32(at + 4)));
        if (inner != std::string::npos) return inner;
      }
      at += 8 + U32(at + 4) + U32(at + 4) % 2;
    }
    return std::string::npos;
  }
};

struct Chunk {
  size_t At;
  uint32_t Size;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// After a normal close both indexes list every chunk of the movie, in order,
// the empty records of repeated periods as chunks of 0 bytes that are no key
// pictures, every picture as a key picture; each standard index chunk covers
// at most 4 s, and the super index points at each of them.
TEST(Movie, BothIndexesListEveryChunkWithItsKeyFlag) {
  for (const char* codec : {"ULCORT", "ZOMPA"}) {
    SCOPED_TRACE(codec);
    TempDir dir;
    const LONG w = 32, h = 16;
    SetUpRecording(dir / "out", codec, w, h, 32, 25.0);  // 100 periods in 4 s
    OpenOutputFiles();
    FrameWriter writer(w * h * 4, RecordingSettings.PassRawFrames);
    // Spans filled to the last entry, crossed by one record, and crossed
    // twice by another.
    const LONG periods[] = {1, 4, 2, 93, 1, 130, 1, 250, 3};
    long total = 0;
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), periods[i]), 0);
      total += periods[i];
    }
    ClosePair();
    Walk m{ReadFile(dir / "out.AVI")};
    ASSERT_EQ(m.Tag(0), "RIFF");
    ASSERT_EQ(m.U32(4) + 8, m.Bytes.size());
    const size_t movi = m.Find("LIST", 12 + 8 + m.U32(16), m.Bytes.size());
    ASSERT_EQ(m.Tag(movi + 8), "movi");
    const size_t moviEnd = movi + 8 + m.U32(movi + 4);

    // The chunks as they lie in the movie list.
    std::vector<Chunk> chunks;
    std::vector<size_t> indexChunks;
    for (size_t at = movi + 12; at < moviEnd; at += 8 + m.U32(at + 4) + m.U32(at + 4) % 2) {
      if (m.Tag(at) == "ix00") indexChunks.push_back(at);
      else if (m.Tag(at) == "00dc" || m.Tag(at) == "00db") chunks.push_back({at, m.U32(at + 4)});
      else FAIL() << "chunk " << m.Tag(at) << " at " << at;
    }
    ASSERT_EQ(chunks.size(), static_cast<size_t>(total));
    const size_t avih = m.Find("avih", 12, movi), strh = m.Find("strh", 12, movi);
    EXPECT_EQ(m.U32(avih + 8 + 16), total) << "avih frames";
    EXPECT_EQ(m.U32(strh + 8 + 32), total) << "strh length";

    // The super index and the standard index chunks it points at.
    const size_t indx = m.Find("indx", 12, movi);
    ASSERT_NE(indx, std::string::npos);
    EXPECT_EQ(m.Bytes[indx + 8], 4) << "longs per entry";
    EXPECT_EQ(m.Bytes[indx + 11], 0) << "an index of indexes";
    const uint32_t spans = m.U32(indx + 12);
    ASSERT_EQ(spans, indexChunks.size());
    size_t next = 0;
    for (uint32_t s = 0; s < spans; ++s) {
      const size_t e = indx + 32 + size_t{16} * s;
      const size_t ix = m.U32(e);
      ASSERT_EQ(m.U32(e + 4), 0u);
      ASSERT_EQ(ix, indexChunks[s]);
      EXPECT_EQ(m.U32(e + 8), 8 + m.U32(ix + 4));
      const uint32_t inUse = m.U32(ix + 12);
      EXPECT_EQ(m.U32(e + 12), inUse) << "the span's duration in periods";
      EXPECT_LE(inUse, 100u) << "span " << s << " covers more than 4 s";
      EXPECT_EQ(m.Bytes[ix + 11], 1) << "an index of chunks";
      const uint64_t base = m.U32(ix + 20) | uint64_t{m.U32(ix + 24)} << 32;
      for (uint32_t k = 0; k < inUse; ++k, ++next) {
        ASSERT_LT(next, chunks.size());
        const uint32_t size = m.U32(ix + 32 + size_t{8} * k + 4);
        EXPECT_EQ(base + m.U32(ix + 32 + size_t{8} * k) - 8, chunks[next].At) << "entry " << next;
        EXPECT_EQ(size & 0x7FFFFFFFu, chunks[next].Size) << "entry " << next;
        EXPECT_EQ((size & 0x80000000u) == 0, chunks[next].Size > 0) << "key flag of entry " << next;
      }
    }
    EXPECT_EQ(next, chunks.size()) << "chunks the standard indexes list";

    // idx1, after the movie list, offsets from its type tag.
    ASSERT_EQ(m.Tag(moviEnd), "idx1");
    ASSERT_EQ(m.U32(moviEnd + 4), 16 * chunks.size());
    for (size_t k = 0; k < chunks.size(); ++k) {
      const size_t e = moviEnd + 8 + 16 * k;
      EXPECT_EQ(movi + 8 + m.U32(e + 8), chunks[k].At) << "idx1 entry " << k;
      EXPECT_EQ(m.U32(e + 12), chunks[k].Size) << "idx1 entry " << k;
      EXPECT_EQ(m.U32(e + 4), chunks[k].Size > 0 ? 0x10u : 0u) << "idx1 key flag of entry " << k;
    }
    EXPECT_EQ(Probe(dir / "out.AVI", "v", "stream=nb_frames"), std::to_string(total));
    RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
    EXPECT_EQ(decode.Err, "");
  }
}

namespace {

// The registry states each codec's largest output for a picture: what a
// compressed-frame buffer needs, more than the raw picture for a few pels.
TEST(CodecRegistry, LargestOutputForAPictureOfAGivenSize) {
  struct Case {
    const char* Module;
    ULONG W, H, Bits;
    ULONG AtLeast, AtMost;
    LONG Result;
  } cases[] = {
      {"ULCORT", 1, 1, 32, 600, 5000, 0},  // headers and one block of each component
      {"ULCORT", 15, 9, 24, 405, 10000, 0},
      {"ULCORT", 1920, 1080, 32, 1920 * 1080 * 3 / 2, 1920 * 1080 * 4, 0},
      {"ZOMPA", 15, 9, 16, 48 * 9, 48 * 9, 0},  // 24-bit rows padded to 4 bytes
      {"zompa", 1, 1, 32, 4, 4, 0},
      {"NOPE", 8, 8, 32, 0, 0, static_cast<LONG>(MMIOERR_CODEC_NOT_FOUND)},
      {"ULCORT", 0, 8, 32, 0, 0, static_cast<LONG>(MMIOERR_CODEC_FAILED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Module) + " " + std::to_string(c.W) + "x" + std::to_string(c.H));
    CODECINIFILEINFO ini{};
    ini.ulStructLen = 404;
    std::snprintf(ini.szDLLName, sizeof ini.szDLLName, "%s", c.Module);
    std::snprintf(ini.szProcName, sizeof ini.szProcName, "CodecEntry");
    CODECVIDEOHEADER source{};
    source.ulStructLen = 32;
    source.cx = c.W;
    source.cy = c.H;
    source.cPlanes = 1;
    source.cBitCount = static_cast<USHORT>(c.Bits);
    ULONG most = 99;
    EXPECT_EQ(mmioQueryCODECMaxOutput(&ini, MMIO_FINDPROC | MMIO_MATCHDLL | MMIO_MATCHPROCEDURENAME, &source, &most),
              c.Result);
    EXPECT_GE(most, c.AtLeast);
    EXPECT_LE(most, c.AtMost);
    EXPECT_EQ(ini.ulCompressType, 0u) << "the caller's record stays as it was";
  }
}

}  // namespace
