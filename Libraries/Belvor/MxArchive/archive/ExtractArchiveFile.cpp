/*
 * Extracts items of a wrapped reader to disk: an extraction call builds a short-lived ExtractFile
 * or ExtractFileSet on the stack and runs it with the caller's context and options, so no
 * extraction state is kept here between calls. A missing reader ends in NullObject before an
 * extraction starts.
 */
#include "archive/ExtractArchiveFile.h"

#include <new>

#include "MxArchive/MxException.h"
#include "archive/ExtractFileSet.h"
#include "core/MxThrow.h"

void* ExtractArchiveFile::getInterface(uint32_t id) {
  // Other ids go to the reader, so a query for a reader interface answers the wrapped object and
  // bypasses this one.
  if (id == MxIid::ArchiveFile || id == MxClsid::ExtractArchiveFile)
    return static_cast<MxExtractArchiveFile*>(this);
  if (!reader_) MX_THROW(MxStatus::NullObject);
  return reader_->getInterface(id);
}

MxExtractArchive& ExtractArchiveFile::reader() const {
  if (!reader_) MX_THROW(MxStatus::NullObject);
  return *reader_;
}

uint32_t ExtractArchiveFile::extractItem(MxObject* context, MxArchiveItem* item,
                                         const char16_t* destination, MxArchiveFolder* baseFolder,
                                         MxItemOptions* options, MxItemFilter* filter,
                                         uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  // Null options are allowed: ExtractFile then makes its own for the reader's archive type.
  ExtractFile extraction(context, &reader(), options);
  return extraction.extract(item, destination, baseFolder, filter, flags);
}

uint32_t ExtractArchiveFile::extractFiles(MxObject* context, const char16_t* pattern,
                                          const char16_t* destination, MxArchiveFolder* baseFolder,
                                          MxItemOptions* options, MxItemFilter* filter,
                                          uint32_t flags) {
  ExtractFileSet extraction(context, &reader(), options);
  return extraction.extractFiles(pattern, destination, baseFolder, filter, flags);
}

uint32_t ExtractArchiveFile::extractSet(MxObject* context, MxArchiveItemSet* set,
                                        const char16_t* destination, MxArchiveFolder* baseFolder,
                                        MxItemOptions* options, MxItemFilter* filter,
                                        uint32_t flags, uint32_t kindMask, uint32_t excluded,
                                        int32_t recursive) {
  ExtractFileSet extraction(context, &reader(), options);
  return extraction.extractSet(set, destination, baseFolder, filter, flags, kindMask, excluded,
                               recursive);
}

void createExtractArchiveFile(MxPtr<MxExtractArchiveFile>& out, MxExtractArchive* reader) {
  if (!reader) MX_THROW(MxStatus::InvalidArgument);
  // The nothrow form answers null, which becomes status NoMemory instead of a std::bad_alloc. out
  // is assigned last, so a failure leaves it as it was.
  auto* created = new (std::nothrow) ExtractArchiveFile(reader);
  if (!created) MX_THROW(MxStatus::NoMemory);
  out = created;
}
