#pragma once
// Change notification for a whole folder tree, over inotify, and the stop signal that wakes
// a thread blocked in it.
//
// inotify watches one folder at a time, so a DirWatch keeps one watch per folder of the tree:
// it adds watches for folders that appear (created or moved in) and drops those of folders
// that leave. A folder that appears is watched before it is listed, and what the listing
// finds is reported too, so nothing created in it before its watch existed is missed. When
// the kernel drops events (its queue overflowed) or a folder cannot be watched (the watch
// limit), the tree is reported as a whole: an empty name stands for the root itself.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace ostp {

// A manual-reset event a poll can wait on: once set it stays set, waking every waiter,
// until reset.
class StopSignal {
 public:
  StopSignal();  // throws std::system_error when no eventfd can be made
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void set();
  void reset();
  bool isSet() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class DirWatch {
 public:
  // Watches root (links followed for the root only) and every folder below it. Throws
  // std::filesystem::filesystem_error when the root itself cannot be watched.
  explicit DirWatch(std::u16string_view root);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  enum class Wait {
    Changes,  // names were appended
    Stopped,  // the stop signal is set
    Ended,    // the root was removed or moved away, or waiting failed: no more changes
  };
  // Blocks until changes arrive or stop is set. Appends the changed entries as paths relative
  // to the root with "/" separators, in the order they happened; an empty name means "the
  // whole tree" (events were lost, or the root itself went away). Ended may come with names.
  Wait wait(const StopSignal& stop, std::vector<std::u16string>& names);

  size_t watchedFolders() const { return paths_.size(); }

 private:
  void addTree(const std::string& rel, std::vector<std::u16string>* found);
  void removeTree(const std::string& rel);
  void rebuild();
  void handle(const inotify_event& ev, std::vector<std::u16string>& names);
  static void report(std::string rel, std::vector<std::u16string>& names);

  int fd_ = -1;
  int rootWd_ = -1;
  std::string root_;  // native form, no trailing "/" (except for "/" itself)
  std::unordered_map<int, std::string> paths_;  // watch -> folder relative to the root
  bool incomplete_ = false;  // a folder could not be watched: report the whole tree
  bool ended_ = false;
};

}  // namespace ostp
