#include "ostplatform/dirwatch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "ostplatform/filestatus.h"
#include "ostplatform/utf.h"

namespace ostp {

// ---- StopSignal

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::set() {
  const uint64_t one = 1;
  // A full counter (EAGAIN) is set already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void StopSignal::reset() {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool StopSignal::isSet() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// ---- DirWatch

namespace {

// What the watcher reports: names appearing, going and being renamed, content, size, times
// and attributes changing.
constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;
// The root is followed when it is a link; it ends the watch when it goes away.
constexpr uint32_t kRootEvents = kEvents | IN_DELETE_SELF | IN_MOVE_SELF;
// A link below the root is an entry, never a folder of the tree.
constexpr uint32_t kFolderEvents = kEvents | IN_DONT_FOLLOW;

std::string join(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

bool isFolderEntry(const std::string& folder, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  return ::lstat((folder + "/" + e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DirWatch::DirWatch(std::u16string_view root) {
  root_ = toNative(root);
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throwFsError(errno, root, "inotify_init1");
  try {
    addTree({}, nullptr);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

DirWatch::~DirWatch() { ::close(fd_); }

void DirWatch::addTree(const std::string& top, std::vector<std::u16string>* found) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string full = rel.empty() ? root_ : (root_ == "/" ? "/" : root_ + "/") + rel;
    const int wd = ::inotify_add_watch(fd_, full.c_str(), rel.empty() ? kRootEvents : kFolderEvents);
    if (wd < 0) {
      const int err = errno;
      if (rel.empty()) throwFsError(err, fromNative(full), "inotify_add_watch");
      // Gone again, or no longer a folder: its parent's watch tells of that.
      if (err == ENOENT || err == ENOTDIR) continue;
      incomplete_ = true;  // the watch limit, or no right to watch it
      continue;
    }
    if (rel.empty()) rootWd_ = wd;
    paths_[wd] = rel;
    // Listed after its watch exists: what appears from now on raises an event, what was
    // there already is in the listing.
    DIR* dir = ::opendir(full.c_str());
    if (!dir) {
      if (errno != ENOENT && errno != ENOTDIR) incomplete_ = true;
      continue;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string child = join(rel, e->d_name);
      if (found) report(child, *found);
      if (isFolderEntry(full, *e)) pending.push_back(child);
    }
    ::closedir(dir);
  }
}

void DirWatch::removeTree(const std::string& rel) {
  const std::string below = rel + "/";
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->first != rootWd_ && (it->second == rel || it->second.starts_with(below))) {
      ::inotify_rm_watch(fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

// After lost events the folder map may be stale: walk the tree again. A folder still watched
// keeps its watch (adding it again answers the same one) under its current path; watches of
// folders that left the tree unseen are dropped.
void DirWatch::rebuild() {
  auto old = std::move(paths_);
  paths_.clear();
  try {
    addTree({}, nullptr);
  } catch (const std::exception&) {
    ended_ = true;
  }
  for (const auto& [wd, rel] : old) {
    if (!paths_.count(wd)) ::inotify_rm_watch(fd_, wd);
  }
}

// A name that is no valid UTF-8 has no wide form: its folder is reported in its place.
void DirWatch::report(std::string rel, std::vector<std::u16string>& names) {
  std::u16string wide;
  while (!decodeUtf8(rel, wide)) {
    const size_t slash = rel.rfind('/');
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  names.push_back(std::move(wide));
}

void DirWatch::handle(const inotify_event& ev, std::vector<std::u16string>& names) {
  if (ev.mask & IN_Q_OVERFLOW) {
    rebuild();
    names.emplace_back();
    return;
  }
  const auto it = paths_.find(ev.wd);
  if (it == paths_.end()) return;  // a watch dropped already
  if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
    names.emplace_back();
    ended_ = true;
    return;
  }
  if (ev.mask & IN_IGNORED) {
    paths_.erase(it);
    return;
  }
  // A folder's events about itself reach its parent's watch too, with its name.
  if (ev.len == 0) return;
  const std::string rel = join(it->second, std::string_view(ev.name, ::strnlen(ev.name, ev.len)));
  if (ev.mask & IN_ISDIR) {
    if (ev.mask & IN_MOVED_FROM) removeTree(rel);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      report(rel, names);
      addTree(rel, &names);
      return;
    }
  }
  report(rel, names);
}

DirWatch::Wait DirWatch::wait(const StopSignal& stop, std::vector<std::u16string>& names) {
  if (ended_) return Wait::Ended;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    if (incomplete_) {
      incomplete_ = false;
      names.emplace_back();
      return Wait::Changes;
    }
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Wait::Ended;
    }
    if (fds[0].revents & POLLIN) return Wait::Stopped;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Ended;
    if (!(fds[1].revents & POLLIN)) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wait::Ended;
    }
    const size_t before = names.size();
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n && !ended_;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      handle(*ev, names);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (incomplete_) {
      incomplete_ = false;
      names.emplace_back();
    }
    if (ended_) return Wait::Ended;
    if (names.size() > before) return Wait::Changes;
  }
}

}  // namespace ostp
