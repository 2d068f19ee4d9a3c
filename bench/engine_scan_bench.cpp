// The scans of one side over a tree of 100,000 files in 1,000 folders, with the throttles
// switched off (a sleeper that never waits): a full update scan against a state that knows
// every entry (the steady state of a quiet side), a full delete scan over 100,000 records,
// and the subset scan of 10 changed folders against the same state. Counters give entries
// per second, BM_StateMemoryPerRecord the heap a side's state list takes per record; the system calls per entry are measured by running a filter under
// `strace -c -f`, e.g. `strace -c -f build/bench/engine_scan_bench --benchmark_filter=Update`.
#include "state/isynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/skiprules.h"
#include "state/syncpair.h"

#include <benchmark/benchmark.h>

#include <ostplatform/utf.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

class NoWait : public Ostrel::Sleeper {
 public:
  void interruptionPoint() override {}
  void sleepMs(int64_t) override {}
};

// Plain names on both sides; the skip rules as the real handler applies them.
class BenchHandler : public Ostrel::ISyncCopyHandler {
 public:
  std::pair<bool, std::u16string> copyFile(const std::u16string&, const std::u16string&) override { return {}; }
  bool copyDir(const std::u16string&, const std::u16string&) override { return true; }
  std::vector<std::u16string> conflictCopy(std::u16string&, std::u16string&) override { return {}; }
  std::u16string handleName(std::u16string path) override { return path; }
  void deleteStatus(bool, std::u16string) override {}
  bool mayRename(std::u16string, std::u16string) override { return true; }
  bool ignore(std::u16string path) override { return Ostrel::shouldSkipPath(path); }
  std::pair<bool, bool> doDelete(std::u16string) override { return {true, true}; }
};

// One tree for the whole run, made on first use.
struct Tree {
  fs::path root;
  std::unique_ptr<Ostrel::SyncPair> pair;

  Tree() {
    std::string tmpl = "/tmp/ostsync-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "in");
    fs::create_directories(root / "out");
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = root / "in" / ("folder" + std::to_string(d));
      fs::create_directory(folder);
      for (int f = 0; f < kFilesPerFolder; ++f)
        std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << d << ':' << f;
    }
    Ostrel::Log::syncPair().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    pair = std::make_unique<Ostrel::SyncPair>();
    Ostrel::Log::syncPair().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    pair->setSleeper(std::make_shared<NoWait>());
    pair->setSourceFolder(wide("in"));
    pair->setDestFolder(wide("out"));
    pair->setSyncCopyHandler(new BenchHandler);
    // The state of a side that has been synced: every entry known, every folder with an id.
    pair->generateDirList(pair->srcStateList, pair->srcRoot);
  }
  ~Tree() { fs::remove_all(root); }
  std::u16string wide(const std::string& rel) const { return ostp::fromNative((root / rel).string()); }
};

Tree& tree() {
  static Tree t;
  return t;
}

constexpr int64_t kEntries = static_cast<int64_t>(kFolders) * (kFilesPerFolder + 1);

void BM_FullUpdateScanQuiet(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    t.pair->srcSyncList.clear();
    const auto r = t.pair->scanForUpdates(t.pair->srcRoot, t.pair->srcStateList, t.pair->srcSyncList, 500);
    if (r.total() != 0) state.SkipWithError("the quiet side changed");
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(kEntries) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullUpdateScanQuiet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullDeleteScan(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    t.pair->srcSyncList.clear();
    const auto r = t.pair->scanForDeletes(t.pair->srcRoot, t.pair->srcStateList, t.pair->srcSyncList, 500);
    if (r.total() != 0) state.SkipWithError("records vanished");
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kEntries) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullDeleteScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SubsetScanTenFolders(benchmark::State& state) {
  Tree& t = tree();
  std::vector<std::u16string> folders;
  for (int d = 0; d < 10; ++d) folders.push_back(t.wide("in/folder" + std::to_string(d * 97)));
  for (auto _ : state) {
    t.pair->srcSyncList.clear();
    t.pair->subScanForChanges(folders);
  }
  state.counters["folders/s"] = benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubsetScanTenFolders)->Unit(benchmark::kMillisecond);

// The heap taken by the state list of a side of 101,000 entries (100,000 files, 1,000
// folders), built as the first cycle builds it, divided by its records.
void BM_StateMemoryPerRecord(benchmark::State& state) {
  Tree& t = tree();
  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto list = std::make_unique<Ostrel::StateList>();
    t.pair->generateDirList(*list, t.pair->srcRoot);
    const size_t after = mallinfo2().uordblks;
    const size_t records = list->nestedMap.size() + list->topLevelMap.size();
    if (records < static_cast<size_t>(kEntries)) state.SkipWithError("records missing");
    perRecord = static_cast<double>(after - before) / static_cast<double>(records);
  }
  state.counters["bytes/record"] = perRecord;
}
BENCHMARK(BM_StateMemoryPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
