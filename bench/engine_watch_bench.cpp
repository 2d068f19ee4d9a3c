// The folder watcher over a tree of 10,000 folders (100 folders of 100): the time from
// ostsync_fw_startwatch until every folder is watched (it returns only then), and the latency
// from writing a file to the watcher handing its path to the callback.
//
// BM_SubsetCycleAfterOneChange: the cycle the host runs in watch mode when the watcher reports
// one changed folder (ostsync_sub_scan_resolve through the exports, the real copy handler,
// pauses off), over a synced pair. With OST_BENCH_INSIDE, OST_BENCH_OUTSIDE, OST_BENCH_STATE
// and OST_BENCH_KEYFILE it uses a pair the host synced (bench/ostsync_bench.sh passes its
// own); otherwise it makes OST_BENCH_FILES files (default 10,000) in 100 folders and syncs
// them once before timing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <ostplatform/utf.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "foundation/sleeper.h"
#include "ostsyncpair.h"
#include "state/syncpair.h"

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

class NoPauses : public Ostrel::Sleeper {
 public:
  void interruptionPoint() override {}
  void sleepMs(int64_t) override {}
};

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A synced pair, either the host's (named by the environment) or one of our own.
struct SyncedPair {
  fs::path own;  // our scratch folder, empty when the pair is the host's
  std::string inside, outside, state, keyFile;
  std::string assetId = "bench";
  int sequence = 1;
  std::string key;
  void* pair = nullptr;

  SyncedPair() {
    Ostrel::InitDefaultLogging();
    inside = envOr("OST_BENCH_INSIDE", "");
    if (inside.empty()) makeOwn();
    else {
      outside = envOr("OST_BENCH_OUTSIDE", "");
      state = envOr("OST_BENCH_STATE", "");
      keyFile = envOr("OST_BENCH_KEYFILE", "");
      readKeyFile();
    }
    ostsync_init(&pair);
    auto* p = static_cast<Ostrel::SyncPair*>(pair);
    const auto sleeper = std::make_shared<NoPauses>();
    p->setSleeper(sleeper);
    if (auto* h = dynamic_cast<Ostrel::CryptoSyncCopyHandler*>(p->syncCopyHandler)) h->setSleeper(sleeper);
    fs::create_directories(state + "/log");
    fs::create_directories(state + "/tmp");
    ostsync_set_log_folder(pair, ostp::fromNative(state + "/log").c_str());
    ostsync_set_source_folder(pair, ostp::fromNative(fs::canonical(inside).string() + "/").c_str());
    ostsync_set_dest_folder(pair, ostp::fromNative(fs::canonical(outside).string() + "/").c_str());
    ostsync_set_temp_folder(pair, ostp::fromNative(state + "/tmp").c_str());
    ostsync_set_state_path(pair, ostp::fromNative(state).c_str());
    ostsync_set_assetkey(pair, assetId.c_str(), sequence, key.c_str(), nullptr);
    ostsync_set_compression_flag(pair, 1);
    ostsync_set_soft_del(pair, 1);
    ostsync_init_state(pair);
    Ostrel::Log::syncPair().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    if (!own.empty()) ostsync_sync_cycle(pair);  // the first sync, not timed
  }
  ~SyncedPair() {
    ostsync_delete(pair);
    if (!own.empty()) fs::remove_all(own);
  }

  void makeOwn() {
    std::string tmpl = "/tmp/ostsync-subset-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    own = tmpl;
    inside = (own / "in").string();
    outside = (own / "out").string();
    state = (own / "state").string();
    fs::create_directories(outside);
    key = std::string(64, '7');
    const int files = std::stoi(envOr("OST_BENCH_FILES", "10000"));
    for (int i = 0; i < files; ++i) {
      const fs::path folder = fs::path(inside) / ("d" + std::to_string(i % 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << std::string(1000 + i % 8000, 'a' + i % 26);
    }
  }

  // "asset = <id>:<sequence>" and "key = <text>", as the host reads them.
  void readKeyFile() {
    std::ifstream in(keyFile);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      auto trim = [](std::string t) {
        t.erase(0, t.find_first_not_of(" \t"));
        t.erase(t.find_last_not_of(" \t\r") + 1);
        return t;
      };
      const std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (name == "key") key = value;
      if (name == "asset") {
        const size_t colon = value.rfind(':');
        assetId = value.substr(0, colon);
        sequence = std::stoi(value.substr(colon + 1));
      }
    }
  }
};

uint64_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

void BM_SubsetCycleAfterOneChange(benchmark::State& state) {
  SyncedPair s;
  // The first folder of the inside, as the watcher reports it.
  fs::path folder;
  for (const auto& e : fs::directory_iterator(s.inside))
    if (e.is_directory() && (folder.empty() || e.path() < folder)) folder = e.path();
  if (folder.empty()) {
    state.SkipWithError("the inside has no folder");
    return;
  }
  const std::u16string reported = ostp::fromNative(fs::canonical(folder).string()) + u"/";
  // Its container outside: each synced change puts a new file in its place.
  const fs::path container = fs::path(s.outside) / folder.filename() / "changed.txt.ostrel";
  int n = 0;
  const auto start = fs::file_time_type::clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::ofstream(folder / "changed.txt", std::ios::trunc) << "change " << n << std::string(n % 50, '.');
    // Times are compared in whole seconds: each change gets a second of its own.
    fs::last_write_time(folder / "changed.txt", start + std::chrono::seconds(n));
    void* list = nullptr;
    ostsync_vw_new(&list);
    ostsync_vw_add(list, reported.c_str());
    const uint64_t before = inodeOf(container);
    state.ResumeTiming();
    ostsync_sub_scan_resolve(s.pair, list);
    if (inodeOf(container) == before) {
      state.SkipWithError("the change was not synced");
      break;
    }
  }
  // changed.txt stays, synced: removing it would send its container to the trash.
}
// OST_BENCH_CYCLES sets the number of timed cycles (default 10), e.g. for a profile.
const int kSubsetCycles = [] {
  const char* v = std::getenv("OST_BENCH_CYCLES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10;
}();
BENCHMARK(BM_SubsetCycleAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(kSubsetCycles)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
