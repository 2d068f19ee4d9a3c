/*
 * Creates the root folder of an item tree, answers for its own class id and ties the tree to an
 * archive.
 */
#include "archive/ArchiveRootFolder.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

MxPtr<ArchiveRootFolder> createArchiveRootFolder() {
  auto* root = new (std::nothrow) ArchiveRootFolder();
  if (!root) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ArchiveRootFolder>(root);
}

void* ArchiveRootFolder::getInterface(uint32_t id) {
  // Other ids fall through to the base folder, so the root still serves as an ordinary one.
  if (id == MxClsid::ArchiveRootFolder) return this;
  return ArchiveFolder::getInterface(id);
}

void ArchiveRootFolder::setComment(const char16_t* text) {
  // Emptied first, so null clears the comment.
  comment_.empty();
  if (text) comment_ = text;
}

void ArchiveRootFolder::attachToArchive(MxObject* archive, MxArchiveFolder* archiveFolder,
                                        uint32_t archiveFlags) {
  if (!archive || !archiveFolder) MX_THROW(MxStatus::InvalidArgument);
  setOwner(archiveFolder);
  setRoot(archive);
  // Only the case bit is taken from the archive's flags.
  setFlags(static_cast<uint8_t>(archiveFlags & CaseSensitive));
  pruneImplicitFolders();
}
