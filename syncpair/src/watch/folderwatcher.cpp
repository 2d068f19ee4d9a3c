#include "watch/folderwatcher.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/sleeper.h"
#include "ostplatform/filestatus.h"

namespace Ostrel {

namespace {

// Folder rename id files change whenever a scan stamps a folder: never a change to report.
constexpr std::u16string_view kRenameIdSuffix = u".rid";

// The folder a path lies in, without a trailing "/"; empty when the path has no folder.
std::u16string parentOf(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// ---- path forms

void replaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::u16string slashPath(std::u16string path) {
  replaceAll(path, u"\\", u"/");
  replaceAll(path, u"//", u"/");
  return path;
}

std::u16string ensureTrailingSlash(std::u16string path) {
  if (!path.ends_with(u'/')) path += u'/';
  return path;
}

std::u16string normalizePath(const std::u16string& path) {
  if (!ostp::exists(path)) return path;
  try {
    std::u16string abs;
    if (auto target = ostp::readSymlink(path)) {
      // A relative target names a place beside the link.
      abs = target->starts_with(u'/') ? *target : ensureTrailingSlash(parentOf(ostp::absolute(path))) + *target;
    } else {
      abs = ostp::absolute(path);
    }
    std::u16string result = slashPath(abs);
    if (ostp::isDirectory(abs)) result = ensureTrailingSlash(std::move(result));
    return result;
  } catch (const std::exception&) {
    return {};
  }
}

// ---- WatchVars

WatchVars::WatchVars() = default;

void WatchVars::addFilter(const std::u16string& root) {
  std::lock_guard<std::mutex> lock(mutex);
  filters.insert(root);
}

std::vector<std::u16string> WatchVars::getFilters() {
  std::lock_guard<std::mutex> lock(mutex);
  return {filters.begin(), filters.end()};
}

void WatchVars::record(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  if (path.empty() || path.ends_with(kRenameIdSuffix)) return;
  for (const auto& root : filters) {
    if (!path.starts_with(root)) continue;
    const FolderWatchCallback cb = callback.load();
    if (callbackSet.load() && cb != nullptr) {
      cb(path.c_str());
    } else {
      changedPaths.insert(path);
      changeOccurred_ = true;
    }
  }
}

std::vector<std::u16string> WatchVars::takeChanges() {
  std::lock_guard<std::mutex> lock(mutex);
  changeOccurred_ = false;
  std::vector<std::u16string> paths(std::make_move_iterator(changedPaths.begin()),
                                    std::make_move_iterator(changedPaths.end()));
  changedPaths.clear();
  return paths;
}

bool WatchVars::changeOccurred() {
  std::lock_guard<std::mutex> lock(mutex);
  return changeOccurred_;
}

void WatchVars::setCallback(FolderWatchCallback cb) {
  callback.store(cb);
  callbackSet.store(true);
}

void WatchVars::resetStop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopEvent_.reset();
}

void WatchVars::signalStop() { stopEvent_.set(); }

// ---- the watch thread

void WatchFolderProc(WatchVars* vars, std::u16string folder, std::shared_ptr<std::promise<void>> ready) {
  std::unique_ptr<ostp::DirWatch> watch;
  try {
    watch = std::make_unique<ostp::DirWatch>(folder);
  } catch (const std::exception&) {
    // A folder that cannot be watched ends its thread; the other roots go on.
  }
  ready->set_value();
  if (!watch) return;
  const std::shared_ptr<Sleeper> sleeper = defaultSleeper();
  std::vector<std::u16string> names;
  try {
    for (;;) {
      names.clear();
      const auto result = watch->wait(vars->stopEvent(), names);
      if (result == ostp::DirWatch::Wait::Stopped) break;
      // An empty name is the whole tree: the root itself is reported, so the host looks at all of it.
      for (const auto& name : names) vars->record(folder + name);
      if (result == ostp::DirWatch::Wait::Ended) break;
      sleeper->interruptionPoint();
    }
  } catch (const boost::thread_interrupted&) {
  }
}

// ---- FolderWatcher

FolderWatcher::FolderWatcher() : vars(std::make_unique<WatchVars>()) {}

FolderWatcher::~FolderWatcher() {
  vars->signalStop();
  for (const auto& t : threads) {
    t->interrupt();
    if (t->get_id() == boost::this_thread::get_id()) {
      t->detach();  // deleted from its own callback: outside the contract, but never a self-join
    } else if (t->joinable()) {
      t->join();
    }
  }
}

void FolderWatcher::addFilter(const std::u16string& path) {
  if (!ostp::exists(path)) return;
  vars->addFilter(normalizePath(path));
}

void FolderWatcher::registerCallback(FolderWatchCallback cb) { vars->setCallback(cb); }

void FolderWatcher::startWatch() {
  if (started) return;
  const std::vector<std::u16string> folders = vars->getFilters();
  vars->resetStop();
  // Each thread is handed its folder and reports when its watch stands, so that a change made
  // after this call returns is never missed.
  std::vector<std::future<void>> readies;
  for (const auto& folder : folders) {
    auto ready = std::make_shared<std::promise<void>>();
    readies.push_back(ready->get_future());
    threads.push_back(std::make_shared<boost::thread>(WatchFolderProc, vars.get(), normalizePath(folder), ready));
  }
  for (auto& r : readies) r.wait();
  started = true;
}

void FolderWatcher::endWatch(bool join) {
  vars->signalStop();
  for (const auto& t : threads) {
    t->interrupt();
    // Owners of threads that ended in an earlier round stay in the list.
    if (join && t->joinable()) t->join();
  }
  started = false;
}

bool FolderWatcher::changeOccurred() { return vars->changeOccurred(); }

std::vector<std::u16string> FolderWatcher::getChanges() {
  const std::vector<std::u16string> paths = vars->takeChanges();
  const std::vector<std::u16string> roots = vars->getFilters();
  std::set<std::u16string> result;
  const auto add = [&result](std::u16string folder) {
    if (!folder.empty()) result.insert(std::move(folder));
  };
  for (const auto& path : paths) {
    // One path that cannot be looked at must not cost the others, which are taken already.
    try {
      if (std::find(roots.begin(), roots.end(), path) != roots.end()) {
        // A whole tree to look at again: its root, never the folder above it.
        add(normalizePath(path));
        continue;
      }
      if (ostp::isDirectory(path)) add(normalizePath(path));
      add(normalizePath(parentOf(path)));
    } catch (const std::exception&) {
    }
  }
  return {result.begin(), result.end()};
}

}  // namespace Ostrel
