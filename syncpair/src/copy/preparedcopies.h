#pragma once
// Copies made ahead: while the pair works through its list, a few worker threads write the
// next containers, each worker into a folder of its own in the handler's private temp folder,
// each container brought to the disk by its writer. The copy that asks for one takes it when
// its source is still the file it was made from, waits for one in progress, or makes its own
// as before. Only a window of the list is
// worked on at a time (twice the workers past the copy last asked for, at most kMaxWindow),
// so the temp folder never holds more than that many finished containers; a source larger
// than the size limit is left to its copy, so they stay small. Once the last jobs of a list
// are done the workers end; the next list starts them again.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "copy/zeroingtext.h"
#include "foundation/fileidentity.h"

namespace Ostrel {

// An open descriptor, closed with its holder.
class HeldFd {
 public:
  HeldFd() = default;
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() { reset(); }
  HeldFd(HeldFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFd& operator=(HeldFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// One finished container, waiting without a name in its destination's folder, or in the
// temp folder where it could not be made there.
struct PreparedCopy {
  // The container without a name, open for reading and writing: it vanishes with the object
  // unless its copy gives it its name. Not open: the container lies at container.
  HeldFd unnamed;
  std::u16string container;  // the copy that takes it removes it when it is done with it
  SourceIdentity identity;   // the source before it was read (its taker compares it with the source then)
  bool lockTested = false;   // the pair's lock test found the source free before it was read
  // The source's content hash as it was read (empty when the work took none), and the
  // container's, with what the container was when it was hashed.
  std::string sourceHash;
  std::optional<SourceIdentity> containerIdentity;
  std::string containerHash;
  // The modification time (whole seconds) the container was given while it had no name: the
  // source's. None: it carries the time it was written at.
  std::optional<int64_t> stampedSec;
  std::string assetId;
  ZeroingText key;
  // The handler's asset generation when assetId and key were looked up (0: unknown).
  uint64_t assetGeneration = 0;
  int compress = 0;
};

class CopyPreparer {
 public:
  // Makes the container for source at target, or without a name in destination's folder
  // (out.unnamed, where target is not used); false when it cannot (the preparer removes
  // target then). scratch: a folder of the calling worker's own, made before its first job,
  // holding target and what the work needs on the way (the preparer removes it when the list
  // is over). Runs on the worker threads.
  using Work = std::function<bool(const std::u16string& source, const std::u16string& destination,
                                  const std::u16string& target, const std::u16string& scratch, int compress,
                                  PreparedCopy& out)>;

  static constexpr int64_t kDefaultMaxSourceBytes = 8 << 20;
  // Jobs of the list worked on at most at a time, however many workers there are: with the
  // size limit, what the unnamed containers hold on the disk stays bounded (384 MiB).
  static constexpr size_t kMaxWindow = 48;

  // maxSourceBytes: a source larger than this when its turn comes is not made ahead; below 0,
  // the work itself refuses the sources it must not make ahead (the preparer never looks).
  CopyPreparer(int workers, Work work, int64_t maxSourceBytes = kDefaultMaxSourceBytes);
  // Stops the workers (a job in progress ends first) and removes everything not taken.
  ~CopyPreparer();
  CopyPreparer(const CopyPreparer&) = delete;
  CopyPreparer& operator=(const CopyPreparer&) = delete;

  // The copies to come, in order; replaces an earlier list (finish). tempFolder holds the
  // containers and the workers' scratch folders; compress is the setting the containers are
  // made with. The list is taken over: a job's paths are kept only until its copy is over.
  // Started with as many workers as the system gives threads; with none, or without the
  // memory for the list (then it throws, planning nothing), each copy makes its own.
  void plan(std::vector<std::pair<std::u16string, std::u16string>> copies, const std::u16string& tempFolder,
            int compress);
  // The finished container of the copy, when one was made (waiting for it while it is being
  // made). The copies planned before this one are over: theirs are dropped. The caller
  // removes the result's folder.
  std::unique_ptr<PreparedCopy> take(const std::u16string& source, const std::u16string& destination);
  // The list is over: waits for the jobs in progress and removes everything not taken.
  void finish();
  // Waits until the workers have started and ended every job the window lets them start.
  void settle();

  int workers() const { return workers_; }

 private:
  enum class State { Waiting, Running, Ready, Failed, Dropped, Taken };
  struct Job {
    std::u16string source;  // both emptied once the job is over
    std::u16string destination;
    State state = State::Waiting;
    bool working = false;  // a worker holds it (it may be dropped meanwhile)
    std::unique_ptr<PreparedCopy> result;
  };

  void run(int worker);
  // Under lock_: the jobs and their index for the list, each copy once.
  void planJobs(std::vector<std::pair<std::u16string, std::u16string>>& copies);
  // Under lock_: the job at a position of the list, which must not be over yet.
  Job& jobAt(size_t position) { return jobs_[position - base_]; }
  // Under lock_: the position of a job that may start, or none.
  std::optional<size_t> nextJob();
  // Under lock_: the jobs of the window that wait for a worker.
  size_t startable();
  // Joins the workers, told to stop (stop_ set), and clears stop_ again; trim: the memory the
  // allocator holds free goes back to the system (a walk over all of it, worth it after a long
  // list only).
  void endWorkers(bool trim);
  // Under lock_: the job is over; its container goes to garbage unless it was taken.
  void drop(Job& job, std::vector<std::u16string>& garbage);
  // Under lock_: the jobs before front_ are over: their memory goes.
  void release();
  // Under lock_: the position of the job of a copy still to come, or none.
  std::optional<size_t> find(const std::u16string& source, const std::u16string& destination) const;
  static size_t keyOf(const std::u16string& source, const std::u16string& destination);
  static void removePaths(const std::vector<std::u16string>& paths);
  std::u16string scratchOf(int worker) const;

  const int workers_;
  const size_t window_;
  const int64_t maxSourceBytes_;
  Work work_;
  std::mutex lock_;
  std::condition_variable workReady_;  // a job may start, or the workers stop
  std::condition_variable jobEnded_;   // a running job ended
  // The jobs from position base_ on (those before it are over and gone), and the list's
  // positions by the hash of their paths, in order.
  std::deque<Job> jobs_;
  size_t base_ = 0;
  std::vector<std::pair<size_t, size_t>> index_;
  size_t front_ = 0;      // the first job no copy has asked past
  size_t nextStart_ = 0;  // no waiting job before this one
  size_t running_ = 0;
  size_t idle_ = 0;  // workers waiting for a job
  // An idle worker is woken for about this many jobs that wait.
  static constexpr size_t kJobsPerWake = 3;
  // The workers of a list of this many jobs or more hand the allocator's free memory back when
  // they end.
  static constexpr size_t kManyToTrim = 1000;
  int compress_ = 0;
  std::u16string tempFolder_;
  std::vector<bool> scratchMade_;  // per worker: its folder was made for this list
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace Ostrel
