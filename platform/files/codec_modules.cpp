// Codec modules: shared objects <module>.so found in the folders of the
// search path, loaded once and kept for the life of the process, and the
// adapter that drives a module's table as one of the registry's codecs.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "codec_module.h"
#include "codecs.h"
#include "module_calls.h"
#include "rtl.h"
#include "threads/thread_start.h"

namespace mmio_detail {
namespace {

struct ModuleRegistry {
  std::mutex Lock;
  std::vector<std::string> Folders;
  std::deque<CodecEntry> Loaded;  // never shrinks: entries are handed out by address
};

ModuleRegistry& Modules() {
  static ModuleRegistry* r = new ModuleRegistry;  // used until the process ends
  return *r;
}

// The thread a module's code runs on: the caller's stack may be small (the
// recording thread has 64 KiB), and a codec library may want far more (one
// H.264 encoder overran it now and then). Each call is handed over and waited
// for, so the module sees one thread, as the table promises.
using dos::NiceUnknown;

class CodecThread {
 public:
  CodecThread() = default;
  CodecThread(const CodecThread&) = delete;
  CodecThread& operator=(const CodecThread&) = delete;
  ~CodecThread() {
    if (!Running) return;
    {
      std::lock_guard<std::mutex> g(Lock);
      Quit = true;
    }
    Wake.notify_all();
    dos::JoinThread(Thread);
  }

  bool Started() const { return Running; }
  // Starts the thread (system default stack, no signals). 0 or an error number.
  int Start() {
    Nice = dos::ThreadNice();
    dos::ThreadOptions options;
    options.StackBytes = 0;
    int rc = dos::StartThread(
        options, [this] { Main(); }, &Thread);
    Running = rc == 0;
    return rc;
  }

  // Runs job on the thread, at the caller's nice value: the recording
  // thread, raised above the rest, waits for each picture, and a codec
  // running behind it at the default urgency lost pictures on a busy
  // machine (8 to 18 repeats in 301 at 30/s on 2 cores, against 2 to 12).
  void Run(const std::function<void()>& job) {
    const int nice = dos::ThreadNice();
    std::unique_lock<std::mutex> g(Lock);
    JobNice = nice;
    Job = &job;
    Wake.notify_all();
    Done.wait(g, [this] { return Job == nullptr; });
  }

 private:
  void Main() {
    // A module that overruns this thread's stack is still reported
    // (module_calls.h) from a stack of its own.
    std::vector<char> crashStack(size_t{64} * 1024);
    stack_t alternate{};
    alternate.ss_sp = crashStack.data();
    alternate.ss_size = crashStack.size();
    const bool alternateSet = sigaltstack(&alternate, nullptr) == 0;
    RunJobs();
    if (alternateSet) {
      alternate = stack_t{};
      alternate.ss_flags = SS_DISABLE;
      sigaltstack(&alternate, nullptr);
    }
  }

  void RunJobs() {
    std::unique_lock<std::mutex> g(Lock);
    for (;;) {
      Wake.wait(g, [this] { return Quit || Job != nullptr; });
      if (Job) {
        if (JobNice != NiceUnknown && JobNice != Nice && dos::SetThreadNice(JobNice) == 0) Nice = JobNice;
        (*Job)();
        Job = nullptr;
        Done.notify_all();
      }
      if (Quit) return;
    }
  }

  std::mutex Lock;
  std::condition_variable Wake, Done;
  const std::function<void()>* Job = nullptr;
  int JobNice = NiceUnknown;  // the caller's
  int Nice = 0;               // the thread's own, as started: the creator's
  bool Quit = false;
  bool Running = false;
  pthread_t Thread{};
};

class ModuleCodec : public Codec {
 public:
  ModuleCodec(const CodecEntry& entry, const SourceFormat& source, LONG quality)
      : Entry(entry), Table(*entry.Table), Source(source), Quality(quality) {}
  ~ModuleCodec() override { Close(); }
  ModuleCodec(const ModuleCodec&) = delete;
  ModuleCodec& operator=(const ModuleCodec&) = delete;

  ULONG Open(std::string& why) {
    if (!Worker.Started()) {
      if (int rc = Worker.Start(); rc != 0) {
        why = "cannot start the codec's thread: " + std::string(std::strerror(rc));
        return MMIOERR_CODEC_FAILED;
      }
    }
    codec_module_format f{};
    f.width = Source.Width;
    f.height = Source.Height;
    f.bits = Source.BitCount;
    f.bottom_up = Source.BottomUp ? 1 : 0;
    f.rate = Source.Rate;
    f.scale = Source.Scale;
    f.quality = Quality;
    char text[512] = "";
    Worker.Run([&] {
      ModuleCall call(Entry.FileText.c_str(), "open");
      State = Table.open(&f, text, sizeof text);
    });
    if (!State) {
      text[sizeof text - 1] = 0;
      why = Entry.Module + " cannot take " + std::to_string(Source.Width) + " x " + std::to_string(Source.Height) +
            " pels at " + std::to_string(Source.BitCount) + " bits: " + (text[0] ? text : "no reason given");
      return MMIOERR_CODEC_FAILED;
    }
    return 0;
  }

  StoredFormat Stored() const override {
    StoredFormat f;
    f.Handler = Table.fourcc;
    f.Compression = Table.fourcc;
    f.BitCount = Table.bit_count;
    f.ImageSize = Source.Width * Source.Height * ((Table.bit_count + 7) / 8);
    return f;
  }

  ULONG SetBottomUp(bool bottomUp, std::string& why) override {
    if (bottomUp == Source.BottomUp) return 0;
    Close();
    Source.BottomUp = bottomUp;
    return Open(why);
  }

  ULONG Compress(const BYTE* src, ULONG srcLength, uint64_t time, ULONG periods, BYTE* dst, ULONG* dstLength, bool* key,
                 std::string& why) override {
    if (srcLength != Source.FrameSize()) {
      why = "the picture holds " + std::to_string(srcLength) + " bytes, the bound format " +
            std::to_string(Source.FrameSize());
      return MMIOERR_INVALID_PARAMETER;
    }
    size_t length = *dstLength;
    uint32_t flags = *key ? CODEC_MODULE_KEY_WANTED : 0;
    char text[512] = "";
    int rc = 0;
    Worker.Run([&] {
      ModuleCall call(Entry.FileText.c_str(), "compress");
      rc = Table.compress(State, src, srcLength, time, periods, dst, &length, &flags, text, sizeof text);
    });
    if (rc != 0) {
      text[sizeof text - 1] = 0;
      why = Entry.Module + ": " + (text[0] ? text : "the picture was not compressed, no reason given");
      return MMIOERR_CODEC_FAILED;
    }
    if (length > *dstLength) {
      why = Entry.Module + " wrote " + std::to_string(length) + " bytes into a destination of " +
            std::to_string(*dstLength);
      return MMIOERR_BUFFER_TOO_SMALL;
    }
    *dstLength = static_cast<ULONG>(length);
    *key = (flags & CODEC_MODULE_KEY_PICTURE) != 0;
    if (*key) SawKey = true;
    // Readers seek to key pictures only: a movie without one plays from its
    // start alone. Said once, after 20 s of the movie.
    if (!SawKey && !WarnedNoKey && (time + periods) * Source.Scale >= uint64_t{20} * Source.Rate) {
      WarnedNoKey = true;
      WriteStdErr(std::string(StdErrIsTerminal() ? "\r\x1b[K" : "") + program_invocation_short_name +
                  ": the codec module " + Entry.FileText +
                  " has marked no key picture in the first 20 s of the movie; readers cannot seek in it\n");
    }
    return 0;
  }

 private:
  void Close() {
    if (State)
      Worker.Run([&] {
        ModuleCall call(Entry.FileText.c_str(), "close");
        Table.close(State);
      });
    State = nullptr;
  }

  const CodecEntry& Entry;
  const codec_module& Table;
  SourceFormat Source;
  LONG Quality;
  void* State = nullptr;
  bool SawKey = false;  // in this movie
  bool WarnedNoKey = false;
  CodecThread Worker;  // destroyed first: after Close, before the table's owner
};

size_t ModuleMaxOutput(const CodecEntry& self, ULONG width, ULONG height, ULONG bitCount) {
  ModuleCall call(self.FileText.c_str(), "max_output");
  return self.Table->max_output(width, height, bitCount);
}

std::unique_ptr<Codec> CreateModuleCodec(const CodecEntry& self, const CodecSettings& settings, ULONG* error,
                                         std::string& why) {
  auto codec = std::make_unique<ModuleCodec>(self, settings.Source, settings.Quality);
  *error = codec->Open(why);
  if (*error != 0) return nullptr;
  return codec;
}

std::string JoinFolders(const std::vector<std::string>& folders) {
  std::string s;
  for (const std::string& f : folders) s += (s.empty() ? "" : ":") + f;
  return s.empty() ? "(no folders)" : s;
}

// The file of the module in folder: the name compared without regard to
// ASCII case, an exact match first, else the first of several in byte order.
std::string FindInFolder(const std::string& folder, const std::string& fileName) {
  DIR* d = opendir(folder.c_str());
  if (!d) return {};
  std::string best;
  while (dirent* e = readdir(d)) {
    if (!SameIgnoringCase(e->d_name, fileName.c_str())) continue;
    if (fileName == e->d_name) {
      best = e->d_name;
      break;
    }
    if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  closedir(d);
  return best.empty() ? std::string() : folder + "/" + best;
}

// The module names (file names without ".so") in the folders, in order,
// each once.
std::string ModulesTextOf(const std::vector<std::string>& folders) {
  std::vector<std::string> names;
  for (const std::string& folder : folders) {
    DIR* d = opendir(folder.c_str());
    if (!d) continue;
    std::vector<std::string> here;
    while (dirent* e = readdir(d)) {
      const size_t n = std::strlen(e->d_name);
      if (n > 3 && SameIgnoringCase(e->d_name + n - 3, ".so")) here.emplace_back(e->d_name, n - 3);
    }
    closedir(d);
    std::sort(here.begin(), here.end());
    for (const std::string& m : here)
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& x) { return SameIgnoringCase(x.c_str(), m.c_str()); }))
        names.push_back(m);
  }
  if (folders.empty()) return "; no codec search path is set";
  std::string text =
      "; in the codec search path " + JoinFolders(folders) + (names.empty() ? " no modules" : " the modules");
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : " ") + names[i];
  return text;
}

std::string LoaderText() {
  const char* e = dlerror();
  return e ? e : "no reason given";
}

}  // namespace

std::string ModulesText() {
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> guard(r.Lock);
  return ModulesTextOf(r.Folders);
}

void SetModuleSearchPath(const char* folders) {
  ModuleRegistry& r = Modules();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Folders.clear();
  // Empty items are skipped: unlike a command search path, an empty item
  // never stands for the working folder here.
  std::string all = folders ? folders : "";
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) {
      std::string f = all.substr(start, end - start);
      while (f.size() > 1 && f.back() == '/') f.pop_back();
      if (std::find(r.Folders.begin(), r.Folders.end(), f) == r.Folders.end()) r.Folders.push_back(f);
    }
    start = end + 1;
  }
}

const CodecEntry* LookUpModule(const char* module, const char* entry, ULONG* error, std::string& why) {
  *error = MMIOERR_CODEC_NOT_FOUND;
  const std::string name = module;
  if (name.empty() || name.find('/') != std::string::npos) {
    why = "the codec module name \"" + name + "\" is not a module name (it may not be empty or hold a /)";
    return nullptr;
  }
  ModuleRegistry& r = Modules();
  std::unique_lock<std::mutex> guard(r.Lock);
  for (const CodecEntry& c : r.Loaded)
    if (SameIgnoringCase(c.Module.c_str(), module) && c.Entry == entry) return &c;

  const std::string fileName = name + ".so";
  std::string file;
  for (const std::string& folder : r.Folders) {
    file = FindInFolder(folder, fileName);
    if (!file.empty()) break;
  }
  if (file.empty()) {
    guard.unlock();
    why = CodecNotFoundText(module, entry);
    return nullptr;
  }
  dlerror();
  // Kept loaded for the life of the process: a codec library may leave
  // threads or handlers behind that must not outlive its code.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = "cannot load the codec module " + file + ": " + LoaderText();
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, entry);
  if (!symbol) {
    why = "the codec module " + file + " has no entry " + entry + ": " + LoaderText();
    return nullptr;
  }
  CatchModuleCrashes();
  CodecEntry c;
  c.File = file;
  c.FileText = EscapeControls(file);
  c.Entry = entry;
  const codec_module* table = nullptr;
  {
    ModuleCall call(c.FileText.c_str(), c.Entry.c_str());
    table = reinterpret_cast<codec_module_entry>(symbol)();
  }
  if (!table) {
    why = "the codec module " + file + " gave no codec table from its entry " + entry;
    return nullptr;
  }
  if (table->version != CODEC_MODULE_VERSION) {
    why = "the codec module " + file + " (entry " + entry + ") speaks codec table version " +
          std::to_string(table->version) + ", this program version " + std::to_string(CODEC_MODULE_VERSION);
    return nullptr;
  }
  if (table->size < sizeof(codec_module) || !table->max_output || !table->open || !table->compress || !table->close ||
      table->fourcc == 0 || table->bit_count == 0) {
    why = "the codec module " + file + " (entry " + entry + ") gave an incomplete codec table (size " +
          std::to_string(table->size) + ", a function, its FOURCC or its bits missing)";
    return nullptr;
  }
  c.Module = name;
  c.CompressType = table->fourcc;
  c.Description = table->description ? table->description : name;
  c.MaxOutput = ModuleMaxOutput;
  c.Create = CreateModuleCodec;
  c.Table = table;
  r.Loaded.push_back(std::move(c));
  *error = 0;
  return &r.Loaded.back();
}

}  // namespace mmio_detail
