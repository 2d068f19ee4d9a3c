// The folder watcher over a tree of 10,000 folders (100 folders of 100): the time from
// ostsync_fw_startwatch until every folder is watched (it returns only then), and the latency
// from writing a file to the watcher handing its path to the callback.
#include <benchmark/benchmark.h>

#include <ostplatform/utf.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/log.h"
#include "ostsyncpair.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 100;
constexpr int kPerTop = 100;

struct Tree {
  fs::path root;
  Tree() {
    Ostrel::InitDefaultLogging();
    std::string tmpl = "/tmp/ostsync-watch-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    for (int t = 0; t < kTop; ++t)
      for (int s = 0; s < kPerTop; ++s) fs::create_directories(root / ("t" + std::to_string(t)) / ("s" + std::to_string(s)));
  }
  ~Tree() { fs::remove_all(root); }
  std::u16string wide() const { return ostp::fromNative(root.string()); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_StartWatchTenThousandFolders(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    void* w = nullptr;
    ostsync_fw_init(&w);
    ostsync_fw_add_filter(w, t.wide().c_str());
    ostsync_fw_startwatch(w);
    state.PauseTiming();
    ostsync_fw_endwatch(w, 1);
    ostsync_fw_delete(w);
    state.ResumeTiming();
  }
  state.counters["folders/s"] = benchmark::Counter(static_cast<double>(kTop * (kPerTop + 1) + 1) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartWatchTenThousandFolders)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

struct Reported {
  std::mutex m;
  std::condition_variable cv;
  std::u16string awaited;
  bool seen = false;
} reported;

void onChange(const char16_t* path) {
  std::lock_guard<std::mutex> lock(reported.m);
  if (!reported.seen && reported.awaited == path) {
    reported.seen = true;
    reported.cv.notify_all();
  }
}

void BM_WriteToReportLatency(benchmark::State& state) {
  Tree& t = tree();
  void* w = nullptr;
  ostsync_fw_init(&w);
  ostsync_fw_add_filter(w, t.wide().c_str());
  ostsync_fw_register_cb(w, onChange);
  ostsync_fw_startwatch(w);
  const fs::path folder = t.root / "t57" / "s42";
  const std::u16string reportedIn = ostp::fromNative(fs::canonical(folder).string()) + u"/";
  int n = 0;
  for (auto _ : state) {
    // A new name each time, so that a late event of the last write cannot answer for this one.
    const std::string name = "probe" + std::to_string(++n);
    {
      std::lock_guard<std::mutex> lock(reported.m);
      reported.awaited = reportedIn + ostp::fromNative(name);
      reported.seen = false;
    }
    std::ofstream(folder / name) << n;
    std::unique_lock<std::mutex> lock(reported.m);
    if (!reported.cv.wait_for(lock, std::chrono::seconds(10), [] { return reported.seen; })) {
      state.SkipWithError("the write was not reported");
      break;
    }
  }
  ostsync_fw_endwatch(w, 1);
  ostsync_fw_delete(w);
  for (int i = 1; i <= n; ++i) fs::remove(folder / ("probe" + std::to_string(i)));
}
BENCHMARK(BM_WriteToReportLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
