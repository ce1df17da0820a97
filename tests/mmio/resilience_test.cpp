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
#include <cstring>
#include <filesystem>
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

// Writes pictures (and a frame period of sound with each) at about 100 a
// second until killed; *written counts the pictures whose write returned.
[[noreturn]] void RecordUntilKilled(const std::string& base, const char* codec, std::atomic<long>* written) {
  const LONG w = 160, h = 120;
  SetUpRecording(base, codec, w, h, 32, 100.0);
  OpenOutputFiles();
  FrameWriter writer(w * h * 4, RecordingSettings.PassRawFrames);
  std::vector<char> sound(22050 * 4 / 100);
  for (int i = 0;; ++i) {
    if (writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), 1) != 0) _exit(2);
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
    pid_t child = fork();
    if (child == 0) RecordUntilKilled(dir / "out", codec, written);
    // Once it runs, note how far it got, and kill it one second later.
    for (int i = 0; i < 2000 && written->load() < 30; ++i) usleep(5000);
    const long secondBefore = written->load();
    usleep(1000 * 1000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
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
  pid_t child = fork();
  if (child == 0) {
    const LONG w = 32, h = 32;
    SetUpRecording(dir / "out", "ULCORT", w, h, 32, 30.0);
    OpenOutputFiles();
    FrameWriter writer(w * h * 4, false);
    for (int i = 0; i < 12; ++i)
      if (writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 32, false), 1) != 0) _exit(2);
    std::vector<char> sound(size_t{22050} * 4);
    mmioWrite(WaveFile, sound.data(), static_cast<LONG>(sound.size()));
    HandleUnhandledException(std::make_exception_ptr(Exception("stop here")));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(Probe(dir / "out.AVI", "v", "stream=nb_frames"), "12");
  EXPECT_EQ(CountDecodedFrames(dir / "out.AVI"), 12);
  EXPECT_EQ(Probe(dir / "out.WAV", "a", "stream=duration"), "1.000000");
}

// The report may come from another thread while the recording thread writes:
// the hook waits for the write in progress, and the file stays whole.
TEST(Crash, ErrorReportWhileAnotherThreadWrites) {
  TempDir dir;
  pid_t child = fork();
  if (child == 0) {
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
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
  EXPECT_EQ(decode.Err, "");
  EXPECT_GE(CountDecodedFrames(dir / "out.AVI"), 20);
}

// A full disk (here the file size limit, with SIGXFSZ ignored) is an error
// value, not a signal; the movie keeps every whole frame before it and still
// decodes.
TEST(DiskFull, WriteFailsWithAnErrorAndTheFileStaysWhole) {
  TempDir dir;
  pid_t child = fork();
  if (child == 0) {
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
    if (result != static_cast<LONG>(MMIOERR_DISK_FULL) || mmioGetLastError(MovieFile) != MMIOERR_DISK_FULL) _exit(10);
    char text[200];
    mmioGetLastErrorText(MovieFile, text, sizeof text);
    if (!std::strstr(text, "File too large")) _exit(11);
    mmioClose(MovieFile, 0);  // the index may not fit; the sizes still describe whole frames
    _exit(frames);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
  const int frames = WEXITSTATUS(status);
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
  pid_t child = fork();
  if (child == 0) {
    const LONG w = 100, h = 100;
    SetUpRecording(dir / "out", "ZOMPA", w, h, 24, 30.0);
    OpenOutputFiles();
    FrameWriter writer(w * h * 3, true);
    for (int i = 0; i < 6; ++i)
      if (writer.Write(MovieFile, Pack(Pattern(w, h, i), w, h, 24, false), 1) != 0) _exit(10);
    mmioClose(WaveFile, 0);
    // Room for nothing more: idx1 cannot be appended.
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(dir / "out.AVI"));
    struct rlimit limit = {size, size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    if (mmioClose(MovieFile, MMIO_CLOSE_ASYNC) != 0) _exit(12);
    if (mmioCheckClosed(MMIO_WAIT_CLOSED) != MMIOERR_DISK_FULL) _exit(13);
    char text[200];
    mmioGetLastErrorText(nullptr, text, sizeof text);
    if (!std::strstr(text, "File too large") || !std::strstr(text, "out.AVI")) _exit(14);
    if (mmioCheckClosed(0) != 0) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the step that failed, from 10 on";
  RunResult decode = Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "out.AVI") + " -f null -");
  EXPECT_EQ(decode.Err, "");
  EXPECT_EQ(CountDecodedFrames(dir / "out.AVI"), 6);
}

TEST(Handles, NullAndClosedHandlesFailAndDoNothing) {
  TempDir dir;
  SetUpRecording(dir / "out", "ULCORT", 8, 8, 32, 30.0);
  OpenOutputFiles();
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
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16), static_cast<LONG>(MMIOERR_INVALID_STRUCTURE));
  map.ulTrackID = 1;
  entry.ulLength += 1;
  EXPECT_EQ(mmioSendMessage(MovieFile, MMIOM_MULTITRACKWRITE, &write, 16), static_cast<LONG>(MMIOERR_INVALID_TRACK));
  EXPECT_EQ(mmioClose(MovieFile, 0), 0);
  mmioClose(WaveFile, 0);
  EXPECT_EQ(CountDecodedFrames(dir / "raw.AVI"), 0);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + Quote(dir / "raw.AVI") + " -f null -").Err, "");
}

}  // namespace
