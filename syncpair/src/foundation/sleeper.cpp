/*
 * Backs the pauses and clock readings with Boost.Thread and the standard clocks, and hands out one
 * shared instance.
 */
#include "foundation/sleeper.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>

namespace Ostrel {

void Sleeper::interruptionPoint() { boost::this_thread::interruption_point(); }

void Sleeper::sleepMs(int64_t ms) {
  // Returns before reaching the interruption point inside sleep_for, so a zero or negative pause
  // never throws.
  if (ms <= 0) return;
  boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
}

boost::posix_time::ptime Sleeper::localNow() { return boost::posix_time::second_clock::local_time(); }

int64_t Sleeper::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Sleeper> defaultSleeper() {
  // Built once, on the first call, even when several threads make it together.
  static const std::shared_ptr<Sleeper> instance = std::make_shared<Sleeper>();
  return instance;
}

}  // namespace Ostrel
