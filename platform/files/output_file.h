// A file being written from start to end: appends with few system calls,
// rewrites of bytes already written, flushing to the disk, and the mapping of
// system errors to the services' error values with the system's own reason.
// Failure texts do not name the file: the services put the name the caller
// gave in front of them.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "os2def.h"

namespace mmio_detail {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates the file for path under a temporary name in the same folder
  // (".NAME.part-PID-N"), so that an existing file of that name stays byte
  // for byte as it was until this one is put in place. A path that exists and
  // is not a regular file (a named pipe, a folder, a device) is refused; one
  // that is a link to a file replaces the file it links to. Returns 0 or an
  // error value.
  ULONG Create(const char* path, std::string& why);
  // Gives every file of the process still under its temporary name its own
  // name, replacing a file of that name: the movie and the wave file of a pair
  // together, once the pair's first record is written. All of them or none:
  // when one cannot take its name, those that took theirs are put back under
  // their temporary names and the earlier files back under theirs (where the
  // file system swaps names in one step; where it cannot, the earlier file
  // is replaced at once, as a plain rename does). The files are then kept
  // under their temporary names, holding the recording, and why names the
  // file that failed, and where the recording is.
  static ULONG PutAllInPlace(std::string& why);
  // Removes every file still under its temporary name that holds no record
  // (those kept by a failed PutAllInPlace stay): a refusal before the first
  // record leaves no new file and the earlier ones as they were. Gives the
  // names of the files removed, as their callers gave them.
  static std::vector<std::string> RemoveAllPending();
  // True once any file of the process has taken its name.
  static bool AnyPutInPlace();
  // Appends the pieces in as few writes as the system allows. A write that
  // fails part way (disk full, size limit) is undone, so the file ends after
  // the last whole append; or, after KeepPartialAppends, after the last whole
  // unit that the failed append wrote.
  ULONG Append(const struct iovec* pieces, int count, std::string& why);
  ULONG Append(const void* data, size_t size, std::string& why);
  // A failed append keeps as many whole units of `unit` bytes as it wrote:
  // for sound, which may end at any sample frame, so that a full disk keeps
  // all the sound that fitted. 0, the default: records, kept only whole.
  void KeepPartialAppends(size_t unit) { PartialUnit = unit; }
  // Rewrites bytes already written.
  ULONG WriteAt(uint64_t offset, const void* data, size_t size, std::string& why);
  // Cuts the file back to size bytes.
  ULONG Truncate(uint64_t size, std::string& why);
  // Data to the disk, waiting for it.
  ULONG Sync(std::string& why);
  // Data to the disk soon, on the flusher's thread, without waiting; gives
  // the error of an earlier such flush that failed, or that the file lost
  // its name (CheckName).
  ULONG SyncSoon(std::string& why);
  // Whether the file can still be found under its name: not when its folder
  // was removed, or it was removed or replaced, while it was written (what it
  // holds is then lost with the last descriptor). A folder moved meanwhile
  // is no failure: its files are then where it is now (PlaceOf).
  ULONG CheckName(std::string& why);
  // Starts writing dirty pages out without waiting, so that a later Sync is
  // short.
  void StartWriteBack();
  // Closes the file. One still under its temporary name never received a
  // record: it is removed, and an earlier file of its name stays as it was;
  // one kept by a failed PutAllInPlace stays where it is. A file that lost
  // its name (CheckName) fails.
  ULONG Close(std::string& why);
  // Where the file created as path by this process is now, when its folder
  // was moved while it was written and the file has been closed; path itself
  // otherwise. Relative to the working folder where path was.
  static std::string PlaceOf(const std::string& path);

  bool IsOpen() const { return Fd >= 0; }
  bool InPlace() const { return TempName.empty(); }
  uint64_t End() const { return Size; }
  const std::string& Path() const { return Name; }

 private:
  ULONG Failed(const char* action, int error, std::string& why);
  // How a file took its name in PutAllInPlace, so that it can be undone.
  enum class Placing { No, Renamed, Swapped, Replaced };
  // With the list of pending files locked: the file under its own name, the
  // way back to its temporary name (false when the earlier file is gone), and
  // the end of the earlier file once the whole pair is in place.
  ULONG Place(std::string& why);
  bool Unplace();
  void DropEarlier();

  // Notes where the file is after its folder moved, for PlaceOf.
  void NotePlace();
  // Names of the file are looked up in its folder as held, wherever that has
  // moved since: the folder (AT_FDCWD when it could not be held) and a name
  // within it.
  int At() const;
  const char* InFolder(const std::string& path) const;
  // The folder is let go once the file is closed and has its name.
  void ReleaseFolder();

  int Fd = -1;
  int Folder = -1;  // Target's folder (O_PATH): followed through a rename
  int FlushSlot = -1;
  uint64_t Size = 0;
  size_t PartialUnit = 0;  // bytes; 0: a failed append is undone whole
  std::string Name;        // as the caller gave it
  std::string Target;      // where it goes: Name, or the file a link there names
  std::string TempName;    // its name until it is put in place; empty after
  Placing Placed = Placing::No;
  bool Kept = false;  // holds a recording that could not take its name
};

// The error value for a system error number.
ULONG ErrorFromErrno(int error, bool opening);

// A clock interval, checked when data is written.
class Interval {
 public:
  explicit Interval(int64_t milliseconds) : Length(milliseconds * 1000000) {}
  // True when a tick of the interval has begun since the last Restart (or
  // never started).
  bool Due() const;
  void Restart();

 private:
  int64_t Length;      // ns
  int64_t Start = -1;  // the tick of the last Restart
};

// How often a writer starts its data's writeback, ms, and how often its data
// goes to the disk, ms. Shared by the movie and wave writers, whose clocks
// tick together so that the pair agrees after a power loss.
constexpr int64_t WriteBackMs = 500;
constexpr int64_t SyncMs = 3000;

// The crash-safety rhythm of one writer, checked after each write.
class DurabilityClock {
 public:
  // updateSizes(why) after every write (everyWrite: the movie, so that a
  // killed recorder leaves a movie whose sizes, counts and index describe
  // exactly the whole records written, a few small rewrites of the page
  // cache) or on a tick of WriteBackMs (the wave file, whose sizes otherwise
  // follow the movie's records). On a tick of WriteBackMs writeback started,
  // and on a tick of SyncMs the data queued for the disk.
  template <class UpdateSizes>
  ULONG Tick(OutputFile& file, bool everyWrite, UpdateSizes updateSizes, std::string& why) {
    if (everyWrite)
      if (ULONG e = updateSizes(why)) return e;
    if (!SizeClock.Due()) return 0;
    if (!everyWrite)
      if (ULONG e = updateSizes(why)) return e;
    SizeClock.Restart();
    file.StartWriteBack();
    if (SyncClock.Due()) {
      if (ULONG e = file.SyncSoon(why)) return e;
      SyncClock.Restart();
    }
    return 0;
  }

 private:
  Interval SizeClock{WriteBackMs};
  Interval SyncClock{SyncMs};
};

}  // namespace mmio_detail
