#include "foundation/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Ostrel::Wakeup;

TEST(Wakeup, RingIsKeptUntilTheNextWaitAndConsumedByIt) {
  Wakeup w;
  EXPECT_FALSE(w.waitFor(std::chrono::milliseconds(1)));  // never rung
  w.ring();
  w.ring();  // rings do not add up
  EXPECT_TRUE(w.waitFor(std::chrono::hours(1)));
  EXPECT_FALSE(w.waitFor(std::chrono::milliseconds(1)));
  w.ring();
  w.wait();  // returns at once
}

// Two threads hand a turn back and forth many times, each ringing the other right as it may be
// falling asleep: a lost ring would leave both asleep for good.
TEST(Wakeup, HandOffsBetweenTwoThreadsLoseNoRing) {
  Wakeup toWorker;
  Wakeup toMain;
  constexpr int kTurns = 20000;
  int turns = 0;  // only one thread at a time touches it, in turn
  std::thread worker([&] {
    for (int i = 0; i < kTurns; ++i) {
      if (i % 2 == 0) toWorker.wait();
      else while (!toWorker.waitFor(std::chrono::microseconds(50))) {}
      ++turns;
      toMain.ring();
    }
  });
  for (int i = 0; i < kTurns; ++i) {
    toWorker.ring();
    toMain.wait();
    EXPECT_EQ(turns, i + 1);
  }
  worker.join();
}

}  // namespace
