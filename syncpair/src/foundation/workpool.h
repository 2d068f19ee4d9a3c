#pragma once
// A few threads of the process that run short jobs for the engine's threads, in the order
// they were handed over. Made on first use; the threads wait without work until the process
// ends.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Ostrel {

class WorkPool {
 public:
  // The process's pool, or none on a machine with a single processor (the caller then does
  // the work itself).
  static WorkPool* shared();

  explicit WorkPool(int threads);
  // Every job handed over is done first.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The job must not throw.
  void post(std::function<void()> job);
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace Ostrel
