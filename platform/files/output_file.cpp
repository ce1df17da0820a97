#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "flusher.h"
#include "mmio.h"
#include "rtl.h"

namespace mmio_detail {

ULONG ErrorFromErrno(int error, bool opening) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return MMIOERR_DISK_FULL;
    case ENOENT:
    case ENOTDIR: return opening ? MMIOERR_FILE_NOT_FOUND : MMIOERR_CANNOTWRITE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return opening ? MMIOERR_ACCESS_DENIED : MMIOERR_CANNOTWRITE;
    case ENOMEM: return MMIOERR_OUTOFMEMORY;
    default: return opening ? MMIOERR_CANNOTOPEN : MMIOERR_CANNOTWRITE;
  }
}

namespace {

// The files still under their temporary names.
std::mutex PendingLock;
std::vector<OutputFile*>& Pending() {
  static auto* files = new std::vector<OutputFile*>;  // never destroyed: used at exit
  return *files;
}

void Forget(OutputFile* file) {
  auto& p = Pending();
  p.erase(std::remove(p.begin(), p.end(), file), p.end());
}

// Where files are whose folder moved while they were written: by the name
// they were created as.
std::mutex PlacesLock;
std::map<std::string, std::string>& Places() {
  static auto* places = new std::map<std::string, std::string>;  // never destroyed: read at exit
  return *places;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// ".NAME.part-PID-N" beside target; the last part of the name is shortened so
// that the whole stays within the system's limit of 255 bytes.
std::string TemporaryName(const std::string& target, unsigned serial) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 200) base.resize(200);
  return folder + "." + base + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
}

// True once a file of the process has taken its name.
std::atomic<bool> AnyPlaced{false};

}  // namespace

OutputFile::~OutputFile() {
  FlusherDetach(FlushSlot);
  if (Fd >= 0) ::close(Fd);
  std::lock_guard<std::mutex> guard(PendingLock);
  if (!TempName.empty() && !Kept) ::unlinkat(At(), InFolder(TempName), 0);
  if (Folder >= 0) ::close(Folder);
  Forget(this);
}

int OutputFile::At() const { return Folder >= 0 ? Folder : AT_FDCWD; }

const char* OutputFile::InFolder(const std::string& path) const {
  if (Folder < 0) return path.c_str();
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void OutputFile::ReleaseFolder() {
  if (Fd >= 0 || !TempName.empty() || Folder < 0) return;
  ::close(Folder);
  Folder = -1;
}

ULONG OutputFile::Place(std::string& why) {
  Placed = Placing::No;
  // The earlier file and this one swap names: the earlier one can be put
  // back until the whole pair is in place.
  if (::renameat2(At(), InFolder(TempName), At(), InFolder(Target), RENAME_EXCHANGE) == 0) {
    Placed = Placing::Swapped;
    return 0;
  }
  int error = errno;
  // ENOENT: no earlier file; EINVAL: a file system that cannot swap names.
  if (error == ENOENT || error == EINVAL) {
    if (::renameat2(At(), InFolder(TempName), At(), InFolder(Target), 0) == 0) {
      Placed = error == ENOENT ? Placing::Renamed : Placing::Replaced;
      return 0;
    }
    error = errno;
  }
  why = std::strerror(error);
  return ErrorFromErrno(error, true);
}

bool OutputFile::Unplace() {
  bool back = false;
  switch (Placed) {
    case Placing::Swapped:
      back = ::renameat2(At(), InFolder(TempName), At(), InFolder(Target), RENAME_EXCHANGE) == 0;
      break;
    case Placing::Renamed: back = ::renameat2(At(), InFolder(Target), At(), InFolder(TempName), 0) == 0; break;
    case Placing::Replaced:
      // The earlier file is gone; this one keeps the name it took.
      TempName.clear();
      break;
    case Placing::No: back = true; break;
  }
  Placed = Placing::No;
  return back;
}

void OutputFile::DropEarlier() {
  // After a swap the temporary name is the earlier file's.
  if (Placed == Placing::Swapped) ::unlinkat(At(), InFolder(TempName), 0);
  Placed = Placing::No;
  TempName.clear();
  Kept = false;
  ReleaseFolder();
}

bool OutputFile::AnyPutInPlace() { return AnyPlaced.load(); }

ULONG OutputFile::PutAllInPlace(std::string& why) {
  std::lock_guard<std::mutex> guard(PendingLock);
  auto& pending = Pending();
  if (pending.empty()) return 0;
  // Taken out of the list without allocating (this runs in the recording
  // loop); they go back in only when one fails.
  std::vector<OutputFile*> files;
  files.swap(pending);
  size_t done = 0;
  ULONG error = 0;
  std::string reason;
  for (; done < files.size(); ++done)
    if ((error = files[done]->Place(reason)) != 0) break;
  if (error == 0) {
    for (OutputFile* f : files) f->DropEarlier();
    AnyPlaced = true;
    files.clear();
    pending.swap(files);  // the list keeps its room for the next pair
    return 0;
  }
  // The ones placed go back, last first.
  std::string lost;
  for (size_t i = done; i-- > 0;)
    if (!files[i]->Unplace()) lost += (lost.empty() ? "" : " and ") + files[i]->Name;
  std::string hidden;
  for (OutputFile* f : files) {
    if (f->TempName.empty()) continue;
    f->Kept = true;
    pending.push_back(f);
    hidden += (hidden.empty() ? "" : " and ") + f->TempName;
  }
  why = "cannot replace " + files[done]->Name + ": " + reason + "; ";
  if (!lost.empty()) why += lost + " had been replaced already and could not be put back";
  else if (files.size() == 2) why += "neither " + files[0]->Name + " nor " + files[1]->Name + " was replaced";
  else why += "no file was replaced";
  if (!hidden.empty()) why += "; the new recording is in " + hidden;
  return error;
}

std::vector<std::string> OutputFile::RemoveAllPending() {
  std::lock_guard<std::mutex> guard(PendingLock);
  std::vector<std::string> removed;
  auto& pending = Pending();
  for (OutputFile* f : pending) {
    if (f->Kept) continue;
    ::unlinkat(f->At(), f->InFolder(f->TempName), 0);
    f->TempName.clear();
    f->ReleaseFolder();
    removed.push_back(f->Name);
  }
  pending.erase(std::remove_if(pending.begin(), pending.end(), [](OutputFile* f) { return f->TempName.empty(); }),
                pending.end());
  return removed;
}

ULONG OutputFile::Failed(const char* action, int error, std::string& why) {
  why = std::string("cannot ") + action + ": " + std::strerror(error);
  return ErrorFromErrno(error, false);
}

ULONG OutputFile::Create(const char* path, std::string& why) {
  Name = path;
  Target = path;
  // Never opened: a named pipe would block the open until a reader came.
  struct stat st;
  if (::lstat(path, &st) != 0) {
    // Not there is the usual case; any other reason (a name too long, a
    // folder that cannot be searched) is the open's failure.
    if (errno != ENOENT) {
      int error = errno;
      why = std::strerror(error);
      return ErrorFromErrno(error, true);
    }
  } else if (S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path, nullptr)) {
      Target = real;
      std::free(real);
    }
  }
  if (::stat(Target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = std::string("exists and is ") + KindOf(st.st_mode) + ", not a file to record into";
    return MMIOERR_ACCESS_DENIED;
  }
  // A fresh name of our own (O_EXCL): nothing planted under it is written to.
  static std::atomic<unsigned> serial{0};
  int fd;
  std::string temp;
  do {
    temp = TemporaryName(Target, serial.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && (errno == EINTR || errno == EEXIST));
  if (fd < 0) {
    int error = errno;
    why = std::strerror(error);
    return ErrorFromErrno(error, true);
  }
  Fd = fd;
  Size = 0;
  // Held to find the file again by its name, wherever the folder goes; when
  // it cannot be opened, the name is not checked.
  Folder = ::open(FolderOf(Target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  FlushSlot = FlusherAttach(fd);
  std::lock_guard<std::mutex> guard(PendingLock);
  TempName = temp;
  Pending().push_back(this);
  return 0;
}

ULONG OutputFile::Append(const struct iovec* pieces, int count, std::string& why) {
  if (Fd < 0) {
    why = "cannot write: the file is closed";
    return MMIOERR_CANNOTWRITE;
  }
  const uint64_t start = Size;
  // Work on a copy of the piece list: a short write moves its front.
  constexpr int Batch = 64;
  struct iovec work[Batch];
  int next = 0;
  while (next < count) {
    int n = std::min(count - next, std::min(Batch, IOV_MAX));
    std::copy(pieces + next, pieces + next + n, work);
    int first = 0;
    while (first < n) {
      ssize_t done = ::writev(Fd, work + first, n - first);
      if (done < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ULONG code = Failed("write", error, why);
        // Drop the partial append, so the file still ends on a whole record
        // (or unit).
        const uint64_t keep = PartialUnit > 0 ? start + (Size - start) / PartialUnit * PartialUnit : start;
        if (Size != keep && ::ftruncate(Fd, static_cast<off_t>(keep)) == 0) Size = keep;
        return code;
      }
      Size += static_cast<uint64_t>(done);
      size_t left = static_cast<size_t>(done);
      while (first < n && left >= work[first].iov_len) {
        left -= work[first].iov_len;
        ++first;
      }
      if (first < n && left > 0) {
        work[first].iov_base = static_cast<char*>(work[first].iov_base) + left;
        work[first].iov_len -= left;
      }
    }
    next += n;
  }
  return 0;
}

ULONG OutputFile::Append(const void* data, size_t size, std::string& why) {
  struct iovec piece = {const_cast<void*>(data), size};
  return Append(&piece, 1, why);
}

ULONG OutputFile::WriteAt(uint64_t offset, const void* data, size_t size, std::string& why) {
  if (Fd < 0) {
    why = "cannot write: the file is closed";
    return MMIOERR_CANNOTWRITE;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = ::pwrite(Fd, p, size, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return Failed("write", errno, why);
    }
    p += done;
    size -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return 0;
}

ULONG OutputFile::Truncate(uint64_t size, std::string& why) {
  if (::ftruncate(Fd, static_cast<off_t>(size)) != 0) return Failed("truncate", errno, why);
  Size = size;
  return 0;
}

ULONG OutputFile::Sync(std::string& why) {
  if (Fd < 0) return 0;
  if (::fdatasync(Fd) != 0 && errno != EINVAL && errno != EROFS) return Failed("flush", errno, why);
  return 0;
}

ULONG OutputFile::SyncSoon(std::string& why) {
  if (Fd < 0) return 0;
  if (ULONG e = CheckName(why)) return e;
  if (FlushSlot < 0) return Sync(why);
  if (int error = FlusherRequest(FlushSlot); error != 0) return Failed("flush", error, why);
  return 0;
}

void OutputFile::StartWriteBack() {
  if (Fd >= 0) ::sync_file_range(Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

ULONG OutputFile::CheckName(std::string& why) {
  if (Fd < 0 || Folder < 0) return 0;
  struct stat file, folder, named;
  if (::fstat(Fd, &file) != 0 || ::fstat(Folder, &folder) != 0) return 0;  // nothing to judge by
  if (folder.st_nlink == 0) {
    why = "its folder " + FolderOf(Name) + " was removed while it was written; what it held is lost";
    return MMIOERR_CANNOTWRITE;
  }
  if (file.st_nlink == 0) {
    why = "it was removed or replaced while it was written; what it held is lost";
    return MMIOERR_CANNOTWRITE;
  }
  bool namedHere;
  {
    // The name looked up in place, without a copy: this runs in the
    // recording loop, which allocates nothing.
    std::lock_guard<std::mutex> guard(PendingLock);
    const char* name = InFolder(TempName.empty() ? Target : TempName);
    namedHere = ::fstatat(Folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, file);
  }
  if (!namedHere) {
    why = "it was moved or replaced while it was written: its name no longer leads to it";
    return MMIOERR_CANNOTWRITE;
  }
  return 0;
}

void OutputFile::NotePlace() {
  struct stat now, given;
  if (Folder < 0 || ::fstat(Folder, &now) != 0) return;
  const std::string folder = FolderOf(Target);
  if (::stat(folder.c_str(), &given) == 0 && SameFile(given, now)) return;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", Folder);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  std::string place(path, static_cast<size_t>(n));
  // Appended piece by piece: GCC 12 at -O3 takes "/" + std::string&& for an
  // overlapping copy of 2^63 bytes (-Wrestrict, GCC bug 105329).
  place += '/';
  place += BaseOf(Target);
  // A name given relative to the working folder stays so where it can.
  char cwd[PATH_MAX];
  if (Target[0] != '/' && ::getcwd(cwd, sizeof cwd)) {
    const std::string here = std::string(cwd) + (cwd[1] ? "/" : "");
    if (place.compare(0, here.size(), here) == 0) place.erase(0, here.size());
  }
  std::lock_guard<std::mutex> guard(PlacesLock);
  Places()[Name] = place;
}

std::string OutputFile::PlaceOf(const std::string& path) {
  std::lock_guard<std::mutex> guard(PlacesLock);
  auto it = Places().find(path);
  return it == Places().end() ? path : it->second;
}

ULONG OutputFile::Close(std::string& why) {
  if (Fd < 0) return 0;
  FlusherDetach(FlushSlot);
  FlushSlot = -1;
  // Checked before the close: a file with no name left is gone with it.
  ULONG result = CheckName(why);
  int fd = Fd;
  Fd = -1;
  if (::close(fd) != 0 && errno != EINTR && result == 0) result = Failed("close", errno, why);
  if (result == 0) NotePlace();
  std::lock_guard<std::mutex> guard(PendingLock);
  if (!TempName.empty() && !Kept) {
    ::unlinkat(At(), InFolder(TempName), 0);
    TempName.clear();
  }
  // A file still under its hidden name keeps its folder: it may yet take
  // its name there, or be removed.
  ReleaseFolder();
  if (TempName.empty()) Forget(this);
  return result;
}

// The intervals are ticks of the monotonic clock (multiples of Length from
// its zero), not counted from each file's own last refresh: the movie and the
// wave file of a pair, written in the same pass of the recording loop, then
// refresh their sizes (and flush) in the same pass, and what a kill or a
// power loss leaves of the two agrees to within that pass.
namespace {
int64_t NowNs() { return static_cast<int64_t>(MonotonicNs()); }
}  // namespace

bool Interval::Due() const { return Start < 0 || NowNs() / Length != Start; }

void Interval::Restart() { Start = NowNs() / Length; }

}  // namespace mmio_detail
