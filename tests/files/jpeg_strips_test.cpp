// Motion JPEG pictures compressed in strips on the worker pool: the joined
// picture is one standard JPEG with restart markers that decodes to exactly
// the pels of the picture compressed in one piece, in libjpeg-turbo, FFmpeg,
// GStreamer and VLC; a failing strip fails its picture alone; codecs close
// while others compress.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builtin_codecs.h"
#include "globals.h"
#include "mjpeg/jpeg_strips.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "settings.h"
#include "threads/work_pool.h"

using namespace mmio_test;

namespace {

// Detail everywhere, so that every block has AC terms and DC changes from
// block to block: gradients, hard edges every few pels and noise.
std::vector<BYTE> Picture(ULONG width, ULONG height, ULONG bitCount, int number) {
  const size_t bytes = bitCount / 8;
  std::vector<BYTE> p(size_t{width} * height * bytes);
  uint32_t seed = 2463534242u + static_cast<uint32_t>(number);
  for (ULONG y = 0; y < height; ++y)
    for (ULONG x = 0; x < width; ++x) {
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      const bool edge = ((x / 5 + y / 7 + static_cast<ULONG>(number)) % 3) == 0;
      // Edges in brightness, as text has them; colour changes slowly.
      const unsigned dark = edge ? 110 : 0;
      const unsigned r = 20 + x * 200 / std::max<ULONG>(1, width) + seed % 24 - dark / 8;
      const unsigned g = 140 + (seed >> 8) % 24 + (y * 90 / std::max<ULONG>(1, height)) - dark;
      const unsigned b = 180 + (seed >> 16) % 24 - dark;
      BYTE* q = &p[(size_t{y} * width + x) * bytes];
      if (bitCount == 16) {
        const unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        q[0] = static_cast<BYTE>(v), q[1] = static_cast<BYTE>(v >> 8);
      } else {
        q[0] = static_cast<BYTE>(b), q[1] = static_cast<BYTE>(g), q[2] = static_cast<BYTE>(r);
        if (bitCount == 32) q[3] = static_cast<BYTE>(seed);  // the unused byte: never read
      }
    }
  return p;
}

// A Motion JPEG codec cut into `strips` strips (0: one piece; -1: as the
// picture's size and the pool decide).
std::unique_ptr<mmio_detail::Codec> MakeCodec(ULONG width, ULONG height, ULONG bitCount, LONG quality, int strips) {
  mmio_detail::SetJpegStrips(strips);
  const mmio_detail::CodecEntry* entry = mmio_detail::FindBuiltInCodec("ULCORT", nullptr, nullptr);
  mmio_detail::CodecSettings settings;
  settings.Source.Width = width;
  settings.Source.Height = height;
  settings.Source.BitCount = bitCount;
  settings.Source.Rate = 30;
  settings.Quality = quality;
  ULONG error = 0;
  std::string why;
  auto codec = entry->Create(*entry, settings, &error, why);
  mmio_detail::SetJpegStrips(-1);
  EXPECT_EQ(error, 0u) << why;
  return codec;
}

std::vector<BYTE> Compress(mmio_detail::Codec& codec, const std::vector<BYTE>& picture, size_t room) {
  std::vector<BYTE> out(room);
  ULONG length = static_cast<ULONG>(room);
  bool key = false;
  std::string why;
  const ULONG rc =
      codec.Compress(picture.data(), static_cast<ULONG>(picture.size()), 0, 1, out.data(), &length, &key, why);
  EXPECT_EQ(rc, 0u) << why;
  out.resize(rc == 0 ? length : 0);
  return out;
}

size_t Room(ULONG width, ULONG height) {
  return mmio_detail::FindBuiltInCodec("ULCORT", nullptr, nullptr)->MaxOutput({}, width, height, 32);
}

// libjpeg-turbo's own decompressor, to B, G, R.
std::vector<BYTE> Decode(const std::vector<BYTE>& jpeg, ULONG width, ULONG height) {
  tjhandle handle = tjInitDecompress();
  std::vector<BYTE> pels(size_t{width} * height * 3);
  int w = 0, h = 0, subsampling = 0, colours = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colours), 0)
      << tjGetErrorStr2(handle);
  EXPECT_EQ(w, static_cast<int>(width));
  EXPECT_EQ(h, static_cast<int>(height));
  EXPECT_EQ(subsampling, TJSAMP_420);
  if (tjDecompress2(handle, jpeg.data(), jpeg.size(), pels.data(), static_cast<int>(width), 0, static_cast<int>(height),
                    TJPF_BGR, 0) != 0) {
    ADD_FAILURE() << "decode: " << tjGetErrorStr2(handle);
    pels.clear();
  }
  tjDestroy(handle);
  return pels;
}

// The restart structure of a JPEG: the interval its DRI gives (0: none) and
// its restart markers in order.
struct Restarts {
  unsigned Interval = 0;
  std::vector<int> Markers;  // 0 to 7
  bool Ended = false;        // EOI last
};
Restarts ReadRestarts(const std::vector<BYTE>& j) {
  Restarts r;
  size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const BYTE marker = j[at + 1];
    const size_t length = (size_t{j[at + 2]} << 8) | j[at + 3];
    if (marker == 0xDD) r.Interval = (unsigned{j[at + 4]} << 8) | j[at + 5];
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  for (; at + 1 < j.size(); ++at) {
    if (j[at] != 0xFF || j[at + 1] == 0x00) continue;
    if (j[at + 1] >= 0xD0 && j[at + 1] <= 0xD7) r.Markers.push_back(j[at + 1] - 0xD0);
    if (j[at + 1] == 0xD9) r.Ended = at + 2 == j.size();
  }
  return r;
}

double Psnr(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// The picture as B, G, R, as the codec takes it in.
std::vector<BYTE> AsBgr(const std::vector<BYTE>& p, ULONG bitCount) {
  std::vector<BYTE> bgr;
  const size_t bytes = bitCount / 8, pels = p.size() / bytes;
  bgr.reserve(pels * 3);
  for (size_t i = 0; i < pels; ++i) {
    const BYTE* q = &p[i * bytes];
    if (bitCount == 16) {
      const unsigned v = q[0] | (unsigned{q[1]} << 8);
      const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
      bgr.insert(bgr.end(), {static_cast<BYTE>((b << 3) | (b >> 2)), static_cast<BYTE>((g << 2) | (g >> 4)),
                             static_cast<BYTE>((r << 3) | (r >> 2))});
    } else {
      bgr.insert(bgr.end(), {q[0], q[1], q[2]});
    }
  }
  return bgr;
}

struct StripCase {
  ULONG Width, Height, BitCount;
  LONG Quality;
  int Strips;
};

// Sizes that do and do not divide into MCU rows and strips, every depth, a
// quality on each side of the change of DCT (96): the strips decode to the
// very pels of the one-piece picture, and carry a restart marker between
// each two, in turn, under an interval that counts one strip's MCUs.
TEST(JpegStrips, DecodeToThePelsOfOnePiece) {
  const StripCase cases[] = {
      {1, 1, 32, -1, 8},        {17, 9, 32, -1, 8},       {33, 40, 32, -1, 3},     {33, 40, 24, 50, 8},
      {33, 40, 16, -1, 2},      {640, 480, 32, 97, 4},    {1920, 1080, 32, -1, 8}, {1920, 1080, 24, 97, 5},
      {1920, 1080, 16, 75, 14}, {3840, 2160, 32, -1, 16},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + " at " + std::to_string(c.BitCount) +
                 " bits, quality " + std::to_string(c.Quality) + ", " + std::to_string(c.Strips) + " strips");
    const std::vector<BYTE> picture = Picture(c.Width, c.Height, c.BitCount, 1);
    auto whole = MakeCodec(c.Width, c.Height, c.BitCount, c.Quality, 0);
    auto strips = MakeCodec(c.Width, c.Height, c.BitCount, c.Quality, c.Strips);
    ASSERT_TRUE(whole && strips);
    const std::vector<BYTE> one = Compress(*whole, picture, Room(c.Width, c.Height));
    const std::vector<BYTE> cut = Compress(*strips, picture, Room(c.Width, c.Height));
    ASSERT_FALSE(one.empty() || cut.empty());

    const std::vector<BYTE> want = Decode(one, c.Width, c.Height), got = Decode(cut, c.Width, c.Height);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "PSNR between them " << Psnr(got, want) << " dB";
    EXPECT_GT(Psnr(want, AsBgr(picture, c.BitCount)), 20.0) << "the pictures compared are the source's";

    const Restarts r = ReadRestarts(cut);
    EXPECT_TRUE(r.Ended);
    const unsigned mcus = (c.Width + 15) / 16 * ((c.Height + 15) / 16);
    if ((c.Height + 15) / 16 < 2) {
      EXPECT_EQ(r.Interval, 0u) << "one MCU row is one piece";
      continue;
    }
    ASSERT_GT(r.Interval, 0u);
    EXPECT_EQ(r.Interval % ((c.Width + 15) / 16), 0u) << "strips of whole MCU rows";
    ASSERT_FALSE(r.Markers.empty());
    for (size_t i = 0; i < r.Markers.size(); ++i) EXPECT_EQ(r.Markers[i], static_cast<int>(i % 8)) << "marker " << i;
    EXPECT_GT(r.Interval * (r.Markers.size() + 1), mcus - 1) << "the intervals cover the picture";
    EXPECT_LT(r.Interval * r.Markers.size(), mcus) << "no interval is empty";
    EXPECT_EQ(ReadRestarts(one).Interval, 0u);
  }
}

// Left to itself the codec cuts large pictures only, into strips for the
// pool's threads; a small picture stays one piece, on the caller.
TEST(JpegStrips, LargePicturesOnlyAreCut) {
  dos::SetWorkPoolWorkers(3);
  auto large = MakeCodec(1920, 1080, 32, -1, -1);
  auto small = MakeCodec(320, 240, 32, -1, -1);
  dos::SetWorkPoolWorkers(-1);
  const Restarts l = ReadRestarts(Compress(*large, Picture(1920, 1080, 32, 2), Room(1920, 1080)));
  const Restarts s = ReadRestarts(Compress(*small, Picture(320, 240, 32, 2), Room(320, 240)));
  EXPECT_GE(l.Markers.size(), 3u) << "at least one strip for each of 4 threads";
  EXPECT_EQ(s.Interval, 0u);
  EXPECT_TRUE(s.Markers.empty());
}

// A strip that the library fails fails its picture, with the library's own
// text, and nothing else: the next picture is whole, the same bytes as
// before, and nothing waits for the failed strip.
TEST(JpegStrips, AFailingStripFailsItsPictureAlone) {
  const ULONG w = 640, h = 480;
  auto codec = MakeCodec(w, h, 32, -1, 6);
  const std::vector<BYTE> picture = Picture(w, h, 32, 3);
  const std::vector<BYTE> good = Compress(*codec, picture, Room(w, h));
  ASSERT_FALSE(good.empty());
  for (int failing : {0, 2, 5}) {
    SCOPED_TRACE("strip " + std::to_string(failing));
    mmio_detail::SetFailingJpegStrip(failing);
    std::vector<BYTE> out(Room(w, h));
    ULONG length = static_cast<ULONG>(out.size());
    bool key = false;
    std::string why;
    const ULONG rc =
        codec->Compress(picture.data(), static_cast<ULONG>(picture.size()), 0, 1, out.data(), &length, &key, why);
    mmio_detail::SetFailingJpegStrip(-1);
    EXPECT_EQ(rc, static_cast<ULONG>(MMIOERR_CODEC_FAILED));
    EXPECT_NE(why.find("Buffer passed to JPEG library is too small"), std::string::npos) << why;
    EXPECT_NE(why.find("rows " + std::to_string(failing * 80) + " to "), std::string::npos) << why;
    EXPECT_TRUE(Compress(*codec, picture, Room(w, h)) == good) << "the strip's compressor is whole again";
  }

  // A destination too small is refused before a byte of it is written.
  std::vector<BYTE> small(good.size() - 1 + 64, 0xA5);
  ULONG length = static_cast<ULONG>(good.size() - 1);
  bool key = false;
  std::string why;
  EXPECT_EQ(codec->Compress(picture.data(), static_cast<ULONG>(picture.size()), 0, 1, small.data(), &length, &key, why),
            static_cast<ULONG>(MMIOERR_BUFFER_TOO_SMALL));
  EXPECT_NE(why.find(std::to_string(good.size()) + " bytes"), std::string::npos) << why;
  EXPECT_EQ(std::count(small.begin(), small.end(), 0xA5), static_cast<long>(small.size()));
}

// In a movie: the picture whose strip failed is refused with the codec's
// error, and the movie holds every other picture, whole.
TEST(JpegStrips, AFailingStripLosesNothingElseOfTheMovie) {
  const LONG w = 640, h = 480;
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", w, h, 32, 30.0);
  mmio_detail::SetJpegStrips(6);
  OpenOutputFiles();
  mmio_detail::SetJpegStrips(-1);
  FrameWriter writer(w * h * 4, false);
  auto picture = [&](int n) { return Picture(static_cast<ULONG>(w), static_cast<ULONG>(h), 32, n); };
  EXPECT_EQ(writer.Write(MovieFile, picture(1), 1), 0);
  EXPECT_EQ(writer.Write(MovieFile, picture(2), 1), 0);
  mmio_detail::SetFailingJpegStrip(3);
  EXPECT_EQ(writer.Write(MovieFile, picture(3), 1), MMIOERR_CODEC_FAILED);
  mmio_detail::SetFailingJpegStrip(-1);
  EXPECT_EQ(writer.Write(MovieFile, picture(4), 1), 0);
  EXPECT_EQ(mmioClose(MovieFile, 0), 0);
  EXPECT_EQ(mmioClose(WaveFile, 0), 0);
  const std::string movie = dir / "out.AVI";
  EXPECT_EQ(Probe(movie, "v", "stream=nb_frames"), "3");
  RunResult r = Shell("ffmpeg -nostdin -v warning -i " + Quote(movie) + " -f null -");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
}

// Codecs share the one pool: one closes (its reference given back) while
// another is compressing on another thread, which goes on unharmed; the last
// to close ends the pool.
TEST(JpegStrips, ACodecClosesWhileAnotherCompresses) {
  const ULONG w = 640, h = 480;
  dos::SetWorkPoolWorkers(2);
  auto first = MakeCodec(w, h, 32, -1, 4);
  auto second = MakeCodec(w, h, 32, -1, 4);
  dos::SetWorkPoolWorkers(-1);
  const std::vector<BYTE> picture = Picture(w, h, 32, 4);
  const std::vector<BYTE> want = Compress(*second, picture, Room(w, h));
  std::atomic<int> done{0}, wrong{0};
  std::thread user([&] {
    for (int i = 0; i < 40; ++i) {
      if (Compress(*second, picture, Room(w, h)) != want) wrong.fetch_add(1);
      done.fetch_add(1);
    }
  });
  while (done.load() < 5) std::this_thread::yield();
  const std::vector<BYTE> own = Compress(*first, picture, Room(w, h));
  EXPECT_TRUE(own == want);
  first.reset();
  user.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), 40);
  second.reset();
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A picture in strips or in one piece takes resident memory for what the
// codec writes, not for the largest picture the library could make: a
// 3840 x 2160 codec set up and used once, into a destination of the
// bound's size as the recorder's, adds less than a third of its 33 MB
// picture (the one-piece codec's own room of that bound, 25 MB, stayed
// resident when it was written ahead).
TEST(JpegStrips, ResidentMemoryIsWhatThePictureTakes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and allocator make the resident set another thing";
#endif
  const ULONG w = 3840, h = 2160;
  const std::vector<BYTE> picture = Picture(w, h, 32, 5);
  std::vector<BYTE> out(Room(w, h), 0);  // written once: resident before the codec is
  for (int strips : {16, 0}) {
    SCOPED_TRACE(strips ? "in 16 strips" : "in one piece");
    const long before = ResidentKb();
    auto codec = MakeCodec(w, h, 32, -1, strips);
    ULONG length = static_cast<ULONG>(out.size());
    bool key = false;
    std::string why;
    ASSERT_EQ(codec->Compress(picture.data(), static_cast<ULONG>(picture.size()), 0, 1, out.data(), &length, &key, why),
              0u)
        << why;
    const long added = ResidentKb() - before;
    EXPECT_LT(added, 11 * 1024) << "kB resident for the codec; the compressed picture is " << length / 1024 << " kB";
  }
}

std::vector<BYTE> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// readers.sh's key=value lines.
std::map<std::string, std::string> Readers(const std::string& movie) {
  RunResult r = Shell(std::string(VL_READERS) + " " + Quote(movie));
  std::map<std::string, std::string> values;
  size_t at = 0;
  while (at < r.Out.size()) {
    size_t end = r.Out.find('\n', at);
    if (end == std::string::npos) end = r.Out.size();
    const std::string line = r.Out.substr(at, end - at);
    if (size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  values["stderr"] = r.Err;
  return values;
}

// Movies of the same pictures, one cut into strips and one not, decode to
// the same pels in FFmpeg and in GStreamer, and the cut one reads in every
// reader without a warning (VLC's end-of-file one aside).
TEST(JpegStrips, MoviesDecodeAlikeInEveryReader) {
  const LONG w = 1920, h = 1080;
  TempDir dir;
  auto record = [&](const std::string& name, int strips) {
    SetUpRecording(dir / name, "ULCORT", w, h, 32, 30.0);
    mmio_detail::SetJpegStrips(strips);
    OpenOutputFiles();
    mmio_detail::SetJpegStrips(-1);
    FrameWriter writer(w * h * 4, false);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(writer.Write(MovieFile, Picture(static_cast<ULONG>(w), static_cast<ULONG>(h), 32, 10 + i), 1), 0);
    EXPECT_EQ(mmioClose(MovieFile, 0), 0);
    EXPECT_EQ(mmioClose(WaveFile, 0), 0);
    return dir / (name + ".AVI");
  };
  const std::string cut = record("cut", 8), whole = record("whole", 0);

  for (const char* reader : {"ffmpeg", "gstreamer"}) {
    SCOPED_TRACE(reader);
    std::vector<BYTE> pels[2];
    int i = 0;
    for (const std::string& movie : {cut, whole}) {
      const std::string out = movie + "." + reader + ".bgr";
      const std::string command =
          std::string(reader) == "ffmpeg"
              ? "ffmpeg -nostdin -v error -i " + Quote(movie) + " -f rawvideo -pix_fmt bgr24 -y " + Quote(out)
              : "gst-launch-1.0 -q filesrc location=" + Quote(movie) +
                    " ! avidemux ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! filesink location=" + Quote(out);
      RunResult r = Shell(command);
      EXPECT_EQ(r.Status, 0) << r.Err;
      pels[i++] = ReadAll(out);
    }
    EXPECT_EQ(pels[0].size(), size_t{3} * w * h * 3);
    EXPECT_TRUE(pels[0] == pels[1]) << "the strips decode as the one piece";
  }

  std::map<std::string, std::string> v = Readers(cut);
  EXPECT_EQ(v["ffmpeg_messages"], "0") << v["stderr"];
  EXPECT_EQ(v["ffmpeg_frames"], "3");
  EXPECT_EQ(v["gst_rc"], "0") << v["stderr"];
  EXPECT_EQ(v["gst_messages"], "0") << v["stderr"];
  EXPECT_EQ(v["vlc_messages"], "0") << v["stderr"];
  EXPECT_EQ(v["vlc_eof"], "1") << v["stderr"];
}

}  // namespace

// Told which rows changed, the codec compresses only the strips that hold
// them: the picture is byte for byte the one compressed whole. A change
// outside the rows told is not looked for (row 0 below), which shows that
// the other strips kept what they made of the last picture.
TEST(JpegStrips, OnlyTheStripsOfTheChangedRowsAreCompressedAgain) {
  const ULONG w = 1920, h = 1080;
  for (ULONG bitCount : {32u, 16u}) {
    SCOPED_TRACE(std::to_string(bitCount) + " bits");
    const size_t bytes = bitCount / 8, row = size_t{w} * bytes;
    const std::vector<BYTE> before = Picture(w, h, bitCount, 4), other = Picture(w, h, bitCount, 5);
    // Rows 500 to 509 as the other picture has them: within one strip or
    // across two, whatever the strips' height.
    std::vector<BYTE> after = before;
    std::copy_n(other.begin() + static_cast<long>(500 * row), 10 * row, after.begin() + static_cast<long>(500 * row));
    auto fresh = MakeCodec(w, h, bitCount, -1, 8);
    const std::vector<BYTE> want = Compress(*fresh, after, Room(w, h));

    auto codec = MakeCodec(w, h, bitCount, -1, 8);
    ASSERT_FALSE(Compress(*codec, before, Room(w, h)).empty());
    // The source buffer is refilled in place, as the recorder's is.
    std::vector<BYTE> source = after;
    std::copy_n(other.begin(), row, source.begin());  // row 0 changed too, but not told
    codec->SetChangedRows(500, 10);
    const std::vector<BYTE> got = Compress(*codec, source, Room(w, h));
    EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
    // Told nothing, it compresses every strip: row 0 is seen.
    EXPECT_FALSE(Compress(*codec, source, Room(w, h)) == want);
    // After a failed picture every strip is compressed again.
    mmio_detail::SetFailingJpegStrip(7);
    std::vector<BYTE> out(Room(w, h));
    ULONG length = static_cast<ULONG>(out.size());
    bool key = false;
    std::string why;
    EXPECT_NE(codec->Compress(before.data(), static_cast<ULONG>(before.size()), 0, 1, out.data(), &length, &key, why),
              0u);
    mmio_detail::SetFailingJpegStrip(-1);
    codec->SetChangedRows(500, 10);
    EXPECT_TRUE(Compress(*codec, after, Room(w, h)) == want);
  }
}
