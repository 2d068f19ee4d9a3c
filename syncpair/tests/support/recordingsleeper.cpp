/*
 * Turns pauses into bookkeeping: a positive pause moves both a wall clock that steps in whole
 * seconds and a steady millisecond count, while setNow shifts the wall clock alone. Tests arm a
 * throw with interruptAt and read the log afterwards. One mutex guards this state, so the tested
 * code may run on another thread.
 */
#include "recordingsleeper.h"

#include <boost/thread/exceptions.hpp>

#include <numeric>

namespace ostest {

RecordingSleeper::RecordingSleeper() : now_(boost::posix_time::second_clock::local_time()) {}

void RecordingSleeper::interruptionPoint() {
  std::lock_guard<std::mutex> lock(mu_);
  ++points_;
  // After interruptAt(2) the first point leaves 1, the second reaches 0 and throws; later points
  // pass until it is armed again.
  if (interruptAt_ > 0 && --interruptAt_ == 0) throw boost::thread_interrupted();
}

void RecordingSleeper::sleepMs(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.push_back(ms);
  if (ms > 0) {
    steadyMs_ += ms;
    pendingMs_ += ms;
    // Pauses of 700 and 600 ms move this clock by 0 s, then 1 s, and leave 300 ms pending.
    now_ += boost::posix_time::seconds(pendingMs_ / 1000);
    pendingMs_ %= 1000;
  }
}

boost::posix_time::ptime RecordingSleeper::localNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::vector<int64_t> RecordingSleeper::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

int64_t RecordingSleeper::totalSleptMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t total = 0;
  for (const int64_t ms : sleeps_) total += ms > 0 ? ms : 0;
  return total;
}

int RecordingSleeper::interruptionPoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  return points_;
}

void RecordingSleeper::interruptAt(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  interruptAt_ = n;
}

int64_t RecordingSleeper::steadyMs() {
  std::lock_guard<std::mutex> lock(mu_);
  return steadyMs_;
}

void RecordingSleeper::advance(boost::posix_time::time_duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  steadyMs_ += d.total_milliseconds();
}

void RecordingSleeper::setNow(boost::posix_time::ptime t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

}  // namespace ostest
