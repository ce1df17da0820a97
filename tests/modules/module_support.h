// What the codec module tests share: the program run with a codec search
// path, and the grey test module built out of the tree as a third party
// would build it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

struct RunResult {
  int Code = -1;
  std::string Err;
  Summary Sum;
};

// Runs vidloom in dir with env (NAME=value items) added to its environment.
// A run that reports an error is ended by SIGTERM once the report is out (the
// error box would wait for OK). *seenAfter (when given): the seconds from
// the start until watch first appeared on standard error, -1 when never.
inline RunResult Vidloom(const TempDir& dir, const std::vector<std::string>& env, std::vector<std::string> args,
                         double timeout = 60, const std::string& watch = "", double* seenAfter = nullptr) {
  std::vector<std::string> all{"/usr/bin/env"};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(VL_VIDLOOM);
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  const double start = Now();
  c.Start(all, false, dir.Path);
  double until = start + timeout;
  int status = -1;
  if (seenAfter) *seenAfter = -1;
  while (Now() < until) {
    c.Pump(50);
    if (seenAfter && *seenAfter < 0 && !watch.empty() && c.Err.find(watch) != std::string::npos)
      *seenAfter = Now() - start;
    if (c.Err.find("Exception ") != std::string::npos) {
      c.Pump(500);
      kill(c.Pid, SIGTERM);
      break;
    }
    int s;
    if (waitpid(c.Pid, &s, WNOHANG) == c.Pid) {
      status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      c.Drain();
      c.Pid = -1;
      break;
    }
  }
  RunResult r;
  r.Code = c.Pid > 0 ? c.Wait(10) : status;
  r.Err = c.Err;
  r.Sum = ReadSummary(c.Err);
  return r;
}

class Modules : public ::testing::Test {
 protected:
  TempDir Dir;
  Fixture Window;
  std::string ModuleDir;
  void Open(const std::vector<std::string>& args) { ASSERT_TRUE(Window.Start(args)) << Window.Proc.Err; }

  // The grey test module built as a third party would: a folder holding only
  // the public header and the module's source, one compiler call.
  void BuildOutOfTree(const std::string& file, const std::string& defines = "") {
    const std::string src = Dir / "src";
    std::filesystem::create_directories(src + "/vidloom");
    std::filesystem::copy_file(VL_CODEC_HEADER, src + "/vidloom/codec_module.h",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(VL_GRAY_SOURCE, src + "/gray_module.c",
                               std::filesystem::copy_options::overwrite_existing);
    ModuleDir = Dir / "modules";
    std::filesystem::create_directories(ModuleDir);
    std::string out =
        Shell(std::string(VL_CC) + " -std=c99 -Wall -Wextra -Werror -pedantic -O2 -shared -fPIC -I" + Quote(src) + " " +
              defines + " " + Quote(src + "/gray_module.c") + " -o " + Quote(ModuleDir + "/" + file) + " 2>&1");
    ASSERT_TRUE(std::filesystem::exists(ModuleDir + "/" + file)) << out;
  }
  std::vector<std::string> Path() const { return {"VIDLOOM_CODEC_PATH=" + Dir.Path + "/nothing-here::" + ModuleDir}; }
};

}  // namespace e2e
