/*
 * Builds a one-thread wake-up on an atomic word that moves between quiet, rung and sleeping. The
 * waiter marks itself asleep before entering the kernel, and a ringer makes the wake call only if
 * it finds that mark. Rings that arrive before the waiter consumes one merge into one.
 */
#include "foundation/wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace Ostrel {

namespace {

long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* time) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, time, nullptr, 0);
}

}  // namespace

bool Wakeup::consumeOrSleep() {
  uint32_t state = word_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kRung) {
      if (word_.compare_exchange_weak(state, kQuiet, std::memory_order_acquire)) return true;
    } else if (state == kSleeping ||
               word_.compare_exchange_weak(state, kSleeping, std::memory_order_acquire)) {
      return false;
    }
  }
}

bool Wakeup::sleep(const std::chrono::nanoseconds* time) {
  std::chrono::steady_clock::time_point deadline{};
  // Fixed once, so early returns from the futex don't lengthen the total wait.
  if (time != nullptr) deadline = std::chrono::steady_clock::now() + *time;
  for (;;) {
    if (consumeOrSleep()) return true;
    timespec left{};
    if (time != nullptr) {
      const auto rest = deadline - std::chrono::steady_clock::now();
      if (rest <= std::chrono::nanoseconds::zero()) {
        // Not rung in time: the word goes back to quiet unless a ring came meanwhile.
        uint32_t expected = kSleeping;
        if (word_.compare_exchange_strong(expected, kQuiet, std::memory_order_acquire)) return false;
        // The exchange failed because a ring got in at the deadline; the next turn consumes it and
        // answers true.
        continue;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Returns at a ring, a signal, a timeout, or at once when the word is no longer "asleep".
    futex(word_, FUTEX_WAIT, kSleeping, time != nullptr ? &left : nullptr);
  }
}

void Wakeup::wait() { sleep(nullptr); }

bool Wakeup::waitFor(std::chrono::nanoseconds time) { return sleep(&time); }

void Wakeup::ring() {
  if (word_.exchange(kRung, std::memory_order_release) == kSleeping) futex(word_, FUTEX_WAKE, 1, nullptr);
}

}  // namespace Ostrel
