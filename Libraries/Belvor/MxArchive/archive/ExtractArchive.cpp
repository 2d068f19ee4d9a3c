/*
 * Does the format-independent work of an archive reader: it holds the session, options, stream and
 * item tree, and answers tree queries through the root folder. open must come first, because it
 * sets the options and the root that the tree operations need; when it gets no stream, setStream
 * supplies one afterwards. Item data flow from openItemStream, which the format supplies, through
 * copyItemData or a plain copyTo into the caller's output. The output total is updated by a
 * compare-and-swap loop and the user counts under a lock; the other members have no guard here.
 */
#include "archive/ExtractArchive.h"

#include "MxArchive/MxException.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxSHLink.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/EOLTranslationStream.h"
#include "core/MxThrow.h"
#include "core/SubStream.h"

namespace {

// Thrown when a callback answers 4. enumerateItems compares against it to tell an abort from the
// failure of a single item.
constexpr uint32_t kAbortStatus = 4;

// Sum of one value over every file and folder of a folder, recursively.
template <class Value>
uint64_t sumItems(MxArchiveFolder& folder, Value value) {
  MxPtr<MxIterator> it;
  folder.createIterator(it, MxItemKind::Both, true, 0, 0);
  uint64_t sum = 0;
  // A folder that gives no iterator counts as 0, as an empty one does.
  if (!it) return 0;
  while (it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (item) sum += value(item);
  }
  return sum;
}

}  // namespace

ExtractArchive::ExtractArchive() = default;

// Several threads may charge at once: a failed exchange reloads the total into now, so the limit
// is tested again against the current value. With a limit of 100 and 90 already written, a count
// of 10 passes and 11 is refused.
bool ExtractArchive::chargeOutput(uint64_t count) {
  uint64_t limit = MX_DEFAULT_OUTPUT_LIMIT;
  if (options_) {
    // Options that do not answer this interface leave the default limit in force.
    if (auto* cd = static_cast<MxArchiveOptionsCD*>(options_->getInterface(MxIid::ArchiveOptionsCD)))
      limit = cd->getOutputLimit();
  }
  uint64_t now = outputTotal_.load();
  do {
    // Tested by subtraction, since now + count could wrap around. The first half must stay first:
    // it keeps limit - count from going below 0.
    if (count > limit || now > limit - count) return false;
  } while (!outputTotal_.compare_exchange_weak(now, now + count));
  return true;
}

// Without options the largest 64-bit value is the limit, so a test for more than the limit cannot
// succeed.
uint64_t ExtractArchive::sizeLimit() const { return options_ ? options_->getSizeLimit() : ~0ull; }

uint64_t ExtractArchive::itemLimit() const { return options_ ? options_->getItemLimit() : ~0ull; }

void ExtractArchive::countItem(uint64_t count) const {
  if (count > itemLimit()) MX_THROW(ArchiveStatus::TooManyItems);
}

ExtractArchive::~ExtractArchive() = default;

ArchiveContext* ExtractArchive::contextOf(MxObject* object) {
  if (!object) return nullptr;
  void* p = object->getInterface(MxClsid::ArchiveContext);
  // The void pointer is taken as an MxArchiveContext2 first and then cast down; a direct cast from
  // void would skip the pointer adjustment that the class layout may need.
  return p ? static_cast<ArchiveContext*>(static_cast<MxArchiveContext2*>(p)) : nullptr;
}

// Answers for the reader and for the objects it holds. A part that is not set yet gives null
// instead of a throw, so callers must test the result.
void* ExtractArchive::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveFolder:
    case MxIid::ArchiveRootFolder:
    case MxIid::ExtractArchive:
    case MxClsid::ExtractArchive:
      return static_cast<MxExtractArchive*>(this);
    case MxIid::ArchiveOptions:
      return options_ ? options_->getInterface(id) : nullptr;
    case MxIid::ItemOptions:
      return itemOptions_ ? itemOptions_->getInterface(id) : nullptr;
    case MxIid::Session:
      return session_ ? session_->getInterface(id) : nullptr;
    // The class ids of a folder lead to the root object itself, while the interface ids above give
    // the reader, which forwards to that root.
    case MxClsid::ArchiveFolder:
    case MxClsid::ArchiveRootFolder:
      return root_.get() ? root_->getInterface(id) : nullptr;
    default:
      return stream_ ? stream_->getInterface(id) : nullptr;
  }
}

// Gate for the operations that need the tree: before open has set a root they throw NullObject
// instead of following a null pointer.
ArchiveRootFolder& ExtractArchive::root() {
  if (!root_) MX_THROW(MxStatus::NullObject);
  return *root_;
}

void ExtractArchive::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                    uint32_t sortKey, uint32_t excluded) {
  root().createIterator(out, flags, recursive, sortKey, excluded);
}

uint32_t ExtractArchive::getItemCount(uint32_t kindMask, bool recursive) {
  return root().getItemCount(kindMask, recursive);
}

MxArchiveItem* ExtractArchive::getItem(uint32_t index, uint32_t kindMask) {
  return root().getItem(index, kindMask);
}

MxArchiveItem* ExtractArchive::findItem(const char16_t* path, uint32_t flags) {
  return root().findItem(path, flags);
}

// The Prefixed bit is worked out at each call from the root's prefix length, so a value stored for
// it in flags_ does not show. flags_ itself stays as it is.
uint32_t ExtractArchive::getFlags() {
  const bool prefixed = root_ && root_->getPrefixLength() != 0;
  return prefixed ? (flags_ | MxReaderFlags::Prefixed) : (flags_ & ~MxReaderFlags::Prefixed);
}

const char16_t* ExtractArchive::getComment() { return root().getComment(); }

uint32_t ExtractArchive::getVolumeCount() {
  return static_cast<uint32_t>(root().getVolumeCount());
}

uint64_t ExtractArchive::getTotalSize() {
  return sumItems(root(), [](MxArchiveItem* i) { return i->getSize(); });
}

// Adds up the compressed sizes. If that gives 0 and the OrderOnly flag is set, the size of the
// whole stream stands in; without the flag or a stream the answer is 0.
uint64_t ExtractArchive::getArchiveSize() {
  const uint64_t sum = sumItems(root(), [](MxArchiveItem* i) { return i->getCompressedSize(); });
  if (sum != 0) return sum;
  if ((flags_ & MxReaderFlags::OrderOnly) && stream_) {
    MxStat stat(nullptr, MX_STAT_SIZE);
    stream_->getStat(&stat);
    return stat.getSize();
  }
  return 0;
}

uint32_t ExtractArchive::getArchiveStat(MxStat* stat) {
  if (!stream_) {
    if (stat) stat->setUsageMask(0);
    return 0;
  }
  return stream_->getStat(stat);
}

// Answers the option flags unchanged. A root passed without a stream is not used, since a new one
// is made in that case.
uint32_t ExtractArchive::open(MxObject* session, MxArchiveOptions* options, MxStream* stream,
                              ArchiveRootFolder* root) {
  if (!session) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t type = getArchiveType();
  session_ = session;
  if (options) {
    options_ = options;
  } else {
    // Missing options are made for this reader's archive type, so the rest of the class finds
    // options_ set in either case.
    MxPtr<MxArchiveOptionsCD> fresh;
    mxCreateArchiveOptions(fresh, type);
    options_ = fresh.get();
  }
  mxCreateItemOptions(itemOptions_, type);
  if (stream) {
    if (!root) MX_THROW(MxStatus::InvalidArgument);
    stream_ = stream;
    root_ = root;
  } else {
    root_ = createArchiveRootFolder();
  }
  if (!root_ || !options_) MX_THROW(MxStatus::NullObject);
  // Must follow the assignment of root_: getFlags reads the root's prefix length, so the flags
  // handed over already carry the right Prefixed bit.
  root_->attachToArchive(static_cast<MxExtractArchive*>(this), this, getFlags());
  const uint32_t optionFlags = options_->getFlags();
  // This bit makes the reader sequential even when its stream could seek.
  if (optionFlags & 0x2) flags_ |= MxReaderFlags::Sequential;
  return optionFlags;
}

bool ExtractArchive::setStream(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  stream_ = stream;
  // getStat is called with null for its return value alone, the capability bits. A stream without
  // relative seeking makes the reader sequential; the flag is added but not cleared here, so one
  // set by open stays.
  if (!(stream->getStat(nullptr) & MxStreamCaps::RelativeSeek)) flags_ |= MxReaderFlags::Sequential;
  return true;
}

void ExtractArchive::wrapEolStream(MxPtr<MxStream>& out, MxStream* stream, uint32_t openFlags) {
  // Open flags 0x0312 give mode 3: shifted right by 8 they are 3, and the mask drops what lies
  // above four bits.
  const int mode = static_cast<int>((openFlags >> 8) & 0xF);
  if (!stream) {
    out.reset();
  } else if (mode == 0) {
    out = stream;
  } else {
    out = createEOLTranslationStream(stream, mode, 0x2000);
  }
}

// linkCount lets the walk stop once that many links were met instead of running through the rest
// of the tree. Links whose target is not found count as met too.
void ExtractArchive::resolveLinks(uint32_t linkCount) {
  if (linkCount == 0 || !root_) return;
  MxPtr<MxIterator> it;
  root_->createIterator(it, MxItemKind::Both, true, 0, 0);
  uint32_t seen = 0;
  while (it && it->hasNext() && seen < linkCount) {
    MxArchiveItem* item = it->next();
    if (!item || !(item->getFlags() & MxItemFlags::Link)) continue;
    ++seen;
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
    MxArchiveItem* target = link ? link->resolveLink(true) : nullptr;
    if (!target) continue;
    auto* update = static_cast<MxArchiveItemUpdate*>(target->getInterface(MxIid::ArchiveItemUpdate));
    // ExtractFile tests this same bit to see that a plain file has hard links pointing to it and
    // that its path should be recorded.
    if (update) update->setFlags(0x8000, 0);
  }
}

// Answers the bytes read from the item's stream, or 0 when there is no stream. With both Decode
// and Verify set the copy goes through copyItemData, which also translates line ends and may set
// the item's size; otherwise the bytes are copied as they come.
uint64_t ExtractArchive::extractItemToStream(MxObject* context, MxArchiveItem* item, MxStream* output,
                                       uint32_t openFlags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> data;
  openItemStream(data, context, item, openFlags);
  if (!data) return 0;
  if ((openFlags & MxOpenFlags::Decode) && (openFlags & MxOpenFlags::Verify))
    return copyItemData(context, item, data.get(), output);
  uint64_t read = 0, written = 0;
  data->copyTo(output, ~0ull, &read, &written);
  return read;
}

uint64_t ExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream,
                                      MxStream* output) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  uint32_t openFlags = 0;
  if (itemStream) {
    // The open flags travel inside the item stream: one made by createItemStream answers this
    // class id with its MxStream base, from which the cast goes back. For another kind of stream
    // the flags stay 0 and line ends are not translated.
    if (void* p = itemStream->getInterface(MxClsid::ExtractArchiveItemStream))
      openFlags = static_cast<uint32_t>(
          static_cast<ExtractArchiveItemStream*>(static_cast<MxStream*>(p))->getOpenFlags());
  }
  const uint32_t infoMask = item->getInfoMask();
  MxPtr<MxStream> out;
  wrapEolStream(out, output, openFlags);
  uint64_t count = 0;
  if (itemStream) {
    uint64_t written = 0;
    itemStream->copyTo(out.get(), ~0ull, &count, &written);
  }
  // In mode 0 out is the caller's own output, so that stream is closed here. A caller who needs it
  // open must pass a wrapper.
  if (out) out->close();
  // The mask was read before the copy, so changes made during the copy do not count. The size
  // stored is the number of bytes read from the item, before line ends are translated.
  if (!(infoMask & 0x20)) {
    auto* update = static_cast<MxArchiveItemUpdate*>(item->getInterface(MxIid::ArchiveItemUpdate));
    if (update) update->setSize(count);
  }
  return count;
}

// Calls back in up to three stages per item: 0 before its data are opened, 1 with the data open,
// when an output may be handed over, and 2 with the final status. Answer 4 aborts by a throw; 3 at
// stage 0 or 2 ends the walk quietly. Another nonzero answer at stage 0 skips the item without a
// stage 2 call. The result counts the items that got through stage 1 and their copy.
uint32_t ExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback,
                                        void* userData, uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxIterator> it;
  root().createIterator(it, MxItemKind::Both, true, 0, 0);
  uint32_t processed = 0;
  while (it && it->hasNext()) {
    MxArchiveItem* item = it->next();
    if (!item) continue;
    MxPtr<MxStream> data;
    MxPtr<MxStream> output;
    int32_t answer = callback(context, item, 0, &output, 0, userData);
    if (answer == 4) MX_THROW(kAbortStatus);
    if (answer == 3) break;
    if (answer != 0) continue;
    int32_t end;
    try {
      if (!(item->getFlags() & MxItemFlags::Folder)) openItemStream(data, context, item, openFlags);
      answer = callback(context, item, 1, &output, 0, userData);
      if (answer == 4) MX_THROW(kAbortStatus);
      if (answer == 0) {
        if (output) {
          if ((openFlags & MxOpenFlags::Decode) && (openFlags & MxOpenFlags::Verify)) {
            copyItemData(context, item, data.get(), output.get());
          } else {
            // A folder has no data stream, so an output given for one ends here; the status then
            // reaches the callback at stage 2.
            if (!data) MX_THROW(MxStatus::NullObject);
            uint64_t read = 0, written = 0;
            data->copyTo(output.get(), ~0ull, &read, &written);
          }
        }
        ++processed;
      }
      end = callback(context, item, 2, &output, static_cast<uint32_t>(answer), userData);
    } catch (const MxException& e) {
      // The abort thrown at stage 1 lands here too and must go on to the caller. Another status is
      // reported at stage 2, and the walk moves on to the next item.
      if (e.getStatus() == kAbortStatus) throw;
      end = callback(context, item, 2, &output, e.getStatus(), userData);
    }
    if (end == 4) MX_THROW(kAbortStatus);
    if (end == 3) break;
  }
  return processed;
}

void ExtractArchive::getPrefixStream(MxPtr<MxStream>& out) {
  out.reset();
  const int32_t prefix = root().getPrefixLength();
  if (prefix == 0) return;
  if (!stream_) MX_THROW(MxStatus::NullObject);
  // createSubStream gets a length but no offset, so the archive stream is put at its start first.
  stream_->seek(0, MxSeek::Begin, 0);
  out = createSubStream(stream_.get(), static_cast<uint64_t>(prefix));
}

// The first user of kind 1 works on the reader's own stream. Each further one gets a clone in its
// context, since two users of one stream would move each other's position. If no clone can be made
// the answer is false and the count stays.
bool ExtractArchive::attachUser(MxObject* context, uint32_t kind) {
  ArchiveContext* c = contextOf(context);
  if (!c) MX_THROW(MxStatus::InvalidArgument);
  CriticalSection::Guard guard(lock_);
  switch (kind) {
    case 0:
      ++userCount0_;
      return true;
    case 1: {
      if (userCount1_ == 0) {
        userCount1_ = 1;
        return true;
      }
      if (!stream_) return false;
      MxPtr<MxStream> clone = stream_->clone();
      if (!clone) return false;
      c->setArchiveObject(static_cast<MxExtractArchive*>(this), clone.get());
      ++userCount1_;
      return true;
    }
    case 2:
      return false;
    default:
      return true;
  }
}

bool ExtractArchive::detachUser(MxObject* context, uint32_t kind) {
  ArchiveContext* c = contextOf(context);
  if (!c) MX_THROW(MxStatus::InvalidArgument);
  CriticalSection::Guard guard(lock_);
  switch (kind) {
    case 0:
      if (userCount0_ == 0) return false;
      --userCount0_;
      return true;
    case 1:
      // Done before the count is looked at, so the context's stream is dropped even when no user
      // is counted.
      c->setArchiveObject(static_cast<MxExtractArchive*>(this), nullptr);
      if (userCount1_ == 0) return false;
      --userCount1_;
      return true;
    case 2:
      return false;
    default:
      return true;
  }
}

int32_t ExtractArchive::getUserCount(uint32_t kind) {
  CriticalSection::Guard guard(lock_);
  // Kinds other than 0 and 1 are not counted by attachUser and answer 0.
  return kind == 0 ? userCount0_ : kind == 1 ? userCount1_ : 0;
}
