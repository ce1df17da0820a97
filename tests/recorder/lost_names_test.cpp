// Files that lose their names while the program writes them, and a folder
// that moves meanwhile, as a user meets them: a real window under a private
// X server, real line-in, the files changed by the shell and read back by
// ffprobe / ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "e2e_support.h"

using namespace e2e;

namespace {

long ToLong(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atol(it->second.c_str());
}

class NamesWhileRecording : public ::testing::Test {
 protected:
  TempDir Dir;
  Fixture Window;
  void Open(const std::vector<std::string>& args) { ASSERT_TRUE(Window.Start(args)) << Window.Proc.Err; }
};

// Files that lose their names while they are written (the folder removed,
// a file removed or another put in its place) are lost with the program's
// end: an error, found at the next flush (every 3 s), not a summary naming
// files that are gone. A folder moved meanwhile keeps its files: the
// summary names them where they now are, also when it moved before the
// first picture, while the files were still hidden (2 s periods).
TEST_F(NamesWhileRecording, FilesThatLoseTheirNamesAreAnErrorAFolderMovedIsNot) {
  Open({"--title", "QIVU", "--size", "160x120", "--animate", "20"});
  struct Case {
    const char* What;
    const char* Command;  // run in the test's folder once the pair has its names
    std::string Reason;   // empty: no error
    bool Hidden = false;  // the command runs while the pair is hidden, before the first picture
  };
  const Case cases[] = {
      {"the folder removed", "rm -r gone", "its folder gone was removed while it was written; what it held is lost"},
      {"the movie removed", "rm gone/x.AVI",
       "gone/x.AVI: it was removed or replaced while it was written; what it held is lost"},
      {"the wave file replaced", "cp gone/x.WAV gone/copy && mv gone/copy gone/x.WAV",
       "gone/x.WAV: it was removed or replaced while it was written; what it held is lost"},
      {"the movie renamed", "mv gone/x.AVI gone/y.AVI",
       "gone/x.AVI: it was moved or replaced while it was written: its name no longer leads to it"},
      {"the folder moved", "mv gone moved", ""},
      {"the folder moved before the first picture", "mv gone moved", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(Dir / "gone");
    std::filesystem::remove_all(Dir / "moved");
    std::filesystem::create_directory(Dir / "gone");
    Child rec;
    const double fps = c.Hidden ? 0.5 : 30;
    if (c.Hidden) {
      rec.Start({VL_VIDLOOM, "/F:0.5", "/S:4", "gone/x"}, false, Dir.Path);
    } else {
      rec.Start({VL_VIDLOOM, "/S:10", "gone/x"}, false, Dir.Path);
    }
    auto hiddenPair = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(Dir / "gone"))
        n += e.path().filename().string().find(".part-") != std::string::npos;
      return n == 2;
    };
    auto named = [&] {
      return std::filesystem::exists(Dir / "gone/x.AVI") && std::filesystem::exists(Dir / "gone/x.WAV");
    };
    double until = Now() + 15 * SlowFactor;
    while (Now() < until && !(c.Hidden ? hiddenPair() : named())) rec.Pump(20);
    ASSERT_TRUE(c.Hidden ? hiddenPair() : named()) << rec.Err;
    if (c.Hidden) {
      ASSERT_FALSE(named()) << "the first picture came before the folder moved";
    }
    ASSERT_EQ(Shell("cd " + Quote(Dir.Path) + " && " + c.Command + " && echo done"), "done\n");
    const double changed = Now();
    if (c.Reason.empty()) {
      ASSERT_EQ(rec.Wait(30 * SlowFactor), 0) << rec.Err;
      EXPECT_NE(rec.Err.find("in moved/x.AVI and moved/x.WAV\n"), std::string::npos) << rec.Err;
      EXPECT_EQ(DecodeErrors(Dir / "moved/x.AVI"), "");
      const Summary sum = ReadSummary(rec.Err);
      EXPECT_EQ(ToLong(Probe(Dir / "moved/x.AVI"), "nb_frames"), sum.Periods);
      EXPECT_EQ(static_cast<long>(WaveData(Dir / "moved/x.WAV").size()),
                sum.Periods * static_cast<long>(22050 / fps) * 4);
      for (const auto& e : std::filesystem::directory_iterator(Dir / "moved"))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << "left: " << e.path();
      continue;
    }
    until = Now() + 15 * SlowFactor;
    while (Now() < until && rec.Err.find("Exception ") == std::string::npos) rec.Pump(20);
    const double found = Now() - changed;
    rec.Pump(300);
    kill(rec.Pid, SIGTERM);  // the error box would wait for OK
    EXPECT_EQ(rec.Wait(10), 1) << rec.Err;
    EXPECT_LT(found, 3.0 + SlowFactor) << "at the next flush";
    EXPECT_NE(rec.Err.find("MMIO Error: 5 (00001969h) in "), std::string::npos) << rec.Err;
    EXPECT_NE(rec.Err.find(c.Reason), std::string::npos) << rec.Err;
    EXPECT_EQ(rec.Err.find(" s recorded: "), std::string::npos) << "no summary: " << rec.Err;
  }
}

}  // namespace
