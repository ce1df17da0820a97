// An output base name claimed through a listening socket in the abstract
// namespace, named after the folder's canonical path (links resolved, so every
// path to it counts the same) and the last part of the name. The kernel frees
// the name when the process ends, however it ends (a kill included), and
// nothing is ever left on the disk. A second claim finds the name taken and
// learns the holder's process id from the socket's credentials.
#include "name_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "leftovers.h"
#include "mmio.h"
#include "output_file.h"

namespace mmio_detail {

namespace {

struct Claim {
  std::string Address;  // the socket's name
  int Fd;
};

std::mutex ClaimLock;
std::vector<Claim>& Claims() {
  static auto* claims = new std::vector<Claim>;  // never destroyed: held until the process ends
  return *claims;
}

// 64-bit FNV-1a, twice over with different starts: a path may be 4,096
// bytes, the socket's name holds 107.
uint64_t Hash(const std::string& text, uint64_t h) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Fills address with the claim's name; false when the folder is not there.
bool ClaimAddress(const std::string& base, sockaddr_un& address, socklen_t& length) {
  size_t slash = base.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
  std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string key = std::string(real) + "/" + name;
  std::free(real);
  char text[64];
  int n = std::snprintf(text, sizeof text, "mmio-output-name/%016llx%016llx",
                        static_cast<unsigned long long>(Hash(key, 14695981039346656037ull)),
                        static_cast<unsigned long long>(Hash(key, 0x9E3779B97F4A7C15ull)));
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, text, static_cast<size_t>(n));  // sun_path[0] = 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
  return true;
}

std::string HolderOf(const sockaddr_un& address, socklen_t length) {
  std::string holder = "another process";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return holder;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
    holder = "process " + std::to_string(peer.pid);
  ::close(fd);
  return holder;
}

}  // namespace

ULONG ClaimName(const std::string& base, std::string& why) {
  std::lock_guard<std::mutex> guard(ClaimLock);
  sockaddr_un address;
  socklen_t length;
  // A folder that is not there takes no files either: their open reports it
  // under the file's own name.
  if (!ClaimAddress(base, address, length)) return 0;
  // Ours already (by this or another path to the folder).
  const std::string name(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  for (const Claim& c : Claims())
    if (c.Address == name) return 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int error = errno;
    why = base + ": cannot claim the name: " + std::strerror(error);
    return ErrorFromErrno(error, true);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      why = base + ": " + HolderOf(address, length) + " is recording under this name in this folder";
      return MMIOERR_NAME_IN_USE;
    }
    why = base + ": cannot claim the name: " + std::strerror(error);
    return ErrorFromErrno(error, true);
  }
  // Listening only so that a second claim can ask whose the name is.
  ::listen(fd, 1);
  Claims().push_back(Claim{name, fd});
  // No other recorder on this host makes files of the name now: what dead
  // ones left goes.
  RemoveLeftovers(base);
  return 0;
}

}  // namespace mmio_detail
