#pragma once
// The folder watcher: one thread per watched folder tree records the paths that change, or
// hands each one to the host's callback; the host collects them as the folders to look at
// again and feeds those to the subset scans. It knows nothing of sync pairs.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostplatform/dirwatch.h"

namespace boost {
class thread;
}

namespace Ostrel {

using FolderWatchCallback = void (*)(const char16_t* path);

// The state shared by the host's calls and every watch thread.
class WatchVars {
 public:
  WatchVars();

  void addFilter(const std::u16string& root);
  std::vector<std::u16string> getFilters();
  // Records a changed path under every watched root it lies in, or hands it to the callback.
  void record(const std::u16string& path);
  // The recorded paths in order, leaving none behind.
  std::vector<std::u16string> takeChanges();
  bool changeOccurred();
  void setCallback(FolderWatchCallback callback);

  void resetStop();
  void signalStop();
  const ostp::StopSignal& stopEvent() const { return stopEvent_; }

 private:
  std::mutex mutex;
  std::set<std::u16string> changedPaths;
  std::set<std::u16string> filters;
  bool changeOccurred_ = false;
  ostp::StopSignal stopEvent_;  // manual reset: stays set until startWatch resets it
  // Stored before the threads start; atomics, since threads read them without the lock.
  std::atomic<bool> callbackSet{false};
  std::atomic<FolderWatchCallback> callback{nullptr};
};

class FolderWatcher {
 public:
  FolderWatcher();
  // Stops and joins every thread before anything is freed.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  void addFilter(const std::u16string& path);
  void registerCallback(FolderWatchCallback cb);
  void startWatch();
  void endWatch(bool join);
  bool changeOccurred();
  std::vector<std::u16string> getChanges();

 private:
  std::vector<std::shared_ptr<boost::thread>> threads;
  std::unique_ptr<WatchVars> vars;
  bool started = false;
};

// The thread body: watches folder (a normalised root) until the stop event or an interruption.
// ready is signalled once the watch is in place, or has failed.
void WatchFolderProc(WatchVars* vars, std::u16string folder, std::shared_ptr<std::promise<void>> ready);

// "\\" to "/", then "//" to "/" in one left-to-right pass.
std::u16string slashPath(std::u16string path);
std::u16string ensureTrailingSlash(std::u16string path);
// The absolute "/" form of an existing path (a link read once, to its target), with a trailing
// "/" for a folder; a path that is not found comes back unchanged, and one that fails on the
// way comes back empty.
std::u16string normalizePath(const std::u16string& path);
// Replaces every occurrence of from by to, searching on after each inserted text.
void replaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to);

}  // namespace Ostrel
