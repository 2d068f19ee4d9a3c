// The item tree at the size of a large archive: placing 100,000 items by their paths (with
// the folders they imply) and looking each one up again, in items per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MxArchive/MxPtr.h"
#include "archive/ArchiveRootFolder.h"
#include "archive/BaseArchiveItem.h"

namespace {

constexpr int kItems = 100000;

// 100 folders of 10 sub-folders of 100 files each.
std::vector<std::u16string> makePaths() {
  std::vector<std::u16string> paths;
  paths.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    const std::string p = "dir" + std::to_string(i % 100) + "/sub" + std::to_string((i / 100) % 10) +
                          "/File " + std::to_string(i) + ".txt";
    paths.emplace_back(p.begin(), p.end());
  }
  return paths;
}

void BM_InsertByPath(benchmark::State& state) {
  const std::vector<std::u16string> paths = makePaths();
  for (auto _ : state) {
    MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
    root->setFlags(0);  // names fold, as in most archives
    for (const std::u16string& p : paths) {
      MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
      item->setName(p.c_str());
      benchmark::DoNotOptimize(root->addItemByPath(item.get(), 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_InsertByPath)->Unit(benchmark::kMillisecond);

void BM_FindByPath(benchmark::State& state) {
  const std::vector<std::u16string> paths = makePaths();
  MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
  root->setFlags(0);
  for (const std::u16string& p : paths) {
    MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
    item->setName(p.c_str());
    root->addItemByPath(item.get(), 0);
  }
  for (auto _ : state)
    for (const std::u16string& p : paths) benchmark::DoNotOptimize(root->findItem(p.c_str(), 0x80));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_FindByPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
