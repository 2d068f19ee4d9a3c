// A randomized model of two users working on the two sides of a pair between sync cycles:
// files and folders are created, edited, deleted, renamed and moved on both sides, often the
// same item on both, with equal and with different times. After each interval the cycles run
// until nothing more happens, and then both sides must hold the same names and contents,
// every version a user wrote and did not delete or overwrite must still exist somewhere
// (under its name, a new name or as a conflict copy), and a further cycle must do nothing.
//
// CI runs a fixed set of seeds. OST_MODEL_SEEDS=N runs N seeds, OST_MODEL_SEED=S only seed S;
// a failure names its seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostplatform/utf.h>

#include "foundation/log.h"
#include "pairfixture.h"
#include "plaincopyhandler.h"
#include "recordingsleeper.h"
#include "scratchdir.h"
#include "state/syncpair.h"

namespace {

namespace fs = std::filesystem;

const char* const kFolders[] = {"d0", "d1", "d2", "d0/e0", "d1/e0", "d2/e0"};
const char* const kFileNames[] = {"f0.txt", "f1.txt", "f2.txt", "f3.txt"};
const std::string kSuffix = ".ostrel";

// One pair on real folders with the plain copy handler, as the host would run it.
class World {
 public:
  explicit World(bool outsideSuffix) : suffix_(outsideSuffix ? kSuffix : std::string()) {
    dir.mkdir("in");
    dir.mkdir("out");
    dir.mkdir("temp");
    dir.mkdir("state");
    // A file nobody touches: a pair folder found empty while its state lists entries is
    // taken for an unmounted one, which would stop the pair.
    dir.write("in/anchor.txt", "anchor");
    start();
  }

  // A new pair over the same folders and state files, as after a restart of the host.
  void start() {
    pair = std::make_unique<Ostrel::SyncPair>();
    sleeper = std::make_shared<ostest::RecordingSleeper>();
    pair->setSleeper(sleeper);
    pair->setSourceFolder(dir.wide("in"));
    pair->setDestFolder(dir.wide("out"));
    pair->setTempFolder(dir.wide("temp"));
    pair->setStatePath(dir.wide("state"));
    handler = new ostest::PlainCopyHandler(pair->srcRoot, pair->destRoot, pair->tempFolder,
                                           ostp::fromNative(suffix_));
    pair->setSyncCopyHandler(handler);
    pair->initState();
  }

  fs::path side(int s) const { return dir.path() / (s == 0 ? "in" : "out"); }
  // The name a file carries on disk on a side.
  std::string diskName(int s, const std::string& rel) const { return s == 1 ? rel + suffix_ : rel; }

  // Every folder ("name/") and file of a side under its plain name, with file contents.
  std::map<std::string, std::string> view(int s) const {
    std::map<std::string, std::string> out;
    const fs::path root = side(s);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).generic_string();
      if (it->is_directory()) {
        out[rel + "/"] = "";
      } else if (it->path().filename() != ".rid") {
        if (s == 1 && !suffix_.empty() && rel.ends_with(suffix_)) rel.resize(rel.size() - suffix_.size());
        out[rel] = ostest::readBytes(it->path());
      }
    }
    return out;
  }

  // Folders and files with their times, to see whether a cycle changed anything.
  std::string snapshot() const {
    std::ostringstream os;
    for (int s = 0; s < 2; ++s) {
      for (const auto& e : fs::recursive_directory_iterator(side(s))) {
        os << s << ' ' << e.path().generic_string();
        if (e.is_regular_file()) os << ' ' << ostest::readBytes(e.path()) << ' ' << fs::last_write_time(e.path()).time_since_epoch().count();
        os << '\n';
      }
    }
    return os.str();
  }

  ostest::ScratchDir dir;
  std::unique_ptr<Ostrel::SyncPair> pair;
  ostest::PlainCopyHandler* handler = nullptr;  // owned by pair
  std::shared_ptr<ostest::RecordingSleeper> sleeper;

 private:
  std::string suffix_;
};

void setTime(const fs::path& p, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// The users of both sides, with what they wrote and what they threw away.
class Users {
 public:
  Users(World& world, uint32_t seed) : w_(world), rng_(seed), seed_(seed) {}

  // One interval: a few operations on each side. Returns the versions that must survive.
  std::set<std::string> work(std::ostringstream& log) {
    removed_.clear();
    touched_.clear();
    for (int s = 0; s < 2; ++s) {
      const int ops = pick(4);
      for (int i = 0; i < ops; ++i) act(s, log);
    }
    std::set<std::string> keep;
    for (int s = 0; s < 2; ++s) {
      for (const auto& [name, bytes] : w_.view(s)) {
        if (!name.ends_with("/") && removed_.count(bytes) == 0) keep.insert(bytes);
      }
    }
    return keep;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::vector<std::string> filesOn(int s) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : w_.view(s))
      if (!name.ends_with("/") && name != "anchor.txt") out.push_back(name);
    return out;
  }
  std::vector<std::string> foldersOn(int s) {
    std::vector<std::string> out;
    for (const char* f : kFolders)
      if (fs::is_directory(w_.side(s) / f)) out.push_back(f);
    return out;
  }
  std::string randomFile() {
    const int parent = pick(7);
    const std::string name = kFileNames[pick(4)];
    return parent == 6 ? name : std::string(kFolders[parent]) + "/" + name;
  }
  void forgetUnder(int s, const fs::path& p) {
    for (const auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file() && e.path().filename() != ".rid") removed_.insert(ostest::readBytes(e.path()));
    (void)s;
  }
  // Times move on; the other side's edit of an item touched here may take the same time.
  int64_t timeFor(const std::string& rel) {
    const auto it = touched_.find(rel);
    if (it != touched_.end() && pick(2) == 0) return it->second;
    clock_ += 1 + pick(3);
    touched_[rel] = clock_;
    return clock_;
  }

  void act(int s, std::ostringstream& log) {
    const fs::path root = w_.side(s);
    const char* sideName = s == 0 ? "in " : "out ";
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // write a file: a new one, or an edit
        std::vector<std::string> files = filesOn(s);
        const std::string rel = (!files.empty() && pick(2) == 0) ? files[pick(static_cast<int>(files.size()))] : randomFile();
        const fs::path p = root / w_.diskName(s, rel);
        if (fs::exists(p) && !fs::is_regular_file(p)) return;
        if (fs::exists(p)) removed_.insert(ostest::readBytes(p));
        fs::create_directories(p.parent_path());
        const std::string bytes = "v" + std::to_string(++version_) + " s" + std::to_string(seed_);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        const int64_t t = timeFor(rel);
        setTime(p, t);
        log << sideName << "write " << rel << " = " << bytes << " @" << t << "\n";
        return;
      }
      case 4: {  // delete a file
        std::vector<std::string> files = filesOn(s);
        if (files.empty()) return;
        const std::string rel = files[pick(static_cast<int>(files.size()))];
        const fs::path p = root / w_.diskName(s, rel);
        removed_.insert(ostest::readBytes(p));
        fs::remove(p);
        log << sideName << "delete " << rel << "\n";
        return;
      }
      case 5:
      case 6: {  // rename or move a file to a free name
        std::vector<std::string> files = filesOn(s);
        if (files.empty()) return;
        const std::string from = files[pick(static_cast<int>(files.size()))];
        const std::string to = randomFile();
        const fs::path target = root / w_.diskName(s, to);
        if (fs::exists(target)) return;
        fs::create_directories(target.parent_path());
        fs::rename(root / w_.diskName(s, from), target);
        log << sideName << "rename " << from << " -> " << to << "\n";
        return;
      }
      case 7: {  // make a folder
        const std::string rel = kFolders[pick(6)];
        fs::create_directories(root / rel);
        log << sideName << "mkdir " << rel << "\n";
        return;
      }
      case 8: {  // delete a folder with everything in it
        std::vector<std::string> folders = foldersOn(s);
        if (folders.empty()) return;
        const std::string rel = folders[pick(static_cast<int>(folders.size()))];
        forgetUnder(s, root / rel);
        fs::remove_all(root / rel);
        log << sideName << "rmdir " << rel << "\n";
        return;
      }
      default: {  // rename or move a folder
        std::vector<std::string> folders = foldersOn(s);
        if (folders.empty()) return;
        const std::string from = folders[pick(static_cast<int>(folders.size()))];
        const std::string to = kFolders[pick(6)];
        if (fs::exists(root / to) || to.starts_with(from + "/") || to == from) return;
        fs::create_directories((root / to).parent_path());
        fs::rename(root / from, root / to);
        log << sideName << "mvdir " << from << " -> " << to << "\n";
        return;
      }
    }
  }

  World& w_;
  std::mt19937 rng_;
  uint32_t seed_;
  int version_ = 0;
  int64_t clock_ = 1700000000;
  std::set<std::string> removed_;
  std::map<std::string, int64_t> touched_;
};

std::string describe(const std::map<std::string, std::string>& v) {
  std::string out;
  for (const auto& [name, bytes] : v) out += "  " + name + (bytes.empty() ? "" : " = " + bytes) + "\n";
  return out;
}

// Runs one seed; returns an empty text or what went wrong.
std::string runSeed(uint32_t seed, int intervals) {
  World w(seed % 2 == 1);
  Users users(w, seed);
  std::ostringstream log;
  for (int interval = 0; interval < intervals; ++interval) {
    log << "-- interval " << interval << "\n";
    if (interval > 0 && seed % 5 == static_cast<uint32_t>(interval) % 5) {
      w.start();
      log << "restart\n";
    }
    const std::set<std::string> keep = users.work(log);

    // Cycles until one changes nothing on disk and asks the handler for nothing.
    bool settled = false;
    for (int n = 0; n < 8 && !settled; ++n) {
      const std::string before = w.snapshot();
      w.handler->calls.clear();
      w.pair->syncCycle();
      bool acted = false;
      for (const std::string& call : w.handler->calls)
        if (!call.starts_with("mayRename ")) acted = true;
      settled = !acted && w.snapshot() == before;
    }
    const auto in = w.view(0);
    const auto out = w.view(1);
    std::string problem;
    if (!settled) problem += "cycles never settled\n";
    if (in != out) problem += "sides differ\ninside:\n" + describe(in) + "outside:\n" + describe(out);
    std::set<std::string> present;
    for (const auto* v : {&in, &out})
      for (const auto& [name, bytes] : *v) present.insert(bytes);
    for (const std::string& bytes : keep)
      if (present.count(bytes) == 0) problem += "lost version: " + bytes + "\n";
    if (!problem.empty()) return "seed " + std::to_string(seed) + " (rerun with OST_MODEL_SEED=" +
                                 std::to_string(seed) + "):\n" + log.str() + problem;
  }
  return {};
}

// The engine's log is not what this test looks at, and thousands of cycles of it cost time.
class QuietEngineLog {
 public:
  QuietEngineLog() : old_(Ostrel::Log::syncPair().getLogLevel()) {
    Ostrel::Log::syncPair().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  }
  ~QuietEngineLog() { Ostrel::Log::syncPair().setLogLevel(old_); }
  QuietEngineLog(const QuietEngineLog&) = delete;
  QuietEngineLog& operator=(const QuietEngineLog&) = delete;

 private:
  log4cplus::LogLevel old_;
};

TEST(SyncModel, RandomUsersOnBothSidesLoseNothingAndSettle) {
  const QuietEngineLog quiet;
  std::vector<uint32_t> seeds;
  if (const char* one = std::getenv("OST_MODEL_SEED")) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
  } else {
    const char* many = std::getenv("OST_MODEL_SEEDS");
    const uint32_t count = many != nullptr ? static_cast<uint32_t>(std::strtoul(many, nullptr, 10)) : 12;
    for (uint32_t s = 1; s <= count; ++s) seeds.push_back(s);
  }
  for (const uint32_t seed : seeds) {
    const std::string problem = runSeed(seed, 8);
    if (!problem.empty()) {
      ADD_FAILURE() << problem;
      return;
    }
  }
}

}  // namespace
