// DelayArchive: every way an item gets into the tree (one decision procedure, insertItem),
// replacing an item's data source (the stored item becomes a pending one) and moving items.
#include <array>
#include <string>
#include <vector>

#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/CreateArchive.h"
#include "archive/CreateArchiveFile.h"
#include "archive/DataLink.h"
#include "archive/DelayArchiveItem.h"
#include "core/FileFind.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"
#include "formats/DelayArchive.h"

namespace {

// Item flag word: a symbolic link is added as what it names rather than as the link.
constexpr uint16_t kFollowLinks = 0x10;

// The add flags are passed unchanged from the public calls down to insertItem, where only
// kAddJoinFolder matters. kAddRecurse steers the disk walk and the search, and kAddPathMode is
// dropped for the children of a walked folder.
constexpr uint32_t kAddRecurse = 0x1;
constexpr uint32_t kAddJoinFolder = 0x2;
constexpr uint32_t kAddPathMode = 0x4;
// Serves twice: it is the answer by which a file check cancels, and the status that is then
// thrown. A different nonzero answer skips just the one item.
constexpr uint32_t kCancel = 4;

// Null and empty count as bad, so a stat's name can be passed in untested. A wildcard anywhere is
// enough: "a*.txt" is bad, "a.txt" is not.
bool badName(const char16_t* name) {
  if (!name || !*name) return true;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'*' || *p == u'?') return true;
  return false;
}

// The interface pointer is read as the face type first and only then cast down to the
// implementation. Null goes through as null, so callers can test the result instead of the
// argument.
ArchiveFolder* folderOf(MxObject* folder) {
  if (!folder) return nullptr;
  return static_cast<ArchiveFolder*>(static_cast<MxArchiveFolder*>(folder->getInterface(MxClsid::ArchiveFolder)));
}

// Also the test for "is this a folder entry": a null result sends makePending, replaceItem and
// moveItem down their path for plain items.
ArchiveFolderItem* entryOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<ArchiveFolderItem*>(static_cast<MxArchiveFolderItem*>(item->getInterface(MxClsid::ArchiveFolderItem)));
}

// A non-null result means the item is already a pending one, whose source and options can still be
// set. Null input gives null, so the result of a refused insert can be passed straight in.
DelayArchiveItem* pendingOf(MxArchiveItem* item) {
  if (!item) return nullptr;
  return static_cast<DelayArchiveItem*>(static_cast<MxArchiveItemUpdate*>(item->getInterface(MxClsid::DelayArchiveItem)));
}

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

// The returned pointer is borrowed from keep. A caller has to declare keep in a scope that lasts
// as long as it uses the check.
MxFileSelection* fileCheckOf(MxArchiveContext* context, MxPtr<MxObject>& keep) {
  if (!context) return nullptr;
  context->getFileCheck(keep);
  return keep ? static_cast<MxFileSelection*>(keep.get()) : nullptr;
}

// The path's folders below folder (made as implicit folders where missing) and its leaf.
// ".", ".." and empty components never count, so nothing is placed above folder.
ArchiveFolder* resolveMovePath(ArchiveFolder* folder, const char16_t* path, std::u16string& leaf) {
  // ".." is dropped, not resolved: "a/../b/c.txt" gives the parts a, b and c.txt, so the leaf
  // c.txt goes to a/b. Both slash forms separate.
  std::vector<std::u16string> parts;
  std::u16string current;
  for (const char16_t* p = path;; ++p) {
    // The terminating zero is handled like a separator, so the last component is stored before the
    // loop ends.
    if (*p == 0 || *p == u'/' || *p == u'\\') {
      if (!current.empty() && current != u"." && current != u"..") parts.push_back(current);
      current.clear();
      if (*p == 0) break;
    } else {
      current += *p;
    }
  }
  // A path such as "/" or "./.." has no usable component and so no leaf. Null tells moveItem that
  // there is no destination.
  if (parts.empty()) return nullptr;
  leaf = parts.back();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    MxArchiveItem* found = folder->findByName(parts[i].c_str(), MxItemKind::Folders);
    ArchiveFolderItem* entry = entryOf(found);
    if (!entry) {
      // A file that already has the component's name can't hold children, so the path is given up
      // rather than placing a folder beside it.
      if (folder->findByName(parts[i].c_str(), MxItemKind::Files)) return nullptr;
      MxPtr<ArchiveFolderItem> made =
          createArchiveFolderItem(parts[i].c_str(), static_cast<uint32_t>(parts[i].size()));
      entry = folder->addFolderItem(made.get(), 0);
      if (!entry) return nullptr;
    }
    folder = &entry->folder();
  }
  return folder;
}

}  // namespace

// insertItem does not make this check itself. The adding calls make it before they touch the tree.
void DelayArchive::requireChanges() const {
  if (!(updateFlags_ & MxUpdateFlags::Changes)) MX_THROW(DelayStatus::NotAllowed);
}

// Safe to apply twice: options that were already resolved come back as they are. NotReady is
// thrown only when the caller gave none and the archive has no defaults either.
MxItemOptions* DelayArchive::optionsOr(MxItemOptions* options) {
  if (options) return options;
  if (!itemOptions_) MX_THROW(MxStatus::NotReady);
  return itemOptions_.get();
}

// Null, or an object without the folder interface, means the root, so callers can pass an optional
// folder through unchecked.
ArchiveFolder& DelayArchive::targetFolder(MxArchiveFolder* folder) {
  ArchiveFolder* f = folderOf(folder);
  return f ? *f : *root_;
}

// Looks for no existing item; insertItem and askNewName have done that by now. Archive-wide
// encryption is set after the options, so it has the last word when centralEncryption gives a
// nonzero algorithm. A null link leaves the item without a source, as addFolder needs.
MxArchiveItem* DelayArchive::placeNew(MxStat& stat, MxDataLink* link, ArchiveFolder& target,
                                      MxItemOptions* options) {
  MxPtr<DelayArchiveItem> item = createDelayArchiveItem(stat);
  if (link) item->setSource(link);
  item->applyOptions(options);
  uint16_t bits = 0, flags = 0;
  if (const uint16_t algorithm = centralEncryption(&bits, &flags)) item->setEncryption(algorithm, bits, flags);
  if (stat.isFolder()) {
    if (options->getItemFlags() & 0x1) item->setAllFlags(MxItemFlags::Folder, 0);
    else item->setAllFlags(0x31, MxItemFlags::StateNew);
    // An equality test, not a bit test: it holds only when the stat uses name and attributes and
    // nothing else. A folder stat that also carries a modify date keeps the flags set above.
    if (stat.getUsageMask() == (MX_STAT_NAME | MX_STAT_ATTRIBUTES)) item->setAllFlags(0x21, MxItemFlags::StateNew);
  } else {
    item->setAllFlags(MxItemFlags::File, 0);
  }
  // The name may hold folders, hence the add by path below target. The result is what the tree
  // returned, which callers should use from here on.
  return target.addItemByPath(item.get(), MxAddFlags::NameAsGiven);
}

// replaceItem reads a name in the stat as a request to move the item. The name bit is therefore
// hidden for the call, and the item is replaced where it stands. The mask is put back because
// addFile and addFiles go on using the same stat.
MxArchiveItem* DelayArchive::replaceFound(MxArchiveContext* context, MxArchiveItem* existing,
                                          MxStat& stat, MxArchiveFolder* folder, MxDataLink* link,
                                          MxItemOptions* options) {
  const uint16_t mask = stat.getUsageMask();
  stat.setUsageMask(static_cast<uint16_t>(mask & ~MX_STAT_NAME));
  MxArchiveItem* result = replaceItem(context, existing, &stat, folder, link, options);
  stat.setUsageMask(mask);
  return result;
}

// Overwrite mode 4: the file check names another place for the new item, or answers that it
// replaces the existing one; a name that is taken as well is offered to the check again.
MxArchiveItem* DelayArchive::askNewName(MxArchiveContext* context, MxFileSelection* check,
                                        MxArchiveItem* existing, MxStat& stat, MxDataLink* link,
                                        MxArchiveFolder* folder, MxItemOptions* options) {
  if (!check) return nullptr;
  // Each round ends in a cancel, a refusal, a replacement or a free name; otherwise the newly
  // named item becomes the existing one. Its stat and path are read afresh each time for that
  // reason.
  for (;;) {
    MxStat existingStat(nullptr, MX_STAT_ALL);
    existing->getStat(existingStat, 0, nullptr);
    MxString existingPath;
    existing->getPath(existingPath, nullptr, true);
    MxString answer;
    const int32_t reply = check->askNewName(face(), existingPath.str(), existingStat, stat, 0, answer);
    if (reply == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    if (reply != 0) return nullptr;
    std::u16string name(answer.str() ? answer.str() : u"");
    while (!name.empty() && (name.back() == u'/' || name.back() == u'\\')) name.pop_back();
    // No name, or the existing item's own path: the existing item is replaced.
    if (name.empty() || MxString::compare(name.c_str(), existingPath.str()) == 0)
      return replaceFound(context, existing, stat, folder, link, options);
    // The answer is a path from the archive's root, just as the existing path shown to the check
    // is. It is looked up and placed under root_, not under folder. The caller's stat keeps the
    // new name.
    stat.setName(name.c_str());
    existing = root_->findItem(name.c_str(), MxItemKind::Both);
    if (!existing) return placeNew(stat, link, *root_, options);
  }
}

// The order matters: the name is checked and its case changed before the lookup, so the search
// uses the name that will be stored. The attribute masks come after the join test. A null result
// means the item was left out by a rule, not that an error occurred.
MxArchiveItem* DelayArchive::insertItem(MxArchiveContext* context, MxStat& stat, MxDataLink* link,
                                        MxArchiveFolder* folder, MxItemOptions* options,
                                        uint32_t addFlags) {
  options = optionsOr(options);
  // The commit's writer would refuse a name that no extraction takes: refused here, at once.
  CreateArchive::requireExtractableName(stat.getName().str());
  const uint16_t word = options->getItemFlags();
  // Lower case wins if both bits are set. Only ASCII letters change, so "ÄB.TXT" becomes "Äb.txt".
  // The limit also keeps the argument within the range that std::tolower accepts. Folder parts of
  // the name are changed too.
  if (word & 0x4) {
    std::u16string name(stat.getName().str() ? stat.getName().str() : u"");
    for (char16_t& c : name) if (c < 0x80) c = static_cast<char16_t>(std::tolower(c));
    stat.setName(name.c_str());
  } else if (word & 0x8) {
    std::u16string name(stat.getName().str() ? stat.getName().str() : u"");
    for (char16_t& c : name) if (c < 0x80) c = static_cast<char16_t>(std::toupper(c));
    stat.setName(name.c_str());
  }
  MxPtr<MxObject> keep;
  MxFileSelection* check = fileCheckOf(context, keep);
  ArchiveFolder& target = targetFolder(folder);
  MxArchiveItem* existing = target.findItem(stat.getName().str(), MxItemKind::Both);
  const uint8_t dateCheck = options->getDateCheck();

  // An existing folder is joined as it is: its attributes and times are not updated from the stat.
  // A date check switches this off, and the folder is then compared by date like other items.
  if (existing && (existing->getFlags() & MxItemFlags::Folder) && stat.isFolder() && dateCheck == 0 &&
      (addFlags & kAddJoinFolder))
    return existing;
  // For example, attributes 0x21 with keep mask 0x0F and set mask 0x80 become 0x01, then 0x81.
  // Applying the masks again changes nothing, so a stat that addFiles has already masked comes out
  // the same.
  stat.setAttributes((stat.getAttributes() & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                     options->getAttributeSetMask());

  // Mode 1 only refreshes items that exist, while mode 2 also adds missing ones. Both decide by
  // date alone and never reach the overwrite mode.
  if (dateCheck == 1 || dateCheck == 2) {
    if (!existing) {
      if (dateCheck == 1) return nullptr;
      return placeNew(stat, link, target, options);
    }
    MxDate old;
    existing->getDate(old, MX_DATE_MODIFY);
    // Strictly newer: an equal modify time leaves the existing item alone, so adding the same
    // unchanged file twice does nothing the second time.
    if (!(static_cast<uint64_t>(stat.getModifyDate()) > static_cast<uint64_t>(old))) return nullptr;
    return replaceFound(context, existing, stat, folder, link, options);
  }
  if (!existing) return placeNew(stat, link, target, options);
  // An item marked deleted is still in the tree and still found. It counts as free, so it is
  // replaced whatever the overwrite mode says, and replaceItem clears the mark.
  if (existing->getFlags() & MxItemFlags::StateDeleted)
    return replaceFound(context, existing, stat, folder, link, options);
  switch (options->getOverwriteMode()) {
    case 0:
    case 1:
      return nullptr;
    case 2:
    case 3:
      return replaceFound(context, existing, stat, folder, link, options);
    case 4:
      return askNewName(context, check, existing, stat, link, folder, options);
    default:
      return placeNew(stat, link, target, options);
  }
}

// Handles one path, so wildcards are refused; patterns belong to addFiles. The tests run from stat
// filter to path filter to the archive's own file to the file check, and null is returned at the
// first that says no.
MxArchiveItem* DelayArchive::addFile(MxArchiveContext* context, const char16_t* path,
                                     MxArchiveFolder* folder, const char16_t* name,
                                     MxItemOptions* options, MxItemFilter* filter, uint32_t flags) {
  if (!path || badName(path)) MX_THROW(DelayStatus::BadName);
  requireChanges();
  options = optionsOr(options);
  MxStat stat;
  if (!fileSystem().getStat(stat, path, nullptr)) return nullptr;
  if (filter && !filter->matchStat(stat)) return nullptr;
  MxString full;
  fileSystem().getFullPathName(full, path);
  if (filter && !filter->matchPath(full.str())) return nullptr;
  if (isSameFile(full)) return nullptr;
  // Settled before the attributes are saved and before the folder test below, since both read this
  // stat.
  FileSystem::linkForAdding(full.str(), stat, options->getItemFlags() & kFollowLinks, walking_);
  // insertItem masks the attributes in the stat. The file's own are kept here and put back before
  // applyAddOptions, which is to see the real ones.
  const uint32_t ownAttributes = stat.getAttributes();

  MxString stored;
  if (name) stored = name;
  else formStoredName(stored, stat.getName(), full, options, flags, (readerFlags_ & 0x20) != 0);
  stat.setName(stored.isEmpty() ? nullptr : stored.str());

  MxPtr<MxObject> keep;
  // Asked after the stored name is in the stat, so the check sees the name the item would get.
  // keep stays in scope for the call.
  if (MxFileSelection* check = fileCheckOf(context, keep)) {
    const int32_t answer = check->selectFile(face(), full.str(), stat, 0);
    if (answer == static_cast<int32_t>(kCancel)) MX_THROW(kCancel);
    if (answer != 0) return nullptr;
  }
  MxArchiveItem* placed;
  if (stat.isFolder()) {
    placed = addDiskPath(context, full, stat, folder, options, filter, flags);
  } else {
    MxPtr<MxDataLink> link;
    createDataLinkFile(link, full.str());
    placed = insertItem(context, stat, link.get(), folder, options, flags);
  }
  if (DelayArchiveItem* pending = pendingOf(placed)) {
    stat.setAttributes(ownAttributes);
    pending->applyAddOptions(options, stat);
  }
  return placed;
}

// Without an archive path there is nothing to compare, and no path matches. Both sides are
// compared in long form, since a short and a long spelling can name one file. The check on disk
// then catches paths whose text still differs.
bool DelayArchive::isSameFile(const MxString& fullPath) {
  if (longArchivePath_.isEmpty()) return false;
  MxString longPath;
  fileSystem().getLongPathName(longPath, fullPath.str());
  if (longPath.isEmpty()) longPath = fullPath;
  if (MxString::compare(longPath.str(), longArchivePath_.str()) == 0) return true;
  return sameFileOnDisk(longPath.str(), longArchivePath_.str());
}

// Adds the folder itself first, so that its entry exists when the children need it as their
// target, then walks the disk depth first. A child that insertItem leaves out does not stop the
// walk.
MxArchiveItem* DelayArchive::addDiskPath(MxArchiveContext* context, const MxString& path,
                                         MxStat& stat, MxArchiveFolder* folder,
                                         MxItemOptions* options, MxItemFilter* filter,
                                         uint32_t flags) {
  MxPtr<MxDataLink> link;
  createDataLinkFile(link, path.str());
  MxArchiveItem* placed = insertItem(context, stat, link.get(), folder, options, flags);
  if (DelayArchiveItem* pending = pendingOf(placed)) pending->applyAddOptions(options, stat);
  MxArchiveItem* entry = placed ? static_cast<MxArchiveItem*>(static_cast<MxArchiveFolderItem*>(
                                      placed->getInterface(MxIid::ArchiveFolderItem)))
                                : nullptr;
  if (!(flags & kAddRecurse)) return entry ? entry : placed;
  // With path mode 0 the children go into the same folder as their parent, which flattens the
  // tree. Otherwise they go into the entry just placed: for "docs" holding "a.txt", the result is
  // docs/a.txt.
  MxArchiveFolder* next = folder;
  if (options->getPathMode() != 0 && entry) next = static_cast<MxArchiveFolderItem*>(
      static_cast<MxArchiveFolderItem*>(entry->getInterface(MxIid::ArchiveFolderItem)))->getFolder();
  std::u16string base(path.str());
  if (!base.empty() && base.back() != u'/') base += u'/';
  const std::u16string pattern = base + u"*";
  // Keeps this folder in walking_ while its children are handled. linkForAdding is given the same
  // record, so it can tell which folders the walk is currently inside.
  const WalkedFolder walked(walking_, path.str());
  FileFind find;
  for (bool more = find.findFirst(pattern.c_str()); more; more = find.findNext()) {
    // Without this, "." would be walked as a child of itself and the recursion would not end.
    if (find.isDots()) continue;
    MxStat child;
    find.getStat(child, options->getNameForm(), nullptr);
    // A folder that the filter refuses is not entered, so nothing below it is added either.
    if (filter && !filter->matchStat(child)) continue;
    MxString childFull((base + child.getName().str()).c_str());
    const uint32_t childFlags = flags & ~kAddPathMode;
    FileSystem::linkForAdding(childFull.str(), child, options->getItemFlags() & kFollowLinks, walking_);
    if (child.isFolder()) {
      addDiskPath(context, childFull, child, next, options, filter, childFlags);
    } else {
      MxPtr<MxDataLink> childLink;
      createDataLinkFile(childLink, childFull.str());
      MxArchiveItem* made = insertItem(context, child, childLink.get(), next, options, childFlags);
      if (DelayArchiveItem* pending = pendingOf(made)) pending->applyAddOptions(options, child);
    }
  }
  return entry ? entry : placed;
}

// The search collects all matches first, and each is then inserted by the same rules as a single
// file. The result counts the items placed, so it can be lower than the number found.
uint32_t DelayArchive::addFiles(MxArchiveContext* context, const char16_t* pattern,
                                MxArchiveFolder* folder, MxItemOptions* options,
                                MxItemFilter* filter, uint32_t flags) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  requireChanges();
  options = optionsOr(options);
  MxPtr<MxFileSearch> search;
  mxCreateFileSearch(search, context);
  if (!search) MX_THROW(MxStatus::NullObject);
  search->setNameKind(options->getNameForm());
  uint32_t searchFlags = (readerFlags_ & 0x1) ? 6 : 4;
  if (flags & kAddRecurse) searchFlags |= MxSearchFlags::AllFolders;
  else searchFlags &= ~MxSearchFlags::ListFolders;
  // Passes on the link bit, kFollowLinks, together with its neighbour 0x20, so the search and the
  // single add follow the same setting.
  searchFlags |= options->getItemFlags() & 0x30;
  // This reader flag comes before the caller's flags: path mode 0 is forced and folders are not
  // listed. addFolder returns null under the same flag.
  if (readerFlags_ & 0x20) {
    search->setPathMode(0);
    search->setFolder(options->getBaseFolder());
    searchFlags &= ~MxSearchFlags::ListFolders;
  } else if (flags & kAddPathMode) {
    search->setPathMode(options->getPathMode());
    search->setFolder(options->getBaseFolder());
    if (options->getPathMode() == 0) searchFlags &= ~MxSearchFlags::ListFolders;
  } else if (search->getPathMode() == 0) {
    searchFlags &= ~MxSearchFlags::ListFolders;
  }
  MxPtr<MxObject> keep;
  const uint32_t found = search->search(pattern, searchFlags, filter, fileCheckOf(context, keep));
  uint32_t placedCount = 0;
  for (uint32_t i = 0; i < found; ++i) {
    MxString path;
    search->getPath(i, path);
    MxString full;
    fileSystem().getFullPathName(full, path.str());
    // A pattern such as "*" can match the archive being written, which must not become its own
    // content.
    if (isSameFile(full)) continue;
    MxStat stat;
    search->getStat(i, stat);
    const uint32_t ownAttributes = stat.getAttributes();
    stat.setAttributes((ownAttributes & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                       options->getAttributeSetMask());
    MxPtr<MxDataLink> link;
    createDataLinkFile(link, full.str());
    MxArchiveItem* placed = insertItem(context, stat, link.get(), folder, options, flags);
    if (!placed) continue;
    ++placedCount;
    if (DelayArchiveItem* pending = pendingOf(placed)) {
      stat.setAttributes(ownAttributes);
      pending->applyAddOptions(options, stat);
    }
  }
  return placedCount;
}

// Works on a copy, because insertItem changes the stat it is given. With no link the folder has no
// data, and the join flag makes a repeated call return the existing folder, as long as no date
// check is set.
MxArchiveItem* DelayArchive::addFolder(MxArchiveContext* context, const MxStat& given,
                                       MxArchiveFolder* folder, MxItemOptions* options) {
  if (badName(given.getName().str())) MX_THROW(DelayStatus::BadName);
  requireChanges();
  if (readerFlags_ & 0x20) return nullptr;
  MxStat stat(given);
  stat.setFolder(true);
  MxArchiveItem* placed = insertItem(context, stat, nullptr, folder, options, kAddRecurse | kAddJoinFolder);
  if (!placed) return nullptr;
  auto* entry = static_cast<MxArchiveFolderItem*>(placed->getInterface(MxIid::ArchiveFolderItem));
  return entry ? static_cast<MxArchiveItem*>(entry) : placed;
}

MxArchiveItem* DelayArchive::addLink(MxArchiveContext* context, const MxStat& given,
                                     MxDataLink* link, MxArchiveFolder* folder,
                                     MxItemOptions* options, uint32_t flags) {
  if (badName(given.getName().str())) MX_THROW(DelayStatus::BadName);
  if (!link) MX_THROW(MxStatus::InvalidArgument);
  requireChanges();
  // Holds a reference of its own, since the link may be exchanged below for the one taken from the
  // item.
  MxPtr<MxDataLink> use(link);
  if (link->getInterface(MxClsid::DataLinkMoniker) && !archivePath_.isEmpty()) {
    MxString name;
    link->getName(name);
    // The moniker's name is "archive path" followed by the item path; only links into this
    // very archive take the item's own link.
    const std::u16string text(name.str() ? name.str() : u"");
    const std::u16string own(archivePath_.str());
    if (text.compare(0, own.size(), own) == 0) {
      // With the archive path "x.zip", the name "x.zip|a/b.txt" leaves "a/b.txt". If nothing is
      // left, the archive's first file is taken. If no item or link is found, the caller's link
      // stays in use.
      std::u16string itemPath = text.substr(own.size());
      while (!itemPath.empty() && (itemPath[0] == u'/' || itemPath[0] == u'\\' || itemPath[0] == u'|'))
        itemPath.erase(0, 1);
      MxArchiveItem* item = itemPath.empty() ? root_->getItem(0, MxItemKind::Files)
                                             : root_->findItem(itemPath.c_str(), MxItemKind::Both);
      if (item) {
        MxPtr<MxDataLink> own;
        getItemLink(own, item);
        if (own) use = own;
      }
    }
  }
  MxStat stat(given);
  return insertItem(context, stat, use.get(), folder, options, flags);
}

// Returns the item to use from now on, because a plain item is taken out of the tree and another
// put in its place. out receives the pending object. An item that is already pending is returned
// with its flags untouched.
MxArchiveItem* DelayArchive::makePending(MxArchiveItem* item, MxPtr<DelayArchiveItem>& out) {
  out.reset();
  if (DelayArchiveItem* pending = pendingOf(item)) {
    out = pending;
    return item;
  }
  ArchiveFolder* parent = folderOf(item->getParent());
  ArchiveFolderItem* entry = entryOf(item);
  if (!parent && !entry) return nullptr;
  const uint16_t oldFlags = item->getFlags();
  MxStat stat(nullptr, MX_STAT_ALL);
  item->getStat(stat, 0, nullptr);
  MxArchiveItem* result;
  // A folder entry stays where it is, with its children, and only its linked item is exchanged.
  // The old linked item's data becomes the source, so it is still reachable through the reader.
  if (entry) {
    MxPtr<DelayArchiveItem> made = createDelayArchiveItem(stat);
    made->setAllFlags(oldFlags, 0);
    if (MxArchiveItemUpdate* linked = entry->linkedItem()) {
      MxPtr<MxDataLink> link;
      if (reader_) createDataLinkArchive(link, reader_.get(), linked);
      if (link) made->setSource(link.get());
    }
    entry->setLinkedItem(made.get());
    out = made;
    result = entry->itemFace();
  } else {
    MxPtr<DelayArchiveItem> made = createDelayArchiveItem(stat);
    made->setAllFlags(oldFlags, 0);
    MxPtr<MxDataLink> link;
    if (reader_) createDataLinkArchive(link, reader_.get(), item);
    // The stored data goes in as the fallback, which leaves the main source free for replaceItem
    // to set.
    if (link) made->setFallbackSource(link.get());
    // Keeps the old item alive once the tree lets go of it. It must leave before the new one
    // enters, as both have the same name.
    MxPtr<MxArchiveItem> hold(item);
    parent->removeItem(item);
    if (!parent->addItem(made.get(), 0)) MX_THROW(DelayStatus::NameTaken);
    out = made;
    result = static_cast<MxArchiveItemUpdate*>(made.get());
  }
  out->setAllFlags(MxItemFlags::StateRewritten, MxItemFlags::StateDeleted | 0x1);
  return result;
}

// Works in two stages: first the item's kind or place is changed, then its data and fields.
// current follows the item through the first stage, since each branch may put another object in
// its place. The caller's stat is copied and not altered.
MxArchiveItem* DelayArchive::replaceItem(MxArchiveContext* context, MxArchiveItem* item,
                                         const MxStat* stat, MxArchiveFolder* folder,
                                         MxDataLink* link, MxItemOptions* options) {
  requireChanges();
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxArchiveItem> current(item);
  MxStat changes;
  if (stat) changes = *stat;
  if (stat) {
    ArchiveFolder* parent = folderOf(current->getParent());
    if (changes.isFolder() && (current->getFlags() & MxItemFlags::File) && !entryOf(current.get())) {
      if (!parent) MX_THROW(MxStatus::InvalidArgument);
      const std::u16string name(current->getName());
      MxPtr<ArchiveFolderItem> made = createArchiveFolderItem(name.c_str(), static_cast<uint32_t>(name.size()));
      parent->removeItem(current.get());
      ArchiveFolderItem* placed = parent->addFolderItem(made.get(), 0);
      if (!placed) MX_THROW(DelayStatus::NameTaken);
      placed->setFlags(MxItemFlags::Changed, 0);
      // The attribute bit is required because a stat without attributes says nothing about being a
      // folder. Without that test, a plain time change would turn a folder into a file. The new
      // file keeps the entry's name.
      current = placed->itemFace();
    } else if (!changes.isFolder() && (changes.getUsageMask() & MX_STAT_ATTRIBUTES) && entryOf(current.get())) {
      ArchiveFolderItem* entry = entryOf(current.get());
      auto* entryParent = folderOf(entry->getParent());
      if (!entryParent) MX_THROW(MxStatus::InvalidArgument);
      MxStat fileStat(changes);
      fileStat.setName(entry->getName());
      MxPtr<DelayArchiveItem> made = createDelayArchiveItem(fileStat);
      made->setAllFlags(MxItemFlags::File, 0);
      MxPtr<ArchiveFolderItem> holdEntry(entry);
      entryParent->removeFolderItem(entry);
      if (!entryParent->addItem(made.get(), 0)) MX_THROW(DelayStatus::NameTaken);
      current = static_cast<MxArchiveItemUpdate*>(made.get());
    } else if (changes.getUsageMask() & MX_STAT_NAME) {
      if (badName(changes.getName().str())) MX_THROW(DelayStatus::BadName);
      ArchiveFolder& where = targetFolder(folder);
      MxArchiveItem* found = where.findItem(changes.getName().str(), MxItemKind::Both);
      // A name that already leads to this item is no move. Otherwise moveItem may return another
      // pointer, which has to be taken over.
      if (found != current.get()) current = moveItem(context, current.get(), folder, changes.getName().str());
    }
    // The name has been dealt with by now. Left in the mask, it would count as another changed
    // field and reach setStat as well.
    changes.setUsageMask(static_cast<uint16_t>(changes.getUsageMask() & ~MX_STAT_NAME));
  }
  const bool otherFields = stat && changes.getUsageMask() != 0;
  MxPtr<DelayArchiveItem> pending;
  MxArchiveItem* result = current.get();
  // A pending item is needed for new data, for field changes when type_ is not 0, or when the item
  // is pending already. In other cases the stored item is updated in place and its data is not
  // touched.
  if (link || (type_ != 0 && otherFields) || pendingOf(current.get())) {
    result = makePending(current.get(), pending);
    if (!result) return nullptr;
    if (link) pending->setSource(link);
  }
  MxArchiveItemUpdate* update = pending ? static_cast<MxArchiveItemUpdate*>(pending.get())
                                        : static_cast<MxArchiveItemUpdate*>(current->getInterface(MxIid::ArchiveItemUpdate));
  if (update) {
    if (pending) pending->setAllFlags(0, MxItemFlags::StateDeleted);
    else update->setFlags(0, MxItemFlags::StateDeleted);
    if (stat) update->setStat(changes, 0);
    if (options) update->applyOptions(options);
    // Makes sure at least one of the low four flag bits is set once the fields and options have
    // been applied.
    if ((update->getFlags() & 0xF) == 0) update->setFlags(0x1, 0);
  }
  uint16_t bits = 0, flags = 0;
  if (pending) {
    if (const uint16_t algorithm = centralEncryption(&bits, &flags)) pending->setEncryption(algorithm, bits, flags);
  }
  return result;
}

// The item is taken out, renamed while it belongs to no folder, and then added to the destination.
// Missing folders on the way are created before the name is tested. A folder entry moves as one
// object, along with what it holds.
MxArchiveItem* DelayArchive::moveItem(MxArchiveContext*, MxArchiveItem* item,
                                      MxArchiveFolder* folder, const char16_t* path) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (badName(path)) MX_THROW(DelayStatus::BadName);
  CreateArchive::requireExtractableName(path);
  ArchiveFolderItem* entry = entryOf(item);
  MxArchiveFolder* parentFace = entry ? entry->getParent() : item->getParent();
  ArchiveFolder* parent = folderOf(parentFace);
  if (!parent) MX_THROW(MxStatus::InvalidArgument);
  ArchiveFolder& start = targetFolder(folder);
  std::u16string leaf;
  ArchiveFolder* destination = resolveMovePath(&start, path, leaf);
  if (!destination) return nullptr;
  MxArchiveItem* taken = destination->findByName(leaf.c_str(), MxItemKind::Both);
  MxArchiveItem* self = entry ? entry->itemFace() : item;
  // Finding the item itself is allowed, so moving it to the place and name it already has
  // succeeds.
  if (taken && taken != self && taken != item) MX_THROW(DelayStatus::NameTaken);
  if (entry) {
    MxPtr<ArchiveFolderItem> hold(entry);
    parent->removeFolderItem(entry);
    entry->setName(leaf.c_str());
    entry->setFlags(MxItemFlags::Changed, 0);
    if (!destination->addFolderItem(entry, 0)) MX_THROW(DelayStatus::NameTaken);
    return entry->itemFace();
  }
  auto* update = static_cast<MxArchiveItemUpdate*>(item->getInterface(MxIid::ArchiveItemUpdate));
  if (!update) MX_THROW(MxStatus::InvalidArgument);
  // The folder may hold the last reference. Without this one, removeItem could destroy the item
  // before it is renamed and added again.
  MxPtr<MxArchiveItemUpdate> hold(update);
  parent->removeItem(item);
  update->setName(leaf.c_str());
  update->setFlags(MxItemFlags::Changed, 0);
  if (!destination->addItem(update, 0)) MX_THROW(DelayStatus::NameTaken);
  return update;
}

// Looks for pending data first, on the item and then on the item linked to a folder entry, so a
// replaced source wins over what the archive stores. out can end up empty, for instance when there
// is no reader; addLink tests for that.
void DelayArchive::getItemLink(MxPtr<MxDataLink>& out, MxArchiveItem* item) {
  out.reset();
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  if (DelayArchiveItem* pending = pendingOf(item)) {
    out = pending->getSource();
    return;
  }
  if (ArchiveFolderItem* entry = entryOf(item)) {
    if (DelayArchiveItem* pending = pendingOf(entry->linkedItem())) {
      out = pending->getSource();
      return;
    }
  }
  if (reader_) createDataLinkArchive(out, reader_.get(), item);
}
