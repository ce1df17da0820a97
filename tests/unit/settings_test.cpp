// The command line read into the recording settings: defaults, options, the
// number syntaxes and the failures, as a user would type them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rtl.h"
#include "settings.h"

namespace {

// Takes the words by value because argv needs writable characters, which data() gives only on
// strings that are not const. The pointers hold until Read returns, so a test looks at
// RecordingSettings afterwards and keeps nothing of argv.
void Read(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "vidloom";
  argv.push_back(program.data());
  // Iterates by reference: a pointer into a copied string would dangle after each turn. For the
  // same reason words must not grow from here on, since a short string keeps its characters inside
  // the object itself.
  for (auto& w : words) argv.push_back(w.data());
  SetProgramArguments(static_cast<int>(argv.size()), argv.data());
  ReadCommandLine();
}

class SettingsTest : public ::testing::Test {
 protected:
  // LC_ALL outranks LANG and the other LC_ variables, and the final 1 replaces a value already
  // set, so the environment of the test run cannot change the outcome. The frame rates below count
  // on it: 29.97 is read and 29,97 is refused.
  void SetUp() override {
    // The national-settings cases live in nls_test; here the C locale holds.
    setenv("LC_ALL", "C", 1);
  }
};

TEST_F(SettingsTest, DefaultsWithoutArguments) {
  Read({});
  const auto& s = RecordingSettings;
  EXPECT_EQ(s.OutputName, "out");
  EXPECT_EQ(s.RecordSeconds, 0);
  // Minus one leaves the quality to the codec. It lies outside the range 1 to 100 and is still
  // accepted when typed as /Q:-1.
  EXPECT_EQ(s.Quality, -1);
  EXPECT_EQ(s.FramesPerSecond, 30.0);
  EXPECT_EQ(s.SampleRate, 22050);
  EXPECT_EQ(s.SampleBytes, 2);
  EXPECT_EQ(s.Channels, 2);
  EXPECT_EQ(s.TargetTitle, "QIVU");
  EXPECT_EQ(s.CodecModule, "ULCORT");
  EXPECT_EQ(s.CodecEntryName, "CodecEntry");
  EXPECT_FALSE(s.KeepRowOrder);
  EXPECT_FALSE(s.RecordWholeFrame);
  EXPECT_FALSE(s.PassRawFrames);
}

// The first element of args labels a failing row, so args must never be empty.
struct SecondsCase {
  std::vector<std::string> args;
  LONG seconds;
};

// /S adds its value and /M adds sixty times its value to one signed total, in contrast to the
// options where the last one replaces the others: /S:30 with /M:2 gives 30 + 120 = 150, and /S:10
// with /S:-4 gives 6.
TEST_F(SettingsTest, SecondsAndMinutesAddUp) {
  // The character after the option letter is skipped whatever it is. /S_10 therefore reads 10,
  // while /S10 loses its 1 as the separator and reads 0. The two extreme totals need /F:0.5,
  // because seconds times frame rate must also fit 32 bits: 2147483647 at 0.5 is about 1073741823
  // periods, but at the default rate of 30 it would be refused.
  const SecondsCase cases[] = {
      {{"/S:10"}, 10},
      {{"/s:10"}, 10},
      {{"/S=10"}, 10},
      {{"/S_10"}, 10},
      {{"/S10"}, 0},
      {{"/S:30", "/M:2"}, 150},
      {{"/S:10", "/S:-4"}, 6},
      {{"/M:$A"}, 600},
      {{"/S:  +7"}, 7},
      {{"/S:$ff"}, 255},
      {{"/S:-$10"}, -16},
      {{"/S:2147483647", "/F:0.5"}, 2147483647},
      {{"/S:-2147483648", "/F:0.5"}, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    // Each Read has to begin again from the defaults. The first two rows both expect 10, so a
    // total carried over would show as 20 in the second.
    Read(c.args);
    EXPECT_EQ(RecordingSettings.RecordSeconds, c.seconds) << c.args[0];
  }
}

TEST_F(SettingsTest, OptionsSetTheirSettingsLastOneWins) {
  Read({"/Q:50", "/Q:75", "/R:44100", "/O:stereo", "/8", "/T:My Window", "/Lxyz", "/W", "/D:zompa", "/E:Entry",
        "/F:29.97", "first", "second"});
  const auto& s = RecordingSettings;
  EXPECT_EQ(s.Quality, 75);
  EXPECT_EQ(s.SampleRate, 44100);
  // The word stereo after /O does not ask for two channels: the option brings the default of 2
  // down to 1.
  EXPECT_EQ(s.Channels, 1);
  EXPECT_EQ(s.SampleBytes, 1);
  EXPECT_EQ(s.TargetTitle, "My Window");
  EXPECT_TRUE(s.KeepRowOrder);
  EXPECT_TRUE(s.RecordWholeFrame);
  EXPECT_EQ(s.CodecModule, "zompa");
  // No argument asks for raw frames by itself; the setting follows from the module name zompa
  // given with /D.
  EXPECT_TRUE(s.PassRawFrames);
  EXPECT_EQ(s.CodecEntryName, "Entry");
  EXPECT_DOUBLE_EQ(s.FramesPerSecond, 29.97);
  EXPECT_EQ(s.OutputName, "second");
}

// An option letter with nothing after it is a valid empty value for /T and /D and replaces the
// default text, whereas /S without a value is an error.
TEST_F(SettingsTest, EmptyValuesAndEmptyWords) {
  Read({"/T", "/D", "", "-S:10"});
  EXPECT_EQ(RecordingSettings.TargetTitle, "");
  EXPECT_EQ(RecordingSettings.CodecModule, "");
  EXPECT_FALSE(RecordingSettings.PassRawFrames);
  // Only a slash begins an option. A word with a minus is an output name, and as the last such
  // word it also replaces the empty one before it.
  EXPECT_EQ(RecordingSettings.OutputName, "-S:10");
  EXPECT_EQ(RecordingSettings.RecordSeconds, 0);
}

// An argument that begins with "/" and holds a further "/" is the output
// name when the folder of its first component exists; otherwise the option
// it always was, unless a letter or digit follows the option letter, where
// it could be either and is refused.
TEST_F(SettingsTest, SlashArgumentsAreOptionsOrPathsByTheirFirstFolder) {
  struct Case {
    const char* Arg;
    const char* Output;  // the output name, or "" where the argument is an option
    const char* Title;   // TargetTitle afterwards
  } cases[] = {
      {"/tmp/x", "/tmp/x", "QIVU"},
      {"/tmp/clip.avi", "/tmp/clip", "QIVU"},
      {"/tmp/missing/clip", "/tmp/missing/clip", "QIVU"},  // its folder is refused when the files are opened
      {"/etc/x", "/etc/x", "QIVU"},
      {"/dev/x", "/dev/x", "QIVU"},
      {"/lib/x", "/lib/x", "QIVU"},  // a link to a folder is a folder
      {"/T:a/b", "", "a/b"},
      {"/T=a/b", "", "a/b"},
      {"/T/x", "", "x"},
      {"/t:p/x", "", "p/x"},
      {"/T:Untitled - a/b", "", "Untitled - a/b"},
      {"/S_10", "", "QIVU"},
      {"/D:H264", "", "QIVU"},
  };
  // The rows are judged against the real root folder of the machine: /tmp, /etc, /dev and /lib
  // must exist there and /T must not, or /T/x would become an output name instead of the title x.
  for (const Case& c : cases) {
    Read({c.Arg});
    // An empty Output stands for the default name, which an option leaves untouched.
    EXPECT_EQ(RecordingSettings.OutputName, *c.Output != '\0' ? c.Output : "out") << c.Arg;
    EXPECT_EQ(RecordingSettings.TargetTitle, c.Title) << c.Arg;
  }
  // Each argument is judged by itself, so a path between two options neither ends the options nor
  // turns a later value with a slash into a path.
  Read({"/S:2", "/tmp/x", "/T:t/u"});
  EXPECT_EQ(RecordingSettings.RecordSeconds, 2);
  EXPECT_EQ(RecordingSettings.OutputName, "/tmp/x");
  EXPECT_EQ(RecordingSettings.TargetTitle, "t/u");
  EXPECT_FALSE(RecordingSettings.KeepRowOrder);
  EXPECT_EQ(RecordingSettings.Channels, 2);
}

TEST_F(SettingsTest, ASlashArgumentThatCouldBeEitherIsRefusedNamingBoth) {
  // The value offered in the message follows the usual skipping of one character after the letter:
  // /tmpx/clip read as /t loses the m and leaves px/clip. A letter that is no option, such as V,
  // has no such reading, and the message says so.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmpx/clip",
       "The argument /tmpx/clip is either the output name in the folder /tmpx, which does not exist, or the option /t "
       "with the value \"px/clip\" (written /t:px/clip)"},
      {"/Videos/clip",
       "The argument /Videos/clip is either the output name in the folder /Videos, which does not exist, or the "
       "option /V, which is unknown"},
      {"/opt2/x",
       "The argument /opt2/x is either the output name in the folder /opt2, which does not exist, or the option /o "
       "with the value \"t2/x\" (written /o:t2/x)"},
  };
  for (const auto& [arg, message] : cases) {
    try {
      // The /x at the end is itself an unknown parameter. Reading must stop at the argument before
      // it, or the message would speak of /x.
      Read({"/S:1", arg, "/x"});
      ADD_FAILURE() << "accepted " << arg;
    } catch (const Exception& e) {
      // The same catch clause also receives conversion and overflow failures, so the class name is
      // compared as well as the text.
      EXPECT_EQ(e.ClassName(), std::string("Exception")) << arg;
      EXPECT_EQ(e.Message, message) << arg;
    }
  }
}

TEST_F(SettingsTest, WindowIdsInEveryFormAndTheClick) {
  // Hexadecimal is accepted after 0x, 0X or $, with digits in either case, and 6291459 is the same
  // id in decimal. The last row is the largest id that fits 32 bits; 0x100000000, one more, is
  // among the refused.
  const std::pair<const char*, ULONG> cases[] = {
      {"/I:0x00600003", 0x600003}, {"/i:0X600003", 0x600003}, {"/I:6291459", 0x600003},
      {"/I:$600003", 0x600003},    {"/I=$6aBc", 0x6ABC},      {"/I:0xFFFFFFFF", 0xFFFFFFFF},
  };
  for (const auto& [arg, id] : cases) {
    Read({arg});
    EXPECT_EQ(RecordingSettings.TargetWindowId, id) << arg;
    EXPECT_FALSE(RecordingSettings.PickTargetWindow) << arg;
  }
  // /I alone and /I with an id exclude each other, and the later one must undo the earlier: a
  // leftover id of 0x10 here would contradict the request to click.
  Read({"/I:0x10", "/I"});
  EXPECT_TRUE(RecordingSettings.PickTargetWindow);
  EXPECT_EQ(RecordingSettings.TargetWindowId, 0u);
  Read({"/I", "/I:0x10"});
  EXPECT_FALSE(RecordingSettings.PickTargetWindow);
  EXPECT_EQ(RecordingSettings.TargetWindowId, 0x10u);
  // An id of 0 means that none was given, both here and when a click is asked for;
  // PickTargetWindow alone tells the two apart. This is why a typed 0 is refused below.
  Read({});
  EXPECT_FALSE(RecordingSettings.PickTargetWindow);
  EXPECT_EQ(RecordingSettings.TargetWindowId, 0u);

  // Begins with the closing quote, so each row supplies the text up to and including the refused
  // value.
  const std::string bad =
      "' is not a window id; write it as vidloom --list shows it (0x00600003), in decimal, or as $ "
      "and hexadecimal digits";
  // In /ix the x takes the separator's place, so the value is empty and the message is that of /I:
  // with the letter as typed. Ids are read more strictly than seconds: a leading space or a sign
  // is refused.
  const std::pair<const char*, std::string> refused[] = {
      {"/I:",
       "Parameter /I has no window id; give one as vidloom --list shows it (/I:0x00600003), or /I alone to "
       "click the window to record"},
      {"/ix",
       "Parameter /i has no window id; give one as vidloom --list shows it (/I:0x00600003), or /I alone to "
       "click the window to record"},
      {"/I:0", "Parameter /I: '0" + bad},
      {"/I:0x", "Parameter /I: '0x" + bad},
      {"/I:$", "Parameter /I: '$" + bad},
      {"/I:0x100000000", "Parameter /I: '0x100000000" + bad},
      {"/I:-5", "Parameter /I: '-5" + bad},
      {"/I: 5", "Parameter /I: ' 5" + bad},
      {"/I:0x60000g", "Parameter /I: '0x60000g" + bad},
      {"/I:xterm", "Parameter /I: 'xterm" + bad},
  };
  for (const auto& [arg, message] : refused) {
    try {
      Read({arg});
      ADD_FAILURE() << "accepted " << arg;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, message) << arg;
    }
  }
}

// The whole name must match, in any mixture of case: ZOMPA2 merely begins with it and does not
// count.
TEST_F(SettingsTest, RawFramesOnlyForTheExactModuleName) {
  Read({"/D:ZOMPA2"});
  EXPECT_FALSE(RecordingSettings.PassRawFrames);
  Read({"/D:ZoMpA"});
  EXPECT_TRUE(RecordingSettings.PassRawFrames);
}

TEST_F(SettingsTest, AviEndingRemoved) {
  // One ending is removed, once and in any case, and only with its dot: clip.avi.avi keeps its
  // first ending, avi stays whole, and .avi leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.avi", "clip"}, {"clip.AVI", "clip"}, {"clip.avi.avi", "clip.avi"}, {"clip.avix", "clip.avix"},
      {"avi", "avi"},       {".avi", ""},         {"dir/x.Avi", "dir/x"},
  };
  for (const auto& [in, out] : cases) {
    Read({in});
    EXPECT_EQ(RecordingSettings.OutputName, out) << in;
  }
}

TEST_F(SettingsTest, FrameRateSyntax) {
  // Spaces are allowed on both sides of a frame rate, while a whole number such as /S takes them
  // only in front.
  const std::pair<const char*, double> cases[] = {
      {"/F:24", 24.0}, {"/F: 25 ", 25.0}, {"/F:1.5e1", 15.0}, {"/F:+2.5E-1", 0.25}, {"/F:0.005", 0.005},
  };
  for (const auto& [arg, fps] : cases) {
    Read({arg});
    EXPECT_DOUBLE_EQ(RecordingSettings.FramesPerSecond, fps) << arg;
  }
}

struct FailureCase {
  std::vector<std::string> args;
  std::string className;
  std::string message;
};

TEST_F(SettingsTest, FailuresNameTheirClassAndText) {
  // The length limits count differently. /E counts its value, so 32 characters are one too many;
  // /T counts the whole argument, so 253 characters and the three of /T: make 256. /M:35791394 is
  // 2147483640 seconds and still fits 32 bits, but two frames per second double it beyond them. A
  // frame rate above the sampling rate is reported under /R even when only /F was typed.
  const FailureCase cases[] = {
      {{"/x:1"}, "Exception", "Unknown parameter /x"},
      {{"/"}, "Exception", "Unknown parameter /"},
      {{"/S"}, "EConvertError", "'' is not a valid integer value"},
      {{"/S:"}, "EConvertError", "'' is not a valid integer value"},
      {{"/S:1x"}, "EConvertError", "'1x' is not a valid integer value"},
      {{"/S:1 "}, "EConvertError", "'1 ' is not a valid integer value"},
      {{"/S:+"}, "EConvertError", "'+' is not a valid integer value"},
      {{"/S:$"}, "EConvertError", "'$' is not a valid integer value"},
      {{"/R:2147483648"}, "EConvertError", "'2147483648' is not a valid integer value"},
      {{"/Q:$G"}, "EConvertError", "'$G' is not a valid integer value"},
      {{"/F:29.97x"}, "EConvertError", "'29.97x' is not a valid floating point value"},
      {{"/F:"}, "EConvertError", "'' is not a valid floating point value"},
      {{"/F:1e999"}, "EConvertError", "'1e999' is not a valid floating point value"},
      {{"/F:29,97"}, "EConvertError", "'29,97' is not a valid floating point value"},
      {{"/F:0"}, "EZeroDivide", "Floating point division by zero"},
      {{"/F:0.0e5"}, "EZeroDivide", "Floating point division by zero"},
      {{"/M:$7FFFFFFF"}, "EIntOverflow", "Arithmetic overflow error"},
      {{"/S:2147483647", "/S:1"}, "EIntOverflow", "Arithmetic overflow error"},
      // Arguments after the failing one are not examined.
      {{"/S:x", "/y"}, "EConvertError", "'x' is not a valid integer value"},
      {{"/E:" + std::string(32, 'e')}, "Exception", "Parameter /E names a codec entry longer than 31 characters"},
      {{"/T:" + std::string(253, 't')}, "Exception", "Parameter /T is longer than 255 characters"},
      {{std::string(256, 'n')}, "Exception", "The output name is longer than 255 characters"},
      // Settings no recording can work with, refused before anything exists.
      {{"/F:-30"}, "Exception", "Parameter /F: a frame rate of -30 per second is not above 0"},
      {{"/F:0.001"},
       "Exception",
       "Parameter /F: a frame rate of 0.001 per second is below 0.005, the least a movie can store (in hundredths)"},
      {{"/F:1e-300"},
       "Exception",
       "Parameter /F: a frame rate of 1e-300 per second is below 0.005, the least a movie can store (in hundredths)"},
      {{"/F:0.00499"},
       "Exception",
       "Parameter /F: a frame rate of 0.00499 per second is below 0.005, the least a movie can store (in hundredths)"},
      {{"/F:1e-400"}, "EConvertError", "'1e-400' is not a valid floating point value"},  // underflows to 0
      {{"/R:0"}, "Exception", "Parameter /R: a sampling rate of 0 per second is not above 0"},
      {{"/R:-5"}, "Exception", "Parameter /R: a sampling rate of -5 per second is not above 0"},
      {{"/R:384001"},
       "Exception",
       "Parameter /R: a sampling rate of 384001 per second is above 384000, the most that is recorded"},
      {{"/R:1"},
       "Exception",
       "Parameter /R: a sampling rate of 1 per second is below the frame rate of 30 (/F): every frame period needs "
       "at least one sample"},
      {{"/F:50000"},
       "Exception",
       "Parameter /R: a sampling rate of 22050 per second is below the frame rate of 50000 (/F): every frame "
       "period needs at least one sample"},
      {{"/M:35791394", "/F:2"},
       "Exception",
       "Parameters /S and /M: 2147483640 seconds at 2 frames per second are 4294967280 frame periods, outside the "
       "count a movie keeps (-2147483648 to 2147483647)"},
      {{"/S:-2147483648"},
       "Exception",
       "Parameters /S and /M: -2147483648 seconds at 30 frames per second are -64424509440 frame periods, outside "
       "the count a movie keeps (-2147483648 to 2147483647)"},
  };
  for (const auto& c : cases) {
    try {
      Read(c.args);
      ADD_FAILURE() << "accepted " << c.args[0];
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName(), c.className) << c.args[0];
      EXPECT_EQ(e.Message, c.message) << c.args[0];
      EXPECT_NE(e.Site.Address, 0u);
    }
  }
}

TEST_F(SettingsTest, LimitsAreInclusive) {
  // Equal rates leave exactly one sample for each frame period, the least that is accepted.
  Read({"/R:384000", "/F:384000"});
  EXPECT_EQ(RecordingSettings.SampleRate, 384000);
  Read({"/R:1", "/F:1", "/S:-2147483647"});
  EXPECT_EQ(RecordingSettings.RecordSeconds, -2147483647);
  // The minutes make 2147483640 seconds and the 7 bring the total to the largest 32-bit value.
  // Nothing is compared here: the case passes when Read does not throw.
  Read({"/M:35791394", "/S:7", "/F:0.9"});  // 2147483647 s at 0.9: 1932735282 periods
  // Both are the longest accepted: 31 characters for the entry name, and 252 for the title, which
  // with /T: make 255.
  Read({"/E:" + std::string(31, 'e'), "/T:" + std::string(252, 't')});
  EXPECT_EQ(RecordingSettings.CodecEntryName.size(), 31u);
  EXPECT_EQ(RecordingSettings.TargetTitle.size(), 252u);
}

}  // namespace

namespace {

// A quality outside 1 to 100 records with the nearest one, and says so.
TEST_F(SettingsTest, QualityOutOfRangeIsClampedWithANote) {
  struct Case {
    const char* Arg;
    LONG Used;
    const char* Note;  // empty: none
  } cases[] = {
      {"/Q:0", 1, "vidloom: /Q: quality 0 is outside 1 to 100 (or -1, the codec's default); recording with 1\n"},
      {"/Q:-2", 1, "vidloom: /Q: quality -2 is outside 1 to 100 (or -1, the codec's default); recording with 1\n"},
      {"/Q:101", 100,
       "vidloom: /Q: quality 101 is outside 1 to 100 (or -1, the codec's default); recording with 100\n"},
      {"/Q:-1", -1, ""},
      {"/Q:1", 1, ""},
      {"/Q:100", 100, ""},
  };
  for (const Case& c : cases) {
    // Capturing must begin before Read, which writes the note, and must be ended by
    // GetCapturedStderr in the same turn, because only one capture can be open at a time.
    testing::internal::CaptureStderr();
    Read({c.Arg});
    // The comparison is exact, so an accepted quality must write nothing at all to the error
    // stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Note) << c.Arg;
    EXPECT_EQ(RecordingSettings.Quality, c.Used) << c.Arg;
  }
}

}  // namespace
