/*
 * Lists, opens and extracts the one member of a container, leaving the format to two hooks:
 * readMember names the member from a stream and createDecoder unpacks its data. readDirectory puts
 * the member into the tree between a begin and an end notification. openItemStream positions a
 * source and passes it to openMemberData, which wraps it raw or decoded. enumerateItems names a
 * fresh item itself, so it needs no directory read first. On a sequential reader nothing here
 * seeks, so the data must be opened right after readMember has consumed the header.
 */
#include "formats/SingleMemberExtractArchive.h"

#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchiveItemStream.h"
#include "core/MxThrow.h"
#include "formats/FormatSupport.h"

namespace {
constexpr int32_t kOpReadDirectory = 10;
constexpr uint32_t kCancel = 4;
constexpr uint32_t kSingleMember = 0x20;
}  // namespace

SingleMemberExtractArchive::SingleMemberExtractArchive() { flags_ |= kSingleMember; }

bool SingleMemberExtractArchive::readDirectory(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  MxObject* self = static_cast<MxExtractArchive*>(this);
  if (!stream_) MX_THROW(MxStatus::NullObject);
  // Outside the try block on purpose of order: a cancel at this point leaves without an end
  // notification.
  if (context && context->notifyBegin(self, nullptr, kOpReadDirectory, nullptr, 1) == 4) MX_THROW(kCancel);
  uint32_t status = 0;
  try {
    MxPtr<BaseArchiveItem> item;
    // A nonzero status is an answer, not an exception: nothing is added to the tree, progress is
    // still reported, and the end notification carries the status.
    status = readMember(stream_.get(), true, item);
    if (status == 0) {
      if (!root_) MX_THROW(MxStatus::NullObject);
      root_->addItemByPath(item.get(), 0);
    }
    if (context && context->notifyProgress(self, item.get(), kOpReadDirectory, nullptr, 1, 1) == 4)
      MX_THROW(kCancel);
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, status);
  } catch (const MxException& e) {
    // A begun operation is also ended on failure; a cancel from the progress call passes through
    // here too.
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, e.getStatus());
    throw;
  } catch (...) {
    if (context) context->notifyEnd(self, nullptr, kOpReadDirectory, nullptr, MxStatus::ForeignException);
    throw;
  }
  return status == 0;
}

void SingleMemberExtractArchive::openMemberData(MxPtr<MxStream>& out, MxStream* source, MxArchiveItem* item,
                                                uint32_t openFlags) {
  if (openFlags & MxOpenFlags::Raw) {
    createItemStream(out, source, item, static_cast<int32_t>(openFlags), nullptr);
    return;
  }
  MxPtr<MxStream> buffered;
  // Must run before the item stream is made, because it also fills buffered, which that stream
  // receives.
  MxPtr<MxStream> decoder = createDecoder(source, item, buffered);
  createItemStream(out, decoder.get(), item, static_cast<int32_t>(openFlags), buffered.get());
}

void SingleMemberExtractArchive::openItemStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                                uint32_t openFlags) {
  out.reset();
  if (!item) {
    if (openFlags != 1) MX_THROW(MxStatus::InvalidArgument);
    if (!stream_) MX_THROW(MxStatus::NullObject);
    // The caller gets the reader's own stream, so reading from it moves the position the reader
    // works with.
    out = stream_;
    return;
  }
  MxPtr<MxStream> source;
  if (flags_ & MxReaderFlags::Sequential) {
    if (!stream_) MX_THROW(MxStatus::NullObject);
    source = stream_;
  } else {
    source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
    source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
  }
  openMemberData(out, source.get(), item, openFlags);
}

uint64_t SingleMemberExtractArchive::copyItemData(MxObject*, MxArchiveItem* item, MxStream* itemStream,
                                                  MxStream* output) {
  return copyPlainItemData(this, item, itemStream, output);
}

uint32_t SingleMemberExtractArchive::enumerateItems(MxObject* context, MxEnumerateCallback callback,
                                                    void* userData, uint32_t openFlags) {
  if (!callback) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source = readerSourceStream(context, static_cast<MxExtractArchive*>(this), stream_.get());
  const bool sequential = flags_ & MxReaderFlags::Sequential;
  if (!sequential) source->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  MxPtr<BaseArchiveItem> item;
  // Unlike in readDirectory, a stream of another format is an exception here.
  if (const uint32_t status = readMember(source.get(), false, item)) MX_THROW(status);
  MxArchiveItem* entry = item.get();
  MxPtr<MxStream> output;
  uint32_t written = 0;
  int32_t answer = callback(context, entry, 0, &output, 0, userData);
  if (answer == 4) MX_THROW(kCancel);
  // Any other nonzero answer to phase 0 skips the member: phases 1 and 2 are not asked and the
  // result is 0.
  if (answer == 0) {
    answer = callback(context, entry, 1, &output, 0, userData);
    if (answer == 4) MX_THROW(kCancel);
    // A nonzero answer to phase 1 skips the extraction and is handed on as the status of phase 2.
    uint32_t status = static_cast<uint32_t>(answer);
    if (answer == 0) {
      try {
        MxPtr<MxStream> data;
        if (sequential) {
          // Stays on the source that readMember has just advanced, since the data follow directly
          // and cannot be sought.
          openMemberData(data, source.get(), entry, MxOpenFlags::Extract | (openFlags & 0xF00));
        } else {
          openItemStream(data, context, entry, MxOpenFlags::Extract | (openFlags & 0xF00));
        }
        copyItemData(context, entry, data.get(), output.get());
        written = 1;
      } catch (const MxException& e) {
        // A toolkit failure does not leave the walk: phase 2 receives its status and the method
        // answers 0.
        status = e.getStatus();
      }
    }
    if (callback(context, entry, 2, &output, status, userData) == 4) MX_THROW(kCancel);
  }
  if (sequential) source->copyTo(nullptr, ~0ull, nullptr, nullptr);
  return written;
}
