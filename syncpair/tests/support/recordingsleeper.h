#pragma once
// A Sleeper for tests: it never waits. It records every pause, counts interruption points,
// can raise the thread-interruption signal at a chosen point, and keeps a clock of its own
// that the pauses move forward.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/sleeper.h"

namespace ostest {

class RecordingSleeper : public Ostrel::Sleeper {
 public:
  // The clock starts at the real local time, to the second.
  RecordingSleeper();

  void interruptionPoint() override;
  void sleepMs(int64_t ms) override;
  boost::posix_time::ptime localNow() override;
  // Starts at 0; moved by the pauses and by advance().
  int64_t steadyMs() override;

  // The pauses asked for, in order (ms <= 0 included).
  std::vector<int64_t> sleeps() const;
  int64_t totalSleptMs() const;
  int interruptionPoints() const;
  // The n-th interruption point from now (1 = the next) throws boost::thread_interrupted;
  // 0 switches it off.
  void interruptAt(int n);
  void advance(boost::posix_time::time_duration d);
  void setNow(boost::posix_time::ptime t);

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;
  int points_ = 0;
  int interruptAt_ = 0;
  boost::posix_time::ptime now_;
  int64_t pendingMs_ = 0;
  int64_t steadyMs_ = 0;  // below one second, carried to the next pause
};

}  // namespace ostest
