#include "ostplatform/winpipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"

namespace ostp {

namespace {

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }
char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

// The pipe's own name: what follows "\pipe\" (empty when the text is no pipe name).
std::u16string_view pipeLeaf(std::u16string_view name) {
  if (name.size() <= 2 || !isSep(name[0]) || !isSep(name[1])) return {};
  size_t i = 2;
  while (i < name.size() && !isSep(name[i])) ++i;
  if (i == 2 || i >= name.size()) return {};
  static constexpr std::u16string_view kPipe = u"\\pipe\\";
  if (name.size() - i < kPipe.size()) return {};
  for (size_t k = 0; k < kPipe.size(); ++k) {
    const char16_t c = name[i + k];
    if (isSep(kPipe[k]) ? !isSep(c) : lower(c) != kPipe[k]) return {};
  }
  return name.substr(i + kPipe.size());
}

bool fillAddress(std::u16string_view name, sockaddr_un* addr) {
  const std::string path = pipeSocketPath(name);
  if (path.empty()) {
    setLastError(isPipeName(name) ? kErrorAccessDenied : kErrorInvalidName);
    return false;
  }
  if (path.size() >= sizeof(addr->sun_path)) {
    setLastError(kErrorFilenameExcedRange);
    return false;
  }
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  path.copy(addr->sun_path, path.size());
  return true;
}

std::string pipeFolder() {
  const char* env = std::getenv("OST_PIPE_DIR");
  if (env && *env) return env;
  return "/tmp/ostplatform-pipes-" + std::to_string(::getuid());
}

// The pipe folder sits in a shared place: a folder that another user made, or that others
// may write to, could hold a socket of theirs under the name of our service.
bool trustedFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;  // nothing there to listen
  return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         (st.st_mode & 022) == 0;
}

}  // namespace

bool isPipeName(std::u16string_view name) { return !pipeLeaf(name).empty(); }

std::string pipeSocketPath(std::u16string_view name) {
  std::u16string leaf(pipeLeaf(name));
  if (leaf.empty() || leaf == u"." || leaf == u"..") return {};
  // A pipe name may hold '\'; the socket file is one entry of the pipe folder.
  for (char16_t& c : leaf)
    if (isSep(c)) c = u'_';
  std::string native;
  if (!encodeUtf8(leaf, native)) return {};
  const std::string folder = pipeFolder();
  if (!trustedFolder(folder)) return {};
  return folder + "/" + native;
}

bool waitNamedPipe(std::u16string_view name, uint32_t timeoutMs) {
  sockaddr_un addr;
  if (!fillAddress(name, &addr)) return false;
  // A listening socket queues clients, so a pipe whose socket exists is available; no probe
  // connection is made, which a server would otherwise see as a client that says nothing.
  // The time-out is that of a server that never appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct stat st {};
    const bool exists = ::stat(addr.sun_path, &st) == 0;
    if (exists && S_ISSOCK(st.st_mode)) {
      setLastError(0);
      return true;
    }
    if (!exists && timeoutMs == 0) {
      setLastError(kErrorFileNotFound);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      setLastError(exists ? kErrorSemTimeout : kErrorFileNotFound);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileHandle createPipeServer(std::u16string_view name) {
  ::mkdir(pipeFolder().c_str(), 0700);
  sockaddr_un addr;
  if (!fillAddress(name, &addr)) return kInvalidHandle;
  ::unlink(addr.sun_path);  // a socket left by a server that died
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setLastError(win32FromErrno(errno));
    return kInvalidHandle;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    setLastError(win32FromErrno(errno));
    ::close(fd);
    return kInvalidHandle;
  }
  setLastError(0);
  return fd;
}

FileHandle acceptPipeClient(FileHandle server) {
  for (;;) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setLastError(0);
      return fd;
    }
    if (errno == EINTR) continue;
    setLastError(win32FromErrno(errno));
    return kInvalidHandle;
  }
}

}  // namespace ostp
