/*
 * Lists and extracts cabinet sets by running the decompression layer over the whole set and
 * steering it through notifications. A run goes through copy() with a CabNotifyContext that lives
 * on the caller's stack, and with one of three handlers: directoryNotify makes the items and takes
 * no data, extractNotify writes one item to a temporary file and then aborts the run,
 * enumerateNotify offers the files in turn to a callback. Files are matched to items by position,
 * so each run must report them in the same order. Item data pass through an OutputCapStream that
 * the layer knows by a CabHandleTable key.
 */
#include "formats/CabExtractArchive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxVolumeListener.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchiveItemStream.h"
#include "archive/OutputCap.h"
#include "core/FileStream.h"
#include "core/MxThrow.h"
#include "formats/CabHandleTable.h"
#include "formats/FormatSupport.h"
#include "ostplatform/privatefolder.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"

namespace {

constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kNoFileName = 1329;
constexpr uint16_t kNameIsUtf8 = 0x80;

// What one run of the layer carries to the notification callbacks.
struct CabNotifyContext {
  MxObject* contextObject = nullptr;
  ArchiveContext* context = nullptr;
  CabExtractArchive* reader = nullptr;
  MxEnumerateCallback callback = nullptr;
  void* userData = nullptr;
  uint32_t fileCount = 0;
  uint64_t copyCount = 0;         // COPY_FILE notifications so far
  MxPtr<MxArchiveItem> item;      // the item being written
  uint32_t flags = 0;
  uint32_t written = 0;           // items whose data went to a caller's stream
  int32_t handle = 0;             // the registered target of the current item, 0 when none
  MxPtr<MxStream> output;         // the caller's stream of the current item
  MxPtr<MxStream> wrapped;        // the line-end translation over it, or the stream itself
  MxPtr<OutputCapStream> cap;     // the guard the layer writes the current item through
  uint32_t status = 0;            // what a notification failed with
  bool itemClosed = false;
  bool cancelled = false;
};

CabNotifyContext* notifyContextOf(ostp::FdiNotification* n) {
  return n ? static_cast<CabNotifyContext*>(n->user) : nullptr;
}

// --- the layer's memory and file callbacks -------------------------------------------------

void* cabAlloc(uint32_t size) { return std::calloc(1, size == 0 ? 1 : size); }

void cabFree(void* block) { std::free(block); }

// The low two bits of flags choose the access: 1 writes, 2 reads and writes, 0 and 3 only read.
// For example, 2 with Create but without Exclusive opens for both and makes the file if it is
// absent. The answer is a table key, or -1 for any failure, since no exception may pass into the
// layer.
ostp::FdiHandle cabOpen(const char* path, int flags, int) {
  try {
    std::u16string wide;
    if (!path || !ostp::decodeUtf8(path, wide)) return -1;
    uint32_t access = MxFileAccess::Read;
    switch (flags & 3) {
      case 1: access = MxFileAccess::Write; break;
      case 2: access = MxFileAccess::Read | MxFileAccess::Write; break;
      default: break;
    }
    uint32_t disposition = MxFileAccess::OpenExisting;
    if (flags & ostp::FdiOpenFlags::Create)
      disposition = (flags & ostp::FdiOpenFlags::Exclusive) ? MxFileAccess::CreateNew : MxFileAccess::OpenAlways;
    uint32_t status = 0;
    MxPtr<MxStream> stream =
        openFileStream(wide.c_str(), access, MxFileAccess::ShareRead, disposition, &status, nullptr, 0);
    if (!stream) return -1;
    if (flags & ostp::FdiOpenFlags::Truncate) stream->setSize(0);
    if (flags & ostp::FdiOpenFlags::Append) stream->seek(0, MxSeek::End, MxSeek::CurrentDisk);
    // The table takes its own reference, so the stream outlives the local pointer until cabClose.
    return CabHandleTable::instance().add(stream.get());
  } catch (...) {
    return -1;
  }
}

int32_t cabRead(ostp::FdiHandle handle, void* buffer, uint32_t count) {
  try {
    MxStream* stream = CabHandleTable::instance().find(static_cast<int32_t>(handle));
    if (!stream) return 0;
    // The count is clipped because the answer is signed and negative values mean failure: a
    // request for 0x80000000 bytes reads at most 0x7FFFFFFF.
    return static_cast<int32_t>(stream->read(buffer, count > INT32_MAX ? INT32_MAX : count));
  } catch (...) {
    return -1;
  }
}

// Answers what the stream took, so that a short write is seen as one.
int32_t cabWrite(ostp::FdiHandle handle, const void* buffer, uint32_t count) {
  try {
    MxStream* stream = CabHandleTable::instance().find(static_cast<int32_t>(handle));
    if (!stream) return 0;
    return static_cast<int32_t>(stream->write(buffer, count > INT32_MAX ? INT32_MAX : count));
  } catch (...) {
    return -1;
  }
}

int cabClose(ostp::FdiHandle handle) {
  try {
    // The close comes before the removal because find adds no reference: remove may release the
    // last one.
    if (MxStream* stream = CabHandleTable::instance().find(static_cast<int32_t>(handle))) stream->close();
    CabHandleTable::instance().remove(static_cast<int32_t>(handle));
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t cabSeek(ostp::FdiHandle handle, int32_t offset, int origin) {
  try {
    uint32_t from;
    switch (origin) {
      case 0: from = MxSeek::Begin; break;
      case 1: from = MxSeek::Current; break;
      case 2: from = MxSeek::End; break;
      default: return -1;
    }
    MxStream* stream = CabHandleTable::instance().find(static_cast<int32_t>(handle));
    if (!stream) return 0;
    const uint64_t at = stream->seek(static_cast<int64_t>(offset), from, MxSeek::CurrentDisk);
    return static_cast<int32_t>(static_cast<uint32_t>(at));
  } catch (...) {
    return -1;
  }
}

// The entries are matched by position, so their order must follow the fields of FdiCallbacks.
const ostp::FdiCallbacks kCallbacks = {cabAlloc, cabFree, cabOpen, cabRead, cabWrite, cabClose, cabSeek};

// --- notifications ------------------------------------------------------------------------

MxString wideOf(const char* text) {
  std::u16string wide;
  // Text that decodeUtf8 refuses is read in the ANSI code page instead, and null gives an empty
  // string.
  if (text && ostp::decodeUtf8(text, wide)) return MxString(wide.c_str());
  return MxString(text ? text : "", MxNpos, MxCodePage::Ansi);
}

// The next cabinet of a set could not be used: the volume listener may point to its folder.
intptr_t askNextCabinet(CabNotifyContext* nc, ostp::FdiNotification* n) {
  // Without an error the layer only announces the next cabinet, so there is nothing to ask.
  if (n->error == ostp::FdiError::None) return 0;
  auto* listener = nc->context
      ? static_cast<MxVolumeListener*>(nc->context->getInterface(MxIid::VolumeListener))
      : nullptr;
  if (!listener) return -1;
  MxString folder = wideOf(n->folder);
  const MxString name = wideOf(n->name);
  // The listener counts volumes from 0, the layer from 1: cabinet index 2 is asked for as 1. Any
  // answer but 0 ends the run.
  if (listener->ask(static_cast<int32_t>(n->cabinetIndex) - 1, 0, name.str(), folder) != 0) return -1;
  if (!folder.isEmpty()) {
    if (!folder.endsWith(u'/')) folder += u"/";
    std::string native;
    // The terminator is copied too, so the longest folder that fits is kFdiPathBuffer - 1 bytes.
    if (!ostp::encodeUtf8(folder.str(), native) || native.size() >= ostp::kFdiPathBuffer) return -1;
    std::memcpy(n->folder, native.c_str(), native.size() + 1);
  }
  return 0;
}

// Runs a notification's body: a toolkit failure is kept for the caller of the layer's run and,
// like any other exception, stops the run (-1); none may cross the layer.
template <class Body>
intptr_t notifyGuarded(CabNotifyContext* nc, Body body) {
  try {
    return body();
  } catch (const MxException& e) {
    nc->status = e.getStatus();
    return -1;
  } catch (...) {
    return -1;
  }
}

// Handles the listing run. Each CopyFile becomes an item through addItem and is then reported as
// progress, its sequence number against the file count; an answer of 4 cancels the run.
intptr_t directoryNotify(int type, ostp::FdiNotification* n) {
  CabNotifyContext* nc = notifyContextOf(n);
  if (!nc || !nc->reader) return -1;
  // The layer joins the whole set before the first file: a missing cabinet is asked for while
  // the directory is read, too.
  if (type == ostp::FdiNotify::NextCabinet) return askNextCabinet(nc, n);
  if (type != ostp::FdiNotify::CopyFile) return 0;
  return notifyGuarded(nc, [&]() -> intptr_t {
    MxArchiveItem* placed = nc->reader->addItem(n->name, static_cast<uint32_t>(n->size), n->date, n->time, n->attributes);
    if (nc->context && nc->context->notifyProgress(static_cast<MxExtractArchive*>(nc->reader), placed, kOpReadDirectory,
                                                   nullptr, placed->getDataOffset(0), nc->fileCount) == 4) {
      nc->cancelled = true;
      return -1;
    }
    // Answering 0 makes the layer skip the file's data, so listing opens no output.
    return 0;
  });
}

// The guard between the layer and where an item's data go: the item's declared size, the
// size limit and the reader's total-output limit hold against what the layer writes.
// With dropAfterFailure the layer goes on with the next item and the failure is reported at
// the item's end; otherwise the layer's run stops.
int32_t guardItemOutput(CabNotifyContext* nc, MxArchiveItem* item, MxStream* target, bool dropAfterFailure) {
  OutputCapRules rules;
  rules.declared = item->getSize();
  rules.sizeLimit = nc->reader->sizeLimit();
  rules.dropAfterFailure = dropAfterFailure;
  // The context keeps its own reference beside the table's, so that failure() can still be read
  // after the key is removed.
  nc->cap = MxPtr<OutputCapStream>(new OutputCapStream(target, nc->reader, rules));
  return CabHandleTable::instance().add(nc->cap.get());
}

// The status of a run of the layer that failed: the guard's or a notification's first.
uint32_t runFailure(const CabNotifyContext& nc, uint32_t layerStatus) {
  // The layer only sees that a callback failed, so its own status says the least and is used last.
  if (nc.cap && nc.cap->failure() != 0) return nc.cap->failure();
  return nc.status != 0 ? nc.status : layerStatus;
}

// Handles the run for one item. CopyFile notifications are counted until the count equals the
// item's data offset: for offset 2, files 0 and 1 are skipped with 0 and the third gets a
// temporary stream. Its CloseFileInfo then ends the run with -1, so later files are not unpacked.
intptr_t extractNotify(int type, ostp::FdiNotification* n) {
  CabNotifyContext* nc = notifyContextOf(n);
  if (!nc || !nc->reader) return -1;
  return notifyGuarded(nc, [&]() -> intptr_t {
    switch (type) {
      case ostp::FdiNotify::CopyFile: {
        const uint64_t sequence = nc->copyCount++;
        if (!nc->item || sequence != nc->item->getDataOffset(0)) return 0;
        // An item declared too large is refused before a temporary file is made for it.
        if (nc->item->getSize() > nc->reader->sizeLimit()) MX_THROW(OutputStatus::Limit);
        MxPtr<MxStream> temp = nc->reader->makeTempStream();
        nc->handle = guardItemOutput(nc, nc->item.get(), temp.get(), false);
        return nc->handle;
      }
      case ostp::FdiNotify::CloseFileInfo: {
        CabHandleTable::instance().remove(static_cast<int32_t>(n->handle));
        // With 0 here openItemStream does not remove the key a second time.
        nc->handle = 0;
        nc->item.reset();
        // Tells openItemStream that the abort caused by the -1 below is the expected end and not a
        // cancellation.
        nc->itemClosed = true;
        return -1;  // the item is written: stop
      }
      case ostp::FdiNotify::NextCabinet:
        return askNextCabinet(nc, n);
      default:
        return 0;
    }
  });
}

// Handles the run over all files. For each file the callback is called with phase 0 to offer it,
// phase 1 when it was accepted, and phase 2 with the final status. An answer of 4 cancels in every
// phase; 3 in phase 0 stops the run without marking it cancelled, and any other nonzero answer
// there skips the file without a phase 2 call.
intptr_t enumerateNotify(int type, ostp::FdiNotification* n) {
  CabNotifyContext* nc = notifyContextOf(n);
  if (!nc || !nc->reader) return -1;
  CabExtractArchive* reader = nc->reader;
  return notifyGuarded(nc, [&]() -> intptr_t {
    switch (type) {
      case ostp::FdiNotify::CopyFile: {
        MxPtr<MxArchiveItem> item;
        // A sequential reader makes its items as the files come by; otherwise they come from the
        // listing, by position.
        if (reader->getFlags() & MxReaderFlags::Sequential)
          item = reader->addItem(n->name, static_cast<uint32_t>(n->size), n->date, n->time, n->attributes);
        else
          item = reader->itemAt(nc->copyCount);
        // Counted before any skip, so that copyCount stays equal to the file's position in the
        // set.
        ++nc->copyCount;
        if (!item) return 0;
        MxPtr<MxStream> output;
        int32_t answer = nc->callback(nc->contextObject, item.get(), 0, &output, 0, nc->userData);
        if (answer == 3 || answer == 4) {
          nc->cancelled = answer == 4;
          return -1;
        }
        if (answer != 0) return 0;
        answer = nc->callback(nc->contextObject, item.get(), 1, &output, 0, nc->userData);
        if (answer == 4) {
          nc->cancelled = true;
          return -1;
        }
        if (answer != 0) {
          // The caller refused this file: it is told so and the set goes on with the next one.
          if (nc->callback(nc->contextObject, item.get(), 2, &output, static_cast<uint32_t>(answer), nc->userData) == 4) {
            nc->cancelled = true;
            return -1;
          }
          return 0;
        }
        if (item->getSize() > reader->sizeLimit()) {
          // Refused by its declared size before anything is written; the set goes on.
          if (nc->callback(nc->contextObject, item.get(), 2, &output, OutputStatus::Limit, nc->userData) == 4) {
            nc->cancelled = true;
            return -1;
          }
          return 0;
        }
        // An accepted item counts even when the caller gave no stream; it is then finished at once
        // with status 0 and its data are skipped.
        ++nc->written;
        if (!output) {
          if (nc->callback(nc->contextObject, item.get(), 2, &output, 0, nc->userData) == 4) {
            nc->cancelled = true;
            return -1;
          }
          return 0;
        }
        // The item and its streams stay in the context until CloseFileInfo, which comes as a
        // separate notification.
        nc->item = item;
        nc->output = output;
        ExtractArchive::wrapEolStream(nc->wrapped, output.get(), nc->flags);
        // Failures are dropped here, so one item that breaks a limit does not end the run for the
        // items after it.
        nc->handle = guardItemOutput(nc, item.get(), nc->wrapped.get(), true);
        return nc->handle;
      }
      case ostp::FdiNotify::CloseFileInfo: {
        const int32_t handle = static_cast<int32_t>(n->handle);
        if (handle != -1) CabHandleTable::instance().remove(handle);
        // The line-end translation may hold the last bytes until it is closed.
        if (nc->wrapped && nc->wrapped.get() != nc->output.get()) nc->wrapped->close();
        nc->wrapped.reset();
        nc->handle = 0;
        // Read after the translation is closed, so that the status covers the whole item before
        // the callback hears of it in phase 2.
        const uint32_t status = nc->cap ? nc->cap->failure() : 0;
        intptr_t result = 1;
        if (nc->item) {
          if (nc->callback(nc->contextObject, nc->item.get(), 2, &nc->output, status, nc->userData) == 4) {
            nc->cancelled = true;
            result = -1;
          }
        }
        nc->item.reset();
        nc->output.reset();
        // Dropped with the item, otherwise runFailure could report this item's failure for a later
        // error.
        nc->cap.reset();
        return result;
      }
      case ostp::FdiNotify::NextCabinet:
        return askNextCabinet(nc, n);
      default:
        return 0;
    }
  });
}

}  // namespace

CabExtractArchive::CabExtractArchive() {
  flags_ |= MxReaderFlags::OrderOnly;
  // The layer keeps the address of error_ and reports each run's result there, which is where
  // mapFdiError reads it. A null context is not reported here but as NoMemory by the first call
  // that needs it.
  fdi_ = ostp::fdiCreate(kCallbacks, &error_);
}

CabExtractArchive::~CabExtractArchive() {
  // The temporary file must be gone before its private folder is removed.
  temp_.reset();
  if (fdi_) ostp::fdiDestroy(fdi_);
  if (!privateFolder_.empty()) ostp::removePrivateFolder(privateFolder_);
}

void* CabExtractArchive::getInterface(uint32_t id) {
  if (id == MxClsid::CabExtractArchive) return static_cast<MxExtractArchive*>(this);
  return ExtractArchive::getInterface(id);
}

bool CabExtractArchive::setStream(MxStream* stream) {
  if (!ExtractArchive::setStream(stream)) return false;
  const MxString path = archiveStreamPath(stream);
  // The layer opens the cabinet by path, so a stream that has none cannot be read, whatever its
  // content.
  if (path.isEmpty()) MX_THROW(kNoFileName);
  // The file system's own form: "/" between folders, UTF-8.
  std::string native;
  try {
    native = ostp::nativePath(path.str());
  } catch (const std::exception&) {
    return false;
  }
  // The folder keeps its final slash: "/a/b.cab" gives "/a/" and "b.cab", while a bare "b.cab"
  // gives an empty folder.
  const size_t cut = native.rfind('/');
  if (cut == std::string::npos) {
    folder_.clear();
    name_ = native;
  } else {
    folder_ = native.substr(0, cut + 1);
    name_ = native.substr(cut + 1);
  }
  // The lengths are in UTF-8 bytes, and the folder must leave room for a terminator in the layer's
  // path buffer.
  if (name_.empty() || name_.size() > 255 || folder_.size() >= ostp::kFdiPathBuffer) return false;
  return true;
}

// UserAbort covers each run that a handler stopped with -1, so kCancel alone does not prove that
// the user cancelled; callers also look at itemClosed or cancelled.
uint32_t CabExtractArchive::mapFdiError() const {
  switch (error_.oper) {
    case ostp::FdiError::None: return 0;
    case ostp::FdiError::CorruptCabinet:
    case ostp::FdiError::DecompressionFailure: return 1327;
    case ostp::FdiError::AllocFail: return MxStatus::NoMemory;
    case ostp::FdiError::BadCompressionType: return 1328;
    case ostp::FdiError::UserAbort: return kCancel;
    default: return 1325;
  }
}

MxArchiveItem* CabExtractArchive::addItem(const char* name, uint32_t size, uint16_t date, uint16_t time,
                                          uint16_t attributes) {
  if (!root_) MX_THROW(MxStatus::NullObject);
  // The limit is checked before the item is made, with the count it would bring: the first file
  // checks 1.
  countItem(itemCounter_ + 1);
  MxPtr<CabArchiveItem> item = createCabArchiveItem();
  // Names flagged as UTF-8 are read as such; the others in the ANSI code page.
  std::u16string wide;
  if ((attributes & kNameIsUtf8) && name && ostp::decodeUtf8(name, wide))
    item->setName(wide.c_str());
  else
    item->setName(MxString(name ? name : "", MxNpos, MxCodePage::Ansi).str());
  item->setSize(size);
  item->setModifyDate(date, time);
  item->setAttributes(attributes);
  item->setDataOffset(itemCounter_++, 0, 0);
  MxArchiveItem* placed = root_->addItemByPath(item.get(), 2);
  // One entry is added for each number given out, and counter and list are reset together, so the
  // index in items_ is the sequence number that itemAt looks up. If the tree answers no item, the
  // new one is kept instead.
  items_.emplace_back(placed ? placed : static_cast<MxArchiveItem*>(item.get()));
  return items_.back().get();
}

MxArchiveItem* CabExtractArchive::itemAt(uint64_t sequence) const {
  return sequence < items_.size() ? items_[sequence].get() : nullptr;
}

// Replaces the stream of an earlier item. The private folder is made on first use and kept until
// the destructor; if the configured temporary folder cannot hold it, a second attempt is made
// without that folder, and only then does it throw 303.
MxPtr<MxStream> CabExtractArchive::makeTempStream() {
  temp_.reset();
  if (privateFolder_.empty()) {
    const char16_t* parent = options_ ? options_->getTempFolder() : nullptr;
    privateFolder_ = ostp::makePrivateFolder(parent ? parent : u"");
    if (privateFolder_.empty()) privateFolder_ = ostp::makePrivateFolder(u"");
    if (privateFolder_.empty()) MX_THROW_FILE(303, parent ? parent : u"", 0);
  }
  temp_ = createTempFileStream(privateFolder_.c_str(), nullptr, MxFileStreamFlags::DeleteOnClose);
  return temp_;
}

bool CabExtractArchive::copy(ostp::FdiNotifyCallback notify, void* user) {
  if (!fdi_) MX_THROW(MxStatus::NoMemory);
  // The record is cleared in place, since the layer holds its address; otherwise the error of an
  // earlier run could be taken for this one's.
  error_ = ostp::FdiErrorRecord{};
  return ostp::fdiCopy(fdi_, name_.c_str(), folder_.c_str(), notify, user);
}

bool CabExtractArchive::readDirectory(MxObject* contextObject) {
  if (!stream_) MX_THROW(MxStatus::NullObject);
  if (!root_) MX_THROW(MxStatus::NullObject);
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!fdi_) MX_THROW(MxStatus::NoMemory);
  // The stream is registered only for this test; the run below opens the cabinet again by folder
  // and name.
  const int32_t key = CabHandleTable::instance().add(stream_.get());
  const bool cabinet = ostp::fdiIsCabinet(fdi_, key, &info_);
  CabHandleTable::instance().remove(key);
  if (!cabinet) return false;
  if (info_.hasNext) flags_ |= MxReaderFlags::MultiVolume;
  // A cancellation here throws outside the try block, so no notifyEnd follows it.
  if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, info_.fileCount) == 4)
    MX_THROW(kCancel);
  CabNotifyContext nc;
  nc.contextObject = contextObject;
  nc.context = context;
  nc.reader = this;
  nc.fileCount = info_.fileCount;
  itemCounter_ = 0;
  items_.clear();
  try {
    const bool ok = copy(&directoryNotify, &nc);
    // A limit met while listing fails the listing.
    if (nc.status != 0) MX_THROW(nc.status);
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, mapFdiError());
    return ok;
  } catch (const MxException& e) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
}

void CabExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* contextObject, MxArchiveItem* item,
                                       uint32_t openFlags) {
  out.reset();
  if (openWholeArchiveStream(out, item, openFlags, stream_.get())) return;
  // Cleared first, because a null temp_ after the run is the sign that the item was not met.
  temp_.reset();
  CabNotifyContext nc;
  nc.contextObject = contextObject;
  nc.context = contextOf(contextObject);
  nc.reader = this;
  nc.item = item;
  const bool ok = copy(&extractNotify, &nc);
  // A run that stopped in the middle of the item never reached CloseFileInfo, so its key is still
  // registered and would keep the guard alive.
  if (nc.handle != 0) CabHandleTable::instance().remove(nc.handle);
  if (!ok) {
    const uint32_t status = runFailure(nc, mapFdiError());
    // Two outcomes of a stopped run are accepted: the abort after the item was closed, and no
    // recorded status. A failure kept by the guard still throws, even for a closed item.
    if (!((nc.itemClosed && status == kCancel) || status == 0)) {
      temp_.reset();
      MX_THROW(status);
    }
  }
  // Without a temporary stream the item was not met in the set.
  if (!temp_) return;
  // Writing left the position at the end of the data.
  temp_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  createItemStream(out, temp_.get(), item, static_cast<int32_t>(openFlags), nullptr);
}

uint32_t CabExtractArchive::enumerateItems(MxObject* contextObject, MxEnumerateCallback callback, void* userData,
                                           uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  CabNotifyContext nc;
  nc.contextObject = contextObject;
  nc.context = contextOf(contextObject);
  nc.reader = this;
  nc.callback = callback;
  nc.userData = userData;
  nc.flags = openFlags;
  // The run adds the items itself in this mode, so numbering starts again from 0.
  if (flags_ & MxReaderFlags::Sequential) {
    itemCounter_ = 0;
    items_.clear();
  }
  const bool ok = copy(&enumerateNotify, &nc);
  if (nc.handle != 0) CabHandleTable::instance().remove(nc.handle);
  if (!ok) {
    const uint32_t status = runFailure(nc, mapFdiError());
    // An item still held here was being written when the run broke off; its phase 2 call is made
    // now, unless the caller cancelled.
    if (status != 0 && nc.item && !nc.cancelled) callback(contextObject, nc.item.get(), 2, &nc.output, status, userData);
    // More items than the limit allows end the extraction as a failure.
    if (status == ArchiveStatus::TooManyItems) MX_THROW(status);
  }
  nc.wrapped.reset();
  nc.cap.reset();
  nc.item.reset();
  nc.output.reset();
  if (nc.cancelled) MX_THROW(kCancel);
  return nc.written;
}

MxPtr<CabExtractArchive> createCabExtractArchive() {
  auto* reader = new (std::nothrow) CabExtractArchive();
  if (!reader) MX_THROW(MxStatus::NoMemory);
  return MxPtr<CabExtractArchive>(reader);
}
