// A recorder killed before its first picture leaves its pair under the
// temporary names (a movie of 0 bytes or headers alone, a wave file of its
// header and up to a pass of sound): nothing of a recording, and the holder of
// the name's claim clears them away. A pair whose movie holds a picture (one
// killed between its first record and the renames, or one kept after a
// failed replace) is a recording and stays, as do the files of a process that
// is alive.
#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rtl.h"

namespace mmio_detail {

namespace {

constexpr size_t TemporaryBaseMax = 200;  // bytes of a file name kept in a temporary name

// ".MADE.part-PID-N": the file name it stands for, and the process.
bool ParseTemporaryName(const std::string& entry, std::string& made, pid_t& pid) {
  if (entry.size() < 2 || entry[0] != '.') return false;
  const size_t part = entry.rfind(".part-");
  if (part == std::string::npos || part < 2) return false;
  made = entry.substr(1, part - 1);
  const char* p = entry.c_str() + part + 6;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(p, &end, 10);
  if (end == p || *end != '-' || errno != 0 || number <= 0 || number > INT_MAX) return false;
  const char* serial = end + 1;
  std::strtoul(serial, &end, 10);
  if (end == serial || *end != '\0') return false;
  pid = static_cast<pid_t>(number);
  return true;
}

bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// Whether made is a file of name's pairs: NAME.AVI and NAME.WAV, then
// NAME02.AVI to NAME09.AVI, NAME10.AVI and so on; movie tells which kind.
// A name cut to fit the temporary name is left alone.
bool OfTheName(const std::string& made, const std::string& name, bool& movie) {
  if (made.size() >= TemporaryBaseMax || made.size() < name.size() + 4) return false;
  const std::string_view ending(made.data() + made.size() - 4, 4);
  if (ending != ".AVI" && ending != ".WAV") return false;
  movie = ending == ".AVI";
  if (made.compare(0, name.size(), name) != 0) return false;
  const std::string_view index(made.data() + name.size(), made.size() - name.size() - 4);
  if (index.empty()) return true;
  if (!AllDigits(index)) return false;
  return index.size() == 2 ? index[0] != '0' || index[1] >= '2' : index[0] != '0';
}

bool ReadAt(int fd, void* to, size_t size, uint64_t at) {
  return ::pread(fd, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether the movie holds a frame chunk with data ("00dc", "00db") in its
// movi list, walked to the end of the file: the sizes of a killed movie may
// lag its last chunk. Anything unreadable or not a movie counts as a
// picture, and is kept.
bool HoldsPicture(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  bool picture = true;
  unsigned char head[12];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    picture = true;
  } else if (st.st_size < 12) {
    picture = false;  // made, its headers never written
  } else if (ReadAt(fd, head, 12, 0) && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) {
    picture = false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = 12;
    bool inMovi = false;
    for (int steps = 0; steps < (1 << 20) && at + 8 <= size; ++steps) {
      unsigned char chunk[12];
      if (!ReadAt(fd, chunk, 8, at)) break;
      const uint32_t length = Le32(chunk + 4);
      if (!inMovi && std::memcmp(chunk, "LIST", 4) == 0 && at + 12 <= size && ReadAt(fd, chunk + 8, 4, at + 8) &&
          std::memcmp(chunk + 8, "movi", 4) == 0) {
        inMovi = true;  // its chunks follow
        at += 12;
        continue;
      }
      if (inMovi && (std::memcmp(chunk + 2, "dc", 2) == 0 || std::memcmp(chunk + 2, "db", 2) == 0) && length > 0) {
        picture = true;
        break;
      }
      at += 8 + uint64_t{length} + (length & 1u);
    }
  }
  ::close(fd);
  return picture;
}

bool Alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

struct Leftover {
  std::vector<std::string> Paths;
  bool Picture = false;
};

}  // namespace

void RemoveLeftovers(const std::string& base) {
  const size_t slash = base.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
  const std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
  if (name.empty()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::map<pid_t, Leftover> found;
  while (const dirent* e = ::readdir(dir)) {
    std::string made;
    pid_t pid = 0;
    bool movie = false;
    if (!ParseTemporaryName(e->d_name, made, pid) || !OfTheName(made, name, movie) || Alive(pid)) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Leftover& l = found[pid];
    l.Paths.push_back(path);
    if (movie && !l.Picture) l.Picture = HoldsPicture(path);
  }
  ::closedir(dir);
  size_t removed = 0;
  std::string processes;
  for (const auto& [pid, l] : found) {
    if (l.Picture) continue;
    size_t before = removed;
    for (const std::string& path : l.Paths)
      if (::unlink(path.c_str()) == 0) ++removed;
    if (removed > before) processes += (processes.empty() ? "" : ", ") + std::to_string(pid);
  }
  if (removed == 0) return;
  std::string text = program_invocation_short_name;
  text += ": removed " + std::to_string(removed) + (removed == 1 ? " hidden file" : " hidden files") + " of " +
          EscapeControls(base) + " left by recorders that ended before their first picture (process" +
          (processes.find(',') == std::string::npos ? " " : "es ") + processes + ")\n";
  WriteStdErr(text);
}

}  // namespace mmio_detail
