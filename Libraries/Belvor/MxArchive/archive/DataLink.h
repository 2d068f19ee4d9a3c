#pragma once
// The data link classes: a disk file, an item of an open archive, an item of an archive file
// named by its path (a moniker), and a stream.
#include <cstdint>

#include "MxArchive/MxDataLink.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxPersistMemory.h"

class MxArchiveContext;
class MxCreateArchive;

namespace datalink {
// The writer of addTo (104 when the object is none) and the archive context of a context
// object (null without one).
MxCreateArchive& writerOf(MxObject* writer);
MxArchiveContext* archiveContextOf(MxObject* context);
// Runs an add: an MxException becomes the answer unless it is an abort status.
template <class Add>
uint32_t guarded(Add&& add);
}  // namespace datalink

class DataLinkFile : public MxObjectImpl<MxDataLink, MxPersistMemory> {
 public:
  explicit DataLinkFile(const char16_t* path) : path_(path ? path : u"") {}
  void* getInterface(uint32_t id) override;
  const char16_t* getName(MxString& out) override;
  uint32_t getKind() override { return MxDataLinkKind::File; }
  void openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) override;
  uint32_t addTo(MxObject* context, MxObject* writer, const MxStat* stat, MxArchiveFolder* parent,
                 MxItemOptions* options, MxPtr<MxArchiveItem>& out) override;
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

 private:
  MxString path_;
};

class DataLinkMoniker : public MxObjectImpl<MxDataLink, MxPersistMemory> {
 public:
  DataLinkMoniker(const char16_t* archivePath, const char16_t* itemPath)
      : archivePath_(archivePath ? archivePath : u""), itemPath_(itemPath ? itemPath : u"") {}
  void* getInterface(uint32_t id) override;
  const char16_t* getName(MxString& out) override;
  uint32_t getKind() override { return MxDataLinkKind::Moniker; }
  void openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) override;
  uint32_t addTo(MxObject* context, MxObject* writer, const MxStat* stat, MxArchiveFolder* parent,
                 MxItemOptions* options, MxPtr<MxArchiveItem>& out) override;
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

 private:
  // The archive from the context's cache and the item the link names (302, 1007).
  MxExtractArchive* resolve(MxObject* context, MxArchiveItem** item, MxPtr<MxObject>& keep);
  MxString archivePath_;
  MxString itemPath_;
};

class DataLinkStream : public MxObjectImpl<MxDataLink> {
 public:
  explicit DataLinkStream(MxStream* stream) : stream_(stream) {}
  void* getInterface(uint32_t id) override;
  const char16_t* getName(MxString& out) override;
  uint32_t getKind() override { return MxDataLinkKind::Stream; }
  void openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) override;
  uint32_t addTo(MxObject* context, MxObject* writer, const MxStat* stat, MxArchiveFolder* parent,
                 MxItemOptions* options, MxPtr<MxArchiveItem>& out) override;

 private:
  MxPtr<MxStream> stream_;
};

class DataLinkArchive : public MxObjectImpl<MxDataLink> {
 public:
  DataLinkArchive(MxExtractArchive* reader, MxArchiveItem* item) : reader_(reader), item_(item) {}
  void* getInterface(uint32_t id) override;
  const char16_t* getName(MxString& out) override;
  uint32_t getKind() override { return MxDataLinkKind::ArchiveItem; }
  void openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) override;
  uint32_t addTo(MxObject* context, MxObject* writer, const MxStat* stat, MxArchiveFolder* parent,
                 MxItemOptions* options, MxPtr<MxArchiveItem>& out) override;

 private:
  MxPtr<MxExtractArchive> reader_;
  MxArchiveItem* item_;  // the reader keeps it alive
};

// A link to a disk file (null path: 104) (the form the library uses; mxCreateDataLinkFile is its
// export).
void createDataLinkFile(MxPtr<MxDataLink>& out, const char16_t* path);

// A link to an item of an open archive; a folder entry of the tree stands for the item it wraps,
// an item still pending in an update is refused (104).
void createDataLinkArchive(MxPtr<MxDataLink>& out, MxExtractArchive* reader, MxArchiveItem* item);

// Status of a moniker whose archive holds no such item.
inline constexpr uint32_t kDataLinkNoItem = 1007;
