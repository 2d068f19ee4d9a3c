// Whole sync cycles over 10,000 small files with the throttles off (no pauses between scan
// passes or entries): the first sync, which copies every file and writes both state files,
// and a cycle in which nothing changed, which only scans. Read items_per_second as files per
// second. The copy handler copies plainly, so the numbers are the engine's own cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <ostplatform/utf.h>

#include "state/isynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "foundation/sleeper.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

class NoPauses : public Ostrel::Sleeper {
 public:
  void interruptionPoint() override {}
  void sleepMs(int64_t) override {}
};

// Plain copies between the two folders, names unchanged.
class PlainHandler : public Ostrel::ISyncCopyHandler {
 public:
  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override {
    const fs::path to(ostp::toNative(destination));
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(ostp::toNative(source)), to, fs::copy_options::overwrite_existing);
    return {true, u"!IGNORE!"};
  }
  bool copyDir(const std::u16string&, const std::u16string& destination) override {
    fs::create_directories(fs::path(ostp::toNative(destination)));
    return true;
  }
  std::vector<std::u16string> conflictCopy(std::u16string&, std::u16string&) override { return {}; }
  std::u16string handleName(std::u16string path) override { return path; }
  void deleteStatus(bool, std::u16string) override {}
  bool mayRename(std::u16string, std::u16string) override { return true; }
  bool ignore(std::u16string path) override { return Ostrel::shouldSkipPath(path); }
  std::pair<bool, bool> doDelete(std::u16string path) override {
    std::error_code ec;
    fs::remove_all(fs::path(ostp::toNative(path)), ec);
    return {!ec, !ec};
  }
};

class Tree {
 public:
  Tree() {
    std::string tmpl = "/tmp/ostsync-cycle-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (const char* sub : {"in", "out", "temp", "state"}) fs::create_directories(root_ / sub);
    const std::string body(120, 'x');
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = root_ / "in" / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f)
        std::ofstream(folder / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << body << d << '/' << f;
    }
  }
  ~Tree() { fs::remove_all(root_); }

  // A pair over the tree as it stands on disk now, with its state files if there are any.
  std::unique_ptr<Ostrel::SyncPair> pair() const {
    auto p = std::make_unique<Ostrel::SyncPair>();
    p->setSleeper(std::make_shared<NoPauses>());
    p->setSourceFolder(wide("in"));
    p->setDestFolder(wide("out"));
    p->setTempFolder(wide("temp"));
    p->setStatePath(wide("state"));
    p->setSyncCopyHandler(new PlainHandler);
    p->loadBothStates();
    return p;
  }

  void resetOutside() const {
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    for (const auto& e : fs::directory_iterator(root_ / "state")) fs::remove(e.path());
  }

 private:
  std::u16string wide(const char* sub) const { return ostp::fromNative((root_ / sub).string()); }
  fs::path root_;
};

void quietLogs() { Ostrel::Log::syncPair().setLogLevel(log4cplus::ERROR_LOG_LEVEL); }

void BM_FirstSync(benchmark::State& state) {
  quietLogs();
  Tree tree;
  for (auto _ : state) {
    state.PauseTiming();
    tree.resetOutside();
    auto pair = tree.pair();
    state.ResumeTiming();
    pair->syncCycle();
    if (pair->phase != 7) state.SkipWithError("the pass did not end normally");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NoChangeCycle(benchmark::State& state) {
  quietLogs();
  Tree tree;
  auto pair = tree.pair();
  pair->syncCycle();
  for (auto _ : state) {
    pair->syncCycle();
    if (!pair->notifications.empty() || pair->successfulEvents != 0) state.SkipWithError("a cycle found changes");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_NoChangeCycle)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
