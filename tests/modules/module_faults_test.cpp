// Faulty codec modules, each built from the grey test module, end to end
// under a private X server with openbox and a private line-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_support.h"

using namespace e2e;

namespace {

// Faulty modules, each built from the grey module: a fault is reported, and
// the run never ends as if the movie were good. A length of 0 is the
// module's error for a picture that changed, and stands for the picture
// before it where the window did not change; a module without key pictures
// is warned of once, after 20 s of the movie; a crash inside one of its
// functions is named in one line before the process dies of the signal. One
// table; its crash rows run in a test of their own, skipped in the sanitizer
// builds.
struct Case {
  const char* Module;
  std::string Defines;
  std::vector<std::string> Window;  // beyond the title
  std::vector<std::string> Args;    // beyond /T and /D
  int Code;
  std::string Text;  // on standard error, once
  bool Crash;        // tested in the plain build only
};

class FaultyModules : public Modules {
 protected:
  // Runs the rows of the table whose Crash is crashes.
  void RunCases(bool crashes);
};

void FaultyModules::RunCases(bool crashes) {
  const std::string noKey = " has marked no key picture in the first 20 s of the movie; readers cannot seek in it\n";
  const Case cases[] = {
      {"zero",
       "-DGRAY_ZERO_LENGTH",
       {"--animate", "20"},
       {"/S:2"},
       1,
       "MMIO Error: 13 (00001971h) in MMIOM_COMPRESS.\n"
       "out.AVI: zero gave 0 bytes for a new picture, which the movie would show as the picture before it\n",
       false},
      {"zero", "-DGRAY_ZERO_LENGTH", {"--solid", "3366CC"}, {"/S:3"}, 0, "", false},
      {"nokey", "-DGRAY_NO_KEY", {"--animate", "200"}, {"/S:21"}, 0, noKey, false},
      {"crash1",
       "-DGRAY_CRASH_IN=1 -DGRAY_CRASH_BY=1",
       {},
       {"/S:2"},
       128 + SIGSEGV,
       "/crash1.so crashed in max_output with SIGSEGV (invalid memory access)\n",
       true},
      {"crash2",
       "-DGRAY_CRASH_IN=2 -DGRAY_CRASH_BY=3",
       {},
       {"/S:2"},
       128 + SIGILL,
       "/crash2.so crashed in open with SIGILL (illegal instruction)\n",
       true},
      {"crash3",
       "-DGRAY_CRASH_IN=3 -DGRAY_CRASH_BY=2",
       {"--animate", "20"},
       {"/S:2"},
       128 + SIGFPE,
       "/crash3.so crashed in compress with SIGFPE (arithmetic fault)\n",
       true},
      {"crash4",
       "-DGRAY_CRASH_IN=3 -DGRAY_CRASH_BY=5",
       {"--animate", "20"},
       {"/S:2"},
       128 + SIGBUS,
       "/crash4.so crashed in compress with SIGBUS (bus error)\n",
       true},
      {"crash5",
       "-DGRAY_CRASH_IN=4 -DGRAY_CRASH_BY=4",
       {},
       {"/S:1"},
       128 + SIGABRT,
       "/crash5.so crashed in close with SIGABRT (aborted)\n",
       true},
  };
  // A crash leaves no core file behind.
  const rlimit noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (const Case& c : cases) {
    const std::string title = std::string("faulty ") + c.Module + " " + c.Args.front();
    SCOPED_TRACE(title + " " + c.Defines);
    if (c.Crash != crashes) continue;
    BuildOutOfTree(std::string(c.Module) + ".so", c.Defines);
    Fixture window;
    std::vector<std::string> windowArgs{"--title", title, "--size", "64x48"};
    windowArgs.insert(windowArgs.end(), c.Window.begin(), c.Window.end());
    ASSERT_TRUE(window.Start(windowArgs)) << window.Proc.Err;
    std::vector<std::string> args{"/T:" + title, std::string("/D:") + c.Module};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    double seen = -1;
    RunResult r = Vidloom(Dir, Path(), args, 90 * e2e::SlowFactor, c.Text.empty() ? "" : c.Text, &seen);
    EXPECT_EQ(r.Code, c.Code) << r.Err;
    const std::string text = c.Crash ? "vidloom: the codec module " + ModuleDir + c.Text : c.Text;
    if (!text.empty()) {
      const size_t at = r.Err.find(text);
      EXPECT_NE(at, std::string::npos) << r.Err;
      if (at != std::string::npos) {
        EXPECT_EQ(r.Err.find(text, at + 1), std::string::npos) << "said once: " << r.Err;
      }
    }
    // The movie's 20 s take at least 20 s of sound to record.
    if (c.Text == noKey) {
      EXPECT_GE(seen, 19.9) << "the warning came early";
    }
    for (const char* other : {"gave 0 bytes", "no key picture", "crashed in"})
      if (text.find(other) == std::string::npos) {
        EXPECT_EQ(r.Err.find(other), std::string::npos) << r.Err;
      }
    if (c.Code == 0) {
      // The movie is whole, and as long as the recording.
      EXPECT_EQ(DecodeErrors(Dir / "out.AVI"), "");
      EXPECT_EQ(std::atol(Probe(Dir / "out.AVI")["nb_frames"].c_str()), r.Sum.Periods);
    }
    if (c.Code == 1) {
      // What was recorded before the fault stays readable.
      EXPECT_GE(std::atol(Probe(Dir / "out.AVI")["nb_frames"].c_str()), 1) << r.Err;
    }
  }
}

TEST_F(FaultyModules, ZeroLengthsAndMissingKeyPicturesAreReported) { RunCases(false); }

TEST_F(FaultyModules, ACrashInAModuleIsNamedBeforeTheProcessDiesOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build keeps its own handlers for the crash signals and reports a crash its own way";
#endif
  RunCases(true);
}

}  // namespace
