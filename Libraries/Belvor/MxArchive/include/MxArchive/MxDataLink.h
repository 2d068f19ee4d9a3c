#pragma once
// Where the data of an item comes from before it is written (interface id 19): a file on disk,
// an item of an open archive, an item of an archive file named by its path, or a stream. Links
// to disk files and to items of archive files can be saved and loaded again.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPtr.h"
#include "MxArchive/MxStream.h"
#include "MxArchive/MxString.h"

class MxArchiveFolder;
class MxArchiveItem;
class MxItemOptions;
class MxStat;

// Kinds of data links.
namespace MxDataLinkKind {
inline constexpr uint32_t ArchiveItem = 0;
inline constexpr uint32_t File = 1;
inline constexpr uint32_t Moniker = 2;
inline constexpr uint32_t Stream = 3;
}  // namespace MxDataLinkKind

class MX_EXPORT MxDataLink : public MxObject {
 public:
  virtual const char16_t* getName(MxString& out) = 0;
  virtual uint32_t getKind() = 0;
  virtual void openStream(MxPtr<MxStream>& out, MxObject* context, uint32_t openFlags) = 0;
  // Writes the source into a writer as one item; answers 0 or the status of a failure that
  // does not abort the writer's operation.
  virtual uint32_t addTo(MxObject* context, MxObject* writer, const MxStat* stat,
                         MxArchiveFolder* parent, MxItemOptions* options,
                         MxPtr<MxArchiveItem>& out) = 0;

 protected:
  ~MxDataLink() = default;
};

// Each returns the new link in out with one reference; a null path or stream is 104.
MX_EXPORT void mxCreateDataLinkFile(MxPtr<MxDataLink>& out, const char16_t* path);
MX_EXPORT void mxCreateDataLinkMoniker(MxPtr<MxDataLink>& out, const char16_t* archivePath,
                                       const char16_t* itemPath);
MX_EXPORT void mxCreateDataLinkStream(MxPtr<MxDataLink>& out, MxStream* stream);
// The saved form's size (null buffer) or the bytes written; 0 for a link without a saved form.
MX_EXPORT uint32_t mxSaveDataLink(MxDataLink* link, void* buffer, uint32_t capacity);
// A disk-file (first byte 1) or archive-file (2) link from its saved form; answers the bytes read.
MX_EXPORT uint32_t mxLoadDataLink(MxPtr<MxDataLink>& out, const void* data, uint32_t length);
