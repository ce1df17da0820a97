// What the files survive: a kill at any moment, an error report that ends
// the process, a full disk; and what the services refuse without harm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "globals.h"
#include "mmio_fixture.h"
#include "output_files.h"
#include "rtl.h"
#include "settings.h"

using namespace mmio_test;

namespace {

long CountDecodedFrames(const std::string& movie) {
  std::string n = Probe(movie, "v", "stream=nb_read_frames", "-count_frames");
  return std::strtol(n.c_str(), nullptr, 10);
}

double Duration(const std::string& file) {
  RunResult r = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file));
  return std::strtod(r.Out.c_str(), nullptr);
}

// Work that must run in a process of its own reports on a pipe how it went,
// so that a failure there reads as a failure, never as a count or a status
// the parent expects: the child says "FAIL ..." and why, or its result.
int ChildPipe = -1;

void ChildSays(const std::string& text) { WriteAll(ChildPipe, text.data(), text.size()); }

[[noreturn]] void ChildFails(const std::string& why) {
  ChildSays("FAIL " + why);
  _exit(3);
}

struct ChildOutcome {
  int Status = 0;    // as waitpid gives it
  std::string Said;  // what the child wrote to its pipe
};

template <class F>
ChildOutcome InChild(F&& body, const std::function<void(pid_t)>& whileRunning = {}) {
  int fds[2];
  ChildOutcome o;
  if (pipe(fds) != 0) {
    o.Said = std::string("FAIL pipe: ") + std::strerror(errno);
    return o;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    ChildPipe = fds[1];
    // An exception must not unwind into the test runner's copy in the child.
    try {
      body();
    } catch (const Exception& e) {
      ChildFails(std::string(e.ClassName()) + ": " + e.Message);
    } catch (...) {
      ChildFails("an exception that is not the runtime's");
    }
    _exit(0);
  }
  close(fds[1]);
  if (whileRunning) whileRunning(child);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) o.Said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, &o.Status, 0);
  return o;
}

// Writes pictures (and a frame period of sound with each) at about 100 a
// second until killed; *written counts the pictures whose write returned.
[[noreturn]] void RecordUntilKilled(const std::string& base, const char* codec, std::atomic<long>* written) {
  const LONG w = 160, h = 120;
  SetUpRecording(base, codec, w, h, 32, 100.0);
  OpenOutputFiles();
  FrameWriter writer(w * h * 4, RecordingSettings.PassRawFrames);
  std::vector<char> sound(22050 * 4 / 100);
  for (int i = 0;; ++i) {
    if (ULONG r = writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), 1); r != 0)
      ChildFails("picture " + std::to_string(i) + " not written: " + std::to_string(r));
    mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size()));
    written->store(i + 1);
    struct timespec pause = {0, 10L * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// A recorder killed with SIGKILL leaves files that decode without an error
// and hold everything written up to one second before the kill.
TEST(Crash, KilledWriterLeavesDecodableFiles) {
  for (const char* codec : {"ULCORT", "ZOMPA"}) {
    SCOPED_TRACE(codec);
    TempDir dir;
    auto* written = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(written, MAP_FAILED);
    new (written) std::atomic<long>(0);
    long secondBefore = 0;
    ChildOutcome o = InChild([&] { RecordUntilKilled(dir / "out", codec, written); },
                             [&](pid_t child) {
                               // Once it runs, note how far it got, and kill it one second later.
                               for (int i = 0; i < 2000 && written->load() < 30; ++i) usleep(5000);
                               secondBefore = written->load();
                               usleep(1000 * 1000);
                               kill(child, SIGKILL);
                             });
    ASSERT_TRUE(WIFSIGNALED(o.Status)) << "the writer ended by itself: " << o.Status << " " << o.Said;
    ASSERT_EQ(o.Said, "");
    const long pictures = written->load();
    munmap(written, sizeof(std::atomic<long>));
    ASSERT_GE(secondBefore, 30);

    const std::string movie = dir / "out.AVI", wave = dir / "out.WAV";
    for (const std::string& f : {movie, wave}) {
      RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(f) + " -f null -");
      EXPECT_EQ(decode.Status, 0) << f;
      EXPECT_EQ(decode.Err, "") << f;
    }
    long frames = CountDecodedFrames(movie);
    EXPECT_GE(frames, secondBefore);
    EXPECT_LE(frames, pictures + 1);
    EXPECT_GE(Duration(wave), secondBefore / 100.0);
  }
}

// An error report that ends the process first brings the open files' sizes
// up to date: every picture written is counted, though no second passed.
TEST(Crash, ErrorReportBringsSizesUpToDate) {
  TempDir dir;
  ChildOutcome o = InChild([&] {
    const LONG w = 32, h = 32;
    SetUpRecording(dir / "out", "ULCORT", w, h, 32, 30.0);
    OpenOutputFiles();
    FrameWriter writer(w * h * 4, false);
    for (int i = 0; i < 12; ++i)
      if (ULONG r = writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), 1); r != 0)
        ChildFails("picture " + std::to_string(i) + " not written: " + std::to_string(r));
    std::vector<char> sound(size_t{22050} * 4);
    mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size()));
    HandleUnhandledException(std::make_exception_ptr(Exception("stop here")));
  });
  ASSERT_EQ(o.Said, "");
  ASSERT_TRUE(WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 1) << o.Status;
  EXPECT_EQ(Probe(dir / "out.AVI", "v", "stream=nb_frames"), "12");
  EXPECT_EQ(CountDecodedFrames(dir / "out.AVI"), 12);
  EXPECT_EQ(Probe(dir / "out.WAV", "a", "stream=duration"), "1.000000");
}

// The report may come from another thread while the recording thread writes:
// the hook waits for the write in progress, and the file stays whole.
TEST(Crash, ErrorReportWhileAnotherThreadWrites) {
  TempDir dir;
  ChildOutcome o = InChild([&] {
    const LONG w = 32, h = 32;
    SetUpRecording(dir / "out", "ULCORT", w, h, 32, 30.0);
    OpenOutputFiles();
    std::atomic<long> written{0};
    std::thread recorder([&] {
      FrameWriter writer(w * h * 4, false);
      std::vector<BYTE> picture = Pack(Pattern(w, h, 0), w, h, 32, false);
      while (writer.Write(MovieFile, picture, 1) == 0) written.store(written.load() + 1);
    });
    while (written.load() < 20) usleep(1000);
    HandleUnhandledException(std::make_exception_ptr(Exception("stop here")));
  });
  ASSERT_EQ(o.Said, "");
  ASSERT_TRUE(WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 1) << o.Status;
  RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
  EXPECT_EQ(decode.Err, "");
  EXPECT_GE(CountDecodedFrames(dir / "out.AVI"), 20);
}

// A full disk (here the file size limit, with SIGXFSZ ignored) is an error
// value, not a signal; the movie keeps every whole frame before it and still
// decodes.
TEST(DiskFull, WriteFailsWithAnErrorAndTheFileStaysWhole) {
  TempDir dir;
  ChildOutcome o = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {300000, 300000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const LONG w = 100, h = 100;
    SetUpRecording(dir / "out", "ZOMPA", w, h, 24, 30.0);
    OpenOutputFiles();
    FrameWriter writer(w * h * 3, true);
    LONG result = 0;
    int frames = 0;
    while ((result = writer.Write(MovieFile, Pack(Pattern(w, h, frames), w, h, 24, false), 1)) == 0) ++frames;
    char text[200];
    mmioGetLastErrorText(MovieFile, text, sizeof text);
    if (result != static_cast<LONG>(MMIOERR_DISK_FULL) || mmioGetLastError(MovieFile) != MMIOERR_DISK_FULL)
      ChildFails("the write after " + std::to_string(frames) + " frames gave " + std::to_string(result) +
                 ", last error " + std::to_string(mmioGetLastError(MovieFile)) + ", not a full disk: " + text);
    if (!std::strstr(text, "File too large")) ChildFails(std::string("the reason lacks \"File too large\": ") + text);
    mmioClose(MovieFile, 0);  // the index may not fit; the sizes still describe whole frames
    ChildSays("frames " + std::to_string(frames));
  });
  ASSERT_TRUE(WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 0) << "status " << o.Status << ": " << o.Said;
  ASSERT_EQ(o.Said.rfind("frames ", 0), 0u) << o.Said;
  const int frames = std::atoi(o.Said.c_str() + 7);
  ASSERT_GE(frames, 5);
  ASSERT_LT(frames, 10);
  RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
  EXPECT_EQ(decode.Err, "");
  EXPECT_EQ(CountDecodedFrames(dir / "out.AVI"), frames);
}

// A movie closed in the background whose index no longer fits: mmioClose
// returns at once, the failure comes from mmioCheckClosed with its reason,
// once, and the movie keeps every frame (its sizes were in step all along).
TEST(DiskFull, AFailureWhileClosingInTheBackgroundIsGivenOnce) {
  TempDir dir;
  ChildOutcome o = InChild([&] {
    const LONG w = 100, h = 100;
    SetUpRecording(dir / "out", "ZOMPA", w, h, 24, 30.0);
    OpenOutputFiles();
    FrameWriter writer(w * h * 3, true);
    for (int i = 0; i < 6; ++i)
      if (ULONG r = writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 24, false), 1); r != 0)
        ChildFails("picture " + std::to_string(i) + " not written: " + std::to_string(r));
    mmioClose(WaveFile, 0);
    // Room for nothing more: idx1 cannot be appended.
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(dir / "out.AVI"));
    struct rlimit limit = {size, size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFails(std::string("setrlimit: ") + std::strerror(errno));
    if (ULONG r = mmioClose(MovieFile, MMIO_CLOSE_ASYNC); r != 0)
      ChildFails("mmioClose in the background gave " + std::to_string(r) + " at once");
    if (ULONG r = mmioCheckClosed(MMIO_WAIT_CLOSED); r != MMIOERR_DISK_FULL)
      ChildFails("mmioCheckClosed gave " + std::to_string(r) + ", not a full disk");
    char text[200];
    mmioGetLastErrorText(nullptr, text, sizeof text);
    if (!std::strstr(text, "File too large") || !std::strstr(text, "out.AVI"))
      ChildFails(std::string("the reason lacks \"File too large\" or the name: ") + text);
    if (ULONG r = mmioCheckClosed(0); r != 0) ChildFails("the failure came twice: " + std::to_string(r));
    ChildSays("ok");
  });
  ASSERT_TRUE(WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 0) << "status " << o.Status << ": " << o.Said;
  ASSERT_EQ(o.Said, "ok");
  RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
  EXPECT_EQ(decode.Err, "");
  EXPECT_EQ(CountDecodedFrames(dir / "out.AVI"), 6);
}

// A pair whose folder goes away after the last flush fails its close, with
// the reason; a pair whose folder moves closes as usual, and the services
// say where its files now are.
TEST(LostNames, AFolderRemovedFailsTheCloseAFolderMovedDoesNot) {
  TempDir dir;
  ChildOutcome o = InChild([&] {
    const LONG w = 100, h = 100;
    for (const char* folder : {"removed", "moved"}) {
      std::filesystem::create_directory(dir / folder);
      SetUpRecording(dir / (std::string(folder) + "/out"), "ZOMPA", w, h, 24, 30.0);
      OpenOutputFiles();
      FrameWriter writer(w * h * 3, true);
      std::vector<char> sound(size_t{735} * 4);
      for (int i = 0; i < 3; ++i) {
        if (ULONG r = writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 24, false), 1); r != 0)
          ChildFails("picture " + std::to_string(i) + " not written: " + std::to_string(r));
        mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size()));
      }
      const bool remove = std::strcmp(folder, "removed") == 0;
      if (remove) {
        std::filesystem::remove_all(dir / folder);
      } else {
        std::filesystem::rename(dir / folder, dir / "there");
      }
      for (HMMIO file : {MovieFile, WaveFile}) {
        const ULONG r = mmioClose(file, 0);
        char text[300];
        mmioGetLastErrorText(nullptr, text, sizeof text);
        if (remove && (r != MMIOERR_CANNOTWRITE || !std::strstr(text, "/removed was removed while it was written")))
          ChildFails("the close in a removed folder gave " + std::to_string(r) + ": " + text);
        if (!remove && r != 0) ChildFails("the close in a moved folder gave " + std::to_string(r) + ": " + text);
      }
    }
    for (const char* file : {"out.AVI", "out.WAV"}) {
      char place[4096];
      mmioQueryFileName((dir / "moved/" + file).c_str(), place, sizeof place);
      ChildSays(std::string(place) + "\n");
    }
  });
  ASSERT_TRUE(WIFEXITED(o.Status) && WEXITSTATUS(o.Status) == 0) << "status " << o.Status << ": " << o.Said;
  EXPECT_EQ(o.Said, dir / "there/out.AVI\n" + dir / "there/out.WAV\n");
  EXPECT_EQ(CountDecodedFrames(dir / "there/out.AVI"), 3);
}

TEST(Handles, NullAndClosedHandlesFailAndDoNothing) {
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30.0);
  OpenOutputFiles();
  ASSERT_EQ(WriteOneRecord(MovieFile, 8 * 8 * 4), 0);
  HMMIO closed = WaveFile;
  ASSERT_EQ(mmioClose(WaveFile, 0), 0);
  for (HMMIO h : {static_cast<HMMIO>(nullptr), closed}) {
    MMEXTENDINFO track;
    std::memset(&track, 0, sizeof track);
    track.ulFlags = MMIO_TRACK;
    MMAUDIOHEADER audio;
    std::memset(&audio, 0, sizeof audio);
    audio.ulHeaderLength = 40;
    LONG written = 0;
    char sound[4] = {1, 2, 3, 4};
    EXPECT_EQ(mmioSet(h, &track, MMIO_SET_EXTENDEDINFO), 6501);
    EXPECT_EQ(mmioSetHeader(h, &audio, 40, &written, 0, 0), 6501);
    EXPECT_EQ(mmioSendMessage(h, MMIOM_MULTITRACKWRITE, nullptr, 16), 6501);
    EXPECT_EQ(mmioWrite(h, sound, 4), MMIO_ERROR);
    EXPECT_EQ(mmioClose(h, 0), 6501);
    EXPECT_EQ(mmioGetLastError(h), 6501u);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "out.WAV"), 44u);
  EXPECT_EQ(mmioClose(MovieFile, 0), 0);
}

// The codec never writes past the destination length it is handed; an
// uncompressed record must be one whole picture.
TEST(Records, CodecAndWriterRefuseWhatDoesNotFit) {
  TempDir dir;
  const LONG w = 64, h = 64;
  SetUpRecording(dir / "out", "ULCORT", w, h, 32, 30.0);
  OpenOutputFiles();
  std::vector<BYTE> packed = Pack(Pattern(w, h, 0), w, h, 32, false);
  std::vector<BYTE> out(1000, 0xAB);
  MMCOMPRESS request;
  std::memset(&request, 0, sizeof request);
  request.ulStructLen = 28;
  request.ulFlags = MMCOMPRESS_FRAME;
  request.ulSrcBufLen = static_cast<ULONG>(packed.size());
  request.pSrcBuf = packed.data();
  request.ulDstBufLen = 600;
  request.pDstBuf = out.data();
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0), static_cast<LONG>(MMIOERR_BUFFER_TOO_SMALL));
  for (size_t i = 600; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
  request.ulSrcBufLen -= 4;  // not one whole picture
  request.ulDstBufLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0), static_cast<LONG>(MMIOERR_INVALID_PARAMETER));
  request.ulStructLen = 24;
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_COMPRESS, &request, 0), static_cast<LONG>(MMIOERR_INVALID_STRUCTURE));
  mmioClose(MovieFile, 0);
  mmioClose(WaveFile, 0);

  SetUpRecording(dir / "raw", "ZOMPA", w, h, 32, 30.0);
  OpenOutputFiles();
  RECORDTABWRITE entry;
  std::memset(&entry, 0, sizeof entry);
  entry.pRecord = packed.data();
  entry.ulLength = static_cast<ULONG>(packed.size()) - 1;
  TRACKMAPWRITE map = {0, 1, &entry};
  MMMULTITRACKWRITE write = {1, &map, 0, 0};
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16),
            static_cast<LONG>(MMIOERR_INVALID_STRUCTURE));
  map.ulTrackID = 1;
  entry.ulLength += 1;
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16), static_cast<LONG>(MMIOERR_INVALID_TRACK));
  EXPECT_EQ(mmioClose(MovieFile, 0), 0);
  mmioClose(WaveFile, 0);
  // Refused records are none: the pair never took its names.
  EXPECT_FALSE(std::filesystem::exists(dir / "raw.AVI"));
  EXPECT_FALSE(std::filesystem::exists(dir / "raw.WAV"));
}

}  // namespace
