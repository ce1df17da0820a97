// National settings against a real generated locale whose decimal separator
// is ",", in a private LOCPATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nls.h"
#include "rtl.h"
#include "settings.h"

namespace {

std::string LocaleDir;

// The locale is generated once for the suite, while the environment is set anew before each test.
// The tests then change variables between calls and expect the next call to follow them.
class NationalSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/vidloom-locale-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    LocaleDir = tmpl;
    // The slash in the output name makes localedef write a directory there, which LOCPATH can then
    // point to, and leave the system's locale archive alone.
    std::string cmd = "localedef -i de_DE -f UTF-8 " + LocaleDir + "/de_DE.UTF-8 >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // localedef warns with status 1 on some inputs yet writes the locale.
    ASSERT_TRUE(std::filesystem::exists(LocaleDir + "/de_DE.UTF-8/LC_NUMERIC")) << rc;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(LocaleDir); }
  // LC_ALL and the single categories outrank LANG, so values from the shell or an earlier test
  // would hide the German setting.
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
  // Takes the words by value: argv needs writable character pointers, and these copies live until
  // ReadCommandLine has returned.
  static void Read(std::vector<std::string> words) {
    std::vector<char*> argv{const_cast<char*>("vidloom")};
    for (auto& w : words) argv.push_back(w.data());
    SetProgramArguments(static_cast<int>(argv.size()), argv.data());
    ReadCommandLine();
  }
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

}  // namespace
