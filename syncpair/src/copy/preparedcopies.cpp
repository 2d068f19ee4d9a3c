#include "copy/preparedcopies.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/log.h"
#include "ostplatform/utf.h"

namespace Ostrel {

std::optional<SourceIdentity> SourceIdentity::of(const std::u16string& path) {
  struct stat st {};
  if (::stat(ostp::toNative(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SourceIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  id.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return id;
}

CopyPreparer::CopyPreparer(int workers, Work work, int64_t maxSourceBytes)
    : workers_(workers),
      window_(2 * static_cast<size_t>(workers)),
      maxSourceBytes_(maxSourceBytes),
      work_(std::move(work)) {}

CopyPreparer::~CopyPreparer() {
  finish();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CopyPreparer::plan(const std::vector<std::pair<std::u16string, std::u16string>>& copies,
                        const std::u16string& tempFolder, int compress) {
  finish();
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.reserve(copies.size());
    for (const auto& [source, destination] : copies) {
      const std::u16string key = source + u'\n' + destination;
      if (index_.count(key) != 0) continue;
      Job job;
      job.source = source;
      job.destination = destination;
      index_.emplace(key, jobs_.size());
      jobs_.push_back(std::move(job));
    }
    compress_ = compress;
    tempFolder_ = tempFolder;
    scratchMade_.assign(static_cast<size_t>(workers_), false);
    while (threads_.size() < static_cast<size_t>(workers_)) {
      const int worker = static_cast<int>(threads_.size());
      threads_.emplace_back([this, worker] { run(worker); });
    }
  }
  changed_.notify_all();
}

CopyPreparer::Job* CopyPreparer::nextJob() {
  if (nextStart_ < front_) nextStart_ = front_;
  while (nextStart_ < jobs_.size() && jobs_[nextStart_].state != State::Waiting) ++nextStart_;
  if (nextStart_ >= jobs_.size() || nextStart_ >= front_ + window_) return nullptr;
  return &jobs_[nextStart_];
}

std::u16string CopyPreparer::scratchOf(int worker) const {
  return tempFolder_ + u"/prep-w" + ostp::fromNative(std::to_string(worker));
}

void CopyPreparer::run(int worker) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    Job* job = nullptr;
    changed_.wait(guard, [&] { return stop_ || (job = nextJob()) != nullptr; });
    if (stop_) return;
    job->state = State::Running;
    ++running_;
    // The container goes into the worker's own folder: the workers and the copies placing
    // their containers do not wait for each other on one folder.
    const std::u16string scratch = scratchOf(worker);
    job->target = scratch + u"/prep-" + ostp::fromNative(std::to_string(job - jobs_.data()));
    const bool makeScratch = !scratchMade_[static_cast<size_t>(worker)];
    scratchMade_[static_cast<size_t>(worker)] = true;
    // The job stays where it is: the list only changes when no job is running.
    const std::u16string source = job->source;
    const std::u16string destination = job->destination;
    const std::u16string target = job->target;
    const int compress = compress_;
    guard.unlock();

    auto out = std::make_unique<PreparedCopy>();
    bool made = false;
    try {
      // A large file waits for its copy: the window's containers must not fill the disk.
      const std::optional<SourceIdentity> now = SourceIdentity::of(source);
      const bool ready = !makeScratch || ::mkdir(ostp::toNative(scratch).c_str(), 0700) == 0 || errno == EEXIST;
      if (ready && now && now->size <= maxSourceBytes_)
        made = work_(source, destination, target, scratch, compress, *out);
    } catch (const std::exception& e) {
      OST_LOG(Log::copyHandler(), 1, "preparing %ls: %s", source, e.what());
    } catch (...) {
      OST_LOG(Log::copyHandler(), 1, "preparing %ls failed", source);
    }
    guard.lock();
    if (made && job->state == State::Running) {
      out->container = target;
      job->result = std::move(out);
      job->state = State::Ready;
    } else {
      if (job->state == State::Running) job->state = State::Failed;
      removePaths({target});
    }
    --running_;
    changed_.notify_all();
  }
}

void CopyPreparer::drop(Job& job, std::vector<std::u16string>& garbage) {
  switch (job.state) {
    case State::Ready:
      garbage.push_back(job.target);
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

std::unique_ptr<PreparedCopy> CopyPreparer::take(const std::u16string& source, const std::u16string& destination) {
  std::vector<std::u16string> garbage;
  std::unique_ptr<PreparedCopy> result;
  {
    std::unique_lock<std::mutex> guard(lock_);
    const auto found = index_.find(source + u'\n' + destination);
    if (found == index_.end()) return nullptr;
    const size_t at = found->second;
    for (size_t i = front_; i < at; ++i) drop(jobs_[i], garbage);
    if (at + 1 > front_) front_ = at + 1;
    changed_.notify_all();
    Job& job = jobs_[at];
    if (job.state == State::Waiting) job.state = State::Dropped;
    changed_.wait(guard, [&] { return job.state != State::Running; });
    if (job.state == State::Ready) {
      result = std::move(job.result);
      job.state = State::Taken;
    }
  }
  removePaths(garbage);
  return result;
}

void CopyPreparer::finish() {
  std::vector<std::u16string> garbage;
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (Job& job : jobs_) drop(job, garbage);
    changed_.wait(guard, [&] { return running_ == 0; });
    if (!jobs_.empty() && !tempFolder_.empty()) {
      for (int worker = 0; worker < workers_; ++worker) garbage.push_back(scratchOf(worker));
    }
    jobs_.clear();
    index_.clear();
    front_ = 0;
    nextStart_ = 0;
  }
  removePaths(garbage);
}

void CopyPreparer::settle() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return running_ == 0 && nextJob() == nullptr; });
}

void CopyPreparer::removePaths(const std::vector<std::u16string>& paths) {
  for (const std::u16string& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(ostp::toNative(path), ec);
  }
}

}  // namespace Ostrel
