/*
 * Reads RAR archives through a layer that opens files by name and gives out headers in order, so a
 * member is found by its position in that order. readDirectory walks the headers and builds the
 * item tree. Extraction opens the archive again, moves forward to the member, has the layer write
 * it to a file in a private folder and reads that file back as a stream. While the layer works, a
 * record registered in the callback table links its password and volume requests to the reader and
 * the caller's context. Failures noted in that record become an exception in readDirectory and an
 * item status in enumerateItems.
 */
#include "formats/RarExtractArchive.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxPasswordListener.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxVolumeListener.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
#include "core/FileStream.h"
#include "core/MxThrow.h"
#include "crypto/CryptoAlgTable.h"
#include "formats/FormatSupport.h"
#include "formats/RarCallbackTable.h"
#include "ostplatform/privatefolder.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"

namespace {

constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kFailed = 5;
constexpr uint32_t kWrongPassword = 6;
constexpr uint32_t kNoPasswordListener = 8;
constexpr uint32_t kNoPassword = 11;
constexpr uint32_t kRestricted = 510;
constexpr uint32_t kBadArchive = 1226;
constexpr uint32_t kNoFileName = 1228;
constexpr uint32_t kCommentBuffer = 16384;
constexpr uint16_t kItemEncrypted = 0x200;

// The file system's own form of a toolkit path: "/" between folders, UTF-8.
std::string nativeOf(const char16_t* path) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  try {
    // A conversion failure is reported with the same status as a null path.
    return ostp::nativePath(path);
  } catch (const std::exception&) {
    MX_THROW(MxStatus::InvalidArgument);
  }
}

MxString wideOf(const char* text) {
  std::u16string wide;
  // Text that is not valid UTF-8 is taken in the Ansi code page instead, so a name is still
  // produced.
  if (text && ostp::decodeUtf8(text, wide)) return MxString(wide.c_str());
  return MxString(text ? text : "", MxNpos, MxCodePage::Ansi);
}

// The volume number a volume name stands for: N - 1 for "...partN...", else 1.
int32_t volumeNumberOf(const MxString& fileName) {
  std::string name;
  ostp::encodeUtf8(fileName.str(), name);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last "part" counts: "party.part03.rar" gives 3 - 1 = 2. If that one has no digit after it,
  // the name is treated as having no number.
  const size_t at = name.rfind("part");
  if (at != std::string::npos && at + 4 < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 4]))) {
    long n = 0;
    // The bound on n ends the loop by 999999 at the latest, so a long run of digits cannot
    // overflow.
    for (size_t i = at + 4; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && n < 100000; ++i)
      n = n * 10 + (name[i] - '0');
    return static_cast<int32_t>(n - 1);
  }
  return 1;
}

// Puts text into the layer's volume buffer; false when it does not fit.
bool putVolume(intptr_t buffer, const std::string& text) {
  // A text exactly as long as the buffer is refused too, because the terminator needs a byte.
  if (text.size() >= ostp::kRarVolumeBuffer) return false;
  std::memcpy(reinterpret_cast<char*>(buffer), text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Turns a code of the RAR layer into the toolkit's exception. The name is used for the file errors
// alone, which also carry errno.
[[noreturn]] void raiseRarError(int code, const char16_t* name) {
  switch (code) {
    case ostp::RarError::NoMemory: MX_THROW(MxStatus::NoMemory);
    case ostp::RarError::BadData: MX_THROW(1002);
    case ostp::RarError::BadArchive:
    case ostp::RarError::UnknownFormat: MX_THROW(kBadArchive);
    case ostp::RarError::Open:
    case ostp::RarError::Create: MX_THROW_FILE(302, name, static_cast<uint32_t>(errno));
    case ostp::RarError::Close: MX_THROW_FILE(300, name, static_cast<uint32_t>(errno));
    case ostp::RarError::Read: MX_THROW_FILE(305, name, static_cast<uint32_t>(errno));
    case ostp::RarError::Write: MX_THROW_FILE(306, name, static_cast<uint32_t>(errno));
    default:
      // An unknown code is still a failure: it never reads as success.
      MX_THROW(kBadArchive);
  }
}

// Answers the RAR layer's requests during an operation. The key is looked up in the table rather
// than used as a pointer, so a request that comes after the record's scope has ended finds none.
// No exception may travel through the layer's own frames, so one thrown here ends as -1.
int rarCallback(uint32_t message, intptr_t key, intptr_t p1, intptr_t p2) {
  try {
    if (message == ostp::RarMessage::NeedPassword) {
      // Cleared first, so the returns below that supply nothing leave an empty password. The zeros
      // also terminate a password copied in later, which is why its size must be less than p2.
      if (p1 && p2 > 0) std::memset(reinterpret_cast<void*>(p1), 0, static_cast<size_t>(p2));
      RarCallbackRecord* record = RarCallbackTable::instance().find(static_cast<int32_t>(key));
      if (!record || !record->context || !p1 || p2 <= 0) return 0;
      if (isRestrictedCryptoMode()) {
        record->status = kRestricted;
        return -1;
      }
      RarExtractArchive* reader = record->reader;
      const MxBuffer& cached = reader->passwordCache();
      // A cached password answers without the listener, for single items as well as for the
      // archive.
      if (cached.size() != 0) {
        if (cached.size() < static_cast<uint32_t>(p2)) std::memcpy(reinterpret_cast<void*>(p1), cached.base(), cached.size());
        return 0;
      }
      ArchiveContext* context = ExtractArchive::contextOf(record->context);
      MxPtr<MxPasswordListener> listener;
      if (context) context->getPasswordListener(listener);
      if (!listener) {
        record->status = kNoPasswordListener;
        return 0;
      }
      MxStat stat;
      uint32_t flags = 1;
      // Without an item the request concerns the archive as a whole, as during listing: the
      // listener then gets the archive's path and the flags 17 instead of 1.
      if (record->item) {
        record->item->getStat(stat, 0, nullptr);
      } else {
        flags = 17;
        stat.setName(reader->archivePath().str());
      }
      MxBuffer password;
      if (listener->getPassword(static_cast<MxExtractArchive*>(reader), &stat, flags, 0, 0, password, nullptr) != 0) {
        password.zeroMemory();
        record->status = kNoPassword;
        return 0;
      }
      if (password.size() < static_cast<uint32_t>(p2)) {
        std::memcpy(reinterpret_cast<void*>(p1), password.base(), password.size());
        // Only a password given for the whole archive is kept. One given for an item is asked for
        // again with the next item that needs it.
        if (!record->item) reader->setPasswordCache(password.base(), password.size());
      } else {
        record->status = kNoPassword;
      }
      password.zeroMemory();
      return 0;
    }
    if (message != ostp::RarMessage::ChangeVolume || !p1) return 0;
    RarCallbackRecord* record = RarCallbackTable::instance().find(static_cast<int32_t>(key));
    if (p2 == ostp::RarVolumeNotify) {
      if (!record) return -1;
      // A name is recorded only if the listener was asked for it. One taken from the known names
      // is already in the list.
      if (record->askedVolume >= 0 && record->askCount > 0)
        record->reader->setVolumeName(static_cast<size_t>(record->askedVolume),
                                      wideOf(reinterpret_cast<const char*>(p1)).str());
      // Cleared so that a later request for the same volume starts again with its known name.
      record->askedVolume = -1;
      record->askCount = 0;
      return 0;
    }
    if (p2 != ostp::RarVolumeAsk) return 0;
    ArchiveContext* context = record ? ExtractArchive::contextOf(record->context) : nullptr;
    auto* listener = context ? static_cast<MxVolumeListener*>(context->getInterface(MxIid::VolumeListener)) : nullptr;
    if (!listener) return -1;
    // Copied out because the answer is written into the same buffer.
    const std::string tried = reinterpret_cast<const char*>(p1);
    const size_t cut = tried.rfind('/');
    if (cut == std::string::npos) return -1;
    const MxString fileName = wideOf(tried.substr(cut + 1).c_str());
    MxString folder = wideOf(tried.substr(0, cut + 1).c_str());
    const int32_t volume = volumeNumberOf(fileName);
    // The known name is tried at the first request for a volume. A second request for the same
    // volume means that name did not serve, so it goes on to the listener.
    if (volume != record->askedVolume) {
      record->askedVolume = volume;
      record->askCount = 0;
      const char16_t* known = volume >= 0 ? record->reader->volumeName(static_cast<size_t>(volume)) : nullptr;
      if (known && *known) return putVolume(p1, nativeOf(known)) ? 0 : -1;
    }
    ++record->askCount;
    // The folder goes in as the one just tried, and the listener may change it. The file name
    // stays as the layer asked for it.
    if (listener->ask(volume, 0, fileName.str(), folder) != 0) return -1;
    if (!folder.isEmpty() && !folder.endsWith(u'/')) folder += u"/";
    MxString path = folder;
    path += fileName.str();
    return putVolume(p1, nativeOf(path.str())) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

RarExtractArchive::RarExtractArchive() { flags_ |= MxReaderFlags::OrderOnly; }

RarExtractArchive::~RarExtractArchive() {
  closeHandle();
  passwordCache_.zeroMemory();
  passwordCache_.release();
  // Comes after closeHandle, so the layer has let go of the archive before the folder is removed.
  // The name is empty if no member was ever extracted.
  if (!privateFolder_.empty()) ostp::removePrivateFolder(privateFolder_);
}

void* RarExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::RarExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

void RarExtractArchive::setPasswordCache(const void* password, uint32_t size) {
  // The old password is wiped before it is let go.
  passwordCache_.zeroMemory();
  passwordCache_.release();
  if (size != 0) passwordCache_.assign(password, size);
}

const char16_t* RarExtractArchive::volumeName(size_t index) const {
  // An index that was passed over when the list grew gives an empty string rather than null, so
  // callers must test for both.
  return index < volumeNames_.size() ? volumeNames_[index].str() : nullptr;
}

void RarExtractArchive::setVolumeName(size_t index, const char16_t* name) {
  // The index can come from digits in a file name, up to 999998, and the list grows to hold it.
  // Larger indexes are dropped to bound that growth.
  if (index > 100000) return;
  if (volumeNames_.size() <= index) volumeNames_.resize(index + 1);
  volumeNames_[index] = MxString(name ? name : u"");
}

bool RarExtractArchive::setStream(MxStream* stream) {
  if (!ExtractArchive::setStream(stream)) return false;
  const MxString path = archiveStreamPath(stream);
  // The layer opens the archive by its name and not through the stream, so a stream without a path
  // cannot be used.
  if (path.isEmpty()) MX_THROW(kNoFileName);
  archivePath_ = path;
  return true;
}

void RarExtractArchive::closeHandle() {
  if (handle_) ostp::rarCloseArchive(handle_);
  handle_ = nullptr;
}

// Starts the archive again from its first header, closing an earlier handle. The record must
// already be registered by a RarCallbackScope, because its key is what the callback will be given.
void RarExtractArchive::openHandle(uint32_t mode, RarCallbackRecord& record) {
  closeHandle();
  const std::string path = nativeOf(archivePath_.str());
  std::vector<char> comment(mode == ostp::RarOpenMode::List ? kCommentBuffer : 0);
  ostp::RarOpenData data;
  data.archiveName = path.c_str();
  data.openMode = mode;
  data.commentBuffer = comment.empty() ? nullptr : comment.data();
  data.commentBufferSize = static_cast<uint32_t>(comment.size());
  handle_ = ostp::rarOpenArchive(&data);
  // A handle may come back together with an error, so both are tested. With no handle and no code,
  // the failure counts as an open error.
  if (!handle_ || data.openResult != 0) {
    closeHandle();
    raiseRarError(data.openResult != 0 ? static_cast<int>(data.openResult) : ostp::RarError::Open, archivePath_.str());
  }
  ostp::rarSetCallback(handle_, &rarCallback, record.key);
}

std::string RarExtractArchive::tempName() {
  // The folder is made at the first extraction and kept until the reader is destroyed. The counter
  // then gives each call a name of its own inside it.
  if (privateFolder_.empty()) {
    const char16_t* parent = options_ ? options_->getTempFolder() : nullptr;
    privateFolder_ = ostp::makePrivateFolder(parent ? parent : u"");
    if (privateFolder_.empty()) privateFolder_ = ostp::makePrivateFolder(u"");
    if (privateFolder_.empty()) MX_THROW_FILE(303, parent ? parent : u"", static_cast<uint32_t>(errno));
  }
  return nativeOf(privateFolder_.c_str()) + "m" + std::to_string(++tempCounter_);
}

MxArchiveItem* RarExtractArchive::listedItem(uint32_t index) const {
  return index < items_.size() ? items_[index].get() : nullptr;
}

MxArchiveItem* RarExtractArchive::makeItem(const ostp::RarHeader* header, uint32_t index) {
  if (!header) MX_THROW(MxStatus::InvalidArgument);
  if (!root_) MX_THROW(MxStatus::NullObject);
  // Widened before the addition, so the highest 32-bit index gives 4294967296 and not 0.
  countItem(uint64_t{index} + 1);
  MxPtr<RarArchiveItem> item = createRarArchiveItem();
  item->setAttributes(header->fileAttr);
  item->setHeader(header->flags, header->method, header->fileCrc);
  if (header->commentBuffer && header->commentSize != 0)
    item->setComment(MxString(header->commentBuffer, header->commentSize, MxCodePage::Ansi).str());
  item->setName(header->fileName);
  // The layer gives sizes in two halves: high 1 and low 16 make 4294967312.
  item->setCompressedSize((static_cast<uint64_t>(header->packSizeHigh) << 32) | header->packSize);
  item->setSize((static_cast<uint64_t>(header->unpSizeHigh) << 32) | header->unpSize);
  // The DOS date is in the upper 16 bits and the time in the lower: 0x58216000 is 1 January 2024,
  // 12:00.
  item->setModifyDate(static_cast<uint16_t>(header->fileTime >> 16), static_cast<uint16_t>(header->fileTime));
  // The offset is the member's place in header order, not a byte position. extractToTemp counts
  // headers up to it.
  item->setDataOffset(index, 0, 0);
  if (header->flags & ostp::RarFileFlags::Encrypted) item->setFlags(kItemEncrypted, kItemEncrypted);
  // A link: its member holds none of the data (extraction skips it rather than write it empty).
  if (header->flags & ostp::RarFileFlags::Link) item->setFlags(MxItemFlags::Link, MxItemFlags::Link);
  MxArchiveItem* placed = root_->addItemByPath(item.get(), 0);
  // If the tree does not take the new item, the one found under that name stands in for it. That
  // may be none, so an entry of items_ can be empty; enumerateItems passes over such entries.
  if (!placed) placed = root_->findItem(header->fileName, MxItemKind::Both);
  if (items_.size() <= index) items_.resize(index + 1);
  items_[index] = placed;
  return placed;
}

bool RarExtractArchive::readDirectory(MxObject* contextObject) {
  if (!stream_ || !root_) MX_THROW(MxStatus::NullObject);
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  RarCallbackRecord record;
  record.context = contextObject;
  record.reader = this;
  RarCallbackScope scope(record);
  // Opened before the begin notice, so a failure to open the archive raises neither a begin nor an
  // end notice.
  openHandle(ostp::RarOpenMode::List, record);
  if (volumeNames_.empty()) volumeNames_.resize(1);
  // Volume 0 is the archive itself. Names learned for later volumes stay in the list.
  volumeNames_[0] = archivePath_;
  items_.clear();
  try {
    if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 0) == 4) MX_THROW(kCancel);
    ostp::RarHeader header;
    uint32_t count = 0;
    int result;
    while ((result = ostp::rarReadHeader(handle_, &header)) == 0) {
      MxArchiveItem* item = makeItem(&header, count);
      ++count;
      if (context && context->notifyProgress(self, item, kOpReadDirectory, nullptr, count, 0) == 4) MX_THROW(kCancel);
      // A header must be followed by a processing call before the next can be read; Skip moves
      // past the data without writing it.
      if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
        raiseRarError(skipped, archivePath_.str());
    }
    // Checked before the layer's own code, because the callback knows the cause, such as a missing
    // password listener.
    if (record.status != 0) MX_THROW(record.status);
    // Bad data before the first header is taken as a wrong password. After at least one header it
    // is raised as 1002 by raiseRarError.
    if (result == ostp::RarError::BadData && count == 0) MX_THROW(kWrongPassword);
    // Only the end of the archive ends the listing quietly.
    if (result != ostp::RarError::EndArchive) raiseRarError(result, archivePath_.str());
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, 0);
  } catch (const MxException& e) {
    // The handle is closed before the listener is told, and the end notice carries the failure's
    // status.
    closeHandle();
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    closeHandle();
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  closeHandle();
  return true;
}

// Needs a newly opened handle, since it counts from the first header: for offset 2 it reads one
// header, then skips and reads twice. An archive that ends before the target gives an empty
// stream.
MxPtr<MxStream> RarExtractArchive::extractToTemp(MxArchiveItem* item) {
  if (!handle_ || !item) return MxPtr<MxStream>();
  ostp::RarHeader header;
  if (ostp::rarReadHeader(handle_, &header) != 0) return MxPtr<MxStream>();
  const uint64_t target = item->getDataOffset(0);
  for (uint64_t index = 0; index < target; ++index) {
    if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
      raiseRarError(skipped, archivePath_.str());
    if (ostp::rarReadHeader(handle_, &header) != 0) return MxPtr<MxStream>();
  }
  // A member whose declared size passes the size limit is not even written out.
  if (item->getSize() > sizeLimit()) MX_THROW(OutputStatus::Limit);
  const std::string name = tempName();
  const MxString wideName = wideOf(name.c_str());
  if (const int code = ostp::rarProcessFile(handle_, ostp::RarOperation::Extract, name.c_str()); code != 0)
    raiseRarError(code, wideName.str());
  // The returned stream owns the temporary file, which goes when the stream is closed.
  return openFileStream(wideName.str(), MxFileAccess::Read, 0, MxFileAccess::OpenExisting, nullptr, nullptr,
                        MxFileStreamFlags::DeleteOnClose);
}

void RarExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* contextObject, MxArchiveItem* item,
                                       uint32_t openFlags) {
  out.reset();
  if (openWholeArchiveStream(out, item, openFlags, stream_.get())) return;
  // A folder has no data, so out stays empty and no error is raised.
  if (item->getFlags() & MxItemFlags::Folder) return;
  RarCallbackRecord record;
  record.context = contextObject;
  record.reader = this;
  record.item = item;
  MxPtr<MxStream> temp;
  {
    // The record is needed only while the layer runs. It is declared outside this block, so it
    // outlives its registration.
    RarCallbackScope scope(record);
    openHandle(ostp::RarOpenMode::Extract, record);
    temp = extractToTemp(item);
  }
  if (!temp) MX_THROW(MxStatus::NullObject);
  temp->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  createItemStream(out, temp.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

// Walks the archive once and calls back in up to three phases for a member: 0 asks whether it is
// wanted, 1 asks for the output once the data is ready, and 2 reports the final status. In phase 0
// an answer of 0 goes on, 3 ends the walk, and another value but 4 skips the member. The answer 4
// cancels in all three phases.
uint32_t RarExtractArchive::enumerateItems(MxObject* contextObject, MxEnumerateCallback callback, void* userData,
                                           uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  RarCallbackRecord record;
  record.context = contextObject;
  record.reader = this;
  RarCallbackScope scope(record);
  openHandle(ostp::RarOpenMode::Extract, record);
  uint32_t count = 0;
  uint32_t index = 0;
  ostp::RarHeader header;
  int result;
  while ((result = ostp::rarReadHeader(handle_, &header)) == 0) {
    // A sequential reader builds the item from the header just read. Otherwise it comes from the
    // earlier listing, which only matches because index follows the same header order.
    MxPtr<MxArchiveItem> item =
        (flags_ & MxReaderFlags::Sequential) ? MxPtr<MxArchiveItem>(makeItem(&header, index)) : MxPtr<MxArchiveItem>(listedItem(index));
    ++index;
    if (!item) {
      if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
        raiseRarError(skipped, archivePath_.str());
      continue;
    }
    record.item = item;
    // Cleared so that one member's password failure is not charged to the next.
    record.status = 0;
    MxPtr<MxStream> output;
    int32_t answer = callback(contextObject, item.get(), 0, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    // The result is still 0 here, so the check after the loop raises nothing.
    if (answer == 3) break;
    if (answer != 0) {
      if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
        raiseRarError(skipped, archivePath_.str());
      continue;
    }
    uint32_t status = 0;
    // A member over the limit is skipped before anything is written. Phase 1 is left out, and
    // phase 2 reports the limit.
    if ((item->getFlags() & MxItemFlags::File) && item->getSize() > sizeLimit()) {
      if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
        raiseRarError(skipped, archivePath_.str());
      status = OutputStatus::Limit;
    } else if (item->getFlags() & MxItemFlags::File) {
      const std::string name = tempName();
      const int code = ostp::rarProcessFile(handle_, ostp::RarOperation::Extract, name.c_str());
      if (code != 0 || record.status != 0) {
        ::unlink(name.c_str());
        // The callback's status comes first. After that, bad data in an encrypted member is taken
        // as a wrong password, since a wrong key also shows up as damaged data.
        if (record.status != 0) status = record.status;
        else if (code == ostp::RarError::BadData && (item->getFlags() & kItemEncrypted)) status = kWrongPassword;
        else if (code == ostp::RarError::UnknownFormat) status = kBadArchive;
        else status = kFailed;
      } else {
        const MxString wideName = wideOf(name.c_str());
        MxPtr<MxStream> temp = openFileStream(wideName.str(), MxFileAccess::Read, 0, MxFileAccess::OpenExisting,
                                              nullptr, nullptr, MxFileStreamFlags::DeleteOnClose);
        answer = callback(contextObject, item.get(), 1, &output, 0, userData);
        if (answer == 4) MX_THROW(kCancel);
        if (answer == 0) {
          // Counted once phase 1 accepts the member, even if it sets no output or the copy then
          // fails.
          ++count;
          if (output) {
            MxPtr<MxStream> data;
            createItemStream(data, temp.get(), item.get(), static_cast<int32_t>(openFlags), nullptr);
            // Every extracting copy is held to the declared size and the limits.
            try {
              copyItemData(contextObject, item.get(), data.get(), output.get());
            } catch (const MxException& e) {
              // A cancel ends the whole walk, while another failure becomes this member's status
              // and the walk goes on.
              if (e.getStatus() == kCancel) throw;
              status = e.getStatus();
            }
          }
        } else {
          status = static_cast<uint32_t>(answer);
        }
      }
    } else {
      // An entry that is not a file goes through phase 1 without a temporary file, and an answer
      // other than 4 has no effect.
      answer = callback(contextObject, item.get(), 1, &output, 0, userData);
      if (answer == 4) MX_THROW(kCancel);
      if (const int skipped = ostp::rarProcessFile(handle_, ostp::RarOperation::Skip, nullptr); skipped != 0)
        raiseRarError(skipped, archivePath_.str());
      ++count;
    }
    if (callback(contextObject, item.get(), 2, &output, status, userData) == 4) MX_THROW(kCancel);
    record.item.reset();
  }
  record.item.reset();
  // Anything but the end of the archive is reported.
  if (result != 0 && result != ostp::RarError::EndArchive) raiseRarError(result, archivePath_.str());
  return count;
}

uint64_t RarExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream, MxStream* output) {
  return copyPlainItemData(this, item, itemStream, output, true);
}

MxPtr<RarExtractArchive> createRarExtractArchive() {
  // The non-throwing form lets a failed allocation be reported as the toolkit's own NoMemory.
  auto* reader = new (std::nothrow) RarExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<RarExtractArchive>(reader);
}
