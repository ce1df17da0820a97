// What a new recording does to files of its names: an earlier pair stays
// byte for byte until the new pair's first record, a name that is not a
// regular file is refused without being opened, and one output name is one
// recorder's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "checks.h"
#include "globals.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "settings.h"

using namespace mmio_test;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

size_t Entries(const std::string& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Replace, AnEarlierPairStaysUntilTheFirstRecordAndIsThenReplaced) {
  TempDir dir;
  WriteAll(dir / "out.AVI", "an earlier movie");
  WriteAll(dir / "out.WAV", "an earlier sound");
  SetUpRecording(dir / "out", "ULCORT", 16, 16, 32, 30);
  OpenOutputFiles();
  std::vector<BYTE> sound(2940, 7);
  ASSERT_EQ(mmioWrite(WaveFile, reinterpret_cast<PCHAR>(sound.data()), static_cast<LONG>(sound.size())), 2940);
  EXPECT_EQ(ReadAll(dir / "out.AVI"), "an earlier movie");
  EXPECT_EQ(ReadAll(dir / "out.WAV"), "an earlier sound");
  EXPECT_EQ(Entries(dir.Path), 4u) << "the new pair under names of its own";

  FrameWriter writer(16 * 16 * 4, false);
  ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(16, 16, 0), 16, 16, 32, false), 1), 0);
  EXPECT_EQ(Entries(dir.Path), 2u) << "the pair put in place together";
  EXPECT_EQ(ReadAll(dir / "out.AVI").substr(0, 4), "RIFF");
  EXPECT_EQ(ReadAll(dir / "out.WAV").substr(0, 4), "RIFF");
  mmioClose(MovieFile, 0);
  mmioClose(WaveFile, 0);
  EXPECT_EQ(Probe(dir / "out.AVI", "v", "stream=codec_name"), "mjpeg");
  EXPECT_EQ(Probe(dir / "out.WAV", "a", "stream=codec_name"), "pcm_s16le");
}

// A pair closed without any record (a negative recording time, a stop
// before any sound) takes no names: the earlier files stay as they were, and
// none of its own is left. With a record, a link to a file replaces the file,
// and the link stays.
TEST(Replace, APairTakesItsNamesOnlyWithARecordAndThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteAll(dir / "real/target.AVI", "old");
  fs::create_symlink("real/target.AVI", dir / "out.AVI");
  WriteAll(dir / "out.WAV", "an earlier sound");
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "with a record" : "without a record");
    SetUpRecording(dir / "out", "ULCORT", 16, 16, 32, 30);
    OpenOutputFiles();
    EXPECT_EQ(ReadAll(dir / "real/target.AVI"), "old");
    if (record) {
      FrameWriter writer(16 * 16 * 4, false);
      ASSERT_EQ(writer.Write(MovieFile, Pack(Pattern(16, 16, 0), 16, 16, 32, false), 1), 0);
    }
    EXPECT_EQ(mmioClose(MovieFile, 0), 0);
    EXPECT_EQ(mmioClose(WaveFile, 0), 0);
    MovieFile = WaveFile = nullptr;
    EXPECT_TRUE(fs::is_symlink(dir / "out.AVI"));
    EXPECT_EQ(Entries(dir.Path), 3u) << "no file under a name of its own";
    EXPECT_EQ(Entries(dir / "real"), 1u);
    if (record) {
      EXPECT_EQ(ReadAll(dir / "real/target.AVI").substr(0, 4), "RIFF");
      EXPECT_EQ(ReadAll(dir / "out.WAV").substr(0, 4), "RIFF");
    } else {
      EXPECT_EQ(ReadAll(dir / "real/target.AVI"), "old");
      EXPECT_EQ(ReadAll(dir / "out.WAV"), "an earlier sound");
    }
  }
}

// A named pipe, a folder or a device where a file is to go is refused at the
// open, at once: a pipe is never opened (that would wait for a reader).
TEST(Replace, ANameThatIsNotARegularFileIsRefusedAtOnce) {
  struct Case {
    const char* Kind;
    const char* Movie;  // the movie's name is taken by this (or "" for none)
    const char* Wave;
    const char* Where;
  } cases[] = {{"named pipe", "fifo", "", "mmioOpen movie"},
               {"folder", "", "folder", "mmioOpen audio"},
               {"device", "device", "", "mmioOpen movie"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    TempDir dir;
    auto make = [&](const std::string& what, const std::string& path) {
      if (what == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      } else if (what == "folder") {
        fs::create_directory(path);
      } else if (what == "device") {
        fs::create_symlink("/dev/null", path);
      }
    };
    make(c.Movie, dir / "out.AVI");
    make(c.Wave, dir / "out.WAV");
    pid_t child = fork();
    if (child == 0) {
      alarm(5);  // a blocked open ends the child with SIGALRM
      SetUpRecording(dir / "out", "ULCORT", 16, 16, 32, 30);
      try {
        OpenOutputFiles();
      } catch (const Exception& e) {
        bool named = e.Reason.find(std::string("is a ") + c.Kind) != std::string::npos;
        _exit(e.Message == std::string("MMIO Error: 4 (00001968h) in ") + c.Where && named ? 0 : 1);
      }
      _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// One output name, one recorder: a second process is refused, naming the
// first, until the first ends, even by SIGKILL. The numbered pairs share the
// claim; another name in the same folder is free.
TEST(Claim, ASecondProcessIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  const std::string base = dir / "take";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    char ok = mmioClaimName(base.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  pid_t second = fork();
  if (second == 0) {
    ULONG e = mmioClaimName(base.c_str());
    char text[300];
    mmioGetLastErrorText(nullptr, text, sizeof text);
    bool names = std::string(text).find("process " + std::to_string(holder)) != std::string::npos;
    ULONG other = mmioClaimName((dir / "take2").c_str());
    ULONG again = mmioClaimName((dir.Path + "/./take").c_str());
    _exit(e == MMIOERR_NAME_IN_USE && names && other == 0 && again == MMIOERR_NAME_IN_USE ? 0 : 1);
  }
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(mmioClaimName(base.c_str()), 0u) << "the claim died with its process";
  EXPECT_EQ(mmioClaimName(base.c_str()), 0u) << "a name this process holds";
  EXPECT_EQ(Entries(dir.Path), 0u) << "nothing on the disk";
}

}  // namespace
