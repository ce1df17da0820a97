// The output file pair as the program opens it: names, header values that
// reach the file, the check texts, and what fails how.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "checks.h"
#include "globals.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "settings.h"

using namespace mmio_test;
namespace fs = std::filesystem;

namespace {

using vltest::Raises;

// The names in a folder, hidden ones included, sorted; a file still under its
// temporary name shows as "(NAME being written)".
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    size_t part = n.find(".part-");
    if (n[0] == '.' && part != std::string::npos) n = "(" + n.substr(1, part - 1) + " being written)";
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void CloseIfOpen() {
  if (MovieFile) mmioClose(MovieFile, 0);
  if (WaveFile) mmioClose(WaveFile, 0);
  MovieFile = WaveFile = nullptr;
}

TEST(OutputNames, IndexAndDirectoryPart) {
  const std::pair<LONG, const char*> names[] = {
      {1, "out.AVI"}, {2, "out02.AVI"}, {9, "out09.AVI"}, {10, "out10.AVI"}, {100, "out100.AVI"}};
  for (auto [index, name] : names) {
    EXPECT_EQ(MovieFileName("out", index), name);
    std::string wave = name;
    wave.replace(wave.size() - 3, 3, "WAV");
    EXPECT_EQ(WaveFileName(name), wave);
  }
  EXPECT_EQ(MovieFileName("clips/day 1/out", 2), "clips/day 1/out02.AVI");
  EXPECT_EQ(WaveFileName("clips/day 1/out02.AVI"), "clips/day 1/out02.WAV");

  // The pair that OpenOutputFiles creates for index 2.
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30.0);
  FileIndex = 2;
  OpenOutputFiles();
  ASSERT_EQ(WriteOneRecord(MovieFile, 8 * 8 * 4), 0);
  CloseIfOpen();
  EXPECT_TRUE(fs::exists(dir / "out02.AVI"));
  EXPECT_TRUE(fs::exists(dir / "out02.WAV"));
  EXPECT_FALSE(fs::exists(dir / "out.AVI"));
}

// The frame rate reaches the file as rate / scale and as the frame period:
// avih's microseconds per frame come from mmtimePerFrame (1/3000 s).
TEST(OutputHeaders, FrameRateTable) {
  struct Case {
    double Fps;
    uint32_t Rate, MicroSeconds;
  } cases[] = {{30, 3000, 33333},     {29.97, 2997, 33333}, {25, 2500, 40000},
               {23.976, 2398, 41667}, {7, 700, 143000},     {0.125, 13, 8000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fps);
    TempDir dir;
    SetUpRecording(dir / "out", "ULCORT", 64, 48, 24, c.Fps);
    OpenOutputFiles();
    ASSERT_EQ(WriteOneRecord(MovieFile, 64 * 48 * 3), 0);
    CloseIfOpen();
    const std::string movie = dir / "out.AVI";
    EXPECT_EQ(ReadU32(movie, 32), c.MicroSeconds);  // avih dwMicroSecPerFrame
    EXPECT_EQ(ReadU32(movie, 128), 100u);           // strh dwScale
    EXPECT_EQ(ReadU32(movie, 132), c.Rate);         // strh dwRate
  }
}

TEST(OutputHeaders, SuggestedBufferIsTwoRawFrames) {
  struct Case {
    LONG W, H, Bits;
    uint32_t Size;
  } cases[] = {{640, 480, 24, 1843200}, {320, 240, 16, 307200}, {720, 576, 32, 3317760}};
  for (const Case& c : cases) {
    TempDir dir;
    SetUpRecording(dir / "out", "ULCORT", c.W, c.H, c.Bits, 30);
    OpenOutputFiles();
    ASSERT_EQ(WriteOneRecord(MovieFile, c.W * c.H * c.Bits / 8), 0);
    CloseIfOpen();
    EXPECT_EQ(ReadU32(dir / "out.AVI", 60), c.Size) << c.W << "x" << c.H;  // avih dwSuggestedBufferSize
  }
}

TEST(OutputHeaders, NegativeFrameRateIsARangeErrorAfterTheMainHeader) {
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, -5);
  try {
    OpenOutputFiles();
    ADD_FAILURE() << "nothing raised";
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message, "Range check error");
    EXPECT_EQ(e.Reason, "the frame period in 1/3000 s: -600 is outside 0 to 2147483647");
  }
  EXPECT_EQ(Names(dir.Path), std::vector<std::string>{"(out.AVI being written)"});
  CloseIfOpen();
}

// Module names match without regard to case, entry names exactly; a codec
// that is not registered fails the lookup after the movie was created.
TEST(OutputCodec, LookupByModuleAndEntryName) {
  struct Case {
    const char* Module;
    const char* Entry;
    bool Found;
  } cases[] = {{"ULCORT", "CodecEntry", true}, {"ulcort", "CodecEntry", true},  {"Zompa", "CodecEntry", true},
               {"NOPE", "CodecEntry", false},  {"ULCORT", "codecentry", false}, {"", "CodecEntry", false},
               {"ZOMPA2", "CodecEntry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Module) + "/" + c.Entry);
    TempDir dir;
    SetUpRecording(dir / "out", "ULCORT", 16, 16, 32, 30);
    RecordingSettings.CodecModule = c.Module;
    RecordingSettings.CodecEntryName = c.Entry;
    if (c.Found) {
      OpenOutputFiles();
      EXPECT_EQ(Names(dir.Path), (std::vector<std::string>{"(out.AVI being written)", "(out.WAV being written)"}));
    } else {
      EXPECT_EQ(Raises<Exception>([] { OpenOutputFiles(); }), "MMIO Error: 12 (00001970h) in mmioIniFileCODEC");
      EXPECT_EQ(Names(dir.Path), std::vector<std::string>{"(out.AVI being written)"});
    }
    CloseIfOpen();
  }
}

TEST(OutputOpen, FolderThatDoesNotExistOrCannotBeWritten) {
  TempDir dir;
  SetUpRecording(dir / "missing/out", "ULCORT", 8, 8, 32, 30);
  EXPECT_EQ(Raises<Exception>([] { OpenOutputFiles(); }), "MMIO Error: 3 (00001967h) in mmioOpen movie");
  char text[200];
  mmioGetLastErrorText(nullptr, text, sizeof text);
  EXPECT_NE(std::strstr(text, "No such file or directory"), nullptr) << text;

  // A wave file name taken by a folder: the movie opens, the wave file not.
  fs::create_directory(dir / "out.WAV");
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30);
  EXPECT_EQ(Raises<Exception>([] { OpenOutputFiles(); }), "MMIO Error: 4 (00001968h) in mmioOpen audio");
  CloseIfOpen();

  // A folder without write permission, tried by a user that it binds (root
  // passes every permission check, so the child gives that up first).
  const std::string locked = dir / "locked";
  fs::create_directory(locked);
  chmod(locked.c_str(), 0555);
  chmod(dir.Path.c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    SetUpRecording(locked + "/out", "ULCORT", 8, 8, 32, 30);
    std::string m = Raises<Exception>([] { OpenOutputFiles(); });
    _exit(m == "MMIO Error: 4 (00001968h) in mmioOpen movie" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each failure of the pair's set-up says, after the described message, which
// file and why, in the system's or the registry's words.
TEST(OutputOpen, EveryFailureCarriesTheFileAndTheReason) {
  struct Case {
    const char* Name;
    std::string Base;  // relative to the test folder
    const char* Module;
    bool WaveIsFolder;
    const char* Message;
    std::string Reason;  // a file it names is relative to the test folder
    bool NamesFile;
  };
  const std::string longName(252, 'n');  // + ".AVI" passes the 255 bytes a file name may have
  const Case cases[] = {
      {"no folder", "nodir/x", "ULCORT", false, "MMIO Error: 3 (00001967h) in mmioOpen movie",
       "nodir/x.AVI: No such file or directory", true},
      {"wave file is a folder", "out", "ULCORT", true, "MMIO Error: 4 (00001968h) in mmioOpen audio",
       "out.WAV: exists and is a folder, not a file to record into", true},
      {"name too long", longName, "ULCORT", false, "MMIO Error: 16 (00001974h) in mmioOpen movie",
       longName + ".AVI: File name too long", true},
      {"no such codec", "out", "FOO", false, "MMIO Error: 12 (00001970h) in mmioIniFileCODEC",
       "no codec FOO / CodecEntry is registered; there are ULCORT / CodecEntry (Motion JPEG), "
       "ZOMPA / CodecEntry (Uncompressed); no codec search path is set",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.WaveIsFolder) fs::create_directory(dir / "out.WAV");
    SetUpRecording(dir / c.Base, c.Module, 8, 8, 32, 30);
    try {
      OpenOutputFiles();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message);
      EXPECT_EQ(e.Reason, c.NamesFile ? dir.Path + "/" + c.Reason : c.Reason);
    }
    CloseIfOpen();
  }
}

// A failed call on the wave file is looked up on the wave file: the movie's
// last error is another file's, or none.
TEST(CheckMmioMessage, WaveFileFailuresAreLookedUpOnTheWaveFile) {
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30);
  OpenOutputFiles();
  LONG result = mmioWrite(WaveFile, nullptr, 16);  // no sound to write
  ASSERT_EQ(result, MMIO_ERROR);
  const ULONG code = mmioGetLastError(WaveFile);
  ASSERT_NE(code, 0u);
  try {
    CheckMmio("mmioWrite audio", result, WaveFile);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08Xh", static_cast<unsigned>(code));
    EXPECT_EQ(e.Message, "MMIO Error: " + std::to_string(int64_t{code} - 6500) + " (" + hex + ") in mmioWrite audio");
    EXPECT_EQ(e.Reason.rfind(dir.Path + "/out.WAV: ", 0), 0u) << e.Reason;
  }
  CloseIfOpen();
}

// The check's message, and -1 resolved through the movie file's last error,
// also when the failed call was on the wave file.
TEST(CheckMmioMessage, CodesAndLastErrorOfTheMovie) {
  EXPECT_NO_THROW(CheckMmio("mmioClose", 0));
  EXPECT_EQ(Raises<Exception>([] { CheckMmio("mmioClose", 1); }), "MMIO Error: -6499 (00000001h) in mmioClose");

  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30);
  OpenOutputFiles();
  MMMOVIEHEADER header;
  std::memset(&header, 0, sizeof header);
  header.ulStructLen = 64;
  LONG written = 0;
  LONG result = mmioSetHeader(MovieFile, &header, 60, &written, 0, 0);  // a wrong length
  EXPECT_EQ(result, 6507);
  EXPECT_EQ(Raises<Exception>([&] { CheckMmio("mmioSetHeader main", result); }),
            "MMIO Error: 7 (0000196Bh) in mmioSetHeader main");
  EXPECT_EQ(Raises<Exception>([] { CheckMmio("mmioSetHeader audio", MMIO_ERROR); }),
            "MMIO Error: 7 (0000196Bh) in mmioSetHeader audio");
  CloseIfOpen();
  // The closed (null) movie handle has no last error but its own.
  EXPECT_EQ(Raises<Exception>([] { CheckMmio("MMIOM_MULTITRACKWRITE", MMIO_ERROR); }),
            "MMIO Error: 1 (00001965h) in MMIOM_MULTITRACKWRITE");
}

}  // namespace
