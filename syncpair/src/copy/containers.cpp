#include "copy/containers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDate.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxFileSystem.h"
#include "MxArchive/MxHash.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"
#include "copy/consolepwdlistener.h"
#include "foundation/md5.h"
#include "ostplatform/utf.h"
#include "ostplatform/winerror.h"
#include "ostplatform/winfs.h"

namespace Ostrel {

namespace {

constexpr uint32_t kZip = 0;
constexpr uint16_t kAesAlgorithm = 0x6610;
constexpr uint16_t kAesBits = 256;
constexpr uint16_t kEncryptionFlags = 0x4101;
constexpr uint32_t kDeflate = 8;
constexpr uint16_t kBestLevel = 9;
constexpr uint32_t kAddFlags = 7;
constexpr uint32_t kFilesAndFolders = 0x90;
constexpr uint8_t kOverwriteReplace = 3;
constexpr uint8_t kOverwriteUpdate = 2;
constexpr uint32_t kDetectType = 255;
constexpr uint16_t kNamesAsStored = 16;
constexpr uint32_t kExtractRecurse = 2;
constexpr uint32_t kExtractKeepPaths = 7;

constexpr int kOtherFailure = 2;
constexpr int kMembersMissing = 3;
constexpr int kNoMemberName = -1;
constexpr int kNoMember = -2;
constexpr int kMetaFailure = -3;

// Remembers the first failure that the toolkit reports for one item: adding and extracting
// report a failed item to the listeners and go on with the next one.
class StatusRecorder : public MxObjectImpl<MxArchiveListener> {
 public:
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override {
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t, const char16_t*, uint32_t status) override {
    if (status != 0 && first == 0) first = status;
    return 0;
  }
  uint32_t first = 0;
};

// The toolkit session of the calling thread, made on its first call. A session makes the
// toolkit's objects and keeps its crypto provider, which every call of the thread shares;
// what one call learns (passwords, encryption methods) stays in that call's own context.
const MxPtr<MxSession>& threadSession() {
  thread_local MxPtr<MxSession> session;
  if (!session) mxCreateSession(session, nullptr);
  return session;
}

// The toolkit objects of one call, released in the reverse order of their making.
struct Frame {
  MxPtr<MxSession> session;
  MxPtr<MxArchiveContext> context;
  MxPtr<StatusRecorder> recorder;
  MxPtr<ConsolePwdListener> listener;

  Frame() {
    session = threadSession();
    mxCreateArchiveContext(context, session.get());
    recorder = new StatusRecorder();
    context->addListener(recorder.get());
  }
  // With the password listener, holding the password.
  explicit Frame(const char* password) : Frame() {
    listener = new ConsolePwdListener();
    context->setPasswordListener(listener.get());
    listener->setPassword(password);
  }
  ~Frame() {
    if (context) {
      context->setPasswordListener(nullptr);
      context->clearListeners();
    }
  }
  MxObject* sessionObject() const { return session.get(); }
  uint32_t failure() const { return recorder ? recorder->first : 0; }
};

std::u16string wide(const char* text) {
  if (!text) return {};
  const MxString converted(text, MxNpos, MxCodePage::Utf8);
  return converted.isEmpty() ? std::u16string() : std::u16string(converted.str());
}

// Keeps a null text null.
const char16_t* orNull(const char* narrow, const std::u16string& converted) {
  return narrow ? converted.c_str() : nullptr;
}

std::filesystem::path native(const std::u16string& path) { return ostp::toNative(path); }

std::u16string joinPath(const char16_t* folder, const char16_t* name) {
  if (!folder) return name;
  std::u16string path(folder);
  if (!path.empty() && path.back() != u'/' && path.back() != u'\\') path += u'/';
  return path + name;
}

bool exists(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::exists(native(path), ec);
}

void removeFile(const std::u16string& path) {
  std::error_code ec;
  std::filesystem::remove(native(path), ec);
}

// The system's error number behind this thread's last failed container call, 0 when none
// was met (the toolkit failed on its own).
thread_local int lastCallError = 0;

// Keeps the system's error of a toolkit file that failed (the container it writes to a
// path), unless an earlier failure of the call was kept.
void noteFileError(const MxFileException& e) {
  if (lastCallError == 0) lastCallError = ostp::errnoFromWin32(e.getSystemError());
}

template <class Body>
int guarded(Body body) {
  lastCallError = 0;
  try {
    return body();
  } catch (const MxFileException& e) {
    noteFileError(e);
    return static_cast<int>(e.getStatus());
  } catch (const MxException& e) {
    return static_cast<int>(e.getStatus());
  } catch (...) {
    return kOtherFailure;
  }
}

void makeOptions(MxPtr<MxItemOptions>& out, bool encrypted, int compress) {
  mxCreateItemOptions(out, kZip);
  out->setPathMode(0);
  if (encrypted) out->setEncryption(kAesAlgorithm, kAesBits, kEncryptionFlags);
  else out->setEncryption(0, 0, kEncryptionFlags);
  if (compress) out->setCompressMethod(kDeflate, kBestLevel, 0);
  else out->setCompressMethod(0, 0, 0);
}

// The options of a container's member as makeOptions makes them, made once per thread: a
// writer only reads them, and the items of a container never name a folder.
MxItemOptions* memberOptions(bool encrypted, int compress) {
  thread_local MxPtr<MxItemOptions> made[2][2];
  MxPtr<MxItemOptions>& slot = made[encrypted ? 1 : 0][compress ? 1 : 0];
  if (!slot) makeOptions(slot, encrypted, compress);
  return slot.get();
}

MxArchiveAddFile& adder(MxCreateArchiveFile& archive) {
  auto* add = static_cast<MxArchiveAddFile*>(archive.getInterface(MxClsid::CreateArchiveFile));
  if (!add) throw MxException(102);
  return *add;
}

// A member that could not be added: the archive is thrown away (an older file at its path
// stays as it was) and the failure the toolkit reported is the result.
template <class Writer>
int dropArchive(Frame& frame, MxPtr<Writer>& archive) {
  archive->abort(frame.context.get());
  archive.reset();
  return frame.failure() ? static_cast<int>(frame.failure()) : kMembersMissing;
}

// The stat under which the toolkit's addFile adds the file at path: the file's stat under
// the member name (or its own name) with the options' attribute masks. False when no file is
// there.
bool memberStat(MxStat& stat, const char16_t* path, const char16_t* memberName, MxItemOptions* options) {
  MxFileSystem* raw = nullptr;
  mxCreateFileSystem(&raw);
  MxPtr<MxFileSystem> files(raw);
  raw->release();  // the pointer holds its own reference
  stat.setUsageMask(0xFFFF);
  if (!files->getStat(stat, path, nullptr) || stat.isFolder()) return false;
  if (memberName) stat.setName(memberName);
  stat.setAttributes((stat.getAttributes() & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                     options->getAttributeSetMask());
  return true;
}

// memberStat for the file open at fd (named path): its descriptor is asked, not its path.
bool memberStatOf(MxStat& stat, int fd, const std::u16string& path, const char16_t* memberName,
                  MxItemOptions* options) {
  ostp::AttributeData data;
  if (!ostp::getAttributeDataOf(fd, path, &data)) return false;
  WIN32_FILE_ATTRIBUTE_DATA win{};
  win.dwFileAttributes = data.attributes;
  win.ftCreationTime = FILETIME{static_cast<uint32_t>(data.creationTime), static_cast<uint32_t>(data.creationTime >> 32)};
  win.ftLastAccessTime =
      FILETIME{static_cast<uint32_t>(data.lastAccessTime), static_cast<uint32_t>(data.lastAccessTime >> 32)};
  win.ftLastWriteTime =
      FILETIME{static_cast<uint32_t>(data.lastWriteTime), static_cast<uint32_t>(data.lastWriteTime >> 32)};
  win.nFileSizeHigh = static_cast<uint32_t>(data.size >> 32);
  win.nFileSizeLow = static_cast<uint32_t>(data.size);
  stat = win;
  if (stat.isFolder()) return false;
  stat.setName(memberName);
  stat.setAttributes((stat.getAttributes() & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                     options->getAttributeSetMask());
  return true;
}

// Adds one file from disk as the toolkit's addFile adds it (memberStat; an empty file without
// opening it), but takes the path as it is: addFile reads "*" and "?" as a search pattern and
// refuses such a path, while here they are characters of a file name like any other. A file
// that is not there gives null; a failure of the item gives null after the writer has told
// the listeners its status.
MxArchiveItem* addFileAsNamed(MxCreateArchive& archive, MxArchiveContext* context, const char16_t* path,
                              const char16_t* memberName, MxItemOptions* options) {
  MxStat stat;
  if (!memberStat(stat, path, memberName, options)) return nullptr;
  try {
    if (stat.getSize() == 0) return archive.addItem(context, stat, nullptr, nullptr, options);
    MxPtr<MxStream> data;
    mxCreateFileStream(data, path, MxFileAccess::Read, MxFileAccess::ShareRead, MxFileAccess::OpenExisting,
                       nullptr, nullptr, 0);
    return archive.addItem(context, stat, nullptr, data.get(), options);
  } catch (const MxFileException& e) {
    noteFileError(e);
    return nullptr;
  } catch (const MxException&) {
    return nullptr;
  }
}

// The metadata member when it comes from memory rather than from a file.
struct MetaText {
  const char16_t* name;
  const std::string* text;
  uint32_t attributes;
};

// Adds the metadata member from memory as adding a new file of that name, size and
// attributes would: the options' attribute masks applied, the listeners told, the data read
// from the text.
MxArchiveItem* addMetaText(MxCreateArchive& archive, MxArchiveContext* context, const MetaText& meta,
                           MxItemOptions* options) {
  MxStat stat(meta.name, MX_STAT_ATTRIBUTES | MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE | MX_STAT_CREATE_DATE |
                             MX_STAT_SIZE);
  stat.setAttributes((meta.attributes & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                     options->getAttributeSetMask());
  stat.setSize(meta.text->size());
  MxPtr<MxStream> data =
      mxCreateMemoryStream(const_cast<char*>(meta.text->data()), static_cast<uint32_t>(meta.text->size()));
  return archive.addItem(context, stat, nullptr, data.get(), options);
}

// The container of Content (and the metadata file, or the metadata text). checkCount: answer 3
// unless the committed archive holds at least two items.
int encryptMeta(const char16_t* source, const char16_t* archivePath, const char* password,
                const char16_t* metaFile, int compress, bool checkCount, const MetaText* metaText = nullptr) {
  return guarded([&] {
    Frame frame(password);
    MxPtr<MxItemOptions> contentOptions;
    makeOptions(contentOptions, true, compress);
    MxPtr<MxItemOptions> metaOptions;
    makeOptions(metaOptions, false, compress);
    MxPtr<MxCreateArchiveFile> archive;
    mxCreateArchiveFile(archive, frame.sessionObject(), frame.context.get(), archivePath, kZip,
                        nullptr, nullptr);
    archive->setFlags(archive->getFlags() | MxWriterFlags::NoReopen);  // the writer counts its items
    if (!addFileAsNamed(*archive, frame.context.get(), source, kContentMemberName, contentOptions.get()))
      return dropArchive(frame, archive);
    if (metaFile && !addFileAsNamed(*archive, frame.context.get(), metaFile, nullptr, metaOptions.get()))
      return dropArchive(frame, archive);
    if (metaText && !addMetaText(*archive, frame.context.get(), *metaText, metaOptions.get()))
      return dropArchive(frame, archive);
    MxPtr<MxObject> result;
    archive->commit(result, frame.context.get());
    if (!checkCount) return 0;
    MxArchiveFolder* reader = archive.get();
    return reader && reader->getItemCount(kFilesAndFolders, false) >= 2 ? 0 : kMembersMissing;
  });
}

int encryptPlain(const char16_t* source, const char16_t* archivePath, const char* password) {
  return guarded([&] {
    Frame frame(password);
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, kZip);
    options->setCompressMethod(kDeflate, kBestLevel, 0);
    options->setPathMode(1);
    options->setEncryption(kAesAlgorithm, kAesBits, kEncryptionFlags);
    MxPtr<MxCreateArchiveFile> archive;
    mxCreateArchiveFile(archive, frame.sessionObject(), frame.context.get(), archivePath, kZip,
                        nullptr, nullptr);
    archive->setFlags(archive->getFlags() | MxWriterFlags::NoReopen);  // nothing reads it here
    if (!adder(*archive).addFile(frame.context.get(), source, nullptr, nullptr, options.get(),
                                 nullptr, kAddFlags))
      return dropArchive(frame, archive);
    MxPtr<MxObject> result;
    archive->commit(result, frame.context.get());
    return 0;
  });
}

// A stored name that must not reach the disk: absolute, climbing, with a backslash, a drive
// or a control character.
bool isHostileName(const std::u16string& name) {
  if (name.empty() || name[0] == u'/' || name[0] == u'\\') return true;
  if (name.size() >= 2 && name[1] == u':') return true;
  for (const char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'\\') return true;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find(u'/', begin);
    if (end == std::u16string::npos) end = name.size();
    const std::u16string_view part(name.data() + begin, end - begin);
    if (part == u"..") return true;
    begin = end + 1;
  }
  return false;
}

// The files that an extraction into folder makes, and which of them were there before.
struct ExtractionPlan {
  std::vector<std::u16string> fresh;  // targets that did not exist: removed on failure

  void rollBack() const {
    for (const std::u16string& path : fresh) removeFile(path);
  }
};

// Checks every member name of the opened archive (refusing the whole container for one
// hostile name) and notes the targets of the files that extracting into folder creates.
// Calls visit with every member of the opened archive and its name; one hostile name refuses
// the whole archive.
template <typename Visit>
void forEachMember(MxExtractArchive& archive, Visit visit) {
  MxPtr<MxIterator> it;
  archive.createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    MxString path;
    item->getPath(path, nullptr, true);
    const std::u16string name = path.isEmpty() ? std::u16string() : std::u16string(path.str());
    if (isHostileName(name)) throw MxException(kRefusedMemberName);
    visit(item, name);
  }
}

ExtractionPlan planExtraction(MxExtractArchiveFile& archive, const char16_t* folder,
                              bool keepPaths) {
  ExtractionPlan plan;
  forEachMember(archive, [&](MxArchiveItem* item, const std::u16string& name) {
    if (item->getFlags() & MxItemFlags::Folder) return;
    std::u16string stored = name;
    if (!keepPaths) {
      const size_t cut = stored.find_last_of(u'/');
      if (cut != std::u16string::npos) stored = stored.substr(cut + 1);
    }
    const std::u16string target = joinPath(folder, stored.c_str());
    if (!exists(target)) plan.fresh.push_back(target);
  });
  return plan;
}

void openContainer(MxPtr<MxExtractArchiveFile>& out, Frame& frame, const char16_t* archivePath,
                   uint32_t type) {
  mxOpenArchiveFile(out, frame.sessionObject(), frame.context.get(), archivePath, type, nullptr);
  if (!out) throw MxException(102);
}

void extractOptions(MxPtr<MxItemOptions>& out, uint32_t type) {
  mxCreateItemOptions(out, type);
  out->setOverwriteMode(kOverwriteReplace);
  out->setItemFlags(kNamesAsStored);
}

int decrypt(const char16_t* archivePath, const char16_t* folder, const char* password,
            const std::u16string* metaPath) {
  return guarded([&] {
    Frame frame(password);
    const uint32_t type = mxDetectArchiveFile(frame.sessionObject(), archivePath, nullptr);
    MxPtr<MxExtractArchiveFile> archive;
    openContainer(archive, frame, archivePath, type);
    MxPtr<MxItemOptions> options;
    extractOptions(options, type);
    const ExtractionPlan plan = planExtraction(*archive, folder, false);
    try {
      archive->extractFiles(frame.context.get(), u"*", folder, nullptr, options.get(), nullptr,
                            kExtractRecurse);
    } catch (...) {
      plan.rollBack();
      throw;
    }
    if (frame.failure()) {
      plan.rollBack();
      return static_cast<int>(frame.failure());
    }
    if (metaPath) {
      std::error_code ec;
      std::filesystem::remove(native(*metaPath), ec);
      if (ec) return kOtherFailure;
    }
    return 0;
  });
}

int readMember(const char16_t* archivePath, const char16_t* member, const char16_t* folder,
               char** out, bool detect) {
  if (!out) return kMetaFailure;
  *out = nullptr;
  if (!member) return kNoMemberName;
  const std::u16string memberPath = joinPath(folder, member);
  try {
    Frame frame;
    uint32_t type = kZip;
    if (detect) {
      type = mxDetectArchiveFile(frame.sessionObject(), archivePath, nullptr);
      std::printf("type: %d\n", static_cast<int>(type));
    }
    MxPtr<MxExtractArchiveFile> archive;
    openContainer(archive, frame, archivePath, type);
    MxPtr<MxItemOptions> options;
    extractOptions(options, type);
    const ExtractionPlan plan = planExtraction(*archive, folder, !detect);
    try {
      archive->extractFiles(frame.context.get(), member, folder, nullptr, options.get(), nullptr,
                            detect ? kExtractRecurse : kExtractKeepPaths);
    } catch (...) {
      plan.rollBack();
      throw;
    }
    if (frame.failure()) {
      plan.rollBack();
      return static_cast<int>(frame.failure());
    }
    // The member is looked up without regard to case, so what was extracted may bear another
    // name than the one read: whatever the extraction made goes, however the read ends.
    struct Cleanup {
      const ExtractionPlan& plan;
      const std::u16string& path;
      ~Cleanup() {
        removeFile(path);
        plan.rollBack();
      }
    } cleanup{plan, memberPath};
    if (!exists(memberPath)) return kNoMember;
    std::ifstream in(native(memberPath), std::ios::binary);
    if (!in) return kMetaFailure;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) return kMetaFailure;
    char* block = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (!block) return kMetaFailure;
    in.read(block, size);
    if (in.gcount() != size) {
      std::free(block);
      return kMetaFailure;
    }
    *out = block;
    return 0;
  } catch (const MxException& e) {
    return static_cast<int>(e.getStatus());
  } catch (...) {
    return kMetaFailure;
  }
}

// The Content member of an opened container: the root item of that name that is a file.
// A container holding a hostile name is refused as an extraction refuses it: it is no
// container of ours.
MxArchiveItem* findContent(MxExtractArchive& archive) {
  MxArchiveItem* content = nullptr;
  forEachMember(archive, [&](MxArchiveItem* item, const std::u16string& name) {
    if (!content && !(item->getFlags() & MxItemFlags::Folder) && name == kContentMemberName) content = item;
  });
  return content;
}

// Decrypts and inflates the Content member of the opened container into output (a hash
// stream, which the reader feeds and checks), with the toolkit's own checks; the sum of what
// came out in sum.
int contentOf(MxExtractArchive& archive, Frame& frame, MxHashStream* output, ContentSum& sum, int64_t* modified) {
  MxArchiveItem* content = findContent(archive);
  if (!content) return kNoContentMember;
  if (!output->getHash(MxHashAlg::Crc32)) output->addHashById(MxHashAlg::Crc32);
  sum.size = archive.extractItemToStream(frame.context.get(), content, output, MxOpenFlags::Extract);
  sum.crc = output->getValue32(MxHashAlg::Crc32);
  if (frame.failure()) return static_cast<int>(frame.failure());
  // Content that came out without the password was not encrypted: not taken (what came out
  // into output is the caller's to drop).
  if (frame.listener && frame.listener->readsSupplied() == 0) return kPlainContent;
  if (modified) {
    MxDate date;
    content->getDate(date, MX_DATE_MODIFY);
    *modified = 0;
    if (!date.isEmpty()) {
      const FILETIME ft = date.getFileTime();
      const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
      constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1601 to 1970 in 100 ns
      if (ticks > kEpochTicks) *modified = static_cast<int64_t>((ticks - kEpochTicks) * 100);
    }
  }
  return 0;
}

// A reader of the container at archivePath, opened without following a link: a link put
// under the name is not read as the file it points to.
class EntryReader {
 public:
  explicit EntryReader(const char16_t* archivePath)
      : fd_(::open(ostp::toNative(archivePath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
  ~EntryReader() {
    archive_.reset();
    file_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  bool opened() const { return fd_ >= 0; }
  MxExtractArchive& open(Frame& frame) {
    mxCreateFileStreamFromHandle(file_, fd_, MxFileStreamFlags::NotOwned);
    mxOpenArchiveStream(archive_, frame.sessionObject(), frame.context.get(), file_.get(), kZip, nullptr);
    if (!archive_) throw MxException(102);
    return *archive_;
  }

 private:
  int fd_;
  MxPtr<MxStream> file_;
  MxPtr<MxExtractArchive> archive_;
};

// contentOf the container at archivePath.
int contentTo(const char16_t* archivePath, const char* password, MxHashStream* output, ContentSum& sum,
              int64_t* modified) {
  EntryReader entry(archivePath);
  if (!entry.opened()) return kNoContainerFile;
  return guarded([&] {
    Frame frame(password);
    return contentOf(entry.open(frame), frame, output, sum, modified);
  });
}

// A sink that compares what is written with the bytes of an open file, from its start.
class CompareStream : public MxObjectImpl<MxStream> {
 public:
  explicit CompareStream(int fd) : fd_(fd), buffer_(1 << 16) {}
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void* data, uint32_t count) override {
    const char* p = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0 && equal_) {
      const size_t want = std::min<size_t>(left, buffer_.size());
      const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memcmp(buffer_.data(), p, static_cast<size_t>(n)) != 0) {
        equal_ = false;
        break;
      }
      position_ += static_cast<uint64_t>(n);
      p += n;
      left -= static_cast<uint32_t>(n);
    }
    written_ += count;
    return count;
  }
  void flush() override {}
  uint64_t seek(int64_t, uint32_t, int32_t) override { return written_; }
  uint64_t tell() override { return written_; }
  int32_t getDisk() override { return 0; }
  int32_t getDiskCount() override { return 1; }
  bool isOpen() override { return true; }
  MxPtr<MxStream> clone() override { return MxPtr<MxStream>(); }
  void close() override {}
  bool setSize(uint64_t) override { return false; }
  uint32_t getStat(MxStat*) override { return MxStreamCaps::Writable; }
  bool reserve(uint32_t, uint32_t) override { return true; }
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override {
    mxStreamCopyTo(this, destination, count, bytesRead, bytesWritten);
  }
  // Every byte written matched and the file holds no more than was written.
  bool equal() {
    if (!equal_) return false;
    char one;
    const ssize_t n = ::pread(fd_, &one, 1, static_cast<off_t>(position_));
    return n == 0;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  uint64_t position_ = 0;
  uint64_t written_ = 0;
  bool equal_ = true;
};

// The toolkit's status for a failed system call on a file.
uint32_t fileStatus(int error, bool writing) {
  lastCallError = error;
  switch (error) {
    case ENOENT: return MxFsStatus::FileNotFound;
    case EACCES:
    case EPERM: return MxFsStatus::AccessDenied;
    case EEXIST: return MxFsStatus::Exists;
    case ENOSPC:
    case EDQUOT: return MxFsStatus::DiskFull;
    default: return writing ? MxFsStatus::WriteFault : MxFsStatus::ReadFault;
  }
}

// All of count bytes at offset, or fewer at the end of the file; throws on a failure.
size_t readAt(int fd, void* into, size_t count, uint64_t offset) {
  char* p = static_cast<char*>(into);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw MxException(fileStatus(errno, false));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void writeAt(int fd, const void* from, size_t count, uint64_t offset) {
  const char* p = static_cast<const char*>(from);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw MxException(fileStatus(n < 0 ? errno : ENOSPC, true));
    done += static_cast<size_t>(n);
  }
}

// Seeks as the toolkit's file streams do: no position before the start.
uint64_t seekedTo(uint64_t position, uint64_t size, int64_t offset, uint32_t origin) {
  const uint64_t base = origin == MxSeek::Begin ? 0 : origin == MxSeek::Current ? position : size;
  if (offset < 0 && static_cast<uint64_t>(-offset) > base) throw MxException(MxStatus::SeekNotSupported);
  return base + static_cast<uint64_t>(offset);
}

// The source file as the writer reads it, through a descriptor of the caller's, up to the
// size its stat gave: the bytes are summed (count, CRC-32, and unless the caller knows it, the
// content hash) the first time they pass, however often the writer goes back over them.
class SourceStream : public MxObjectImpl<MxStream> {
 public:
  SourceStream(int fd, uint64_t size, bool hashing)
      : fd_(fd), size_(size), hashing_(hashing), crc_(mxCreateHashStream(nullptr, MxHashAlg::Crc32)) {}
  uint32_t read(void* into, uint32_t count) override {
    if (position_ >= size_) return 0;
    const size_t n = readAt(fd_, into, static_cast<size_t>(std::min<uint64_t>(count, size_ - position_)), position_);
    if (n == 0) {
      size_ = position_;  // the file ends sooner than its stat said
      return 0;
    }
    if (position_ > summed_) {
      skipped_ = true;
    } else if (position_ + n > summed_) {
      const char* fresh = static_cast<const char*>(into) + (summed_ - position_);
      const size_t length = static_cast<size_t>(position_ + n - summed_);
      crc_->write(fresh, static_cast<uint32_t>(length));
      if (hashing_) hasher_.update(fresh, length);
      summed_ += length;
    }
    position_ += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t write(const void*, uint32_t) override { throw MxException(MxStatus::NotWritable); }
  void flush() override {}
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    return position_ = seekedTo(position_, size_, offset, origin);
  }
  uint64_t tell() override { return position_; }
  int32_t getDisk() override { return 0; }
  int32_t getDiskCount() override { return 1; }
  bool isOpen() override { return true; }
  MxPtr<MxStream> clone() override { return MxPtr<MxStream>(); }
  void close() override {}
  bool setSize(uint64_t) override { return false; }
  uint32_t getStat(MxStat*) override {
    return MxStreamCaps::Readable | MxStreamCaps::ReadAccess | MxStreamCaps::Rewindable | MxStreamCaps::RelativeSeek |
           (position_ >= size_ ? MxStreamCaps::AtEnd : 0);
  }
  bool reserve(uint32_t, uint32_t) override { return false; }
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override {
    mxStreamCopyTo(this, destination, count, bytesRead, bytesWritten);
  }
  // What was summed, and whether it is the whole run of bytes from the start.
  bool sum(ContentSum& out, std::string& hash) {
    out.size = summed_;
    out.crc = crc_->getValue32(MxHashAlg::Crc32);
    if (hashing_) hash = hasher_.finish();
    return !skipped_;
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t position_ = 0;
  uint64_t summed_ = 0;
  bool skipped_ = false;
  bool hashing_;
  MxPtr<MxHashStream> crc_;
  ContentHasher hasher_;
};

// The container file of writeCheckedContainer. While the writer works, the container's bytes
// stay in memory (up to kKeptBytes; a larger one goes to the file as it is written, and back
// again where the writer completes a header) and reach the file in one write at the end.
// readBack then serves the bytes of the file as they are on the disk: read whole into memory
// when small, else straight from the file.
class ContainerFile : public MxObjectImpl<MxStream> {
 public:
  static constexpr uint64_t kKeptBytes = 1 << 20;

  explicit ContainerFile(int fd) : fd_(fd) { bytes_.reserve(16 << 10); }
  uint32_t read(void* into, uint32_t count) override {
    if (position_ >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - position_));
    if (kept_) {
      std::memcpy(into, bytes_.data() + position_, n);
    } else if (readAt(fd_, into, n, position_) != n) {
      throw MxException(MxFsStatus::ReadFault);
    }
    position_ += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t write(const void* data, uint32_t count) override {
    if (kept_ && position_ + count > kKeptBytes) {
      writeAt(fd_, bytes_.data(), static_cast<size_t>(size_), 0);
      kept_ = false;
      std::vector<char>().swap(bytes_);
    }
    if (kept_) {
      if (position_ + count > bytes_.size()) bytes_.resize(static_cast<size_t>(position_ + count));
      std::memcpy(bytes_.data() + position_, data, count);
    } else {
      writeAt(fd_, data, count, position_);
    }
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }
  void flush() override {}
  uint64_t seek(int64_t offset, uint32_t origin, int32_t) override {
    return position_ = seekedTo(position_, size_, offset, origin);
  }
  uint64_t tell() override { return position_; }
  int32_t getDisk() override { return 0; }
  int32_t getDiskCount() override { return 1; }
  bool isOpen() override { return true; }
  MxPtr<MxStream> clone() override { return MxPtr<MxStream>(); }
  void close() override {}
  bool setSize(uint64_t size) override {
    if (kept_) {
      bytes_.resize(static_cast<size_t>(size));
    } else if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return false;
    }
    size_ = size;
    position_ = size;
    return true;
  }
  uint32_t getStat(MxStat*) override {
    return MxStreamCaps::Readable | MxStreamCaps::Writable | MxStreamCaps::Rewindable | MxStreamCaps::RelativeSeek |
           MxStreamCaps::Resizable | MxStreamCaps::ReadAccess | (position_ >= size_ ? MxStreamCaps::AtEnd : 0);
  }
  bool reserve(uint32_t count, uint32_t) override {
    static const char zeros[4096] = {};
    for (uint32_t left = count; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, sizeof zeros);
      write(zeros, n);
      left -= n;
    }
    return true;
  }
  void copyTo(MxStream* destination, uint64_t count, uint64_t* bytesRead, uint64_t* bytesWritten) override {
    mxStreamCopyTo(this, destination, count, bytesRead, bytesWritten);
  }

  // The bytes still in memory reach the file.
  void finish() {
    if (kept_) writeAt(fd_, bytes_.data(), static_cast<size_t>(size_), 0);
  }
  // From now on the stream reads the file as it is on the disk (size bytes): a small file is
  // read whole at once. The content hash of those bytes goes to hash.
  void readBack(uint64_t size, std::string& hash) {
    ContentHasher hasher;
    size_ = size;
    position_ = 0;
    kept_ = size <= kKeptBytes;
    if (kept_) {
      bytes_.resize(static_cast<size_t>(size));
      if (readAt(fd_, bytes_.data(), bytes_.size(), 0) != bytes_.size()) throw MxException(MxFsStatus::ReadFault);
      hasher.update(bytes_.data(), bytes_.size());
    } else {
      std::vector<char>().swap(bytes_);
      std::vector<char> block(1 << 20);
      for (uint64_t at = 0; at < size && at < kFileHashLimit;) {
        const size_t n = readAt(fd_, block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), size - at)), at);
        if (n == 0) throw MxException(MxFsStatus::ReadFault);
        hasher.update(block.data(), n);
        at += n;
      }
    }
    hash = hasher.finish();
  }
  // The file's bytes when readBack holds them all in memory, else null.
  const std::vector<char>* heldBytes() const { return kept_ ? &bytes_ : nullptr; }

 private:
  int fd_;
  std::vector<char> bytes_;
  bool kept_ = true;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

int lastContainerError() { return lastCallError; }

std::string writeFailureText(int status) {
  // What the system said, where a system call failed: too many open files, a file larger
  // than the process may write, an I/O error.
  if ((status == MxFsStatus::WriteFault || status == MxFsStatus::ReadFault || status == MxFsStatus::Failed ||
       status == MxFsStatus::DiskFull) &&
      lastCallError != 0)
    return std::strerror(lastCallError);
  switch (status) {
    case MxFsStatus::DiskFull: return std::strerror(ENOSPC);
    case MxFsStatus::WriteProtected: return std::strerror(EROFS);
    case MxFsStatus::WriteFault: return "a write error";
    default: return {};
  }
}

int zip_content_equals_w(const char16_t* archive, const char* password, int fd, bool& equal) {
  equal = false;
  MxPtr<CompareStream> compare;
  MxPtr<MxHashStream> sink;
  try {
    compare = new CompareStream(fd);
    sink = mxCreateHashStream(compare.get(), MxHashAlg::Crc32);
  } catch (...) {
    return kOtherFailure;
  }
  ContentSum sum;
  const int r = contentTo(archive, password, sink.get(), sum, nullptr);
  if (r == 0) equal = compare->equal();
  return r;
}

int zip_meta_probe_w(const char16_t* archivePath, const char16_t* metaName) {
  EntryReader entry(archivePath);
  if (!entry.opened()) return kNoContainerFile;
  return guarded([&] {
    Frame frame;
    MxExtractArchive* archive = &entry.open(frame);
    MxArchiveItem* meta = nullptr;
    MxPtr<MxIterator> it;
    archive->createIterator(it, MxItemKind::Both, true, 0, 0);
    while (it && it->hasNext() && !meta) {
      MxArchiveItem* item = it->next();
      if (!item || (item->getFlags() & MxItemFlags::Folder)) continue;
      MxString path;
      item->getPath(path, nullptr, true);
      if (!path.isEmpty() && std::u16string(path.str()) == metaName) meta = item;
    }
    if (!meta) return kNoContentMember;
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
    archive->extractItemToStream(frame.context.get(), meta, sink.get(), MxOpenFlags::Extract);
    return frame.failure() ? static_cast<int>(frame.failure()) : 0;
  });
}

bool fileContentSum(const std::u16string& path, ContentSum& out, std::string* contentHash) {
  const int fd = ::open(ostp::toNative(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  try {
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
    std::optional<ContentHasher> hasher;
    if (contentHash != nullptr) hasher.emplace();
    // Not zeroed (every byte used is read first), and small enough to stay off the mapped
    // allocations: this runs once per container.
    constexpr size_t kBuffer = 1 << 16;
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    uint64_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      sink->write(buffer.get(), static_cast<uint32_t>(n));
      if (hasher) hasher->update(buffer.get(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
    }
    out.size = size;
    out.crc = sink->getValue32(MxHashAlg::Crc32);
    if (ok && hasher) *contentHash = hasher->finish();
  } catch (...) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

std::u16string containerMismatch(const std::u16string& container, const char* password,
                                 const std::u16string& source, std::string* sourceHash, uint64_t* sourceSize) {
  ContentSum inside;
  if (!fileContentSum(source, inside, sourceHash)) return u"its source could not be read back";
  if (sourceSize != nullptr) *sourceSize = inside.size;
  ContentSum held;
  const int r = zip_content_sum_w(container.c_str(), password, held);
  if (r != 0) return u"the container written could not be read back (status " + wide(std::to_string(r).c_str()) + u")";
  if (held.size != inside.size) {
    return u"the container written holds " + wide(std::to_string(held.size).c_str()) + u" of " +
           wide(std::to_string(inside.size).c_str()) + u" bytes";
  }
  if (!(held == inside)) return u"the container written does not hold the file's bytes (CRC-32 differs)";
  return {};
}

CheckedContainer writeCheckedContainer(const std::u16string& source, const std::u16string& archive,
                                       const char* password, const char16_t* metaName, const std::string& text,
                                       uint32_t attributes, int compress, const std::function<void()>& written,
                                       int givenSourceFd, int givenContainerFd, const std::string* sourceHash) {
  CheckedContainer out;
  if (!metaName || text.empty() || text.size() > UINT32_MAX) {
    out.status = kMembersMissing;
    return out;
  }
  // The descriptors of the call, closed however it ends; a container file it made is
  // removed again unless it was written whole.
  struct Files {
    std::string path;
    int source = -1;  // opened here
    int container = -1;
    bool given = false;  // the caller's descriptor: neither closed nor removed here
    bool written = false;
    ~Files() {
      if (source >= 0) ::close(source);
      if (given) return;
      if (container >= 0) ::close(container);
      if (container >= 0 && !written) ::unlink(path.c_str());
    }
  } files{givenContainerFd >= 0 ? std::string() : ostp::toNative(archive)};
  if (givenContainerFd >= 0) {
    files.container = givenContainerFd;
    files.given = true;
  }
  int& fd = files.container;
  const std::string& archivePath = files.path;
  MxPtr<SourceStream> summed;
  MxPtr<ContainerFile> file;
  out.status = guarded([&] {
    Frame frame(password);
    MxItemOptions* contentOptions = memberOptions(true, compress);
    MxItemOptions* metaOptions = memberOptions(false, compress);
    // The source as adding it from disk would take it; a file that is not there or cannot
    // be read is a member that could not be added. It is opened without following a link:
    // a link put under the name since the source was listed is a source that is gone.
    MxStat stat;
    int sourceFd = givenSourceFd;
    if (sourceFd < 0)
      sourceFd = files.source = ::open(ostp::toNative(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // No descriptor left for it is no missing source.
    if (sourceFd < 0 && (errno == EMFILE || errno == ENFILE)) throw MxException(fileStatus(errno, false));
    if (sourceFd < 0 || !memberStatOf(stat, sourceFd, source, kContentMemberName, contentOptions))
      return kMembersMissing;
    if (stat.getSize() != 0) summed = new SourceStream(sourceFd, stat.getSize(), sourceHash == nullptr);
    if (!files.given) {
      fd = ::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST && ::unlink(archivePath.c_str()) == 0)
        fd = ::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) throw MxException(fileStatus(errno, true));
    }
    file = new ContainerFile(fd);
    MxPtr<MxCreateArchive> writer;
    mxCreateArchiveStream(writer, frame.sessionObject(), frame.context.get(), file.get(), kZip, nullptr);
    if (!writer) throw MxException(MxStatus::NullObject);
    writer->setFlags(writer->getFlags() | MxWriterFlags::NoReopen);
    MxArchiveItem* content = nullptr;
    try {
      content = writer->addItem(frame.context.get(), stat, nullptr, summed.get(), contentOptions);
    } catch (const MxException&) {
      // The writer told the listeners the item's status.
    }
    if (!content) return dropArchive(frame, writer);
    const MetaText meta{metaName, &text, attributes};
    if (!addMetaText(*writer, frame.context.get(), meta, metaOptions)) return dropArchive(frame, writer);
    MxPtr<MxObject> result;
    writer->commit(result, frame.context.get());
    if (writer->getItemCount(kFilesAndFolders, false) < 2) return kMembersMissing;
    file->finish();
    if (::fsync(fd) != 0) throw MxException(fileStatus(errno, true));
    return 0;
  });
  if (out.status != 0) return out;
  files.written = true;
  if (written) written();

  // The check: the file's bytes as the disk now has them, against what the writer read.
  out.mismatch = [&]() -> std::u16string {
    ContentSum inside;
    if (summed && !summed->sum(inside, out.sourceHash)) return u"its source could not be read back";
    if (!summed) out.sourceHash = ContentHasher().finish();
    else if (sourceHash != nullptr) out.sourceHash = *sourceHash;
    out.sourceSize = inside.size;
    ContentSum held;
    const int r = guarded([&] {
      out.container = SourceIdentity::ofOpen(fd);
      if (!out.container) throw MxException(MxFsStatus::ReadFault);
      file->readBack(static_cast<uint64_t>(out.container->size), out.containerHash);
      // A container read whole is checked straight from its bytes; the toolkit's reader
      // judges any other, and one that this check does not take.
      if (const std::vector<char>* bytes = file->heldBytes();
          bytes && containerBytesContentSum(bytes->data(), bytes->size(), password, held))
        return 0;
      Frame frame(password);
      MxPtr<MxExtractArchive> reader;
      mxOpenArchiveStream(reader, frame.sessionObject(), frame.context.get(), file.get(), kZip, nullptr);
      if (!reader) throw MxException(MxStatus::NullObject);
      MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
      return contentOf(*reader, frame, sink.get(), held, nullptr);
    });
    if (r != 0) return u"the container written could not be read back (status " + wide(std::to_string(r).c_str()) + u")";
    if (held.size != inside.size) {
      return u"the container written holds " + wide(std::to_string(held.size).c_str()) + u" of " +
             wide(std::to_string(inside.size).c_str()) + u" bytes";
    }
    if (!(held == inside)) return u"the container written does not hold the file's bytes (CRC-32 differs)";
    return {};
  }();
  if (!out.mismatch.empty()) {
    out.containerHash.clear();
    out.container.reset();
  }
  return out;
}

int zip_content_sum_w(const char16_t* archive, const char* password, ContentSum& out) {
  MxPtr<MxHashStream> sink;
  try {
    sink = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
  } catch (...) {
    return kOtherFailure;
  }
  return contentTo(archive, password, sink.get(), out, nullptr);
}

int zip_content_to_fd_w(const char16_t* archive, const char* password, int fd, ContentSum& sum,
                        int64_t* modified) {
  MxPtr<MxHashStream> sink;
  try {
    MxPtr<MxStream> file;
    mxCreateFileStreamFromHandle(file, fd, MxFileStreamFlags::NotOwned);
    sink = mxCreateHashStream(file.get(), MxHashAlg::Crc32);
  } catch (...) {
    return kOtherFailure;
  }
  return contentTo(archive, password, sink.get(), sum, modified);
}

int zipenc(const char* source, const char* archive, const char* password) {
  const std::u16string s = wide(source), a = wide(archive);
  return encryptPlain(orNull(source, s), orNull(archive, a), password);
}

int zipenc_w(const char16_t* source, const char16_t* archive, const char* password) {
  return encryptPlain(source, archive, password);
}

int zipenc_meta(const char* source, const char* archive, const char* password,
                const char* metaFile, int compress) {
  const std::u16string s = wide(source), a = wide(archive), m = wide(metaFile);
  return encryptMeta(orNull(source, s), orNull(archive, a), password, orNull(metaFile, m), compress,
                     false);
}

int zipenc_meta_w(const char16_t* source, const char16_t* archive, const char* password,
                  const char16_t* metaFile, int compress) {
  return encryptMeta(source, archive, password, metaFile, compress, true);
}

int zipenc_meta_text_w(const char16_t* source, const char16_t* archive, const char* password,
                       const char16_t* metaName, const std::string& text, uint32_t attributes, int compress) {
  if (!metaName || text.empty() || text.size() > UINT32_MAX) return kMembersMissing;
  const MetaText meta{metaName, &text, attributes};
  return encryptMeta(source, archive, password, nullptr, compress, true, &meta);
}

int zipdec(const char* archive, const char* folder, const char* password) {
  const std::u16string a = wide(archive), f = wide(folder);
  return decrypt(orNull(archive, a), orNull(folder, f), password, nullptr);
}

int zipdec_meta(const char* archive, const char* folder, const char* password, const char*) {
  return zipdec(archive, folder, password);
}

int zipdec_w(const char16_t* archive, const char16_t* folder, const char* password) {
  return decrypt(archive, folder, password, nullptr);
}

int zipdec_meta_w(const char16_t* archive, const char16_t* folder, const char* password,
                  const char16_t* metaName) {
  if (!metaName) return kOtherFailure;
  const std::u16string metaPath = joinPath(folder, metaName);
  return decrypt(archive, folder, password, &metaPath);
}

int zip_update_meta_w(const char16_t* archive, const char16_t* metaFile) {
  return guarded([&] {
    Frame frame;  // no password: the other members are copied as they are stored
    MxPtr<MxItemOptions> options;
    mxCreateItemOptions(options, kZip);
    options->setCompressMethod(kDeflate, kBestLevel, 0);
    options->setPathMode(0);
    options->setOverwriteMode(kOverwriteUpdate);
    options->setEncryption(0, 0, kEncryptionFlags);
    MxPtr<MxArchiveOptionsCD> archiveOptions;
    mxCreateArchiveOptions(archiveOptions, kZip);
    MxPtr<MxDelayArchive> update;
    mxOpenDelayFile(update, frame.sessionObject(), frame.context.get(), archive, kDetectType,
                    archiveOptions.get());
    if (!update) throw MxException(102);
    auto* add = static_cast<MxArchiveAddFile*>(update->getInterface(MxClsid::CreateArchiveFile));
    if (!add) throw MxException(102);
    // A metadata file that was not taken would leave the old member in place under a result
    // of success: the container is not rewritten.
    if (!add->addFile(frame.context.get(), metaFile, nullptr, nullptr, options.get(), nullptr,
                      kAddFlags) ||
        frame.failure())
      return frame.failure() ? static_cast<int>(frame.failure()) : kOtherFailure;
    update->commit(frame.context.get(), archive, nullptr, nullptr, nullptr, 0);
    return 0;
  });
}

int get_zip_meta(const char* archive, const char* member, const char* folder, char** out) {
  const std::u16string a = wide(archive), m = wide(member), f = wide(folder);
  return readMember(orNull(archive, a), orNull(member, m), orNull(folder, f), out, true);
}

int get_zip_meta_w(const char16_t* archive, const char16_t* member, const char16_t* folder,
                   char** out) {
  return readMember(archive, member, folder, out, false);
}

}  // namespace Ostrel
