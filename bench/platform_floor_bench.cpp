// The durable floor of a first sync: what copying a tree of small files costs on this disk
// with the durability the engine keeps and none of its work. Each file is read, written to a
// new file in its destination folder, fsynced, read back and renamed to its final name, on a
// few threads; nothing is compressed, encrypted, hashed, recorded or logged.
//
//   platform_floor_bench SOURCE DESTINATION [threads]   (default threads: 12)
//
// Prints "<files> files <seconds> s". bench/ostsync_bench.sh prints it beside the first sync:
// the anchor it compares against (rclone's crypt remote) fsyncs nothing, so the floor shows how
// much of the difference durability itself costs here.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Job {
  fs::path from;
  fs::path to;
};

// One folder level deep is enough for the benchmark's tree; deeper trees are walked all the same.
std::vector<Job> listTree(const fs::path& source, const fs::path& destination) {
  std::vector<Job> jobs;
  fs::create_directories(destination);
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), source);
    if (it->is_directory()) {
      fs::create_directories(destination / relative);
    } else if (it->is_regular_file()) {
      jobs.push_back({it->path(), destination / relative});
    }
  }
  return jobs;
}

bool copyDurably(const Job& job, std::vector<char>& buffer) {
  const int in = ::open(job.from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string bytes;
  for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), static_cast<size_t>(n));
  ::close(in);
  const std::string staging = job.to.string() + ".part";
  const int out = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(out) == 0;
  // Read back as the engine checks its containers before they take their names.
  size_t back = 0;
  for (ssize_t n; ok && (n = ::pread(out, buffer.data(), buffer.size(), static_cast<off_t>(back))) > 0;) back += static_cast<size_t>(n);
  ok = ok && back == bytes.size();
  ::close(out);
  return ok && ::rename(staging.c_str(), job.to.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION [threads]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 12;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Job> jobs = listTree(argv[1], argv[2]);
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> buffer(1 << 16);
      for (size_t i; (i = next++) < jobs.size();) {
        if (!copyDurably(jobs[i], buffer)) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files %.2f s\n", jobs.size(), seconds);
  if (failed != 0) {
    std::fprintf(stderr, "%zu files failed\n", failed.load());
    return 1;
  }
  return 0;
}
