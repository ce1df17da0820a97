// National settings against a real generated locale whose decimal separator
// is ",", in a private LOCPATH.
#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "files/codecs.h"
#include "nls.h"
#include "rtl.h"
#include "settings.h"

namespace {

std::string LocaleDir;

void NationalSettingsRead(std::vector<std::string> words) {
  std::vector<char*> argv{const_cast<char*>("vidloom")};
  for (auto& w : words) argv.push_back(w.data());
  SetProgramArguments(static_cast<int>(argv.size()), argv.data());
  ReadCommandLine();
}

class NationalSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vidloom-locale-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    LocaleDir = tmpl;
    std::string cmd = "localedef -i de_DE -f UTF-8 " + LocaleDir + "/de_DE.UTF-8 >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // localedef warns with status 1 on some inputs yet writes the locale.
    ASSERT_TRUE(std::filesystem::exists(LocaleDir + "/de_DE.UTF-8/LC_NUMERIC")) << rc;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(LocaleDir); }
  void SetUp() override {
    setenv("LOCPATH", LocaleDir.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    unsetenv("LC_CTYPE");
    setenv("LANG", "de_DE.UTF-8", 1);
  }
  void TearDown() override {
    unsetenv("LOCPATH");
    unsetenv("LANG");
  }
  static void Read(std::vector<std::string> words) { NationalSettingsRead(std::move(words)); }
};

TEST_F(NationalSettings, SeparatorComesFromTheNumericLocale) {
  EXPECT_EQ(NlsDecimalSeparator(), ",");
  // A single category outranks LANG, which still names the German locale.
  setenv("LC_NUMERIC", "C", 1);
  EXPECT_EQ(NlsDecimalSeparator(), ".");
  setenv("LC_ALL", "de_DE.UTF-8", 1);  // LC_ALL overrides LC_NUMERIC
  EXPECT_EQ(NlsDecimalSeparator(), ",");
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);  // cannot be loaded
  EXPECT_EQ(NlsDecimalSeparator(), ".");
}

TEST_F(NationalSettings, FrameRateUsesTheNationalSeparator) {
  Read({"/F:29,97"});
  EXPECT_DOUBLE_EQ(RecordingSettings.FramesPerSecond, 29.97);
  try {
    Read({"/F:29.97"});
    ADD_FAILURE() << "29.97 accepted with a \",\" separator";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'29.97' is not a valid floating point value");
  }
}

// In UTF-8 the small letter is C3 A4 and its capital C3 84, so only the second byte changes. The
// literals are split because the "b" after \xa4 would be read as another hex digit.
TEST_F(NationalSettings, UpperCaseMapsNationalLettersByCharacter) {
  EXPECT_EQ(NlsUpperCase("gr\xc3\xa4"
                         "ber.avi"),
            "GR\xc3\x84"
            "BER.AVI");
  // The byte FF never occurs in UTF-8; it must pass unchanged without stopping the conversion of
  // the text after it.
  EXPECT_EQ(NlsUpperCase("bad \xff byte"), "BAD \xff BYTE");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(NlsUpperCase("gr\xc3\xa4"
                         "ber"),
            "GR\xc3\xa4"
            "BER");  // C: only a to z
}

// Under a Turkish locale, whose case map turns "i" into a dotted capital I
// (U+0130) and a dotless "i" (U+0131) into "I", the names the program knows
// still compare by ASCII rules.
class TurkishLocale : public ::testing::Test {
 protected:
  static inline std::string Dir;
  static inline std::string Why;
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vidloom-locale-tr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    std::string cmd = "localedef -i tr_TR -f UTF-8 " + Dir + "/tr_TR.UTF-8 >" + Dir + "/localedef.log 2>&1";
    int rc = std::system(cmd.c_str());
    // localedef warns with status 1 on some inputs yet writes the locale.
    if (!std::filesystem::exists(Dir + "/tr_TR.UTF-8/LC_CTYPE"))
      Why = "localedef could not generate tr_TR.UTF-8 (status " + std::to_string(rc) +
            "; the locales package holds its sources)";
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(Dir); }
  void SetUp() override {
    if (!Why.empty()) GTEST_SKIP() << Why;
    setenv("LOCPATH", Dir.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "tr_TR.UTF-8", 1);
    // The locale is what it is meant to be: its case map is the Turkish one.
    locale_t tr = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    ASSERT_NE(tr, static_cast<locale_t>(0));
    EXPECT_EQ(towupper_l(L'i', tr), static_cast<wint_t>(0x130));
    freelocale(tr);
    ASSERT_EQ(NlsUpperCase("i"), "\xc4\xb0");
  }
  void TearDown() override {
    unsetenv("LOCPATH");
    unsetenv("LANG");
  }
};

TEST_F(TurkishLocale, NamesCompareByAsciiRules) {
  struct Case {
    std::vector<std::string> Args;
    std::string Name;
    bool Raw;
  };
  const Case cases[] = {
      {{"clip.avi"}, "clip", false},
      {{"clip.Avi", "/d:zompa"}, "clip", true},
      {{"/D:ZOMPA", "clip.AVI"}, "clip", true},
      {{"kiwi.avi.avi"}, "kiwi.avi", false},
      // National letters are not ASCII: a dotted capital I and a dotless i
      // are not "I", whatever the locale's case map makes of them.
      {{"clip.AV\xc4\xb0"}, "clip.AV\xc4\xb0", false},
      {{"clip.av\xc4\xb1"}, "clip.av\xc4\xb1", false},
      {{"/s:2", "/w", "/l", "/o", "x"}, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.back());
    NationalSettingsRead(c.Args);
    EXPECT_EQ(RecordingSettings.OutputName, c.Name);
    EXPECT_EQ(RecordingSettings.PassRawFrames, c.Raw);
  }
  EXPECT_EQ(RecordingSettings.RecordSeconds, 2);
  EXPECT_TRUE(RecordingSettings.RecordWholeFrame);
  EXPECT_TRUE(RecordingSettings.KeepRowOrder);
  EXPECT_EQ(RecordingSettings.Channels, 1);
}

// Module names by ASCII rules; entry names exactly, as the loader finds a
// module's entry (so no locale can change them either).
TEST_F(TurkishLocale, CodecNamesIgnoreAsciiCaseEntryNamesAreExact) {
  bool known = false;
  const mmio_detail::CodecEntry* c = mmio_detail::FindBuiltInCodec("ulcort", "CodecEntry", &known);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Module, "ULCORT");
  EXPECT_NE(mmio_detail::FindBuiltInCodec("Zompa", "CodecEntry", nullptr), nullptr);
  EXPECT_EQ(mmio_detail::FindBuiltInCodec("ULCORT", "codecentry", nullptr), nullptr);
  EXPECT_TRUE(mmio_detail::SameIgnoringCase("gray", "GRAY"));
  EXPECT_TRUE(mmio_detail::SameIgnoringCase("h264-lite.so", "H264-LITE.SO"));
  EXPECT_FALSE(mmio_detail::SameIgnoringCase("L\xc4\xb0TE", "lite"));
}

}  // namespace
