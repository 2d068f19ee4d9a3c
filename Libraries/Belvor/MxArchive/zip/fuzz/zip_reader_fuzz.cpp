// libFuzzer target for the ZIP reader: the input is an archive, read three ways.
//  1. Opened from memory (seekable): its end records found, its central directory scanned into
//     the item tree, every item listed (path, stat, method and encryption names) and every file
//     extracted into memory through the verified copy. An extraction that succeeds must hand
//     out the item's declared size and, where the archive keeps one, its CRC.
//  2. The same reader extracts everything to disk, paths kept, into a scratch folder of its own:
//     nothing may appear beside the target folder nor be a link, whatever the names say.
//  3. Fed as a stream that cannot seek, extracted item by item as the local headers pass by.
//
// The reader must never crash, read or write outside its buffers, or allocate by a length the
// archive merely claims; toolkit exceptions are its normal way of refusing. The item count and
// the bytes written are capped by the archive options and the sink, so a small input cannot ask
// for gigabytes; items of every declared size are decoded. Encrypted seeds use the password "pw".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "archive/ExtractArchiveFile.h"
#include "core/Crc32.h"
#include "core/fuzz/fuzz_sink.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipExtractArchive.h"

namespace fs = std::filesystem;

namespace {

using fuzzsupport::Pipe;

// Answers every password request with the seeds' password.
struct Passwords : MxObjectImpl<MxPasswordListener> {
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t retry, MxBuffer& out, MxBuffer*) override {
    if (retry > 0) return 1;
    out.assign("pw", 2);
    return 0;
  }
};

// The capped sink that also keeps the CRC of what it took.
class CrcSink : public fuzzsupport::Sink {
 public:
  uint32_t write(const void* data, uint32_t count) override {
    const uint32_t taken = Sink::write(data, count);
    crc_ = crc32Buffer(crc_, data, taken);
    size_ += taken;
    return taken;
  }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// The scratch folder, /tmp/zip_reader_fuzz.<pid>.XXXXXX: removed at exit and on a fault of the
// target; one left by a run that a sanitizer report ended is removed by the next run, its
// process being gone.
char scratchRoot[64];

void removeOrphanedScratch() {
  std::error_code ec;
  for (fs::directory_iterator e("/tmp", ec), end; !ec && e != end; e.increment(ec)) {
    const std::string name = e->path().filename().string();
    if (name.rfind("zip_reader_fuzz.", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 16, nullptr, 10);
    std::error_code rm;
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e->path(), rm);
  }
}

void removeScratch() {
  if (!scratchRoot[0]) return;
  std::error_code ec;
  fs::remove_all(scratchRoot, ec);
}

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "zip_reader_fuzz: %s: %s\n", what, detail.c_str());
  removeScratch();
  std::abort();
}

struct Shared {
  Shared() {
    mxCreateSession(session, u"zip reader fuzz");
    mxCreateArchiveContext(context, session.get());
    context->setPasswordListener(passwords.get());
    mxCreateArchiveOptions(options, 0);
    options->setItemLimit(4096);
    // No size limit: items of any declared size are decoded, the sink's cap stops them; on
    // disk the output limit does.
    mxCreateArchiveOptions(diskOptions, 0);
    diskOptions->setItemLimit(4096);
    diskOptions->setOutputLimit(8u << 20);
    mxCreateItemOptions(itemOptions, 0);
    itemOptions->setOverwriteMode(3);
    removeOrphanedScratch();
    std::snprintf(scratchRoot, sizeof scratchRoot, "/tmp/zip_reader_fuzz.%ld.XXXXXX", static_cast<long>(::getpid()));
    if (!::mkdtemp(scratchRoot)) {
      scratchRoot[0] = 0;
      fault("scratch folder", "mkdtemp failed");
    }
    root = scratchRoot;
    target = root / "out";
  }
  ~Shared() { removeScratch(); }
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<MxArchiveOptionsCD> options;
  MxPtr<MxArchiveOptionsCD> diskOptions;
  MxPtr<MxItemOptions> itemOptions;
  MxPtr<Passwords> passwords = MxPtr<Passwords>(new Passwords);
  fs::path root;
  fs::path target;
};

// A reader of the archive in input, its directory read; null when it finds none.
MxPtr<ZipExtractArchive> openDirectory(Shared& shared, MxArchiveOptions* options, MxStream* input) {
  MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
  reader->open(shared.session.get(), options, nullptr, nullptr);
  reader->setStream(input);
  if (!reader->readDirectory(shared.context.get())) reader.reset();
  return reader;
}

void listAndExtract(Shared& shared, ZipExtractArchive* reader) {
  MxPtr<MxIterator> it;
  reader->createIterator(it, MxItemKind::Both, true, 0, 0);
  for (uint32_t n = 0; it && it->hasNext() && n < 4096; ++n) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    MxString text;
    item->getPath(text, nullptr, true);
    item->getMethodName(text);
    item->getEncryptionName(text);
    MxStat stat;
    item->getStat(stat, 0, nullptr);
  }
  reader->createIterator(it, MxItemKind::Files, true, 0, 0);
  for (uint32_t n = 0; it && it->hasNext() && n < 4096; ++n) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    MxPtr<CrcSink> sink(new CrcSink);
    try {
      reader->extractItemToStream(shared.context.get(), item, sink.get(), MxOpenFlags::Extract);
    } catch (const MxException&) {
      continue;  // a refusal
    }
    if (item->getSize() > fuzzsupport::kOutputCap) continue;
    if (sink->size() == 0) {
      // An item the reader hands out no data for at all (one that needs a later version of
      // the format, say) is extracted as nothing, as the interface has it.
      MxPtr<MxStream> data;
      try {
        reader->openItemStream(data, shared.context.get(), item, MxOpenFlags::Extract);
      } catch (const MxException&) {
        fault("extracted, yet its data cannot be opened", "");
      }
      if (!data) continue;
    }
    // A deflated item declared empty whose sizes follow its data in a descriptor has a size
    // the reader does not know: it is read to the end of its data (the CRC still holds it).
    auto* zipItem = static_cast<ZipArchiveItem*>(item->getInterface(MxClsid::ZipArchiveItem));
    const uint16_t general = zipItem ? zipItem->getGeneralFlags() : 0;
    const bool sizeUnknown = item->getSize() == 0 && item->getMethod() != 0 &&
                             ((general & 0x8) || ((general & 0x2000) && item->getCompressedSize() != 0));
    if (!sizeUnknown && sink->size() != item->getSize())
      fault("extracted size differs from the declared one",
            std::to_string(sink->size()) + " != " + std::to_string(item->getSize()));
    if (item->getCrc() != 0 && sink->crc() != item->getCrc()) fault("extracted data fail the CRC", "");
  }
}

// Everything the extraction made must be inside the target and none of it a link.
void checkScratch(const Shared& shared) {
  std::error_code ec;
  for (fs::directory_iterator e(shared.root, ec), end; !ec && e != end; e.increment(ec))
    if (e->path() != shared.target) fault("written outside the target", e->path().string());
  if (!fs::exists(shared.target)) return;
  for (fs::recursive_directory_iterator e(shared.target, ec), end; !ec && e != end; e.increment(ec)) {
    struct stat st {};
    if (::lstat(e->path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fault("a link was made", e->path().string());
  }
  fs::remove_all(shared.target, ec);
}

void extractToDisk(Shared& shared, std::vector<uint8_t>& copy) {
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
    if (MxPtr<ZipExtractArchive> reader = openDirectory(shared, shared.diskOptions.get(), input.get())) {
      MxPtr<MxExtractArchiveFile> archive;
      createExtractArchiveFile(archive, reader.get());
      const std::string to = shared.target.string();
      archive->extractFiles(shared.context.get(), u"*", std::u16string(to.begin(), to.end()).c_str(), nullptr,
                            shared.itemOptions.get(), nullptr,
                            MxExtractFlags::KeepPaths | MxExtractFlags::Recurse | MxExtractFlags::NoRenameFolders);
    }
  } catch (const MxException&) {
  }
  checkScratch(shared);
}

int32_t toSink(MxObject*, MxArchiveItem*, uint32_t phase, MxPtr<MxStream>* output, uint32_t, void*) {
  if (phase == 1) *output = MxPtr<MxStream>(new fuzzsupport::Sink);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared shared;
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);
  try {
    MxPtr<MxStream> input = mxCreateMemoryStream(copy.data(), static_cast<uint32_t>(copy.size()));
    if (MxPtr<ZipExtractArchive> reader = openDirectory(shared, shared.options.get(), input.get())) {
      reader->getComment();
      listAndExtract(shared, reader.get());
    }
  } catch (const MxException&) {
    // A refusal is the reader's normal answer to a damaged archive.
  }
  extractToDisk(shared, copy);
  try {
    MxPtr<MxStream> pipe(new Pipe(copy.data(), copy.size()));
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(shared.session.get(), shared.options.get(), nullptr, nullptr);
    reader->setStream(pipe.get());
    reader->enumerateItems(shared.context.get(), &toSink, nullptr, MxOpenFlags::Extract);
  } catch (const MxException&) {
  }
  return 0;
}
