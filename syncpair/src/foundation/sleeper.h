#pragma once
// Every pause, interruption point and wall-clock reading of a sync pair goes through one
// Sleeper, so that a host can stop the driving thread inside any wait (Boost.Thread
// interruption) and tests can run scans and cycles without waiting, or stop them at a
// chosen point, by handing the pair their own Sleeper.
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <memory>

namespace Ostrel {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Throws boost::thread_interrupted when the calling thread has been asked to stop.
  virtual void interruptionPoint();
  // Waits ms milliseconds (nothing for ms <= 0); the wait is an interruption point too.
  virtual void sleepMs(int64_t ms);
  // Local wall-clock time with one-second resolution.
  virtual boost::posix_time::ptime localNow();
  // Milliseconds of a monotonic clock (for measuring spans, not for dates).
  virtual int64_t steadyMs();
};

// The process's shared production sleeper.
std::shared_ptr<Sleeper> defaultSleeper();

}  // namespace Ostrel
