// Window titles as text: the bytes of a title property by its type, and the
// user's argument by the encoding of the locale (a real generated Latin-1
// locale in a private LOCPATH).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nls.h"
#include "rtl.h"
#include "windows/title_text.h"

namespace {

using pm::TitleType;

TEST(TitleText, EachTypeInItsOwnEncoding) {
  struct Case {
    const char* Name;
    std::string Bytes;
    TitleType Type;
    std::string Text;
  } cases[] = {
      {"STRING is Latin-1",
       "Gr\xfc\xdf"
       "e aus K\xf6ln",
       TitleType::Latin1, "Grüße aus Köln"},
      {"UTF8_STRING as it is", "東京", TitleType::Utf8, "東京"},
      // As xterm writes "東京 Tokyo": JIS X 0208 designated into GL.
      {"COMPOUND_TEXT, JIS X 0208", "\x1b$(BEl5~\x1b(B Tokyo", TitleType::CompoundText, "東京 Tokyo"},
      {"COMPOUND_TEXT starts with Latin-1 on the right", "K\xf6ln", TitleType::CompoundText, "Köln"},
      {"COMPOUND_TEXT, Cyrillic on the right", "\x1b-L\xbc\xde\xe1\xda\xd2\xd0", TitleType::CompoundText, "Москва"},
      {"COMPOUND_TEXT, GB 2312 on the right", "\x1b$)A\xb1\xb1\xbe\xa9 x", TitleType::CompoundText, "北京 x"},
      {"COMPOUND_TEXT, a UTF-8 segment", "a\x1b%G\xe2\x82\xac\x1b%@b", TitleType::CompoundText, "a€b"},
      {"COMPOUND_TEXT, an extended segment", std::string("\x1b%/2\x80\x89") + "big5-0\x02\xa5\x78" + "!",
       TitleType::CompoundText, "台!"},
      // A byte that is not a character of its set stays, to be escaped in
      // any message: it matches nothing typed.
      {"COMPOUND_TEXT, a byte JIS X 0208 lacks", "\x1b$(B\x7f\x7f", TitleType::CompoundText, "\xff\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(pm::TitleToUtf8(c.Bytes, c.Type), c.Text) << c.Name;
  // A locale's own encoding, named by the property's type.
  EXPECT_EQ(pm::TitleToUtf8("\xa4 5", TitleType::Other, "ISO8859-15"), "€ 5");
  EXPECT_EQ(pm::TitleToUtf8("\xc5\xec\xb5\xfe", TitleType::Other, "EUC-JP"), "東京");
  EXPECT_EQ(pm::TitleToUtf8("as is", TitleType::Other, "NO-SUCH-ENCODING"), "as is");
}

TEST(TitleText, CutNeverSplitsACharacter) {
  EXPECT_EQ(Utf8Prefix("Köln", 2), 1u);
  EXPECT_EQ(Utf8Prefix("Köln", 3), 3u);
  EXPECT_EQ(Utf8Prefix("東京", 5), 3u);
  EXPECT_EQ(Utf8Prefix("abc", 10), 3u);
}

class TypedTitle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vidloom-locale-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    std::string cmd = "localedef -i de_DE -f ISO-8859-1 " + Dir + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(std::filesystem::exists(Dir + "/de_DE.ISO-8859-1/LC_CTYPE")) << rc;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(Dir); }
  void SetUp() override {
    setenv("LOCPATH", Dir.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
  }
  void TearDown() override {
    unsetenv("LOCPATH");
    unsetenv("LANG");
  }
  static std::string Dir;
};
std::string TypedTitle::Dir;

TEST_F(TypedTitle, TheLocaleSaysHowTheArgumentIsEncoded) {
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  EXPECT_EQ(NlsTextToUtf8("Gr\xfc\xdf"
                          "e"),
            "Grüße");
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(NlsTextToUtf8("Grüße"), "Grüße");
  // The C locale names no encoding: the argument is taken as UTF-8.
  setenv("LANG", "C", 1);
  EXPECT_EQ(NlsTextToUtf8("Grüße"), "Grüße");
  setenv("LC_ALL", "POSIX", 1);
  EXPECT_EQ(NlsTextToUtf8("東京"), "東京");
}

}  // namespace
