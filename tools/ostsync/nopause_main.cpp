// The host as tests and benchmarks run it: the same program, but each pair gets a sleeper
// that never waits (its clock moves on by the pauses instead), so the engine's settling pauses
// cost no time. Built against the engine's objects, since no export swaps the sleeper.
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/sleeper.h"
#include "host.h"
#include "state/syncpair.h"

namespace {

class NoPauseSleeper : public Ostrel::Sleeper {
 public:
  void sleepMs(int64_t ms) override {
    interruptionPoint();
    if (ms > 0) skipped_ += ms;
  }
  int64_t steadyMs() override { return Ostrel::Sleeper::steadyMs() + skipped_.load(); }

 private:
  std::atomic<int64_t> skipped_{0};
};

void givePairNoPauses(void* pair) {
  auto* p = static_cast<Ostrel::SyncPair*>(pair);
  const auto sleeper = std::make_shared<NoPauseSleeper>();
  p->setSleeper(sleeper);
  if (auto* h = dynamic_cast<Ostrel::CryptoSyncCopyHandler*>(p->syncCopyHandler)) h->setSleeper(sleeper);
}

}  // namespace

int main(int argc, char** argv) {
  ostsynchost::pairCreatedHook = &givePairNoPauses;
  return ostsynchost::run(argc, argv);
}
