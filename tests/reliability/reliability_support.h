// Support for the fault tests: the program started in a folder of its own,
// its error box dismissed, and an independent walk over the RIFF structure of
// the files (sizes within the file and within their parents, counts not above
// the chunks present) for copies taken while the program writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "e2e_support.h"

namespace rel {

using namespace e2e;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline uint32_t U32(const std::string& f, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= f.size()) std::memcpy(&v, f.data() + at, 4);
  return v;
}

inline long ToLong(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atol(it->second.c_str());
}

// Starts the program in dir (the output names are relative to it).
inline void StartIn(Child& c, const std::string& dir, const std::vector<std::string>& args) {
  NoSanitizerExitSleep();
  std::vector<std::string> all{VL_VIDLOOM};
  all.insert(all.end(), args.begin(), args.end());
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  c.Start(all);
  std::filesystem::current_path(old);
}

struct Outcome {
  int Code = -1;       // exit code, 128 + signal, -1 when it had to be killed
  bool Box = false;    // the error box appeared (and was dismissed)
  double Seconds = 0;  // from the start to the exit
  std::string Err;
};

// Waits for the program's end; an error box is dismissed with Enter as a user
// would. during(child, seconds since t0) is called while it runs.
inline Outcome Finish(Child& c, double t0, double timeout, const std::function<void(Child&, double)>& during = {}) {
  Outcome o;
  int status = 0;
  double lastBoxLook = 0;
  while (true) {
    c.Pump(20);
    if (waitpid(c.Pid, &status, WNOHANG) == c.Pid) {
      o.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      c.Drain();
      c.Pid = -1;
      break;
    }
    double t = Now() - t0;
    if (t > timeout) {
      o.Code = c.Wait(0);
      break;
    }
    if (during) during(c, t);
    // The report is on standard error before the box shows; Enter again
    // after a while if the first one came before the box took keys.
    if (c.Err.find("Exception ") != std::string::npos && Now() - lastBoxLook > 0.5) {
      lastBoxLook = Now();
      std::string id = Shell("xdotool search --name '^Application Error$' 2>/dev/null | tail -n 1");
      if (!id.empty()) {
        o.Box = true;
        c.Pump(200);
        Shell("xdotool key --window " + id.substr(0, id.find('\n')) + " Return 2>/dev/null");
      }
    }
  }
  o.Seconds = Now() - t0;
  o.Err = c.Err;
  return o;
}

// Runs the program in dir to its end (see Finish).
inline Outcome RunToEnd(const std::string& dir, const std::vector<std::string>& args, double timeout = 60,
                        const std::function<void(Child&, double)>& during = {}) {
  Child c;
  double t0 = Now();
  StartIn(c, dir, args);
  return Finish(c, t0, timeout, during);
}

// True when the text has no byte that a terminal acts on: no C0 control but
// the newline, no DEL, no C1 control.
inline bool TerminalSafe(const std::string& s) {
  for (unsigned char ch : s)
    if ((ch < 0x20 && ch != '\n') || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F)) return false;
  return true;
}

// ---- the structure of a movie or wave file as it lies on disk ----

struct AviFacts {
  std::string Fault;       // empty when the structure holds
  long Chunks = 0;         // whole video chunks inside the movi list
  long TotalFrames = -1;   // avih
  long Length = -1;        // strh
  long IndexEntries = -1;  // idx1, -1 when there is none
  long LastRun = 0;        // the last video chunk with data and the empty ones after it (they repeat it)
};

// Walks the chunks of [begin, end); each must lie within it.
inline bool WalkChunks(const std::string& f, size_t begin, size_t end, std::string& fault,
                       const std::function<void(const std::string& id, size_t data, size_t size)>& each) {
  size_t p = begin;
  while (p + 8 <= end) {
    std::string id = f.substr(p, 4);
    size_t size = U32(f, p + 4);
    if (p + 8 + size > end) {
      fault = "chunk " + id + " at " + std::to_string(p) + " of " + std::to_string(size) + " bytes ends beyond " +
              std::to_string(end);
      return false;
    }
    each(id, p + 8, size);
    p += 8 + size + (size & 1);
  }
  return true;
}

inline AviFacts CheckAvi(const std::string& f) {
  AviFacts a;
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "AVI ") != 0) {
    a.Fault = "no RIFF AVI header";
    return a;
  }
  size_t riffEnd = 8 + size_t{U32(f, 4)};
  if (riffEnd > f.size()) {
    a.Fault = "RIFF size " + std::to_string(riffEnd) + " beyond the file's " + std::to_string(f.size());
    return a;
  }
  size_t moviData = 0, moviEnd = 0;
  std::function<void(const std::string&, size_t, size_t)> visit = [&](const std::string& id, size_t d, size_t n) {
    if (id == "LIST" && n >= 4) {
      std::string type = f.substr(d, 4);
      if (type == "movi") {
        moviData = d + 4;
        moviEnd = d + n;
        WalkChunks(f, d + 4, d + n, a.Fault, [&](const std::string& cid, size_t, size_t bytes) {
          if (cid != "00dc" && cid != "00db") return;
          ++a.Chunks;
          a.LastRun = bytes > 0 ? 1 : a.LastRun + 1;
        });
      } else {
        WalkChunks(f, d + 4, d + n, a.Fault, visit);
      }
    } else if (id == "avih" && n >= 20) {
      a.TotalFrames = U32(f, d + 16);
    } else if (id == "strh" && n >= 36) {
      a.Length = U32(f, d + 32);
    } else if (id == "idx1") {
      a.IndexEntries = static_cast<long>(n / 16);
      for (size_t e = d; e + 16 <= d + n; e += 16)
        if (moviData == 0 || moviData - 4 + U32(f, e + 8) + 8 + U32(f, e + 12) > moviEnd) {
          a.Fault = "index entry beyond the movi list";
          break;
        }
    }
  };
  if (!WalkChunks(f, 12, riffEnd, a.Fault, visit) || !a.Fault.empty()) return a;
  if (a.TotalFrames > a.Chunks || a.Length > a.Chunks || a.IndexEntries > a.Chunks)
    a.Fault = "counts (" + std::to_string(a.TotalFrames) + " total, " + std::to_string(a.Length) + " length, " +
              std::to_string(a.IndexEntries) + " indexed) above the " + std::to_string(a.Chunks) + " chunks present";
  return a;
}

struct WaveFacts {
  std::string Fault;
  uint64_t DataSize = 0;
  unsigned BlockAlign = 0;
  unsigned BytesPerSecond = 0;
};

inline WaveFacts CheckWave(const std::string& f) {
  WaveFacts w;
  if (f.size() < 44 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0 || f.compare(12, 4, "fmt ") != 0) {
    w.Fault = "no RIFF WAVE header";
    return w;
  }
  size_t riffEnd = 8 + size_t{U32(f, 4)};
  if (riffEnd > f.size()) {
    w.Fault = "RIFF size beyond the file";
    return w;
  }
  w.BytesPerSecond = U32(f, 28);
  w.BlockAlign = U32(f, 32) & 0xFFFF;
  bool seen = false;
  WalkChunks(f, 12, riffEnd, w.Fault, [&](const std::string& id, size_t, size_t n) {
    if (id == "data") {
      seen = true;
      w.DataSize = n;
    }
  });
  if (!w.Fault.empty()) return w;
  if (!seen || w.DataSize == 0) w.Fault = "no sound in the data chunk";
  else if (w.BlockAlign == 0 || w.DataSize % w.BlockAlign != 0)
    w.Fault =
        "data size " + std::to_string(w.DataSize) + " not a multiple of the block " + std::to_string(w.BlockAlign);
  return w;
}

inline double WaveSeconds(const WaveFacts& w) {
  return w.BytesPerSecond ? static_cast<double>(w.DataSize) / w.BytesPerSecond : 0;
}

// Seeds from the clock unless VL_SEED names one; the seed goes into the log
// so that a failing run can be repeated.
inline std::mt19937 Random() {
  const char* s = std::getenv("VL_SEED");
  unsigned seed = s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : static_cast<unsigned>(Now() * 1000);
  std::printf("VL_SEED=%u\n", seed);
  return std::mt19937(seed);
}

}  // namespace rel
