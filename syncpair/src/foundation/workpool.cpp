#include "foundation/workpool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace Ostrel {

namespace {

// Ended with the library: its threads stop before the code they run goes, and before the
// crypto library's own end (made ready first, so that its exit handler runs after this one),
// which frees what its threads keep for them as they leave.
struct SharedPool {
  SharedPool() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors >= 2) pool = new WorkPool(static_cast<int>(std::min(4u, processors)));
  }
  ~SharedPool() { delete pool; }
  WorkPool* pool = nullptr;
};

}  // namespace

WorkPool* WorkPool::shared() {
  static SharedPool shared;
  return shared.pool;
}

WorkPool::WorkPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkPool::run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped, and every job handed over is done
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace Ostrel
