#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "flusher.h"
#include "mmio.h"

namespace mmio_detail {

ULONG ErrorFromErrno(int error, bool opening) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return MMIOERR_DISK_FULL;
    case ENOENT:
    case ENOTDIR:
      return opening ? MMIOERR_FILE_NOT_FOUND : MMIOERR_CANNOTWRITE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return opening ? MMIOERR_ACCESS_DENIED : MMIOERR_CANNOTWRITE;
    case ENOMEM:
      return MMIOERR_OUTOFMEMORY;
    default:
      return opening ? MMIOERR_CANNOTOPEN : MMIOERR_CANNOTWRITE;
  }
}

OutputFile::~OutputFile() {
  FlusherDetach(FlushSlot);
  if (Fd >= 0) ::close(Fd);
}

ULONG OutputFile::Failed(const char* action, int error, std::string& why) {
  why = std::string("cannot ") + action + ": " + std::strerror(error);
  return ErrorFromErrno(error, false);
}

ULONG OutputFile::Create(const char* path, std::string& why) {
  // A file-size limit (ulimit -f) must end a write with EFBIG, reported as a
  // full disk, not kill the recorder with SIGXFSZ.
  static std::once_flag ignoreSizeSignal;
  std::call_once(ignoreSizeSignal, [] { ::signal(SIGXFSZ, SIG_IGN); });
  Name = path;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    why = std::strerror(error);
    return ErrorFromErrno(error, true);
  }
  Fd = fd;
  Size = 0;
  FlushSlot = FlusherAttach(fd);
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
        // Drop the partial append, so the file still ends on a whole record.
        if (Size != start && ::ftruncate(Fd, static_cast<off_t>(start)) == 0) Size = start;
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
  if (FlushSlot < 0) return Sync(why);
  if (int error = FlusherRequest(FlushSlot); error != 0) return Failed("flush", error, why);
  return 0;
}

void OutputFile::StartWriteBack() {
  if (Fd >= 0) ::sync_file_range(Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

ULONG OutputFile::Close(std::string& why) {
  if (Fd < 0) return 0;
  FlusherDetach(FlushSlot);
  FlushSlot = -1;
  int fd = Fd;
  Fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return Failed("close", errno, why);
  return 0;
}

// The intervals are ticks of the monotonic clock (multiples of Length from
// its zero), not counted from each file's own last refresh: the movie and the
// wave file of a pair, written in the same pass of the recording loop, then
// refresh their sizes (and flush) in the same pass, and what a kill or a
// power loss leaves of the two agrees to within that pass.
namespace {
int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

bool Interval::Due() const { return Start < 0 || NowNs() / Length != Start; }

void Interval::Restart() { Start = NowNs() / Length; }

}  // namespace mmio_detail
