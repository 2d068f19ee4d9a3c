/*
 * Talks to a local server over a Unix socket that keeps message boundaries, and can hand it an
 * open file. connectMessageSocket returns a descriptor only after the socket's folder and the user
 * at the other end have been checked; the caller then owns it. sendMessage and receiveMessage work
 * on that descriptor, and one from openFileForHandOver can go along as passFd. Failures leave a
 * Win32 code in the last error.
 */
#include "ostplatform/msgsocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostplatform/winerror.h"

namespace ostp {

namespace {

bool failWith(uint32_t error) {
  setLastError(error);
  return false;
}

// Closes fd on the way out, so each failing path is a single return; -1 means nothing was opened
// yet.
FileHandle refuse(int fd, uint32_t error) {
  if (fd >= 0) ::close(fd);
  setLastError(error);
  return kInvalidHandle;
}

// The folder holding the socket: a real folder (not a link) of the owner, closed to others.
bool trustedFolder(const std::string& path, uint32_t ownerUid) {
  const size_t slash = path.rfind('/');
  // "/run/x/sock" gives "/run/x", "/sock" gives "/" and a bare "sock" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // Of the permission bits only writing by group and others matters: 0755 passes, 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ownerUid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

FileHandle connectMessageSocket(const std::string& path, uint32_t ownerUid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed address still ends it with a null
  // byte.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return refuse(-1, kErrorInvalidName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(-1, kErrorFileNotFound);
  if (!S_ISSOCK(st.st_mode) || !trustedFolder(path, ownerUid)) return refuse(-1, kErrorAccessDenied);
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(-1, win32FromErrno(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    // A refused connection means the socket file is there but nobody listens, which callers see
    // just like a missing server.
    return refuse(fd, err == ECONNREFUSED || err == ENOENT ? kErrorFileNotFound
                                                           : win32FromErrno(err));
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies the peer's user, so this does not rest on anything the peer says about
  // itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      peer.uid != ownerUid)
    return refuse(fd, kErrorAccessDenied);
  return fd;
}

// A negative passFd sends data only. The receiver gets a descriptor of its own, so the caller
// still has to close passFd.
bool sendMessage(FileHandle socket, const void* data, uint32_t size, int passFd) {
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Must be aligned for cmsghdr, which is written into it in place, and must live until sendmsg
  // returns.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and by default end the process,
    // instead of failing with EPIPE.
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failWith(errno == EPIPE ? kErrorBrokenPipe : win32FromErrno(errno));
  if (static_cast<uint32_t>(sent) != size) return failWith(kErrorBrokenPipe);
  return true;
}

// Takes one message per call. What exceeds capacity is discarded with it, so the buffer must fit
// the longest message expected.
bool receiveMessage(FileHandle socket, void* buffer, uint32_t capacity, uint32_t* size) {
  *size = 0;
  ssize_t got;
  do {
    got = ::recv(socket, buffer, capacity, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failWith(win32FromErrno(errno));
  // Zero bytes mean the peer has closed; an empty message would look the same, so the protocol
  // cannot use one.
  if (got == 0) return failWith(kErrorBrokenPipe);
  *size = static_cast<uint32_t>(got);
  return true;
}

FileHandle openFileForHandOver(std::u16string_view path) {
  std::string native;
  try {
    native = nativePath(path);
  } catch (const std::exception&) {
    return refuse(-1, kErrorInvalidName);
  }
  // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP, reported below as access
  // denied.
  const int fd = ::open(native.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(-1, errno == ELOOP ? kErrorAccessDenied : win32PathFromErrno(errno));
  struct stat st {};
  // Checked on the descriptor rather than the path, so the answer holds for the very file that was
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(fd, kErrorAccessDenied);
  return fd;
}

}  // namespace ostp
