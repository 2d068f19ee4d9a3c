#pragma once
// A wake-up for one waiting thread, on a single futex word: ringing it costs a system call only
// while its thread sleeps on it, and the woken thread takes no lock on its way out. A condition
// variable costs a call on each side plus one more for the mutex it takes back (the C library
// marks that mutex as contended whenever a waiter returns), which the threads that hand work
// to each other many times per copied file cannot afford.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Ostrel {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Sleeps until the wake-up rings (at once when it rang since the last wait), and consumes
  // the ring. One thread at a time waits.
  void wait();
  // The same, for at most the time given; false when the time ran out without a ring.
  bool waitFor(std::chrono::nanoseconds time);
  // Any thread: the waiter (or the next wait) goes on.
  void ring();

 private:
  static constexpr uint32_t kQuiet = 0;
  static constexpr uint32_t kRung = 1;
  static constexpr uint32_t kSleeping = 2;

  // Consumes a ring if there is one; otherwise marks the waiter asleep. True: rung.
  bool consumeOrSleep();
  bool sleep(const std::chrono::nanoseconds* time);

  std::atomic<uint32_t> word_{kQuiet};
};

}  // namespace Ostrel
