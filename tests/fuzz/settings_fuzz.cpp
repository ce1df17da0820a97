// Fuzz target for the command line: the input is split into words at NUL
// bytes and read as the program's arguments. Every refusal must be one of
// the program's own messages; anything else aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "rtl.h"
#include "settings.h"

namespace {

bool KnownRefusal(const Exception& e) {
  static const std::regex known(
      "Unknown parameter /[^]{0,4}|"
      "'[^]*' is not a valid integer value|"
      "'[^]*' is not a valid floating point value|"
      "Floating point division by zero|"
      "Arithmetic overflow error|"
      "Parameter /[^]{1,4} is longer than 255 characters|"
      "Parameter /[^]{1,4} names a codec entry longer than 31 characters|"
      "The output name is longer than 255 characters|"
      "The argument /[^]* is either the output name in the folder /[^]*, which does not exist, or the option /[^]*|"
      "Parameter /[iI] has no window id; [^]*|"
      "Parameter /I: '[^]*' is not a window id; [^]*|"
      "Parameter /F: a frame rate of [^]* per second is [^]*|"
      "Parameter /R: a sampling rate of -?[0-9]+ per second is [^]*|"
      "Parameters /S and /M: -?[0-9]+ seconds at [^]* frame periods, outside the count a movie keeps [^]*");
  return std::regex_match(e.Message, known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1, "vidloom");
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  SetProgramArguments(static_cast<int>(argv.size()), argv.data());
  try {
    ReadCommandLine();
  } catch (const Exception& e) {
    if (!KnownRefusal(e)) {
      std::fprintf(stderr, "unexpected refusal %s: %s\n", e.ClassName(), e.Message.c_str());
      std::abort();
    }
    return 0;
  }
  const auto& s = RecordingSettings;
  if (s.FramesPerSecond == 0.0 || s.CodecEntryName.size() > 31 || s.TargetTitle.size() > 252) std::abort();
  // What is accepted can be recorded: a rate the movie stores, at least one
  // sample a frame period, a frame count in 32 bits, a quality the codecs take.
  if (!(s.FramesPerSecond >= 0.005) || s.SampleRate < 1 || s.SampleRate > MaxSampleRate ||
      s.SampleRate < s.FramesPerSecond || std::abs(s.RecordSeconds * s.FramesPerSecond) >= 2147483647.5 ||
      (s.Quality != -1 && (s.Quality < 1 || s.Quality > 100)))
    std::abort();
  return 0;
}
