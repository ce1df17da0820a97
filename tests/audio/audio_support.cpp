/*
 * Points descriptor 2 at a temporary file, so writes that bypass stdio are caught too.
 */
#include "audio_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace audiotest {

StderrCapture::StderrCapture() {
  char path[] = "/tmp/vl-stderr.XXXXXX";
  int fd = mkstemp(path);
  Path = path;
  // Text buffered earlier would otherwise land in the capture.
  fflush(stderr);
  Saved = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(Saved, 2);
  close(Saved);
  unlink(Path.c_str());
}

std::string StderrCapture::Text() {
  fflush(stderr);
  // Opened afresh, so each call returns everything since construction.
  std::ifstream in(Path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace audiotest
