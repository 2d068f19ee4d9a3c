// The cost of one INFO line in the engine's log file, as the copy path writes them: from one
// thread, and from five at once (the sync thread and four workers making containers ahead).
#include <benchmark/benchmark.h>
#include <log4cplus/logger.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/log.h"

namespace {

namespace fs = std::filesystem;

struct LogFolder {
  LogFolder() {
    char name[] = "/tmp/engine_log_bench.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
    Ostrel::Log::init(path);
  }
  ~LogFolder() {
    log4cplus::Logger::getRoot().removeAllAppenders();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

LogFolder& folder() {
  static LogFolder f;
  return f;
}

void BM_InfoLine(benchmark::State& state) {
  folder();
  const std::u16string path = u"/home/someone/Private/photos/d042/f04242.txt";
  for (auto _ : state) {
    OST_LOG(Ostrel::Log::copyHandler(), 1, "{ST}\tencrypt\t%ls [%d]", path, 4242);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
