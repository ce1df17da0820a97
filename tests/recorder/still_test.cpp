// Windows that change little, recorded end to end as a user would, and read
// back by FFmpeg, GStreamer and VLC: a still window, and one that changes
// an 8 x 8 cell at random moments. Built once for each kind of server (with
// DAMAGE and Composite, without DAMAGE, without Composite); the tests read
// what the server offers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

bool ServerHas(const char* name) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_query_extension_reply_t* r =
      xcb_query_extension_reply(c, xcb_query_extension(c, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  bool present = r != nullptr && r->present;
  std::free(r);
  xcb_disconnect(c);
  return present;
}

// Whether the recorder can tell that nothing changed on this server.
bool Knows() { return ServerHas("DAMAGE") && ServerHas("Composite"); }

std::vector<long> Numbers(const std::string& text) {
  std::vector<long> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(std::atol(line.c_str()));
  return v;
}

// The periods at which the movie holds a real picture (its non-empty chunks).
std::vector<long> PicturePeriods(const std::string& movie) {
  return Numbers(Shell("ffprobe -v error -show_entries packet=pts -of csv=p=0 " + Quote(movie)));
}

// The real pictures, one per packet, as R, G, B.
std::vector<std::string> Pictures(const std::string& movie, int w, int h) {
  std::string raw =
      Shell("ffmpeg -nostdin -v error -i " + Quote(movie) + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  std::vector<std::string> out;
  size_t size = static_cast<size_t>(w) * h * 3;
  for (size_t off = 0; off + size <= raw.size(); off += size) out.push_back(raw.substr(off, size));
  return out;
}

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int{static_cast<uint8_t>(a[i])} - int{static_cast<uint8_t>(b[i])});
  return sum / static_cast<double>(a.size());
}

// Correlation of one colour component (0 R, 1 G, 2 B) of two RGB pictures.
double Correlation(const std::string& a, const std::string& b, int c) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  for (size_t i = static_cast<size_t>(c); i < a.size() && i < b.size(); i += 3) {
    double x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
    ++n;
  }
  double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 0 && vb > 0 ? (sab - sa * sb / n) / std::sqrt(va * vb) : 0;
}

struct Outcome {
  int Code = -1;
  std::string Err;
  Summary Sum;
};

Outcome Record(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{VL_VIDLOOM};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  c.Start(all, false, dir.Path);
  Outcome r;
  r.Code = c.Wait(90);
  r.Err = c.Err;
  r.Sum = ReadSummary(c.Err);
  return r;
}

// Runs cvlc as an unprivileged user when we are root (it refuses root).
std::string Vlc(const std::string& args) {
  std::string home = "/tmp/vl-vlchome";
  Shell("mkdir -p " + home + " && chmod 777 " + home);
  std::string prefix = getuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  return Shell(prefix + "env HOME=" + home + " cvlc --play-and-exit --no-audio -I dummy --vout=dummy " + args +
               " 2>&1");
}

// A still window for 10 s: a real picture at the start and at least every
// 2 s, empty records between (every period a picture where the server cannot
// tell); the sound whole; FFmpeg, GStreamer and VLC read it to its length
// and show the window throughout.
TEST(Still, TenSecondsOfAStillWindowPlayInEveryReader) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--counter"}));
  TempDir dir;
  chmod(dir.Path.c_str(), 0777);  // VLC runs as another user
  Outcome r = Record(dir, {"/S:10"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const long periods = r.Sum.Periods;
  EXPECT_GE(periods, 301) << r.Err;
  EXPECT_EQ(r.Sum.Pictures + r.Sum.Unchanged + r.Sum.Repeated, periods) << r.Err;
  const std::string movie = dir / "out.AVI";
  std::vector<long> at = PicturePeriods(movie);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(static_cast<long>(at.size()), r.Sum.Pictures) << "every picture counted is in the file";
  ASSERT_EQ(at.front(), 0);
  // A picture at least every 2 s: the pass that holds each period 60 k is a
  // picture, at that pass's first period; the periods from there to 60 k
  // are its repeats.
  for (long due = 60; due < periods; due += 60) {
    long before = *(std::upper_bound(at.begin(), at.end(), due) - 1);
    EXPECT_LE(due - before, r.Sum.Repeated) << "period " << due << " is in the pass of a picture: " << r.Err;
  }
  // The pass that reaches the end is a real picture. A pass stands for the
  // periods that went by since the one before: its picture at the first of
  // them, then an empty record for each further one, which the summary
  // counts as repeated. So only such repeats may follow the last picture.
  EXPECT_LE(periods - 1 - at.back(), r.Sum.Repeated) << "the last pass is a picture: " << r.Err;
  if (Knows()) {
    // At the start, every 2 s, and the last three periods.
    EXPECT_LE(r.Sum.Pictures, periods / 60 + 5) << r.Err;
    EXPECT_GE(r.Sum.Unchanged, periods - r.Sum.Repeated - r.Sum.Pictures) << r.Err;
  } else {
    EXPECT_EQ(r.Sum.Unchanged, 0) << r.Err;
    EXPECT_EQ(r.Sum.Pictures + r.Sum.Repeated, periods) << "every period grabbed";
  }

  // The sound: every sample once, as long as the periods.
  std::string data = WaveData(dir / "out.WAV");
  EXPECT_EQ(static_cast<long>(data.size()), periods * 735 * 4);
  EXPECT_EQ(CountBreaks16(data), 0);

  // FFmpeg: the header's length, clean decoding, and at a constant rate one
  // frame for every period, each the window.
  EXPECT_EQ(std::atol(Probe(movie)["nb_frames"].c_str()), periods);
  EXPECT_EQ(DecodeErrors(movie), "");
  std::vector<std::string> pictures = Pictures(movie, 320, 240);
  ASSERT_EQ(static_cast<long>(pictures.size()), r.Sum.Pictures);
  const std::string& first = pictures.front();
  EXPECT_EQ(ReadCounter(reinterpret_cast<const uint8_t*>(first.data()), 320, 240), 0u);
  auto frames = Frames(movie, 320, 240);
  EXPECT_EQ(static_cast<long>(frames.size()), periods) << "FFmpeg at a constant rate";
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string f(frames[i].begin(), frames[i].end());
    ASSERT_LT(MeanDifference(f, first), 1.0) << "frame " << i;
  }

  // GStreamer: one buffer per picture at its period's time, the last ending
  // with the movie; each the window.
  std::string gst = Shell("gst-launch-1.0 -v filesrc location=" + Quote(movie) +
                          " ! avidemux ! jpegdec ! videoconvert ! video/x-raw,format=RGB ! "
                          "tee name=t t. ! queue ! fakesink silent=false t. ! queue ! filesink location=" +
                          Quote(dir / "gst.rgb") + " 2>&1");
  EXPECT_EQ(gst.find("ERROR"), std::string::npos) << gst;
  std::vector<double> pts;
  double lastEnd = 0;
  for (size_t p = gst.find("chain   "); p != std::string::npos; p = gst.find("chain   ", p + 1)) {
    int h, m, hd, md;
    double s, ds;
    const char* q = std::strstr(gst.c_str() + p, "pts: ");
    const char* d = std::strstr(gst.c_str() + p, "duration: ");
    if (q == nullptr || d == nullptr || std::sscanf(q, "pts: %d:%d:%lf", &h, &m, &s) != 3 ||
        std::sscanf(d, "duration: %d:%d:%lf", &hd, &md, &ds) != 3)
      continue;
    pts.push_back(h * 3600 + m * 60 + s);
    lastEnd = pts.back() + hd * 3600 + md * 60 + ds;
  }
  ASSERT_EQ(static_cast<long>(pts.size()), r.Sum.Pictures) << gst;
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], at[i] / 30.0, 0.001) << "buffer " << i;
  EXPECT_NEAR(lastEnd, periods / 30.0, 0.002);
  std::string rgb = ReadFile(dir / "gst.rgb");
  ASSERT_EQ(rgb.size(), pts.size() * 320 * 240 * 3);
  for (size_t i = 0; i < pts.size(); ++i)
    EXPECT_LT(MeanDifference(rgb.substr(i * 320 * 240 * 3, size_t{320} * 240 * 3), first), 3.0)
        << "GStreamer buffer " << i;

  // VLC (headless): plays in real time to the movie's length, and every
  // picture its video output shows (a snapshot of each) is the window.
  std::string scenes = dir / "scene";
  Shell("mkdir -p " + Quote(scenes) + " && chmod 777 " + Quote(scenes));
  double t0 = Now();
  std::string vlc = Vlc("--video-filter=scene --scene-format=png --scene-ratio=1 --scene-path=" + Quote(scenes) +
                        " --scene-prefix=s " + Quote(movie));
  double played = Now() - t0;
  EXPECT_GT(played, periods / 30.0 - 0.5) << vlc;
  EXPECT_LT(played, periods / 30.0 + 5.0 * SlowFactor) << vlc;
  // Its own complaints about the file (not those about the missing desktop,
  // sound server or picture converters of a headless run).
  for (const char* what : {"avi demux error", "avcodec decoder error", "mjpeg", "cannot get packet header"}) {
    size_t p = vlc.find(what);
    EXPECT_EQ(p, std::string::npos) << vlc.substr(p == std::string::npos ? 0 : vlc.rfind('\n', p) + 1, 200);
  }
  std::vector<long> shots = Numbers(Shell("ls " + Quote(scenes) + " | wc -l"));
  ASSERT_FALSE(shots.empty());
  EXPECT_GE(shots[0], 20) << "snapshots of what VLC showed";
  // Their pels: each snapshot, decoded by FFmpeg, is the window. VLC writes
  // them stretched to a height of whole blocks (256 rows) and converts the
  // colours with a matrix of its own: scaled back, and compared by
  // correlation and closely.
  std::string all = Shell("ffmpeg -nostdin -v error -i " + Quote(scenes + "/s%05d.png") +
                          " -vf scale=320:240 -f rawvideo -pix_fmt rgb24 -");
  const size_t shot = first.size();
  ASSERT_GE(all.size(), shot);
  const std::string shown = all.substr(0, shot);
  for (int c = 0; c < 3; ++c) EXPECT_GT(Correlation(shown, first, c), 0.95) << "VLC's picture, colour " << c;
  EXPECT_LT(MeanDifference(shown, first), 6.0);
  for (size_t off = 0; off + shot <= all.size(); off += shot)
    ASSERT_LT(MeanDifference(all.substr(off, shot), shown), 1.0) << "VLC snapshot " << off / shot;
}

// An 8 x 8 cell changes at random moments, 250 to 800 ms apart: each change
// is in the first picture after it. Read back exactly (uncompressed): every
// change has a first picture of its own, no later than the recording's clock
// allows, and stays; the periods add up, and the sound is whole.
TEST(Still, EveryRandomChangeIsInTheFirstPictureAfterIt) {
  Fixture window;
  ASSERT_TRUE(window.Start({"--title", "QIVU", "--size", "320x240", "--changes", "250-800"}));
  TempDir dir;
  Outcome r = Record(dir, {"/S:8", "/D:ZOMPA"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  for (int i = 0; i < 20; ++i) window.Proc.Pump(20);
  const long periods = r.Sum.Periods;
  EXPECT_EQ(r.Sum.Pictures + r.Sum.Unchanged + r.Sum.Repeated, periods) << r.Err;
  std::string data = WaveData(dir / "out.WAV");
  EXPECT_EQ(static_cast<long>(data.size()), periods * 735 * 4);
  EXPECT_EQ(CountBreaks16(data), 0);

  struct Change {
    int X, Y;
    uint32_t Rgb;
    double T;
  };
  std::vector<Change> changes;
  std::istringstream log(window.Proc.Out);
  std::string line;
  while (std::getline(log, line)) {
    Change c{};
    size_t k;
    if (std::sscanf(line.c_str(), "change %zu %d %d %x %lf", &k, &c.X, &c.Y, &c.Rgb, &c.T) == 5) changes.push_back(c);
  }
  const std::string movie = dir / "out.AVI";
  std::vector<long> at = PicturePeriods(movie);
  std::vector<std::string> pictures = Pictures(movie, 320, 240);
  ASSERT_EQ(pictures.size(), at.size());
  ASSERT_FALSE(at.empty());
  auto shows = [&](size_t p, const Change& c) {
    for (int y = c.Y; y < c.Y + 8; ++y)
      for (int x = c.X; x < c.X + 8; ++x) {
        const uint8_t* q =
            reinterpret_cast<const uint8_t*>(pictures[p].data()) + (static_cast<size_t>(y) * 320 + x) * 3;
        if (((uint32_t{q[0]} << 16) | (uint32_t{q[1]} << 8) | q[2]) != c.Rgb) return false;
      }
    return true;
  };
  // The first picture that shows each change made while recording; it shows
  // it from then on.
  std::vector<long> firstAt;  // period of that picture
  std::vector<double> times;
  for (const Change& c : changes) {
    size_t p = 0;
    while (p < pictures.size() && !shows(p, c)) ++p;
    if (p == pictures.size()) break;  // made after the last picture
    if (p == 0) continue;             // made before the recording began
    for (size_t q = p; q < pictures.size(); ++q) ASSERT_TRUE(shows(q, c)) << "a change went away at picture " << q;
    firstAt.push_back(at[p]);
    times.push_back(c.T);
  }
  ASSERT_GE(firstAt.size(), 6u) << window.Proc.Out;
  // Each change has its own first picture, none waited for the next change,
  // unless no grab came between the two: changes at least 250 ms apart then
  // fall in one pass that came late and stands for the periods that went by,
  // its picture followed by empty records that the summary counts as
  // repeated (where every period is grabbed, all the empty records after a
  // picture are its pass's repeats).
  for (size_t i = 1; i < firstAt.size(); ++i) {
    EXPECT_LE(firstAt[i - 1], firstAt[i]) << "change " << i;
    if (firstAt[i - 1] != firstAt[i]) continue;
    EXPECT_GT(r.Sum.Repeated, 0) << "changes " << i - 1 << " and " << i << " first at period " << firstAt[i]
                                 << " in a pass that did not lag: " << r.Err;
    if (!Knows()) {
      size_t p = static_cast<size_t>(std::find(at.begin(), at.end(), firstAt[i]) - at.begin());
      long next = p + 1 < at.size() ? at[p + 1] : periods;
      EXPECT_GT(next - firstAt[i], 1) << "changes " << i - 1 << " and " << i << " first at period " << firstAt[i]
                                      << ", a pass of one period";
    }
  }
  // And none waited for a later picture than the clock allows: the period at
  // which a change first shows, less its time on the fixture's clock times
  // 30, is the same for all changes to within a few periods of jitter (a
  // change caught only by the next change or the 2 s picture would come 7
  // to 60 periods late). A recording that lags takes its pictures late, so
  // that changes show at earlier periods: only lateness counts.
  std::vector<double> offsets;
  for (size_t i = 0; i < firstAt.size(); ++i) offsets.push_back(static_cast<double>(firstAt[i]) - times[i] * 30.0);
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted[sorted.size() / 2];
  for (size_t i = 0; i < offsets.size(); ++i)
    EXPECT_LE(offsets[i] - median, 4.0 * SlowFactor) << "change " << i << " first shows at period " << firstAt[i];
  if (Knows()) {
    EXPECT_GT(r.Sum.Unchanged, periods / 2) << "most periods see no change: " << r.Err;
  } else {
    EXPECT_EQ(r.Sum.Unchanged, 0) << r.Err;
  }
}

}  // namespace
