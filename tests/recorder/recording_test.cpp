// The program end to end, as a user runs it: a real window under a private X
// server with openbox, real line-in through a private sound server playing a
// counting pattern, and the files read back by ffprobe / ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <list>
#include <map>

#include "counter_pattern.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

struct RunResult {
  int Code = -1;
  double Seconds = 0;
  std::string Err;
  Summary Sum;
};

RunResult Vidloom(const TempDir& dir, std::vector<std::string> args, double timeout = 60) {
  std::vector<std::string> all{VL_VIDLOOM};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  double t0 = Now();
  c.Start(all, false, dir.Path);
  RunResult r;
  r.Code = c.Wait(timeout);
  r.Seconds = Now() - t0;
  r.Err = c.Err;
  r.Sum = ReadSummary(c.Err);
  return r;
}

long ToLong(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atol(it->second.c_str());
}

class Recording : public ::testing::Test {
 protected:
  TempDir Dir;
  Fixture Window;
  void Open(const std::vector<std::string>& args) { ASSERT_TRUE(Window.Start(args)) << Window.Proc.Err; }
};

TEST_F(Recording, ThreeSecondsAtThirtyFramesKeepPictureAndSoundInStep) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"});
  RunResult r = Vidloom(Dir, {"/S:3"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // Without lag the loop makes TotalFrames + 1 passes.
  EXPECT_GE(r.Sum.Periods, 91) << r.Err;
  EXPECT_LE(r.Sum.Periods, 91 + 30) << r.Err;
  EXPECT_EQ(r.Sum.Pictures + r.Sum.Unchanged + r.Sum.Repeated, r.Sum.Periods);
  // Nothing but the summary line on success.
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;

  auto movie = Probe(Dir / "out.AVI");
  EXPECT_EQ(movie["codec_name"], "mjpeg");
  EXPECT_EQ(movie["width"], "320");
  EXPECT_EQ(movie["height"], "240");
  EXPECT_EQ(movie["r_frame_rate"], "30/1");
  EXPECT_EQ(ToLong(movie, "nb_frames"), r.Sum.Periods) << "frames, repeats included";
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");

  auto wave = Probe(Dir / "out.WAV");
  EXPECT_EQ(wave["codec_name"], "pcm_s16le");
  EXPECT_EQ(wave["sample_rate"], "22050");
  EXPECT_EQ(wave["channels"], "2");
  EXPECT_EQ(DecodeErrors(Dir / "out.WAV"), "");
  std::string data = WaveData(Dir / "out.WAV");
  // 735 sample frames of 4 bytes per period, exactly, at 22050 Hz and 30 fps.
  EXPECT_EQ(static_cast<long>(data.size()), r.Sum.Periods * 735 * 4);
  EXPECT_EQ(CountBreaks16(data), 0) << "every sample once and in order";

  // The pictures show the fixture's counter rising, the right way up.
  auto frames = Frames(Dir / "out.AVI", 320, 240);
  ASSERT_EQ(static_cast<long>(frames.size()), r.Sum.Periods);
  uint32_t first = ReadCounter(frames.front().data(), 320, 240);
  uint32_t last = ReadCounter(frames.back().data(), 320, 240);
  long backwards = 0;
  for (size_t i = 1; i < frames.size(); ++i)
    if (ReadCounter(frames[i].data(), 320, 240) < ReadCounter(frames[i - 1].data(), 320, 240)) ++backwards;
  EXPECT_EQ(backwards, 0);
  // The fixture means to draw every 20 ms, but a loaded machine (or a
  // sanitizer build of it) draws far fewer: 58 in 3 s were seen. The
  // recording follows whatever it draws.
  EXPECT_GT(last, first + 10) << "the pictures follow the window's drawing";
  EXPECT_LT(last, first + 400);
}

TEST_F(Recording, KeepRowOrderStoresPicturesUpsideDown) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"});
  RunResult r = Vidloom(Dir, {"/S:1", "/L"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto frames = Frames(Dir / "out.AVI", 320, 240);
  ASSERT_GT(frames.size(), 20u);
  uint32_t a = ReadCounter(frames[2].data(), 320, 240, true);
  uint32_t b = ReadCounter(frames.back().data(), 320, 240, true);
  EXPECT_GT(b, a) << "the counter reads from the bottom: rows kept bottom row first";
  EXPECT_LT(b, a + 200);
}

TEST_F(Recording, MonoEightBitSound) {
  Open({"--title", "QIVU", "--size", "160x120"});
  RunResult r = Vidloom(Dir, {"/S:1", "/O", "/8"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto wave = Probe(Dir / "out.WAV");
  EXPECT_EQ(wave["codec_name"], "pcm_u8");
  EXPECT_EQ(wave["channels"], "1");
  EXPECT_EQ(static_cast<long>(WaveData(Dir / "out.WAV").size()), r.Sum.Periods * 735);
}

TEST_F(Recording, UncompressedMovieHoldsTheExactPels) {
  Open({"--title", "QIVU", "--size", "161x120", "--solid", "3366CC"});
  RunResult r = Vidloom(Dir, {"/S:1", "/D:ZOMPA"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto movie = Probe(Dir / "out.AVI");
  EXPECT_EQ(movie["codec_name"], "rawvideo");
  EXPECT_EQ(movie["width"], "161");
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  auto frames = Frames(Dir / "out.AVI", 161, 120);
  ASSERT_FALSE(frames.empty());
  const auto& f = frames.back();
  for (size_t i = 0; i < f.size(); i += 3) {
    ASSERT_EQ(f[i], 0x33) << i;
    ASSERT_EQ(f[i + 1], 0x66) << i;
    ASSERT_EQ(f[i + 2], 0xCC) << i;
  }
}

// Windows of a few pels record in every codec: a JPEG of them is larger than
// the raw picture, and the codec's output buffer is sized for it.
TEST_F(Recording, TinyWindowsRecordInEveryCodecAndDecode) {
  struct Case {
    int W, H;
    const char* Codec;
    const char* Name;
  } cases[] = {
      {1, 1, "ULCORT", "mjpeg"}, {1, 1, "ZOMPA", "rawvideo"}, {15, 9, "ULCORT", "mjpeg"}, {15, 9, "ZOMPA", "rawvideo"}};
  // Each case's window stays until the end: a window made just after the
  // last one ended can get its id, and a window manager that has not yet
  // seen the old one go then gives the new one the old one's size.
  std::list<Fixture> windows;
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.W) + "x" + std::to_string(c.H);
    SCOPED_TRACE(size + " " + c.Codec);
    const std::string title = std::string("Tiny ") + size + " " + c.Codec;
    Fixture& window = windows.emplace_back();
    ASSERT_TRUE(window.Start({"--title", title, "--size", size, "--solid", "3366CC"})) << window.Proc.Err;
    TempDir dir;
    RunResult r = Vidloom(dir, {"/S:1", "/D:" + std::string(c.Codec), "/T:" + title});
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto movie = Probe(dir / "out.AVI");
    EXPECT_EQ(movie["codec_name"], c.Name);
    EXPECT_EQ(movie["width"], std::to_string(c.W)) << r.Err << window.Proc.Out << Shell("xwininfo -root -tree");
    EXPECT_EQ(movie["height"], std::to_string(c.H));
    EXPECT_EQ(ToLong(movie, "nb_frames"), r.Sum.Periods);
    EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
    auto frames = Frames(dir / "out.AVI", c.W, c.H);
    ASSERT_EQ(static_cast<long>(frames.size()), r.Sum.Periods);
    // The window's colour, within what 4:2:0 JPEG keeps of it.
    const auto& f = frames.back();
    for (size_t i = 0; i < f.size(); i += 3) {
      ASSERT_NEAR(f[i], 0x33, 6) << i;
      ASSERT_NEAR(f[i + 1], 0x66, 6) << i;
      ASSERT_NEAR(f[i + 2], 0xCC, 6) << i;
    }
  }
}

struct RateCase {
  const char* Arg;
  const char* Rate;
  double Fps;
};

TEST_F(Recording, FrameRatesReachTheFilesAndTheBufferPattern) {
  Open({"--title", "QIVU", "--size", "160x120"});
  for (RateCase c : {RateCase{"/F:24", "24/1", 24.0}, RateCase{"/F:29.97", "2997/100", 29.97}}) {
    RunResult r = Vidloom(Dir, {"/S:2", c.Arg});
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto movie = Probe(Dir / "out.AVI");
    EXPECT_EQ(movie["r_frame_rate"], c.Rate);
    EXPECT_EQ(ToLong(movie, "nb_frames"), r.Sum.Periods);
    // The accumulator: over P buffers the sound is P * 22050 / fps sample
    // frames to within one.
    double expected = static_cast<double>(r.Sum.Periods) * 22050.0 / c.Fps;
    double frames = static_cast<double>(WaveData(Dir / "out.WAV").size()) / 4.0;
    EXPECT_NEAR(frames, expected, 1.0) << c.Arg;
  }
}

// Above 100 frames a second, where a sound buffer is shorter than the 10 ms
// the device is set up with and the fraction of a sample frame per period
// is not 0 (183.75 and 153.125): every period is a picture, an unchanged
// pass or a repeat, the movie holds a frame for each and the sound a buffer
// for each. (How many are repeats is the machine's load; the device period
// that keeps them few is SetUpAudio.TheDevicePeriodIsHalfABuffer's.)
TEST_F(Recording, HighRatesKeepPictureAndSoundInStep) {
  Open({"--title", "QIVU", "--size", "160x120", "--animate", "4", "--counter"});
  for (double fps : {120.0, 144.0}) {
    const std::string arg = "/F:" + std::to_string(static_cast<int>(fps));
    SCOPED_TRACE(arg);
    RunResult r = Vidloom(Dir, {"/S:2", arg});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_GE(r.Sum.Periods, static_cast<long>(2 * fps) + 1) << r.Err;
    EXPECT_EQ(r.Sum.Pictures + r.Sum.Unchanged + r.Sum.Repeated, r.Sum.Periods) << r.Err;
    EXPECT_EQ(ToLong(Probe(Dir / "out.AVI"), "nb_frames"), r.Sum.Periods);
    double frames = static_cast<double>(WaveData(Dir / "out.WAV").size()) / 4.0;
    EXPECT_NEAR(frames, static_cast<double>(r.Sum.Periods) * 22050.0 / fps, 1.0);
  }
}

// A negative time records nothing, and says so; no file is left (the table
// in tests/reliability/earlier_pair_test.cpp has the earlier pair's cases).
TEST_F(Recording, NegativeTimeRecordsNothing) {
  Open({"--title", "QIVU", "--size", "160x120"});
  RunResult r = Vidloom(Dir, {"/S:-1"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("vidloom: nothing was recorded (the recording time is below 0); out.AVI and out.WAV were "
                       "not written\n"),
            std::string::npos)
      << r.Err;
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path));
}

TEST_F(Recording, TitleWithBlanksAndWholeFrame) {
  Open({"--title", "My Editor - notes", "--size", "200x100"});
  RunResult r = Vidloom(Dir, {"/S:0", "/T:My Editor - notes", "/W", "clip.avi"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto movie = Probe(Dir / "clip.AVI");
  // openbox adds a title bar and borders around the 200 x 100 client.
  EXPECT_GT(ToLong(movie, "width"), 200);
  EXPECT_GT(ToLong(movie, "height"), 100);
  EXPECT_TRUE(std::filesystem::exists(Dir / "clip.WAV"));
}

// An xterm with the given title, started in the given locale, once the
// window manager has taken it in; its id ("" when it did not come).
std::string StartXterm(Child& term, const std::string& lang, const std::string& title) {
  const std::string before = Shell("xdotool search --class xterm 2>/dev/null");
  term.Start({"/usr/bin/env", "LANG=" + lang, "LC_ALL=" + lang, "xterm", "-T", title, "-e", "sleep", "60"});
  double until = Now() + 20;
  while (Now() < until) {
    term.Pump(50);
    std::istringstream ids(Shell("xdotool search --class xterm 2>/dev/null"));
    std::string id;
    while (ids >> id)
      if (before.find(id) == std::string::npos &&
          Shell("xprop -id " + id + " WM_STATE").find("Normal") != std::string::npos)
        return id;
  }
  return "";
}

// A window is found by its title as the user sees it, typed as the user's
// locale encodes it: a Latin-1 STRING title, a COMPOUND_TEXT title (as
// xterm stores what Latin-1 cannot hold) and a UTF-8 _NET_WM_NAME; still
// exactly, no prefix.
TEST_F(Recording, TitlesAreFoundAsTheUserSeesThem) {
  Child latin1, compound;
  ASSERT_NE(StartXterm(latin1, "C.UTF-8", "Grüße aus Köln"), "") << latin1.Err;
  const std::string id = StartXterm(compound, "C.UTF-8", "東京 Tokyo");
  ASSERT_NE(id, "") << compound.Err;
  ASSERT_NE(Shell("xprop -id " + id + " WM_NAME").find("COMPOUND_TEXT"), std::string::npos) << "the title is CT";
  // WM_NAME holds the UTF-8 bytes as a STRING (Latin-1): _NET_WM_NAME decides.
  Open({"--title", "Grüße 東京", "--size", "64x48"});

  // A Latin-1 locale, generated for the test.
  TempDir locales;
  Shell("localedef -i de_DE -f ISO-8859-1 " + Quote(locales / "de_DE.ISO-8859-1") + " >/dev/null 2>&1");
  ASSERT_TRUE(std::filesystem::exists(locales / "de_DE.ISO-8859-1/LC_CTYPE"));

  struct Case {
    const char* Name;
    std::string Lang;
    std::string Typed;
    bool Found;
  } cases[] = {
      {"Latin-1 xterm title, typed in UTF-8", "C.UTF-8", "Grüße aus Köln", true},
      {"the same, typed in a Latin-1 locale", "de_DE.ISO-8859-1",
       "Gr\xfc\xdf"
       "e aus K\xf6ln",
       true},
      {"the same, typed in the C locale (UTF-8)", "C", "Grüße aus Köln", true},
      {"COMPOUND_TEXT xterm title", "C.UTF-8", "東京 Tokyo", true},
      {"UTF-8 _NET_WM_NAME", "C.UTF-8", "Grüße 東京", true},
      {"a prefix is not the title", "C.UTF-8", "Grüße aus K", false},
      {"nor the title in other letters", "C.UTF-8", "GRÜSSE AUS KÖLN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.Found) {
      Child v;
      // glibc keeps the locale path of LOCPATH for the life of the process.
      v.Start({"/usr/bin/env", "LOCPATH=" + locales.Path, "LANG=" + c.Lang, "LC_ALL=" + c.Lang,
               std::string("LSAN_OPTIONS=suppressions=") + VL_LSAN_SUPPRESSIONS, VL_VIDLOOM, "/S:0", "/T:" + c.Typed},
              false, dir.Path);
      EXPECT_EQ(v.Wait(30), 0) << v.Err;
      EXPECT_EQ(DecodeErrors(dir / "out.AVI"), "");
      EXPECT_GE(ToLong(Probe(dir / "out.AVI"), "nb_frames"), 1);
    } else {
      // The report comes on standard error; the box it shows ends on SIGTERM.
      Child v;
      v.Start({VL_VIDLOOM, "/S:0", "/T:" + c.Typed}, false, dir.Path);
      const std::string report = "No window titled \"" + c.Typed + "\" was found.";
      for (double until = Now() + 20; Now() < until && v.Err.find(report) == std::string::npos;) v.Pump(50);
      for (double until = Now() + 10;
           Now() < until && Shell("xdotool search --name '^Application Error$' 2>/dev/null").empty();)
        v.Pump(50);
      v.Pump(300);
      kill(v.Pid, SIGTERM);
      EXPECT_EQ(v.Wait(10), 1) << v.Err;
      EXPECT_NE(v.Err.find(report), std::string::npos) << v.Err;
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
    }
  }
}

TEST_F(Recording, LagMakesPicturesStandForSeveralPeriods) {
  Open({"--title", "QIVU", "--size", "1920x1080", "--animate", "5"});
  RunResult r = Vidloom(Dir, {"/S:2", "/F:240"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_GT(r.Sum.Repeated, 0) << r.Err;
  auto movie = Probe(Dir / "out.AVI");
  auto wave = Probe(Dir / "out.WAV");
  EXPECT_EQ(ToLong(movie, "nb_frames"), r.Sum.Periods);
  double mv = std::atof(movie["duration"].c_str());
  double sd = std::atof(wave["duration"].c_str());
  EXPECT_NEAR(mv, sd, 1.0 / 240 + 0.001) << "movie " << mv << " s, sound " << sd << " s";
}

TEST_F(Recording, ClosingTheControlWindowEndsPromptlyWithCompleteFiles) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20"});
  Child c;
  c.Start({VL_VIDLOOM, "/S:60"}, false, Dir.Path);
  // Wait until the control window is there, then close it as a user would.
  double until = Now() + 10;
  while (Now() < until && Shell("wmctrl -l 2>/dev/null").find("Vidloom") == std::string::npos) c.Pump(50);
  // Closed once the movie holds pictures that the close must keep.
  ASSERT_GE(WaitForCount(c, Dir / "out.AVI", "nb_read_packets", 11, 30), 11) << c.Err;
  double t0 = Now();
  Shell("wmctrl -c Vidloom");
  int code = c.Wait(10);
  double took = Now() - t0;
  EXPECT_EQ(code, 0) << c.Err;
  EXPECT_LT(took, 1.5 * SlowFactor);
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  EXPECT_GT(ToLong(Probe(Dir / "out.AVI"), "nb_read_packets"), 10);
}

TEST_F(Recording, InterruptEndsPromptlyWithCompleteFiles) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20"});
  Child c;
  c.Start({VL_VIDLOOM, "/S:60"}, false, Dir.Path);
  c.Pump(2500);
  double t0 = Now();
  kill(c.Pid, SIGINT);
  int code = c.Wait(10);
  EXPECT_EQ(code, 0) << c.Err;
  EXPECT_LT(Now() - t0, 1.0 * SlowFactor);
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  auto s = ReadSummary(c.Err);
  EXPECT_EQ(ToLong(Probe(Dir / "out.AVI"), "nb_frames"), s.Periods);
}

// Standard error into a pipe nobody reads (`vidloom 2>&1 | true`): the summary
// cannot be written, and that changes neither the files nor the exit code.
TEST_F(Recording, AClosedStandardErrorPipeChangesNothing) {
  Open({"--title", "QIVU", "--size", "160x120"});
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, Dir.Path.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  const char* argv[] = {VL_VIDLOOM, "/S:1", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VL_VIDLOOM, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  EXPECT_GT(ToLong(Probe(Dir / "out.AVI"), "nb_frames"), 25);
  EXPECT_GT(WaveData(Dir / "out.WAV").size(), 25u * 735 * 4);
}

// An error ends the program through the error box; OK (here Enter) ends it
// with exit code 1. The same report is on standard error. The look for the
// box ends when the program has ended without one.
RunResult WithErrorBox(const TempDir& dir, std::vector<std::string> args, const std::string& shellPrefix = "") {
  std::vector<std::string> all{VL_VIDLOOM};
  if (!shellPrefix.empty()) all = {"/bin/sh", "-c", shellPrefix + "exec \"$0\" \"$@\"", VL_VIDLOOM};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  c.Start(all, false, dir.Path);
  std::string id;
  double until = Now() + 15;
  while (Now() < until && id.empty() && !c.Ended()) {
    c.Pump(100);
    id = Shell("xdotool search --name '^Application Error$' 2>/dev/null | head -n 1");
  }
  RunResult r;
  if (!id.empty()) {
    c.Pump(300);
    Shell("xdotool key --window " + id.substr(0, id.find('\n')) + " Return");
  }
  r.Code = c.Wait(10);
  r.Err = c.Err;
  r.Seconds = id.empty() ? -1 : 0;  // -1: no box appeared
  return r;
}

TEST_F(Recording, UnknownCodecEndsWithTheFileCallCheck) {
  Open({"--title", "QIVU", "--size", "160x120"});
  RunResult r = WithErrorBox(Dir, {"/S:1", "/D:NOSUCH"});
  EXPECT_EQ(r.Seconds, 0) << "the error box appeared";
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("Exception Exception in module vidloom at "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("MMIO Error: 12 (00001970h) in mmioIniFileCODEC."), std::string::npos) << r.Err;
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path)) << "a refusal leaves no file";
}

// A file-size limit is a full disk to the recorder: a clear report, exit
// code 1, and files that decode up to the failure; never a signal.
TEST_F(Recording, AFileSizeLimitIsReportedAsAFullDisk) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20"});
  // 4,000 blocks of 512 bytes (2,048,000 bytes): reached within a few seconds of raw pictures.
  RunResult r = WithErrorBox(Dir, {"/S:30", "/D:ZOMPA"}, "ulimit -f 4000; ");
  EXPECT_EQ(r.Seconds, 0) << "the error box appeared";
  EXPECT_EQ(r.Code, 1) << r.Err;
  EXPECT_NE(r.Err.find("MMIO Error: 6 (0000196Ah) in "), std::string::npos) << r.Err;
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  EXPECT_GT(ToLong(Probe(Dir / "out.AVI"), "nb_frames"), 0);
}

TEST_F(Recording, NoWindowWithTheTitleIsRefusedBeforeAnyFile) {
  Open({"--title", "QIVU", "--size", "160x120"});
  RunResult r = WithErrorBox(Dir, {"/S:1", "/T:qivu"});
  EXPECT_EQ(r.Seconds, 0) << "the error box appeared";
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("\"qivu\""), std::string::npos) << r.Err;
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path));
}

// The one table of refusals that come once the recording has begun setting
// up: each leaves an earlier pair of the same name (and an older numbered
// pair) byte for byte as it was and no new file, and ends with exit code 1.
struct Refusal {
  const char* Name;
  std::vector<std::string> Args;
  const char* Prefix = "";  // shell words before the program
  const char* Taken = "";   // "wave folder": the wave file's name is a folder; "movie pipe": the movie's a FIFO
  bool Box = true;          // whether the report shows in an error box too (not for settings read before the shell)
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.Name; }

class Refusals : public Recording, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, LeaveTheEarlierPairAsItWasAndNoNewFile) {
  const Refusal& c = GetParam();
  Open({"--title", "QIVU", "--size", "160x120"});
  const std::map<std::string, std::string> before = {
      {"out.AVI", "an earlier movie"}, {"out.WAV", "an earlier sound"}, {"out02.AVI", "an older movie"}};
  for (const auto& [name, bytes] : before) {
    if ((name == "out.WAV" && std::string(c.Taken) == "wave folder") ||
        (name == "out.AVI" && std::string(c.Taken) == "movie pipe"))
      continue;
    std::ofstream(Dir / name, std::ios::binary) << bytes;
  }
  if (std::string(c.Taken) == "wave folder") std::filesystem::create_directory(Dir / "out.WAV");
  if (std::string(c.Taken) == "movie pipe") {
    ASSERT_EQ(mkfifo((Dir / "out.AVI").c_str(), 0644), 0);
  }

  std::vector<std::string> args = c.Args;
  RunResult r = WithErrorBox(Dir, args, c.Prefix);
  EXPECT_EQ(r.Seconds == 0, c.Box) << (c.Box ? "no error box appeared" : "an error box appeared");
  EXPECT_EQ(r.Code, 1) << r.Err;
  EXPECT_NE(r.Err.find("Exception "), std::string::npos) << r.Err;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path)) {
    ++files;
    std::string name = e.path().filename().string();
    auto it = before.find(name);
    if (it == before.end()) {
      ADD_FAILURE() << "a new file: " << name;
    } else if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path().string()), it->second) << name;
    }
  }
  EXPECT_EQ(files, before.size());
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals,
                         ::testing::Values(Refusal{"BadSoundDevice", {"/S:1"}, "AUDIODEV=nosuchdevice "},
                                           Refusal{"RateZero", {"/S:1", "/R:0"}, "", "", false},
                                           Refusal{"RateTooHigh", {"/S:1", "/R:400000"}, "", "", false},
                                           Refusal{"UnknownCodec", {"/S:1", "/D:NOPE"}},
                                           Refusal{"UnknownEntry", {"/S:1", "/E:Nope"}},
                                           Refusal{"NegativeFrameRate", {"/S:1", "/F:-30"}, "", "", false},
                                           Refusal{"WaveFileCannotBeOpened", {"/S:1"}, "", "wave folder"},
                                           Refusal{"MovieNameIsANamedPipe", {"/S:1"}, "", "movie pipe"},
                                           Refusal{"NoSuchWindow", {"/S:1", "/T:nosuch"}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Two recorders on one name: the second is refused before it touches a file,
// naming the first, whose recording stays its own.
TEST_F(Recording, ASecondRecorderOnTheSameNameIsRefused) {
  Open({"--title", "QIVU", "--size", "160x120", "--animate", "20"});
  Child first;
  first.Start({VL_VIDLOOM, "/S:4"}, false, Dir.Path);
  double until = Now() + 15;
  while (Now() < until && !std::filesystem::exists(Dir / "out.AVI")) first.Pump(50);
  ASSERT_TRUE(std::filesystem::exists(Dir / "out.AVI")) << first.Err;
  RunResult second = WithErrorBox(Dir, {"/S:1"});
  EXPECT_EQ(second.Seconds, 0) << "the error box appeared";
  EXPECT_EQ(second.Code, 1) << second.Err;
  EXPECT_NE(second.Err.find("in mmioClaimName"), std::string::npos) << second.Err;
  EXPECT_NE(second.Err.find("process " + std::to_string(first.Pid) + " is recording under this name"),
            std::string::npos)
      << second.Err;
  ASSERT_EQ(first.Wait(30), 0) << first.Err;
  Summary s = ReadSummary(first.Err);
  EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
  EXPECT_EQ(ToLong(Probe(Dir / "out.AVI"), "nb_frames"), s.Periods) << "the first recorder's pictures only";
  EXPECT_EQ(static_cast<long>(WaveData(Dir / "out.WAV").size()), s.Periods * 735 * 4);
  EXPECT_EQ(CountBreaks16(WaveData(Dir / "out.WAV")), 0);
  // The claim died with its process: the name is free again.
  RunResult third = Vidloom(Dir, {"/S:0"});
  EXPECT_EQ(third.Code, 0) << third.Err;
}

// Numbered pairs of an earlier, longer recording of the same name stay as
// they were, and the summary says they are not part of this one.
TEST_F(Recording, TheSummaryNamesOlderNumberedPairsLeftBehind) {
  Open({"--title", "QIVU", "--size", "160x120"});
  for (const char* name : {"out02.AVI", "out02.WAV", "out03.AVI", "out03.WAV"})
    std::ofstream(Dir / name, std::ios::binary) << "older " << name;
  RunResult r = Vidloom(Dir, {"/S:0"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("in out.AVI and out.WAV; out02.AVI to out03.WAV are left from an earlier recording\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadFile(Dir / "out03.WAV"), "older out03.WAV");
  std::filesystem::remove(Dir / "out03.AVI");
  std::filesystem::remove(Dir / "out03.WAV");
  r = Vidloom(Dir, {"/S:0"});
  EXPECT_NE(r.Err.find("; out02.AVI and out02.WAV are left from an earlier recording\n"), std::string::npos) << r.Err;
}

}  // namespace

#ifdef VL_VIDLOOM_ALLOCWATCH
namespace {
// Nothing is allocated per picture: a build of the program that counts the
// recording thread's allocations inside the loop finds none, across lag
// (several periods a picture) as well.
TEST_F(Recording, TheLoopAllocatesNothing) {
  Open({"--title", "QIVU", "--size", "640x480", "--animate", "10"});
  Child c;
  c.Start({VL_VIDLOOM_ALLOCWATCH, "/S:2", "/F:60"}, false, Dir.Path);
  ASSERT_EQ(c.Wait(60), 0) << c.Err;
  EXPECT_NE(c.Err.find("allocations in the loop: 0\n"), std::string::npos) << c.Err;
  EXPECT_GE(ReadSummary(c.Err).Pictures, 20) << c.Err;
}
}  // namespace
#endif
