// A randomized model of two users working on the two sides of a pair between sync cycles:
// files and folders are created, edited, deleted, renamed and moved on both sides, often the
// same item on both, with equal and with different times. After each interval the cycles run
// until nothing more happens, and then both sides must hold the same names and contents,
// every version a user wrote and did not delete or overwrite must still exist somewhere
// (under its name, a new name or as a conflict copy), and a further cycle must do nothing.
// The same users run over the plain test handler and over the real encrypting one (with and
// without encrypted names); there the outside side is compared by its decrypted contents under
// the plain names, and the outside user writes containers as a second device would; the
// inside user also saves files during a pass (before the pair copies them out, or after the
// scan, before the pair copies the other side's version over them) and adds to a file while
// its container is being made.
//
// CI runs a fixed set of seeds. OST_MODEL_SEEDS=N runs N seeds, OST_MODEL_SEED=S only seed S;
// a failure names its seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <ostplatform/utf.h>

#include "copy/cryptosynccopyhandler.h"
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
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void setTime(const fs::path& p, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// What the outside side holds: plain copies (under the plain name, or with a suffix), or the
// containers of the real handler (under the plain name with a suffix, or encrypted names).
enum class Outside { Plain, PlainSuffix, Containers, EncryptedNames };

// The real handler, telling what the pair asked of it as the plain test handler does.
class RecordingCryptoHandler : public Ostrel::CryptoSyncCopyHandler {
 public:
  std::pair<bool, std::u16string> copyFile(const std::u16string& source, const std::u16string& destination) override {
    record("copyFile", source, destination);
    if (beforeCopy) beforeCopy(source);
    return CryptoSyncCopyHandler::copyFile(source, destination);
  }
  void copiesAhead(std::vector<std::pair<std::u16string, std::u16string>> copies) override {
    if (beforeCopies) beforeCopies(copies);
    CryptoSyncCopyHandler::copiesAhead(std::move(copies));
  }
  bool copyDir(const std::u16string& source, const std::u16string& destination) override {
    record("copyDir", source, destination);
    return CryptoSyncCopyHandler::copyDir(source, destination);
  }
  std::vector<std::u16string> conflictCopy(std::u16string& fromPath, std::u16string& toPath) override {
    record("conflictCopy", fromPath, toPath);
    return CryptoSyncCopyHandler::conflictCopy(fromPath, toPath);
  }
  bool mayRename(std::u16string from, std::u16string to) override {
    record("mayRename", from, to);
    return CryptoSyncCopyHandler::mayRename(from, to);
  }
  std::pair<bool, bool> doDelete(std::u16string path) override {
    record("doDelete", path);
    return CryptoSyncCopyHandler::doDelete(path);
  }

  std::vector<std::string> calls;
  // Called with the source of each copy before it is made, and with the copies a pass is
  // about to make, after its scan.
  std::function<void(const std::u16string& source)> beforeCopy;
  std::function<void(const std::vector<std::pair<std::u16string, std::u16string>>& copies)> beforeCopies;

 private:
  void record(const std::string& op, const std::u16string& a, const std::u16string& b = {}) {
    calls.push_back(op + " " + ostp::toNative(a) + (b.empty() ? "" : " " + ostp::toNative(b)));
  }
};

// One pair on real folders, as the host would run it, with the handler of its kind. The
// outside user works as a second device would: with name encryption or containers, through a
// handler of its own with the same key.
class World {
 public:
  explicit World(Outside kind) : kind_(kind) {
    for (const char* f : {"in", "out", "temp", "state", "device", "scratch"}) dir.mkdir(f);
    // A file nobody touches: a pair folder found empty while its state lists entries is
    // taken for an unmounted one, which would stop the pair.
    dir.write("in/anchor.txt", "anchor");
    if (encrypted()) {
      configure(device_, "device");
      device_.setPrepareThreads(0);
      // The real handler moves what it deletes to the trash: this world's own, not the
      // user's, which thousands of runs would fill with the same few names.
      const char* data = std::getenv("XDG_DATA_HOME");
      if (data != nullptr) oldDataHome_ = data;
      hadDataHome_ = data != nullptr;
      dir.mkdir("data");
      ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    }
    start();
  }
  ~World() {
    pair.reset();
    if (!encrypted()) return;
    if (hadDataHome_) ::setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool encrypted() const { return kind_ == Outside::Containers || kind_ == Outside::EncryptedNames; }

  // A new pair over the same folders and state files, as after a restart of the host.
  void start() {
    pair = std::make_unique<Ostrel::SyncPair>();
    sleeper = std::make_shared<ostest::RecordingSleeper>();
    pair->setSleeper(sleeper);
    pair->setSourceFolder(dir.wide("in"));
    pair->setDestFolder(dir.wide("out"));
    pair->setTempFolder(dir.wide("temp"));
    pair->setStatePath(dir.wide("state"));
    if (encrypted()) {
      auto* h = new RecordingCryptoHandler;
      configure(*h, "temp");
      h->setQuarFolder(dir.wide("state") + u"/quar/");
      h->beforeCopy = [this](const std::u16string& source) {
        if (duringPass) duringPass(fs::path(ostp::toNative(source)), "before its copy");
      };
      // Between the writing of a container and its check, on the pair's own thread (a copy
      // made by the copy itself).
      h->containerWritten = [this, self = std::this_thread::get_id()](const std::u16string& source,
                                                                        const std::u16string&) {
        if (duringCopy && std::this_thread::get_id() == self) duringCopy(fs::path(ostp::toNative(source)));
      };
      h->beforeCopies = [this](const std::vector<std::pair<std::u16string, std::u16string>>& copies) {
        for (const auto& copy : copies)
          if (duringPass) duringPass(fs::path(ostp::toNative(copy.second)), "after the scan, before a copy over it");
      };
      // Containers are made ahead on workers, as in the product, also on a machine with one
      // processor; OST_PREPARE_THREADS still chooses.
      if (std::getenv("OST_PREPARE_THREADS") == nullptr) h->setPrepareThreads(2);
      calls_ = &h->calls;
      pair->setSyncCopyHandler(h);
    } else {
      auto* h = new ostest::PlainCopyHandler(pair->srcRoot, pair->destRoot, pair->tempFolder,
                                             ostp::fromNative(kind_ == Outside::PlainSuffix ? kSuffix : ""));
      calls_ = &h->calls;
      pair->setSyncCopyHandler(h);
    }
    pair->initState();
  }

  fs::path side(int s) const { return dir.path() / (s == 0 ? "in" : "out"); }

  // The path below the side's root a file of the plain path carries on disk.
  std::string diskName(int s, const std::string& rel) {
    if (s == 0 || kind_ == Outside::Plain) return rel;
    if (kind_ == Outside::PlainSuffix) return rel + kSuffix;
    const std::string outside = ostp::toNative(device_.transformName(ostp::fromNative((side(1) / rel).string())));
    return fs::relative(outside, side(1)).generic_string();
  }

  // Every folder ("name/") and file of a side under its plain name, with file contents
  // (decrypted outside) when asked for.
  std::map<std::string, std::string> view(int s, bool contents = true) {
    std::map<std::string, std::string> out;
    const fs::path root = side(s);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).generic_string();
      if (it->is_directory()) {
        out[rel + "/"] = "";
      } else if (it->path().filename() != ".rid") {
        if (s == 0 || kind_ == Outside::Plain) {
          out[rel] = contents ? ostest::readBytes(it->path()) : "";
        } else if (kind_ == Outside::PlainSuffix) {
          if (rel.ends_with(kSuffix)) rel.resize(rel.size() - kSuffix.size());
          out[rel] = contents ? ostest::readBytes(it->path()) : "";
        } else {
          const std::string plain = ostp::toNative(device_.untransformName(ostp::fromNative(rel)));
          out[plain] = contents ? decrypt(it->path()) : "";
        }
      }
    }
    return out;
  }

  // The plain content of a file of a side.
  std::string read(int s, const std::string& rel) {
    const fs::path p = side(s) / diskName(s, rel);
    return s == 1 && encrypted() ? decrypt(p) : ostest::readBytes(p);
  }

  // A user writes a file (a new one, or over one), with its time; outside with containers,
  // the second device encrypts it there.
  void write(int s, const std::string& rel, const std::string& bytes, int64_t time) {
    const fs::path p = side(s) / diskName(s, rel);
    fs::create_directories(p.parent_path());
    if (s == 1 && encrypted()) {
      const fs::path plain = dir.path() / "scratch/written";
      std::ofstream(plain, std::ios::binary | std::ios::trunc) << bytes;
      setTime(plain, time);
      if (!device_.copyEncrypt(ostp::fromNative(plain.string()), ostp::fromNative(p.string())).first)
        throw std::runtime_error("the second device could not write " + rel);
      fs::remove(plain);
    } else {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    setTime(p, time);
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

  // What the pair asked of its handler since the list was last cleared.
  std::vector<std::string>& calls() { return *calls_; }
  // With the real handler: called with the source of each file copy before it is made, and
  // with the destination of each copy a pass is about to make, after its scan.
  std::function<void(const fs::path& file, const char* when)> duringPass;
  // With the real handler: called with the source of an encrypting copy while it is copied.
  std::function<void(const fs::path& file)> duringCopy;

  ostest::ScratchDir dir;
  std::unique_ptr<Ostrel::SyncPair> pair;
  std::shared_ptr<ostest::RecordingSleeper> sleeper;

 private:
  void configure(Ostrel::CryptoSyncCopyHandler& h, const char* temp) {
    h.setInsideFolder(dir.wide("in"));
    h.setOutsideFolder(dir.wide("out"));
    h.setTempFolder(dir.wide(temp));
    h.setAssetKey("A", 1, kKey, u"");
    h.setFNE(kind_ == Outside::EncryptedNames);
    h.setSleeper(std::make_shared<ostest::RecordingSleeper>());
  }

  // The content of a container as the second device reads it; a copy of the container is
  // read, so that nothing the reading does to a file it cannot open touches the outside.
  std::string decrypt(const fs::path& container) {
    if (!device_.hasExtension(ostp::fromNative(container.filename().string()))) return "<no container>";
    const fs::path copy = dir.path() / "scratch/read.ostrel";
    const fs::path plain = dir.path() / "scratch/read";
    fs::copy_file(container, copy, fs::copy_options::overwrite_existing);
    const bool ok = device_.copyDecrypt(ostp::fromNative(copy.string()), ostp::fromNative(plain.string())).first;
    std::string bytes = ok && fs::exists(plain) ? ostest::readBytes(plain) : "<cannot decrypt>";
    fs::remove(copy);
    fs::remove(plain);
    return bytes;
  }

  Outside kind_;
  std::string oldDataHome_;
  bool hadDataHome_ = false;
  Ostrel::CryptoSyncCopyHandler device_;  // the outside user's second device
  std::vector<std::string>* calls_ = nullptr;  // the handler's, owned by pair
};

// The users of both sides, with what they wrote and what they threw away.
class Users {
 public:
  Users(World& world, uint32_t seed) : w_(world), rng_(seed), seed_(seed) {}

  // One interval: a few operations on each side. Returns the versions that must survive.
  std::set<std::string> work(std::ostringstream& log) {
    removed_.clear();
    touched_.clear();
    writtenDuringPass_.clear();
    // Files saved in the last interval with a time ahead of the clock are saved again with
    // the same time: a second save within the second the pair recorded the first one in.
    for (const auto& [s, rel, time] : secondSaves_) {
      if (!fs::is_regular_file(w_.side(s) / w_.diskName(s, rel))) continue;
      removed_.insert(w_.read(s, rel));
      const std::string bytes = "v" + std::to_string(++version_) + " s" + std::to_string(seed_);
      w_.write(s, rel, bytes, time);
      log << (s == 0 ? "in " : "out ") << "write " << rel << " = " << bytes << " @" << time << " (same second)\n";
    }
    secondSaves_.clear();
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

  // The inside user saves a file again during a pass: just before the pair copies it out (the
  // made-ahead container of it may be finished already), or after the scan, before the pair
  // copies the other side's version over it. Now and then, at most twice an interval.
  void maybeSaveDuringPass(const fs::path& file, const char* when, std::ostringstream& log) {
    const std::string rel = fs::relative(file, w_.side(0)).generic_string();
    if (rel.starts_with("..") || rel == "anchor.txt" || !fs::is_regular_file(file)) return;
    if (writtenDuringPass_.size() >= 2 || pick(4) != 0) return;
    removed_.insert(w_.read(0, rel));
    const std::string bytes = "v" + std::to_string(++version_) + " s" + std::to_string(seed_) + " during a pass";
    clock_ += 1;
    w_.write(0, rel, bytes, clock_);
    writtenDuringPass_.insert(bytes);
    log << "in write " << rel << " = " << bytes << " @" << clock_ << " (" << when << ")\n";
  }
  // The inside user adds to a file while the pair copies it out (after its container was
  // written, before it takes its name). Now and then, within the same limit.
  void maybeGrowDuringCopy(const fs::path& file, std::ostringstream& log) {
    const std::string rel = fs::relative(file, w_.side(0)).generic_string();
    if (rel.starts_with("..") || rel == "anchor.txt" || !fs::is_regular_file(file)) return;
    if (writtenDuringPass_.size() >= 2 || pick(3) != 0) return;
    const std::string before = w_.read(0, rel);
    const std::string bytes = before + " +g" + std::to_string(++version_);
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes.substr(before.size());
    clock_ += 1;
    setTime(file, clock_);
    removed_.insert(before);
    writtenDuringPass_.erase(before);
    writtenDuringPass_.insert(bytes);
    log << "in grow " << rel << " = " << bytes << " (during its copy)\n";
  }
  // What must survive after the cycles: keep, less what the user overwrote during them, and
  // what the user wrote then.
  std::set<std::string> survivors(std::set<std::string> keep) const {
    for (const std::string& bytes : removed_) keep.erase(bytes);
    keep.insert(writtenDuringPass_.begin(), writtenDuringPass_.end());
    return keep;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::vector<std::string> filesOn(int s) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : w_.view(s, false))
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
  void forgetUnder(int s, const std::string& folder) {
    for (const auto& [name, bytes] : w_.view(s))
      if (name.starts_with(folder + "/") && !name.ends_with("/")) removed_.insert(bytes);
  }
  // Times move on; the other side's edit of an item touched here may take the same time.
  int64_t timeFor(const std::string& rel) {
    const auto it = touched_.find(rel);
    if (it != touched_.end() && pick(2) == 0) return it->second;
    clock_ += 1 + pick(3);
    touched_[rel] = clock_;
    return clock_;
  }

  // A new version of a file (a new file, or an edit), unless a folder has its name.
  void writeVersion(int s, const std::string& rel, std::ostringstream& log) {
    const fs::path p = w_.side(s) / w_.diskName(s, rel);
    if (fs::exists(p) && !fs::is_regular_file(p)) return;
    if (fs::exists(p)) removed_.insert(w_.read(s, rel));
    const std::string bytes = "v" + std::to_string(++version_) + " s" + std::to_string(seed_);
    const int64_t t = timeFor(rel);
    w_.write(s, rel, bytes, t);
    log << (s == 0 ? "in " : "out ") << "write " << rel << " = " << bytes << " @" << t << "\n";
  }

  void act(int s, std::ostringstream& log) {
    const fs::path root = w_.side(s);
    const char* sideName = s == 0 ? "in " : "out ";
    switch (pick(13)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // write a file: a new one, or an edit
        std::vector<std::string> files = filesOn(s);
        const std::string rel = (!files.empty() && pick(2) == 0) ? files[pick(static_cast<int>(files.size()))] : randomFile();
        writeVersion(s, rel, log);
        return;
      }
      case 4: {  // delete a file
        std::vector<std::string> files = filesOn(s);
        if (files.empty()) return;
        const std::string rel = files[pick(static_cast<int>(files.size()))];
        const fs::path p = root / w_.diskName(s, rel);
        removed_.insert(w_.read(s, rel));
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
        forgetUnder(s, rel);
        fs::remove_all(root / rel);
        log << sideName << "rmdir " << rel << "\n";
        return;
      }
      case 10: {  // save a few files at once into two folders (new ones, or over others)
        for (int k = 0; k < 2; ++k) {
          const int parent = pick(7);
          for (const char* name : kFileNames) {
            writeVersion(s, parent == 6 ? name : std::string(kFolders[parent]) + "/" + name, log);
          }
        }
        return;
      }
      case 11: {  // copy a file to a free name, its time kept: equal contents on one side
        std::vector<std::string> files = filesOn(s);
        if (files.empty()) return;
        const std::string from = files[pick(static_cast<int>(files.size()))];
        const std::string to = randomFile();
        const fs::path target = root / w_.diskName(s, to);
        if (fs::exists(target) || to == from) return;
        struct stat st {};
        if (::stat((root / w_.diskName(s, from)).c_str(), &st) != 0) return;
        const int64_t time = static_cast<int64_t>(st.st_mtime);
        w_.write(s, to, w_.read(s, from), time);
        log << sideName << "copy " << from << " -> " << to << " @" << time << "\n";
        return;
      }
      case 12: {  // save a file with a time ahead of the clock; it is saved again next interval
        const std::string rel = randomFile();
        const fs::path p = root / w_.diskName(s, rel);
        if (fs::exists(p) && !fs::is_regular_file(p)) return;
        if (fs::exists(p)) removed_.insert(w_.read(s, rel));
        const std::string bytes = "v" + std::to_string(++version_) + " s" + std::to_string(seed_);
        const int64_t time = Ostrel::SyncPair::clockSeconds() + 3600 + pick(3);
        w_.write(s, rel, bytes, time);
        secondSaves_.emplace_back(s, rel, time);
        log << sideName << "write " << rel << " = " << bytes << " @" << time << " (ahead of the clock)\n";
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
  std::set<std::string> writtenDuringPass_;
  std::vector<std::tuple<int, std::string, int64_t>> secondSaves_;
};

std::string describe(const std::map<std::string, std::string>& v) {
  std::string out;
  for (const auto& [name, bytes] : v) out += "  " + name + (bytes.empty() ? "" : " = " + bytes) + "\n";
  return out;
}

// Runs one seed; returns an empty text or what went wrong.
std::string runSeed(Outside kind, uint32_t seed, int intervals) {
  World w(kind);
  Users users(w, seed);
  std::ostringstream log;
  for (int interval = 0; interval < intervals; ++interval) {
    log << "-- interval " << interval << "\n";
    if (interval > 0 && seed % 5 == static_cast<uint32_t>(interval) % 5) {
      w.start();
      log << "restart\n";
    }
    const std::set<std::string> written = users.work(log);

    // Cycles until one changes nothing on disk and asks the handler for nothing. Over the real
    // handler the inside user may save a file again during the first one.
    bool settled = false;
    for (int n = 0; n < 8 && !settled; ++n) {
      if (w.encrypted() && n == 0) {
        w.duringPass = [&](const fs::path& file, const char* when) { users.maybeSaveDuringPass(file, when, log); };
        w.duringCopy = [&](const fs::path& file) { users.maybeGrowDuringCopy(file, log); };
      } else {
        w.duringPass = nullptr;
        w.duringCopy = nullptr;
      }
      const std::string before = w.snapshot();
      w.calls().clear();
      w.pair->syncCycle();
      bool acted = false;
      for (const std::string& call : w.calls())
        if (!call.starts_with("mayRename ")) acted = true;
      settled = !acted && w.snapshot() == before;
    }
    w.duringPass = nullptr;
    w.duringCopy = nullptr;
    const std::set<std::string> keep = users.survivors(written);
    const auto in = w.view(0);
    const auto out = w.view(1);
    std::string problem;
    if (!settled) problem += "cycles never settled\n";
    if (in != out) problem += "sides differ\ninside:\n" + describe(in) + "outside:\n" + describe(out);
    // Containers made ahead and plain text taken out of containers do not stay.
    for (const auto& e : fs::recursive_directory_iterator(w.dir.path() / "temp"))
      if (!e.is_directory()) problem += "left in the temp folder: " + e.path().string() + "\n";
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
  QuietEngineLog() {
    for (log4cplus::Logger* l : loggers()) {
      levels_.push_back(l->getLogLevel());
      l->setLogLevel(log4cplus::OFF_LOG_LEVEL);
    }
  }
  ~QuietEngineLog() {
    for (size_t i = 0; i < levels_.size(); ++i) loggers()[i]->setLogLevel(levels_[i]);
  }
  QuietEngineLog(const QuietEngineLog&) = delete;
  QuietEngineLog& operator=(const QuietEngineLog&) = delete;

 private:
  static std::vector<log4cplus::Logger*> loggers() {
    return {&Ostrel::Log::syncPair(), &Ostrel::Log::copyHandler(), &Ostrel::Log::ignoreFilter(),
            &Ostrel::Log::cryptoHelper()};
  }
  std::vector<log4cplus::LogLevel> levels_;
};

// Seeds 1..ciSeeds, OST_MODEL_SEEDS=N seeds or the one of OST_MODEL_SEED; stops at the first
// failure. kindOf chooses the outside of each seed.
void runSeeds(uint32_t ciSeeds, const std::function<Outside(uint32_t seed)>& kindOf) {
  const QuietEngineLog quiet;
  std::vector<uint32_t> seeds;
  if (const char* one = std::getenv("OST_MODEL_SEED")) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
  } else {
    const char* many = std::getenv("OST_MODEL_SEEDS");
    const uint32_t count = many != nullptr ? static_cast<uint32_t>(std::strtoul(many, nullptr, 10)) : ciSeeds;
    for (uint32_t s = 1; s <= count; ++s) seeds.push_back(s);
  }
  for (const uint32_t seed : seeds) {
    const std::string problem = runSeed(kindOf(seed), seed, 8);
    if (!problem.empty()) {
      ADD_FAILURE() << problem;
      return;
    }
  }
}

TEST(SyncModel, RandomUsersOnBothSidesLoseNothingAndSettle) {
  runSeeds(12, [](uint32_t seed) { return seed % 2 == 1 ? Outside::PlainSuffix : Outside::Plain; });
}

// The same users over the real handler: the outside holds containers, made ahead on workers,
// and the outside user writes containers as a second device would.
TEST(SyncModel, OverContainersLoseNothingAndSettle) {
  runSeeds(6, [](uint32_t) { return Outside::Containers; });
}

TEST(SyncModel, OverContainersWithEncryptedNamesLoseNothingAndSettle) {
  runSeeds(6, [](uint32_t) { return Outside::EncryptedNames; });
}

}  // namespace
