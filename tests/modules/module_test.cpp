// Codec modules end to end: a module built outside the tree against the
// public header alone, the failures of the lookup with their reasons, and the
// H.264 module's two entries, each file read by FFmpeg, GStreamer and VLC.
// Each case runs under a private X server with openbox and a private line-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "counter_pattern.h"
#include "e2e_support.h"
#include "module_support.h"
#include "pattern.h"
#include "vidloom/codec_module.h"

using namespace e2e;

namespace {

std::string ToString(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::map<std::string, std::string> Readers(const std::string& movie, std::string* messages) {
  std::map<std::string, std::string> m;
  std::string out = Shell(std::string(VL_READERS) + " " + Quote(movie) + " 2>" + Quote(movie + ".readers.txt"));
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ifstream f(movie + ".readers.txt");
  *messages = std::string(std::istreambuf_iterator<char>(f), {});
  return m;
}

// The movie's pictures as FFmpeg lists them (empty records that repeat a
// picture are not listed): the period it starts at, and whether the index
// flags it a key picture.
struct Packet {
  long Period;
  bool Key;
};
std::vector<Packet> Packets(const std::string& movie) {
  std::vector<Packet> p;
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 " + Quote(movie)));
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    p.push_back({std::atol(line.substr(0, comma).c_str()), line.find('K', comma) != std::string::npos});
  }
  return p;
}

// The three readers agree with the recording, no message but VLC's
// end-of-file one: FFmpeg decodes every picture, GStreamer's last picture
// comes at its period, VLC takes the length of all periods.
void ExpectReadersAgree(const std::string& movie, long periods, long pictures, double fps) {
  std::string messages;
  auto m = Readers(movie, &messages);
  SCOPED_TRACE(messages);
  EXPECT_EQ(std::atol(Probe(movie)["nb_frames"].c_str()), periods) << "one index entry a period";
  auto packets = Packets(movie);
  ASSERT_EQ(static_cast<long>(packets.size()), pictures);
  const long lastPicture = packets.back().Period;
  EXPECT_EQ(m["ffmpeg_messages"], "0");
  EXPECT_EQ(std::atol(m["ffmpeg_frames"].c_str()), pictures);
  EXPECT_EQ(m["gst_rc"], "0");
  EXPECT_EQ(m["gst_messages"], "0");
  EXPECT_NEAR(std::atof(m["gst_end"].c_str()), (lastPicture + 1) / fps, 0.5 / fps);
  EXPECT_EQ(m["vlc_messages"], "0");
  EXPECT_EQ(m["vlc_eof"], "1");
  EXPECT_EQ(std::atol(m["vlc_length"].c_str()), static_cast<long>(periods / fps)) << "whole seconds";
}

TEST_F(Modules, AModuleBuiltOutsideTheTreeIsFoundByNameWithoutCaseAndRecords) {
  BuildOutOfTree("Gray.so");
  Open({"--title", "QIVU", "--size", "161x121", "--solid", "3366CC"});
  for (const char* order : {"", "/L"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> args{"/S:1", "/D:gRAY"};
    if (*order) args.push_back(order);
    RunResult r = Vidloom(Dir, Path(), args);
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto movie = Probe(Dir / "out.AVI");
    EXPECT_EQ(movie["codec_name"], "rawvideo");
    EXPECT_EQ(movie["width"], "161");
    EXPECT_EQ(ToString(Shell("ffprobe -v error -show_entries stream=codec_tag_string,pix_fmt -of csv=p=0 " +
                             Quote(Dir / "out.AVI"))),
              "Y800,gray");
    EXPECT_EQ(std::atol(movie["nb_frames"].c_str()), r.Sum.Periods);
    EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
    // (77 * 0x33 + 150 * 0x66 + 29 * 0xCC) / 256 = 98 in every pel: the
    // module's own way of storing, whatever the row order.
    std::string grey = Shell("ffmpeg -nostdin -v error -i " + Quote(Dir / "out.AVI") + " -f rawvideo -pix_fmt gray - ");
    ASSERT_EQ(grey.size() % (size_t{161} * 121), 0u);
    ASSERT_FALSE(grey.empty());
    EXPECT_EQ(grey.find_first_not_of('\x62'), std::string::npos);
  }
}

TEST_F(Modules, ABuiltInNameIsNeverTakenOverByAModule) {
  BuildOutOfTree("zompa.so");
  Open({"--title", "QIVU", "--size", "64x48", "--solid", "3366CC"});
  RunResult r = Vidloom(Dir, Path(), {"/S:1", "/D:ZOMPA"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Probe(Dir / "out.AVI")["codec_name"], "rawvideo");
  EXPECT_EQ(ToString(Shell("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 " + Quote(Dir / "out.AVI"))),
            "bgr24");
}

TEST_F(Modules, EveryFailedLookupIsTheCodecCheckWithTheFileAndTheReason) {
  BuildOutOfTree("Gray.so");
  BuildOutOfTree("future.so", "-DGRAY_TABLE_VERSION=99");
  std::ofstream(ModuleDir + "/broken.so") << "not a shared object\n";
  Open({"--title", "QIVU", "--size", "64x48"});
  struct Case {
    std::vector<std::string> Args;
    std::string Reason;
  };
  const std::string gray = ModuleDir + "/Gray.so";
  const Case cases[] = {
      {{"/D:NOSUCH"},
       "no codec NOSUCH / CodecEntry is registered; there are ULCORT / CodecEntry (Motion JPEG), "
       "ZOMPA / CodecEntry (Uncompressed); in the codec search path " +
           Dir.Path + "/nothing-here:" + ModuleDir},
      {{"/D:gray", "/E:Missing"},
       "the codec module " + gray + " has no entry Missing: " + gray + ": undefined symbol: Missing"},
      {{"/D:future"},
       "the codec module " + ModuleDir +
           "/future.so (entry CodecEntry) speaks codec table version 99, "
           "this program version 2"},
      {{"/D:broken"}, "cannot load the codec module " + ModuleDir + "/broken.so: " + ModuleDir + "/broken.so: "},
      {{"/D:" + ModuleDir + "/Gray"}, "is not a module name (it may not be empty or hold a /)"},
      {{"/D:ULCORT", "/E:Other"}, "no codec ULCORT / Other is registered; there are ULCORT / CodecEntry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.front());
    std::vector<std::string> args{"/S:1"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    RunResult r = Vidloom(Dir, Path(), args);
    EXPECT_EQ(r.Code, 1) << r.Err;
    EXPECT_NE(r.Err.find("MMIO Error: 12 (00001970h) in mmioIniFileCODEC.\n"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.WAV")) << "the wave file comes after the codec";
    std::filesystem::remove(Dir / "out.AVI");
  }
  // The listing names the modules there are.
  RunResult r = Vidloom(Dir, Path(), {"/S:1", "/D:NOSUCH"});
  EXPECT_NE(r.Err.find("the modules Gray, broken, future"), std::string::npos) << r.Err;
}

TEST_F(Modules, H264FromTheBuildTreePlaysInEveryReaderWithKeyPicturesEveryTenSeconds) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"});
  RunResult r = Vidloom(Dir, {}, {"/S:12", "/D:H264"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto movie = Probe(Dir / "out.AVI");
  EXPECT_EQ(movie["codec_name"], "h264");
  EXPECT_EQ(
      Shell("ffprobe -v error -select_streams v:0 -show_entries stream=profile -of csv=p=0 " + Quote(Dir / "out.AVI")),
      "Constrained Baseline\n");
  EXPECT_EQ(std::atol(movie["nb_frames"].c_str()), r.Sum.Periods);
  ExpectReadersAgree(Dir / "out.AVI", r.Sum.Periods, r.Sum.Pictures, 30);
  // Key pictures: the first, and the one that holds period 300 (10 s at
  // 30/s), no other in 360 periods; only they are flagged in the index.
  auto packets = Packets(Dir / "out.AVI");
  ASSERT_EQ(static_cast<long>(packets.size()), r.Sum.Pictures);
  ASSERT_TRUE(packets.front().Key);
  std::vector<long> keys;
  for (const Packet& p : packets)
    if (p.Key) keys.push_back(p.Period);
  ASSERT_EQ(keys.size(), 2u) << "periods 0 and 300 of " << r.Sum.Periods;
  EXPECT_GT(keys[1], 300 - 20) << "a key picture every 10 s of recording";
  EXPECT_LE(keys[1], 300);
  // The right way up: the pattern's green rises with the row (5 a row,
  // modulo 256), which a picture upside down does not match.
  auto frames = Frames(Dir / "out.AVI", 320, 240);
  ASSERT_EQ(static_cast<long>(frames.size()), r.Sum.Periods);
  double error = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      error += std::abs(int{frames.back()[(static_cast<size_t>(y) * 320 + x) * 3 + 1]} -
                        static_cast<int>((PatternRgb(x, y) >> 8) & 0xFF));
  error /= 320.0 * 240;
  RecordProperty("green_error", std::to_string(error));
  // About 21 the right way up (the counter band and the moving bar are not
  // the pattern), about 75 upside down.
  EXPECT_LT(error, 40) << "mean difference of green from the window's";
}

// The module's table itself, fed as a recorder that falls behind feeds it:
// after the first picture each picture stands for `lag` periods, so the
// period a key picture is due at (300 after the last, at 30/s) lies inside a
// picture rather than at its start. That picture is the key picture.
TEST_F(Modules, H264ForcesTheKeyPictureAtThePictureThatCoversTheDuePeriod) {
  void* so = dlopen(VL_H264_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  auto entry = reinterpret_cast<codec_module_entry>(dlsym(so, "CodecEntry"));
  ASSERT_NE(entry, nullptr) << dlerror();
  const codec_module* table = entry();
  ASSERT_EQ(table->version, CODEC_MODULE_VERSION);
  const codec_module_format format{64, 48, CODEC_MODULE_PELS_BGRX32, 0, 30, 1, -1};
  std::vector<uint8_t> picture(size_t{64} * 48 * 4), out(table->max_output(64, 48, 32));
  for (uint32_t lag : {2u, 7u, 13u}) {
    SCOPED_TRACE("pictures of " + std::to_string(lag) + " periods");
    char why[256] = "";
    void* state = table->open(&format, why, sizeof why);
    ASSERT_NE(state, nullptr) << why;
    std::vector<uint64_t> keys;
    uint64_t time = 0;
    for (int i = 0; time < 1000; ++i) {
      const uint32_t periods = i == 0 ? 1 : lag;
      for (size_t p = 0; p < picture.size(); ++p) picture[p] = static_cast<uint8_t>(p * 7 + time * 3);
      size_t length = out.size();
      uint32_t flags = 0;
      ASSERT_EQ(table->compress(state, picture.data(), picture.size(), time, periods, out.data(), &length, &flags, why,
                                sizeof why),
                0)
          << why;
      if (flags & CODEC_MODULE_KEY_PICTURE) keys.push_back(time);
      time += periods;
    }
    table->close(state);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0u);
    for (size_t k = 1; k < keys.size(); ++k) {
      EXPECT_LE(keys[k] - keys[k - 1], 300u) << "key picture at " << keys[k];
      EXPECT_GT(keys[k] - keys[k - 1], 300u - lag) << "key picture at " << keys[k];
    }
    EXPECT_LE(time - keys.back(), 300u + lag) << "the last key picture";
    EXPECT_EQ(keys.size(), 4u) << "periods 0, 300, 600 and 900 each lie in a key picture";
  }
  dlclose(so);
}

TEST_F(Modules, H264MovieCutAtAnyKeyPictureDecodesFromThere) {
  // Each key picture carries the stream's headers: the bytes from one key
  // picture's chunk on decode alone.
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20", "--counter"});
  RunResult r = Vidloom(Dir, {}, {"/S:11", "/D:H264"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::string raw =
      Shell("ffmpeg -nostdin -v error -i " + Quote(Dir / "out.AVI") + " -c:v copy -bsf:v h264_mp4toannexb -f h264 -");
  // Splitting the elementary stream at its second headers (SPS NAL type 7).
  size_t sps = 0;
  int found = 0;
  for (size_t i = 0; i + 4 < raw.size(); ++i)
    if (raw.compare(i, 4, std::string("\0\0\1\x67", 4)) == 0 && ++found == 2) {
      sps = i;
      break;
    }
  ASSERT_GT(sps, 0u) << "a second key picture with its headers";
  std::ofstream(Dir / "tail.h264", std::ios::binary) << raw.substr(sps - (raw[sps - 1] == 0 ? 1 : 0));
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + Quote(Dir / "tail.h264") + " -f null - 2>&1"), "");
}

TEST_F(Modules, LosslessPicturesEqualTheWindowsPelsInEveryRowOrderAndWithRepeats) {
  Open({"--title", "QIVU", "--size", "161x121"});
  for (const char* order : {"", "/L"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> args{"/S:2", "/D:h264", "/E:Lossless"};
    if (*order) args.push_back(order);
    RunResult r = Vidloom(Dir, {}, args);
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto frames = Frames(Dir / "out.AVI", 161, 121);
    ASSERT_EQ(static_cast<long>(frames.size()), r.Sum.Periods);
    long wrong = 0;
    for (const auto& f : frames)
      for (int y = 0; y < 121; ++y)
        for (int x = 0; x < 161; ++x) {
          uint32_t rgb = PatternRgb(x, y);
          const uint8_t* p = &f[(static_cast<size_t>(y) * 161 + x) * 3];
          if (p[0] != (rgb >> 16) || p[1] != ((rgb >> 8) & 0xFF) || p[2] != (rgb & 0xFF)) ++wrong;
        }
    EXPECT_EQ(wrong, 0) << "pels that differ from the window's";
    ExpectReadersAgree(Dir / "out.AVI", r.Sum.Periods, r.Sum.Pictures, 30);
  }
}

TEST_F(Modules, H264PicturesStandingForSeveralPeriodsKeepTheMovieAsLongAsTheSound) {
  Open({"--title", "QIVU", "--size", "1920x1080", "--animate", "5"});
  RunResult r = Vidloom(Dir, {}, {"/S:2", "/F:240", "/D:H264"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_GT(r.Sum.Repeated, 0) << r.Err;
  ExpectReadersAgree(Dir / "out.AVI", r.Sum.Periods, r.Sum.Pictures, 240);
  // Key pictures go by recording time, however many periods a picture
  // stands for: 2 s are 480 periods, and the next key picture is due at
  // period 2400.
  long keys = 0;
  for (const Packet& p : Packets(Dir / "out.AVI")) keys += p.Key ? 1 : 0;
  EXPECT_EQ(keys, 1) << "only the first picture is a key picture within 10 s";
}

// The nice value of each thread of a process ("self" for this one), by
// thread id.
std::map<pid_t, int> NiceOfThreads(const std::string& process = "self") {
  std::map<pid_t, int> nice;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the name in parentheses: fields 3 on; the nice value is field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    nice[static_cast<pid_t>(std::atol(task.path().filename().c_str()))] = std::atoi(field.c_str());
  }
  return nice;
}

// The H.264 encoder's threads and the codec's own run as urgently as the
// recording thread that waits for each picture (it raises itself after the
// codec is bound), not at the default: the threads at the recording
// thread's nice value are that thread, the codec's and the encoder's.
TEST_F(Modules, H264RunsAsUrgentlyAsTheRecordingThread) {
  Open({"--title", "QIVU", "--size", "320x240", "--animate", "20"});
  Child c;
  c.Start({VL_VIDLOOM, "/S:4", "/D:H264"}, false, Dir.Path);
  double until = Now() + 15;
  while (Now() < until && !std::filesystem::exists(Dir / "out.AVI")) c.Pump(50);
  c.Pump(1000);
  std::map<int, int> threadsAt;  // nice value -> threads
  for (const auto& [tid, nice] : NiceOfThreads(std::to_string(c.Pid))) ++threadsAt[nice];
  EXPECT_EQ(c.Wait(20), 0) << c.Err;
  std::string seen;
  for (const auto& [nice, n] : threadsAt) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, its bug 105329) on
    // a literal + a temporary string at -O3.
    seen += ' ';
    seen += std::to_string(n);
    seen += " at ";
    seen += std::to_string(nice);
  }
  RecordProperty("threads_by_nice", seen);
  std::printf("threads by nice value:%s\n", seen.c_str());
  if (threadsAt.count(-3) == 0) GTEST_SKIP() << "the recorder may not raise its thread here:" << seen;
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int encoderThreads = CPU_COUNT(&set) > 1 ? 1 : 0;  // sliced threads, at least one beside the caller
  EXPECT_GE(threadsAt[-3], 2 + encoderThreads) << "threads by nice value:" << seen;
}

// An encoder is ready once it is bound: its first pictures find the
// encoder's memory in place, as later pictures do (new memory is what made
// the first pictures of a 1080p recording take three times as long as the
// rest and cover more than one period at 60/s), also when the compressing
// thread runs at another nice value than the one that opened it; the
// encoder's threads then take the compressing thread's.
TEST_F(Modules, H264FirstPicturesFindTheEncoderReadyAndItsThreadsAtTheCallersNice) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory faults on the first touch of any memory";
#endif
  void* so = dlopen(VL_H264_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  for (const char* name : {"CodecEntry", "Lossless"}) {
    SCOPED_TRACE(name);
    auto entry = reinterpret_cast<codec_module_entry>(dlsym(so, name));
    ASSERT_NE(entry, nullptr) << dlerror();
    const codec_module* table = entry();
    constexpr uint32_t w = 1280, h = 720;
    const codec_module_format format{w, h, CODEC_MODULE_PELS_BGRX32, 0, 60, 1, -1};
    std::vector<long> faults;
    std::map<pid_t, int> before, after;
    int openNice = 0;
    std::string failure;
    // A thread of its own, as a thread's nice value can be raised again
    // only with privilege.
    std::thread([&] {
      std::vector<uint8_t> picture(size_t{w} * h * 4), out(table->max_output(w, h, 32));
      char why[256] = "";
      before = NiceOfThreads();
      void* state = table->open(&format, why, sizeof why);
      if (!state) {
        failure = why;
        return;
      }
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      openNice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
      setpriority(PRIO_PROCESS, static_cast<id_t>(self), openNice + 2);
      for (uint64_t time = 0; time < 8 && failure.empty(); ++time) {
        for (size_t p = 0; p < picture.size(); ++p) picture[p] = static_cast<uint8_t>(p * 7 + time * 29);
        size_t length = out.size();
        uint32_t flags = 0;
        rusage a{}, b{};
        getrusage(RUSAGE_SELF, &a);
        if (table->compress(state, picture.data(), picture.size(), time, 1, out.data(), &length, &flags, why,
                            sizeof why) != 0)
          failure = why;
        getrusage(RUSAGE_SELF, &b);
        faults.push_back(b.ru_minflt - a.ru_minflt);
        if (time == 0 && !(flags & CODEC_MODULE_KEY_PICTURE)) failure = "the first picture is not a key picture";
      }
      after = NiceOfThreads();
      table->close(state);
    }).join();
    ASSERT_EQ(failure, "");
    std::string seen;
    for (long f : faults) {
      seen += ' ';
      seen += std::to_string(f);
    }
    RecordProperty(std::string(name) + "_page_faults", seen);
    std::printf("%s: new pages touched by pictures 1 to 8:%s\n", name, seen.c_str());
    const long later = *std::max_element(faults.begin() + 4, faults.end());
    EXPECT_LE(faults[0], later + 64) << "pages touched by each picture:" << seen;
    EXPECT_LE(faults[1], later + 64) << "pages touched by each picture:" << seen;
    // The encoder's threads: those started by its open.
    int encoderThreads = 0;
    for (const auto& [tid, nice] : after) {
      if (before.count(tid)) continue;
      ++encoderThreads;
      EXPECT_EQ(nice, openNice + 2) << "thread " << tid;
    }
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) > 1) {
      EXPECT_GE(encoderThreads, 1) << "the encoder's sliced threads";
    }
  }
  dlclose(so);
}

}  // namespace
