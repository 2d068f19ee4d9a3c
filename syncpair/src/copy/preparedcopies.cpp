#include "copy/preparedcopies.h"

#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/log.h"
#include "ostplatform/utf.h"

namespace Ostrel {

void HeldFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

CopyPreparer::CopyPreparer(int workers, Work work, int64_t maxSourceBytes)
    : workers_(workers),
      window_(std::min(2 * static_cast<size_t>(workers), kMaxWindow)),
      maxSourceBytes_(maxSourceBytes),
      work_(std::move(work)) {}

CopyPreparer::~CopyPreparer() {
  finish();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  workReady_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t CopyPreparer::keyOf(const std::u16string& source, const std::u16string& destination) {
  const size_t a = std::hash<std::u16string>{}(source);
  const size_t b = std::hash<std::u16string>{}(destination);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void CopyPreparer::plan(std::vector<std::pair<std::u16string, std::u16string>> copies,
                        const std::u16string& tempFolder, int compress) {
  finish();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Out of memory the list is not planned at all: every copy makes its own container.
    try {
      planJobs(copies);
    } catch (...) {
      jobs_.clear();
      index_.clear();
      throw;
    }
    compress_ = compress;
    tempFolder_ = tempFolder;
    scratchMade_.assign(static_cast<size_t>(workers_), false);
    // As many workers as the system gives threads (none at all: each copy makes its own).
    while (threads_.size() < static_cast<size_t>(workers_)) {
      const int worker = static_cast<int>(threads_.size());
      try {
        threads_.emplace_back([this, worker] { run(worker); });
      } catch (const std::exception& e) {
        OST_LOG(Log::copyHandler(), 1, "%d workers of %d started: %s", worker, workers_, e.what());
        break;
      }
    }
  }
  workReady_.notify_all();
}

void CopyPreparer::planJobs(std::vector<std::pair<std::u16string, std::u16string>>& copies) {
  {
    index_.reserve(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) index_.emplace_back(keyOf(copies[i].first, copies[i].second), i);
    std::sort(index_.begin(), index_.end());
    for (auto& [source, destination] : copies) {
      Job job;
      job.source = std::move(source);
      job.destination = std::move(destination);
      jobs_.push_back(std::move(job));
    }
    std::vector<std::pair<std::u16string, std::u16string>>().swap(copies);
    // A copy listed twice is made once, for its first place in the list.
    size_t kept = 0;
    for (size_t i = 0; i < index_.size(); ++i) {
      bool twice = false;
      for (size_t j = kept; j-- > 0 && index_[j].first == index_[i].first;) {
        const Job& earlier = jobs_[index_[j].second];
        const Job& later = jobs_[index_[i].second];
        if (earlier.source == later.source && earlier.destination == later.destination) twice = true;
      }
      if (twice) jobs_[index_[i].second].state = State::Dropped;
      else index_[kept++] = index_[i];
    }
    index_.resize(kept);
  }
}

std::optional<size_t> CopyPreparer::find(const std::u16string& source, const std::u16string& destination) const {
  const size_t key = keyOf(source, destination);
  auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(key, size_t{0}));
  for (; it != index_.end() && it->first == key; ++it) {
    if (it->second < front_) continue;  // over, its paths are gone
    const Job& job = jobs_[it->second - base_];
    if (job.source == source && job.destination == destination) return it->second;
  }
  return std::nullopt;
}

std::optional<size_t> CopyPreparer::nextJob() {
  if (nextStart_ < front_) nextStart_ = front_;
  const size_t end = base_ + jobs_.size();
  while (nextStart_ < end && jobAt(nextStart_).state != State::Waiting) ++nextStart_;
  if (nextStart_ >= end || nextStart_ >= front_ + window_) return std::nullopt;
  return nextStart_;
}

size_t CopyPreparer::startable() {
  const std::optional<size_t> next = nextJob();
  if (!next) return 0;
  const size_t end = std::min(base_ + jobs_.size(), front_ + window_);
  size_t count = 0;
  for (size_t i = *next; i < end; ++i)
    if (jobAt(i).state == State::Waiting) ++count;
  return count;
}

std::u16string CopyPreparer::scratchOf(int worker) const {
  return tempFolder_ + u"/prep-w" + ostp::fromNative(std::to_string(worker));
}

void CopyPreparer::run(int worker) {
  // A worker is woken when its container's fsync is done; many wake while others are busy.
  // As batch threads they do not preempt a busy worker when they wake (the copy's own thread
  // still does): a worker keeps its processor through its container's deflate and encryption
  // instead of finding its caches taken by the others (measured on two processors with 24
  // workers: about 8% fewer context switches in a first sync of 10,000 small files).
  {
    struct sched_param ordinary {};
    ::sched_setscheduler(0, SCHED_BATCH, &ordinary);
  }
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    std::optional<size_t> next;
    if (!stop_ && !(next = nextJob()).has_value()) {
      ++idle_;
      workReady_.wait(guard, [&] { return stop_ || (next = nextJob()).has_value(); });
      --idle_;
    }
    if (stop_) return;
    const size_t position = *next;
    Job& job = jobAt(position);
    job.state = State::Running;
    job.working = true;
    ++running_;
    // No exception leaves a worker (it would end the process): a job whose work, or whose
    // bookkeeping, runs out of memory fails, and its copy makes its own container.
    std::u16string target;
    bool made = false;
    std::unique_ptr<PreparedCopy> out;
    try {
      // The container goes into the worker's own folder: the workers and the copies placing
      // their containers do not wait for each other on one folder.
      const std::u16string scratch = scratchOf(worker);
      target = scratch + u"/prep-" + ostp::fromNative(std::to_string(position));
      const bool makeScratch = !scratchMade_[static_cast<size_t>(worker)];
      scratchMade_[static_cast<size_t>(worker)] = true;
      // A running job stays where it is: jobs are released only once they are over.
      const std::u16string source = job.source;
      const std::u16string destination = job.destination;
      const int compress = compress_;
      out = std::make_unique<PreparedCopy>();
      guard.unlock();
      try {
        // A large file waits for its copy: the window's containers must not fill the disk.
        // (A work that looks at the source itself keeps to the limit on its own.)
        bool small = true;
        if (maxSourceBytes_ >= 0) {
          const std::optional<SourceIdentity> now = SourceIdentity::of(source);
          small = now && now->size <= maxSourceBytes_;
        }
        const bool ready = !makeScratch || ::mkdir(ostp::toNative(scratch).c_str(), 0700) == 0 || errno == EEXIST;
        if (ready && small) made = work_(source, destination, target, scratch, compress, *out);
      } catch (const std::exception& e) {
        made = false;
        try {
          OST_LOG(Log::copyHandler(), 1, "preparing %ls: %s", source, e.what());
        } catch (...) {
        }
      } catch (...) {
        made = false;
        try {
          OST_LOG(Log::copyHandler(), 1, "preparing %ls failed", source);
        } catch (...) {
        }
      }
    } catch (...) {
      made = false;  // no memory to start the job
    }
    if (!guard.owns_lock()) guard.lock();
    if (made && job.state == State::Running) {
      if (out->unnamed.get() < 0) out->container = target;
      job.result = std::move(out);
      job.state = State::Ready;
    } else {
      if (job.state == State::Running) job.state = State::Failed;
      // What is left in the worker's folder goes with the temp folder at the latest.
      try {
        if (!target.empty()) removePaths({target});
      } catch (...) {
      }
    }
    job.working = false;
    --running_;
    // Only a copy waiting for this job, or the end of the list, waits here; the workers look
    // for their next job themselves.
    jobEnded_.notify_all();
  }
}

void CopyPreparer::drop(Job& job, std::vector<std::u16string>& garbage) {
  switch (job.state) {
    case State::Ready:
      // A container without a name goes with its descriptor.
      if (!job.result->container.empty()) garbage.push_back(job.result->container);
      job.result.reset();
      job.state = State::Dropped;
      break;
    case State::Waiting:
    case State::Running:  // its worker removes what it makes
      job.state = State::Dropped;
      break;
    default:
      break;
  }
}

void CopyPreparer::release() {
  // A job stays until its worker is done with it.
  while (base_ < front_ && !jobs_.empty() && !jobs_.front().working) {
    jobs_.pop_front();
    ++base_;
  }
}

std::unique_ptr<PreparedCopy> CopyPreparer::take(const std::u16string& source, const std::u16string& destination) {
  std::vector<std::u16string> garbage;
  std::unique_ptr<PreparedCopy> result;
  bool retire = false;
  bool longList = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    const std::optional<size_t> found = find(source, destination);
    if (!found) return nullptr;
    const size_t at = *found;
    for (size_t i = front_; i < at; ++i) drop(jobAt(i), garbage);
    const size_t before = front_;
    if (at + 1 > front_) front_ = at + 1;
    // The window moved on: the jobs it opened wait for a worker. A worker that ends a job
    // goes on with the next one itself, so an idle worker is woken only when the workers at
    // work have more than a few jobs each ahead of them (a wake-up costs the copy more than
    // the job it starts saves).
    if (front_ != before && idle_ > 0) {
      const size_t wanted = (startable() + kJobsPerWake - 1) / kJobsPerWake;
      const size_t wake = wanted > running_ ? std::min(wanted - running_, idle_) : 0;
      for (size_t i = 0; i < wake; ++i) workReady_.notify_one();
    }
    Job& job = jobAt(at);
    if (job.state == State::Waiting) job.state = State::Dropped;
    jobEnded_.wait(guard, [&] { return job.state != State::Running; });
    if (job.state == State::Ready) {
      result = std::move(job.result);
      job.state = State::Taken;
    }
    release();
    // The list's last jobs are done: the workers end (the next list starts them again), and
    // what the work keeps in their threads between containers goes with them (the codec's
    // work areas, about 0.7 MB a thread).
    retire = !stop_ && running_ == 0 && !threads_.empty() && !nextJob() && nextStart_ >= base_ + jobs_.size();
    if (retire) stop_ = true;
    longList = base_ + jobs_.size() >= kManyToTrim;
  }
  if (retire) endWorkers(longList);
  removePaths(garbage);
  return result;
}

void CopyPreparer::endWorkers(bool trim) {
  workReady_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
  }
  if (trim) ::malloc_trim(0);
}

void CopyPreparer::finish() {
  std::vector<std::u16string> garbage;
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (Job& job : jobs_) drop(job, garbage);
    jobEnded_.wait(guard, [&] { return running_ == 0; });
    if (base_ + jobs_.size() > 0 && !tempFolder_.empty()) {
      for (int worker = 0; worker < workers_; ++worker) garbage.push_back(scratchOf(worker));
    }
    std::deque<Job>().swap(jobs_);
    std::vector<std::pair<size_t, size_t>>().swap(index_);
    base_ = 0;
    front_ = 0;
    nextStart_ = 0;
  }
  removePaths(garbage);
}

void CopyPreparer::settle() {
  std::unique_lock<std::mutex> guard(lock_);
  // Without workers (none could be started) nothing starts.
  jobEnded_.wait(guard, [&] { return running_ == 0 && (threads_.empty() || !nextJob().has_value()); });
}

void CopyPreparer::removePaths(const std::vector<std::u16string>& paths) {
  for (const std::u16string& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(ostp::toNative(path), ec);
  }
}

}  // namespace Ostrel
