// The services' entry points: handles, last errors, dispatch to the I/O
// procedures, and the exit hook that brings open files up to date.
#include "mmio.h"

#include <pthread.h>
#include <sys/stat.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "avi_writer.h"
#include "codecs.h"
#include "media_file.h"
#include "name_claim.h"
#include "output_file.h"
#include "rtl.h"
#include "threads/thread_start.h"
#include "wave_writer.h"

using namespace mmio_detail;

namespace {

struct OpenFile {
  std::mutex Lock;  // one call at a time; the exit hook waits its turn
  std::unique_ptr<MediaFile> File;
  std::string Name;  // as the caller gave it, in front of every failure text
  ULONG LastError = 0;
  std::string LastText;
};

struct HandleTable {
  std::mutex Lock;
  std::map<uintptr_t, std::shared_ptr<OpenFile>> Files;
  uintptr_t NextId = 1;
};

// Never destroyed: the exit hook and other threads may use it while the
// process ends.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

thread_local std::string ThreadLastText;

std::shared_ptr<OpenFile> Find(HMMIO hmmio) {
  if (!hmmio) return nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Files.find(reinterpret_cast<uintptr_t>(hmmio));
  return it == t.Files.end() ? nullptr : it->second;
}

ULONG BadHandle(HMMIO hmmio) {
  ThreadLastText = hmmio ? "the file handle is closed or was never opened" : "the file handle is null";
  return MMIOERR_INVALID_HANDLE;
}

// Runs op on the open file of hmmio under its lock; a failure becomes the
// handle's last error, its text behind the file's name unless op set
// *named (a text that names its own files).
template <class Op>
ULONG WithFile(HMMIO hmmio, Op op, const bool* named = nullptr) {
  std::shared_ptr<OpenFile> f = Find(hmmio);
  if (!f) return BadHandle(hmmio);
  std::lock_guard<std::mutex> guard(f->Lock);
  if (!f->File) return BadHandle(hmmio);
  std::string why;
  ULONG code;
  try {
    code = op(*f->File, why);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    code = MMIOERR_OUTOFMEMORY;
  }
  if (code != 0) {
    f->LastError = code;
    f->LastText = named != nullptr && *named ? why : f->Name + ": " + why;
  }
  return code;
}

// Files closed with MMIO_CLOSE_ASYNC, completed one after another on a thread
// of their own: the recording thread goes on while the old movie gets its
// index and both files of the old pair go to the disk (seconds for a movie
// of 2 GB).
struct Closer {
  std::mutex Lock;
  std::condition_variable Changed;
  struct Entry {
    std::unique_ptr<MediaFile> File;
    std::string Name;  // as given to mmioOpen, in front of a failure's text
  };
  std::deque<Entry> Queue;
  bool Busy = false;  // a file taken from the queue is being closed
  bool Started = false;
  ULONG Error = 0;  // the first failure not yet given
  std::string Text;
};

// Never destroyed: its thread waits on it until the process ends.
Closer& Closing() {
  static Closer* closer = new Closer;
  return *closer;
}

void CloserMain() {
  Closer& c = Closing();
  std::unique_lock<std::mutex> g(c.Lock);
  while (true) {
    c.Changed.wait(g, [&] { return !c.Queue.empty(); });
    Closer::Entry entry = std::move(c.Queue.front());
    c.Queue.pop_front();
    std::unique_ptr<MediaFile>& file = entry.File;
    c.Busy = true;
    g.unlock();
    std::string why;
    ULONG code;
    try {
      // A failure of the index or header is given at once, not after the
      // sync of the whole file.
      code = file->Finish(why);
      if (code != 0) {
        std::lock_guard<std::mutex> early(c.Lock);
        if (c.Error == 0) {
          c.Error = code;
          c.Text = entry.Name + ": " + why;
        }
      }
      std::string more;
      ULONG closed = file->Close(code ? more : why);
      code = code ? 0 : closed;  // a failure of Finish was given above
    } catch (const std::bad_alloc&) {
      why = "out of memory";
      code = MMIOERR_OUTOFMEMORY;
    }
    file.reset();
    g.lock();
    c.Busy = false;
    if (code != 0 && c.Error == 0) {
      c.Error = code;
      c.Text = entry.Name + ": " + why;
    }
    c.Changed.notify_all();
  }
}

// The closing thread takes no signals and is never waited for: it lives as
// long as the process. False when it cannot be started (the caller closes
// itself).
bool StartCloser(Closer& c) {
  if (c.Started) return true;
  dos::ThreadOptions options;
  options.StackBytes = size_t{256} * 1024;
  options.Detached = true;
  pthread_t t;
  c.Started = dos::StartThread(options, CloserMain, &t) == 0;
  return c.Started;
}

// Waits until every file handed to the closing thread is closed, at most
// until deadline (none: for ever). True when all are.
bool WaitForClosing(std::chrono::steady_clock::time_point* deadline) {
  Closer& c = Closing();
  std::unique_lock<std::mutex> g(c.Lock);
  auto idle = [&] { return c.Queue.empty() && !c.Busy; };
  if (!deadline) {
    c.Changed.wait(g, idle);
    return true;
  }
  return c.Changed.wait_until(g, *deadline, idle);
}

// One line for the files an error removed before their first record: what
// the recording did not hold, and which earlier files of those names stay.
void ReportRemoved(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string all, earlier;
  size_t earlierCount = 0;
  for (const std::string& n : names) {
    all += (all.empty() ? "" : " and ") + EscapeControls(n);
    struct stat st;
    if (::lstat(n.c_str(), &st) == 0) {
      earlier += (earlier.empty() ? "" : " and ") + EscapeControls(n);
      ++earlierCount;
    }
  }
  std::string text = program_invocation_short_name;
  text += OutputFile::AnyPutInPlace() ? ": nothing was recorded into " + all : ": nothing was recorded";
  if (earlierCount == 0) text += "; " + all + (names.size() == 1 ? " was" : " were") + " not written";
  else text += "; the earlier " + earlier + (earlierCount == 1 ? " is kept as it was" : " are kept as they were");
  WriteStdErr(text + "\n");
}

// At an error report, every open file's sizes describe what it holds.
void BringFilesUpToDate() {
  // Files being closed get their index first, if that is quick.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  WaitForClosing(&deadline);
  // Files that never received a record go: the earlier ones stay as they were.
  ReportRemoved(OutputFile::RemoveAllPending());
  std::map<uintptr_t, std::shared_ptr<OpenFile>> files;
  {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.Lock);
    files = t.Files;
  }
  for (auto& [id, f] : files) {
    // Waits for a call in progress on another thread, but not for ever. Polled
    // with try_lock: the timed lock's system call is not seen by the thread
    // checker.
    std::unique_lock<std::mutex> lock(f->Lock, std::defer_lock);
    for (int i = 0; i < 2000 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock()) continue;
    if (f->File) f->File->Refresh(true);
  }
}

// After a movie's record, the other open files (the wave file of its pair)
// bring their sizes up to it: the sound of a pass is written before its
// picture, and a kill between the two then leaves the pair describing the same
// moment. Files busy on another thread are left to their own clock.
void FollowMovieRecord(uintptr_t movie) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  for (auto& [id, f] : t.Files) {
    if (id == movie) continue;  // its lock is the caller's
    std::unique_lock<std::mutex> lock(f->Lock, std::try_to_lock);
    if (lock.owns_lock() && f->File) f->File->FollowMovieRecord();
  }
}

void RegisterExitHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    Closing();  // made here, so that checking it later allocates nothing
    AddErrorExitHook(BringFilesUpToDate);
  });
}

}  // namespace

HMMIO mmioOpen(PCSZ pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags) {
  if (!pmmioinfo) {
    ThreadLastText = "mmioOpen needs an MMIOINFO";
    return nullptr;
  }
  auto fail = [&](ULONG code, const std::string& why) -> HMMIO {
    pmmioinfo->ulErrorRet = code;
    ThreadLastText = why;
    return nullptr;
  };
  if (!pszFileName || !*pszFileName) return fail(MMIOERR_INVALID_PARAMETER, "no file name");
  const ULONG mode = ulOpenFlags & (MMIO_READWRITE | MMIO_WRITE);
  if (!(ulOpenFlags & MMIO_CREATE) || (mode != MMIO_READWRITE && mode != MMIO_WRITE) ||
      (ulOpenFlags & ~(MMIO_CREATE | MMIO_READWRITE | MMIO_WRITE)))
    return fail(MMIOERR_INVALID_PARAMETER, "files are only created for writing (MMIO_CREATE | MMIO_READWRITE)");
  if (!(pmmioinfo->ulTranslate & MMIO_TRANSLATEHEADER))
    return fail(MMIOERR_INVALID_PARAMETER, "headers are taken only in the standard forms (MMIO_TRANSLATEHEADER)");
  std::unique_ptr<MediaFile> file;
  try {
    if (pmmioinfo->fccIOProc == FOURCC_AVI) file = NewAviWriter();
    else if (pmmioinfo->fccIOProc == FOURCC_WAVE) file = NewWaveWriter();
    else return fail(MMIOERR_INVALID_PARAMETER, "no I/O procedure for this FOURCC (\"AVI \" and \"WAVE\" exist)");
    std::string why;
    if (ULONG e = file->Create(pszFileName, *pmmioinfo, why)) return fail(e, std::string(pszFileName) + ": " + why);
    RegisterExitHook();
    auto entry = std::make_shared<OpenFile>();
    entry->File = std::move(file);
    entry->Name = pszFileName;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.Lock);
    uintptr_t id = t.NextId++;
    t.Files.emplace(id, std::move(entry));
    HMMIO h = reinterpret_cast<HMMIO>(id);
    pmmioinfo->ulErrorRet = 0;
    pmmioinfo->hmmio = h;
    return h;
  } catch (const std::bad_alloc&) {
    return fail(MMIOERR_OUTOFMEMORY, "out of memory");
  }
}

LONG mmioSet(HMMIO hmmio, PMMEXTENDINFO pExtendInfo, ULONG ulFlags) {
  return static_cast<LONG>(WithFile(hmmio, [&](MediaFile& f, std::string& why) -> ULONG {
    if (ulFlags != MMIO_SET_EXTENDEDINFO || !pExtendInfo || !(pExtendInfo->ulFlags & MMIO_TRACK)) {
      why = "mmioSet takes an MMEXTENDINFO with MMIO_TRACK and MMIO_SET_EXTENDEDINFO";
      return MMIOERR_INVALID_PARAMETER;
    }
    return f.SelectTrack(pExtendInfo->ulTrackID, why);
  }));
}

LONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten, ULONG ulReserved,
                   ULONG ulFlags) {
  if (plBytesWritten) *plBytesWritten = 0;
  return static_cast<LONG>(WithFile(hmmio, [&](MediaFile& f, std::string& why) -> ULONG {
    if (!pHeader || ulReserved != 0 || ulFlags != 0) {
      why = "mmioSetHeader takes a header, and 0 and 0";
      return MMIOERR_INVALID_PARAMETER;
    }
    ULONG e = f.SetHeader(pHeader, lHeaderLength, why);
    if (e == 0 && plBytesWritten) *plBytesWritten = lHeaderLength;
    return e;
  }));
}

LONG mmioIniFileCODEC(PCODECINIFILEINFO pIniFile, ULONG ulFlags) {
  auto fail = [](ULONG code, std::string why) {
    ThreadLastText = std::move(why);
    return static_cast<LONG>(code);
  };
  if (!pIniFile || pIniFile->ulStructLen != 404)
    return fail(MMIOERR_INVALID_STRUCTURE, "the codec record is not one of 404");
  const bool byModule = ulFlags & MMIO_MATCHDLL, byEntry = ulFlags & MMIO_MATCHPROCEDURENAME;
  if (!(ulFlags & MMIO_FINDPROC) || !(byModule || byEntry))
    return fail(MMIOERR_INVALID_PARAMETER, "only the lookup (MMIO_FINDPROC with a match flag) is offered");
  if (!std::memchr(pIniFile->szDLLName, 0, sizeof pIniFile->szDLLName) ||
      !std::memchr(pIniFile->szProcName, 0, sizeof pIniFile->szProcName))
    return fail(MMIOERR_INVALID_STRUCTURE, "a codec name is not terminated within its field");
  ULONG error = 0;
  std::string why;
  const CodecEntry* c =
      LookUpCodec(byModule ? pIniFile->szDLLName : nullptr, byEntry ? pIniFile->szProcName : nullptr, &error, why);
  if (!c) return fail(error, why);
  if (!byModule) std::strcpy(pIniFile->szDLLName, c->Module.c_str());
  if (!byEntry) std::strcpy(pIniFile->szProcName, c->Entry.c_str());
  pIniFile->fcc = FOURCC_AVI;
  pIniFile->ulCompressType = c->CompressType;
  pIniFile->ulCompressSubType = 0;
  pIniFile->ulMediaType = MMIO_MEDIATYPE_DIGITALVIDEO;
  pIniFile->ulCapsFlags = c->CompressType == FOURCC_DIB ? 0 : CODEC_COMPRESS;
  std::memset(pIniFile->szHWID, 0, sizeof pIniFile->szHWID);
  std::strncpy(pIniFile->szHWID, c->Description.c_str(), sizeof pIniFile->szHWID - 1);
  return 0;
}

void mmioSetCODECSearchPath(PCSZ pszFolders) { SetModuleSearchPath(pszFolders); }

LONG mmioQueryCODECMaxOutput(PCODECINIFILEINFO pIniFile, ULONG ulFlags, PCODECVIDEOHEADER pSrcHdr,
                             PULONG pulMaxLength) {
  if (pulMaxLength) *pulMaxLength = 0;
  if (!pSrcHdr || !pulMaxLength) {
    ThreadLastText = "the codec query takes a source format and a place for the length";
    return static_cast<LONG>(MMIOERR_INVALID_PARAMETER);
  }
  // The same lookup, on a copy so that the caller's record stays as it was.
  CODECINIFILEINFO ini;
  if (pIniFile) std::memcpy(&ini, pIniFile, sizeof ini);
  if (LONG e = mmioIniFileCODEC(pIniFile ? &ini : nullptr, ulFlags)) return e;
  ULONG error = 0;
  std::string why;
  const CodecEntry* c = LookUpCodec(ini.szDLLName, ini.szProcName, &error, why);
  const size_t most = c ? c->MaxOutput(*c, pSrcHdr->cx, pSrcHdr->cy, pSrcHdr->cBitCount) : 0;
  if (most == 0 || most > 0xFFFFFFFFu) {
    ThreadLastText = std::string(ini.szDLLName) + " cannot take " + std::to_string(pSrcHdr->cx) + " x " +
                     std::to_string(pSrcHdr->cy) + " pels at " + std::to_string(pSrcHdr->cBitCount) + " bits";
    return static_cast<LONG>(MMIOERR_CODEC_FAILED);
  }
  *pulMaxLength = static_cast<ULONG>(most);
  return 0;
}

LONG mmioSendMessage(HMMIO hmmio, USHORT usMsg, PVOID lParam1, LONG lParam2) {
  bool named = false;
  return static_cast<LONG>(WithFile(
      hmmio,
      [&](MediaFile& f, std::string& why) {
        ULONG e = f.SendMessage(usMsg, lParam1, lParam2, why);
        // New files take their names, replacing earlier ones, only with the
        // first record: a recording refused before it leaves an earlier pair
        // untouched. A failure names the file that could not take its name.
        if (e == 0 && usMsg == MMIOM_MULTITRACKWRITE) named = (e = OutputFile::PutAllInPlace(why)) != 0;
        if (e == 0 && usMsg == MMIOM_MULTITRACKWRITE) FollowMovieRecord(reinterpret_cast<uintptr_t>(hmmio));
        return e;
      },
      &named));
}

LONG mmioWrite(HMMIO hmmio, PCHAR pch, LONG cch) {
  ULONG e = WithFile(
      hmmio, [&](MediaFile& f, std::string& why) { return f.Write(reinterpret_cast<const BYTE*>(pch), cch, why); });
  return e == 0 ? cch : MMIO_ERROR;
}

USHORT mmioClose(HMMIO hmmio, USHORT usFlags) {
  std::shared_ptr<OpenFile> f = Find(hmmio);
  if (!f) return static_cast<USHORT>(BadHandle(hmmio));
  ULONG code = 0;
  {
    std::lock_guard<std::mutex> guard(f->Lock);
    if (!f->File) return static_cast<USHORT>(BadHandle(hmmio));
    std::string why;
    bool handedOver = false;
    if (usFlags == MMIO_CLOSE_ASYNC) {
      Closer& c = Closing();
      std::lock_guard<std::mutex> g(c.Lock);
      if (StartCloser(c)) {
        c.Queue.push_back({std::move(f->File), f->Name});
        c.Changed.notify_all();
        handedOver = true;
      }
    }
    if (!handedOver) {
      code = f->File->Close(why);
      if (usFlags != 0 && usFlags != MMIO_CLOSE_ASYNC && code == 0) {
        code = MMIOERR_INVALID_PARAMETER;
        why = "mmioClose takes 0 or MMIO_CLOSE_ASYNC";
      }
      f->File.reset();
    }
    if (code) ThreadLastText = f->Name + ": " + why;
  }
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  t.Files.erase(reinterpret_cast<uintptr_t>(hmmio));
  return static_cast<USHORT>(code);
}

ULONG mmioCheckClosed(ULONG ulFlags) {
  if (ulFlags & ~MMIO_WAIT_CLOSED) {
    ThreadLastText = "mmioCheckClosed takes 0 or MMIO_WAIT_CLOSED";
    return MMIOERR_INVALID_PARAMETER;
  }
  if (ulFlags & MMIO_WAIT_CLOSED) WaitForClosing(nullptr);
  Closer& c = Closing();
  std::lock_guard<std::mutex> g(c.Lock);
  ULONG code = c.Error;
  if (code != 0) {
    ThreadLastText = std::move(c.Text);
    c.Error = 0;
    c.Text.clear();
  }
  return code;
}

ULONG mmioClaimName(PCSZ pszBaseName) {
  if (!pszBaseName) {
    ThreadLastText = "mmioClaimName needs a name";
    return MMIOERR_INVALID_PARAMETER;
  }
  std::string why;
  ULONG e = ClaimName(pszBaseName, why);
  if (e != 0) ThreadLastText = why;
  return e;
}

ULONG mmioQueryFileName(PCSZ pszFileName, PSZ pszBuffer, ULONG cchBuffer) {
  const std::string place = pszFileName ? OutputFile::PlaceOf(pszFileName) : std::string();
  if (pszBuffer && cchBuffer > 0) {
    const size_t n = std::min<size_t>(place.size(), cchBuffer - 1);
    std::memcpy(pszBuffer, place.data(), n);
    pszBuffer[n] = 0;
  }
  return static_cast<ULONG>(place.size());
}

ULONG mmioGetLastError(HMMIO hmmio) {
  std::shared_ptr<OpenFile> f = Find(hmmio);
  if (!f) return MMIOERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(f->Lock);
  return f->File ? f->LastError : MMIOERR_INVALID_HANDLE;
}

ULONG mmioGetLastErrorText(HMMIO hmmio, PSZ pszBuffer, ULONG cbBuffer) {
  std::string text;
  if (!hmmio) {
    text = ThreadLastText;
  } else if (std::shared_ptr<OpenFile> f = Find(hmmio)) {
    std::lock_guard<std::mutex> guard(f->Lock);
    text = f->LastText;
  } else {
    text = "the file handle is closed or was never opened";
  }
  if (pszBuffer && cbBuffer > 0) {
    size_t n = std::min<size_t>(text.size(), cbBuffer - 1);
    std::memcpy(pszBuffer, text.data(), n);
    pszBuffer[n] = 0;
  }
  return static_cast<ULONG>(text.size());
}
