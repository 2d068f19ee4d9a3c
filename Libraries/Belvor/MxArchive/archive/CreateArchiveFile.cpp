/*
 * Puts files, folders and links from disk into an archive by way of a wrapped writer, to which the
 * plain archive calls are passed on. addFile takes one path and addFiles a pattern; both settle
 * options and filters, then hand each hit to addEntry, which sends it to addLink, addOneFolder or
 * addOneFile. All three routes end in addOneFile, where the context is notified, the writer is
 * called and a failure either skips the item or aborts the archive. Entries of a walked folder
 * come back through addEntry, with walking_ shared by the whole descent.
 */
#include "archive/CreateArchiveFile.h"

#include <algorithm>
#include <new>
#include <string>

#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxFileSearch.h"
#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "archive/ArchiveStatus.h"
#include "archive/CreateArchive.h"
#include "archive/ExtractArchiveFile.h"
#include "archive/FileSearch.h"
#include "core/FileFind.h"
#include "core/FileStream.h"
#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"
#include "ostplatform/winfs.h"

namespace {

constexpr int32_t kOpAddFile = 8;
// Both an answer from the context or the selection and the status thrown for it; isAbortStatus
// lists it, so a cancel raised while an item is written stops the whole run.
constexpr int32_t kCancel = 4;
// Item flag word: a symbolic link is stored as what it names rather than as the link.
constexpr uint16_t kFollowLinks = 0x10;

// Null when there is no context or it does not answer the id, and adding then goes on without
// notifications. The void pointer is read as MxArchiveContext2 first and only then cast down,
// because a cast from void straight to the class would skip any base offset.
ArchiveContext* contextOf(MxArchiveContext* context) {
  if (!context) return nullptr;
  auto* face = static_cast<MxArchiveContext2*>(context->getInterface(MxClsid::ArchiveContext));
  return face ? static_cast<ArchiveContext*>(face) : nullptr;
}

MxFileSelection* fileCheckOf(ArchiveContext* context) {
  return context ? static_cast<MxFileSelection*>(context->getInterface(MxIid::ContextProvider24))
                 : nullptr;
}

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

bool hasWildcards(const char16_t* path) {
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'*' || *p == u'?') return true;
  return false;
}

// Rewrites name in place. Forms 1 and 2 are passed on as they are and every other value counts as
// 0; form 1 keeps a copy because its conversion may leave the name empty.
void convert(MxString& name, uint32_t form) {
  if (name.isEmpty()) return;
  if (form == 1) {
    MxString keep = name;
    convertItemPath(name, 1);
    if (name.isEmpty()) {
      // No short name to be had: the name stays as it was.
      name = keep;
      name.findAndReplace(u'\\', u'/');
    }
    return;
  }
  convertItemPath(name, form == 2 ? 2 : 0);
}

}  // namespace

CreateArchiveFile::CreateArchiveFile(MxCreateArchive* writer) : writer_(writer) {}

CreateArchiveFile::~CreateArchiveFile() = default;

MxPtr<MxCreateArchiveFile> createCreateArchiveFile(MxCreateArchive* writer) {
  if (!writer) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) CreateArchiveFile(writer);
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxCreateArchiveFile>(made);
}

void* CreateArchiveFile::getInterface(uint32_t id) {
  if (id == MxIid::ArchiveFile) return static_cast<MxCreateArchiveFile*>(this);
  if (id == MxClsid::CreateArchiveFile) return addFileFace();
  // Ids not handled here go to the writer, so the pointer returned may belong to it and not to
  // this wrapper.
  return writer_ ? writer_->getInterface(id) : nullptr;
}

MxCreateArchive& CreateArchiveFile::writer() const {
  if (!writer_) MX_THROW(MxStatus::NullObject);
  return *writer_;
}

void CreateArchiveFile::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                       uint32_t sortKey, uint32_t excluded) {
  writer().createIterator(out, flags, recursive, sortKey, excluded);
}
uint32_t CreateArchiveFile::getItemCount(uint32_t kindMask, bool recursive) {
  return writer().getItemCount(kindMask, recursive);
}
MxArchiveItem* CreateArchiveFile::getItem(uint32_t index, uint32_t kindMask) {
  return writer().getItem(index, kindMask);
}
MxArchiveItem* CreateArchiveFile::findItem(const char16_t* path, uint32_t flags) {
  return writer().findItem(path, flags);
}
uint32_t CreateArchiveFile::getFlags() { return writer().getFlags(); }
void CreateArchiveFile::setFlags(uint32_t flags) { writer().setFlags(flags); }
MxArchiveOptions* CreateArchiveFile::getArchiveOptions() { return writer().getArchiveOptions(); }
uint32_t CreateArchiveFile::getArchiveType() { return writer().getArchiveType(); }
const char16_t* CreateArchiveFile::getComment() { return writer().getComment(); }
uint64_t CreateArchiveFile::getArchiveSize() { return writer().getArchiveSize(); }
MxItemOptions* CreateArchiveFile::getDefaultItemOptions() { return writer().getDefaultItemOptions(); }
int32_t CreateArchiveFile::getVolumeCount() { return writer().getVolumeCount(); }
MxObject* CreateArchiveFile::getSession() { return writer().getSession(); }
uint64_t CreateArchiveFile::getTotalSize() { return writer().getTotalSize(); }
uint32_t CreateArchiveFile::getArchiveStat(MxStat& stat) { return writer().getArchiveStat(stat); }
void CreateArchiveFile::setComment(const char16_t* text) { writer().setComment(text); }
MxArchiveItem* CreateArchiveFile::createItemStream(MxArchiveContext* context, const MxStat& stat,
                                                   MxArchiveFolder* parent, MxPtr<MxStream>& out,
                                                   MxItemOptions* options) {
  return writer().createItemStream(context, stat, parent, out, options);
}
int32_t CreateArchiveFile::closeItemStream(MxArchiveContext* context, bool done) {
  return writer().closeItemStream(context, done);
}
MxArchiveItem* CreateArchiveFile::addItem(MxArchiveContext* context, const MxStat& stat,
                                          MxArchiveFolder* parent, MxStream* data,
                                          MxItemOptions* options) {
  return writer().addItem(context, stat, parent, data, options);
}
MxArchiveItem* CreateArchiveFile::addFolder(MxArchiveContext* context, const MxStat& stat,
                                            MxArchiveFolder* parent, MxItemOptions* options) {
  return writer().addFolder(context, stat, parent, options);
}
MxArchiveItem* CreateArchiveFile::addItemFrom(MxArchiveContext* context, MxObject* sourceArchive,
                                              MxArchiveItem* sourceItem, MxArchiveFolder* parent,
                                              const MxStat* stat, MxItemOptions* options) {
  return writer().addItemFrom(context, sourceArchive, sourceItem, parent, stat, options);
}
int32_t CreateArchiveFile::abort(MxArchiveContext* context) { return writer().abort(context); }
void CreateArchiveFile::commit(MxPtr<MxObject>& out, MxArchiveContext* context) {
  writer().commit(out, context);
}
void CreateArchiveFile::create(MxObject* session, MxArchiveContext* context, MxStream* output,
                               MxArchiveOptions* options, uint32_t flags) {
  writer().create(session, context, output, options, flags);
}

void CreateArchiveFile::commitToFile(MxPtr<MxObject>& out, MxArchiveContext* context,
                                     void* reserved) {
  if (reserved) MX_THROW(MxStatus::InvalidArgument);
  // Cleared before the commit, so a throw leaves no stale object in out. A null out on a normal
  // return does not mean failure: the commit has returned, but gave nothing back or nothing that
  // can be read as an archive.
  out.reset();
  MxPtr<MxObject> written;
  writer().commit(written, context);
  if (!written) return;
  auto* reader = static_cast<MxExtractArchive*>(written->getInterface(MxIid::ExtractArchive));
  if (!reader) return;
  MxPtr<MxExtractArchiveFile> wrapped;
  createExtractArchiveFile(wrapped, reader);
  out = static_cast<MxObject*>(wrapped.get());
}

// A CreateArchive writer has default options only after create, so adding before that without
// options ends in NotReady.
MxItemOptions* CreateArchiveFile::optionsOr(MxItemOptions* options) const {
  if (options) return options;
  MxItemOptions* defaults = writer().getDefaultItemOptions();
  if (!defaults) MX_THROW(MxStatus::NotReady);
  return defaults;
}

void CreateArchiveFile::storedNameFor(MxString& out, const MxString& fileName,
                                      const MxString& fullPath, MxItemOptions* options,
                                      uint32_t flags) const {
  formStoredName(out, fileName, fullPath, options, flags,
                 (writer().getFlags() & MxWriterFlags::FileNamesOnly) != 0);
}

// Works out the name an item is stored under. fileNamesOnly beats every path mode; with PathMode
// the options choose the whole path (3), the part below the base folder (1) or the bare name;
// without it the given name is only converted to the wanted form.
void formStoredName(MxString& out, const MxString& fileName, const MxString& fullPath,
                    MxItemOptions* options, uint32_t flags, bool fileNamesOnly) {
  const uint32_t form = options->getNameForm();
  out = fileName;
  if (fileNamesOnly) {
    convert(out, form);
    return;
  }
  if (flags & MxAddFileFlags::PathMode) {
    switch (options->getPathMode()) {
      case 3:
        out = fullPath;
        convert(out, form);
        return;
      case 1: {
        MxString path = fullPath;
        MxString base(options->getBaseFolder());
        // Path and base go through the same conversion, since a base left in another form might no
        // longer be a prefix of the path.
        if (form != 0) {
          convert(path, form);
          convert(base, form);
        }
        // The base folder is kept with '\' separators, full paths here have '/': the prefix
        // is compared in one form.
        path.findAndReplace(u'\\', u'/');
        base.findAndReplace(u'\\', u'/');
        // The tree's rule: the path below the base folder, else the whole path, normalised.
        makeItemName(out, 1, base.isEmpty() ? nullptr : base.str(), path.str());
        return;
      }
      default:
        convert(out, form);
        return;
    }
  }
  // The name is converted as part of its full path and the converted folder is then cut off again.
  // For b.txt in /a/b.txt the folder is the first 8 - 5 = 3 characters, /a/. Should conversion
  // drop its last separator, /a is removed from /a/b.txt and the leading slash of /b.txt goes in
  // the step after.
  if (form != 0 && MxString::compare(fileName.str(), fullPath.str()) != 0) {
    const std::u16string full(fullPath.str());
    const size_t nameLength = std::u16string(fileName.str()).size();
    // Without the min, a name longer than the path would wrap the unsigned difference and make the
    // whole path the folder.
    MxString folder(full.substr(0, full.size() - std::min(nameLength, full.size())).c_str());
    MxString convertedFull = fullPath;
    convert(convertedFull, form);
    convert(folder, form);
    std::u16string rest(convertedFull.str());
    std::u16string head(folder.isEmpty() ? u"" : folder.str());
    if (rest.compare(0, head.size(), head) == 0) rest.erase(0, head.size());
    if (!rest.empty() && (rest[0] == u'/' || rest[0] == u'\\')) rest.erase(0, 1);
    out = rest.c_str();
    return;
  }
  convert(out, form);
}

// Runs inside the catch blocks of addOneFile. The context hears of the failure before the writer
// is aborted, and a throw from that notification is swallowed so that the original exception can
// still be rethrown.
void CreateArchiveFile::failed(MxArchiveContext* context, const MxString& path, uint32_t status,
                               bool abortAll) {
  if (ArchiveContext* c = contextOf(context)) {
    try {
      c->notifyEnd(static_cast<MxCreateArchive*>(this), nullptr, kOpAddFile, path.str(), status);
    } catch (...) {
      // The failure itself is what the caller hears of.
    }
  }
  if (abortAll) writer().abort(context);
}

MxArchiveItem* CreateArchiveFile::addOneFile(MxArchiveContext* context, const MxString& path,
                                             MxStat& stat, MxArchiveFolder* parent,
                                             MxItemOptions* options, MxStream* linkData) {
  // The keep mask is applied before the set mask, so a cleared bit can be set again: attributes
  // 0x21 with keep 0x0F and set 0x20 give 0x01, then 0x21.
  stat.setAttributes((stat.getAttributes() & static_cast<uint32_t>(options->getAttributeKeepMask())) |
                     options->getAttributeSetMask());
  ArchiveContext* c = contextOf(context);
  // Asked before the try block: a cancel here goes straight to the caller, without the notifyEnd
  // and the abort that failures further down get.
  if (c && c->notifyBegin(static_cast<MxCreateArchive*>(this), nullptr, kOpAddFile, path.str(),
                          stat.getSize()) == kCancel)
    MX_THROW(kCancel);
  MxArchiveItem* item = nullptr;
  try {
    // Link data is tested first, as the bytes to store are already in hand and path is not to be
    // opened.
    if (linkData) {
      item = writer().addItem(context, stat, parent, linkData, options);
    } else if (stat.isFolder()) {
      item = writer().addFolder(context, stat, parent, options);
    } else if (stat.getSize() == 0) {
      item = writer().addItem(context, stat, parent, nullptr, options);
    } else {
      MxPtr<MxStream> data = openFileStream(path.str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                                            MxFileAccess::OpenExisting, nullptr, nullptr, 0);
      item = writer().addItem(context, stat, parent, data.get(), options);
    }
    if (c) c->notifyEnd(static_cast<MxCreateArchive*>(this), nullptr, kOpAddFile, path.str(), 0);
  } catch (const MxException& e) {
    // Statuses that isAbortStatus lists stop the run: the writer is aborted and the exception goes
    // on. Any other is reported and the item skipped, so the caller gets null and can carry on
    // with the next.
    const bool abortAll = CreateArchive::isAbortStatus(e.getStatus());
    failed(context, path, e.getStatus(), abortAll);
    if (abortAll) throw;
    return nullptr;
  } catch (...) {
    failed(context, path, MxStatus::ForeignException, true);
    throw;
  }
  return item;
}

// Stores the folder, then with Recurse its entries. If the folder item itself was skipped, its
// contents are left out as well. Entries found here are put to the filter's matchStat only, not to
// the context's selection.
MxArchiveItem* CreateArchiveFile::addOneFolder(MxArchiveContext* context, const MxString& path,
                                               MxStat& stat, MxArchiveFolder* parent,
                                               MxItemOptions* options, MxItemFilter* filter,
                                               uint32_t flags) {
  if (!stat.isFolder()) MX_THROW(MxStatus::InvalidArgument);
  MxArchiveItem* folderItem = addOneFile(context, path, stat, parent, options);
  if (!folderItem || !(flags & MxAddFileFlags::Recurse)) return folderItem;

  // With path mode 0 the entries go beside the folder in parent; any other mode puts them inside
  // the new folder item if it offers a folder interface.
  MxArchiveFolder* below = parent;
  if (options->getPathMode() != 0) {
    auto* face = static_cast<MxArchiveFolder*>(folderItem->getInterface(MxIid::ArchiveFolder));
    if (face) below = face;
  }
  // Must stay alive through the loop, since the addEntry calls in it pass walking_ to
  // linkForAdding, which decides about links met on the way down.
  const WalkedFolder walked(walking_, path.str());
  MxString pattern;
  joinPath(pattern, path.str(), u"*");
  FileFind find;
  for (bool more = find.findFirst(pattern.str()); more; more = find.findNext()) {
    // The . and .. entries would lead the walk back into this folder or up to its parent.
    if (find.isDots()) continue;
    MxStat entry;
    find.getStat(entry, 0, nullptr);
    // The filter judges folders too: one it rejects is skipped with all it holds.
    if (filter && !filter->matchStat(entry)) continue;
    MxString entryPath;
    joinPath(entryPath, path.str(), entry.getName().str());
    // Each entry keeps the name from its own stat; its place comes from below. The result is
    // ignored, so a skipped entry does not end the loop, while an abort status arrives as an
    // exception and does.
    addEntry(context, entryPath, entry, below, options, filter, flags & ~MxAddFileFlags::PathMode, true);
  }
  return folderItem;
}

MxArchiveItem* CreateArchiveFile::addEntry(MxArchiveContext* context, const MxString& path,
                                           MxStat& stat, MxArchiveFolder* parent,
                                           MxItemOptions* options, MxItemFilter* filter,
                                           uint32_t flags, bool walk) {
  if (FileSystem::linkForAdding(path.str(), stat, options->getItemFlags() & kFollowLinks, walking_) == 2)
    return addLink(context, path, stat, parent, options);
  // With walk false a folder is stored alone, without its contents.
  if (stat.isFolder() && walk) return addOneFolder(context, path, stat, parent, options, filter, flags);
  return addOneFile(context, path, stat, parent, options);
}

MxArchiveItem* CreateArchiveFile::addLink(MxArchiveContext* context, const MxString& path,
                                          MxStat& stat, MxArchiveFolder* parent,
                                          MxItemOptions* options) {
  std::string target;
  if (!FileSystem::readLinkBytes(path.str(), target)) return nullptr;
  // The item's data is the link text, so its size must be that of the text: ../lib/x gives 8.
  stat.setSize(target.size());
  MxPtr<MxStream> data = mxCreateMemoryStream(target.data(), static_cast<uint32_t>(target.size()));
  return addOneFile(context, path, stat, parent, options, data.get());
}

MxArchiveItem* CreateArchiveFile::addFile(MxArchiveContext* context, const char16_t* path,
                                          MxArchiveFolder* parent, const char16_t* storedName,
                                          MxItemOptions* options, MxItemFilter* filter,
                                          uint32_t flags) {
  if (!path || hasWildcards(path)) MX_THROW(ArchiveStatus::BadSourcePath);
  options = optionsOr(options);
  MxStat stat;
  if (!fileSystem().getStat(stat, path, nullptr)) return nullptr;
  if (filter && !filter->matchStat(stat)) return nullptr;
  MxString full;
  fileSystem().getFullPathName(full, path);
  if (filter && !filter->matchPath(full.str())) return nullptr;

  MxString name;
  if (storedName) name = storedName;
  else storedNameFor(name, stat.getName(), full, options, flags);
  // Set before the selection is asked, so that it sees the item under its stored name.
  stat.setName(name.isEmpty() ? nullptr : name.str());
  if (MxFileSelection* check = fileCheckOf(contextOf(context))) {
    const int32_t answer =
        check->selectFile(static_cast<MxCreateArchive*>(this), full.str(), stat, 0);
    if (answer == kCancel) MX_THROW(kCancel);
    if (answer != 0) return nullptr;
  }
  return addEntry(context, full, stat, parent, options, filter, flags, true);
}

// Returns how many hits gave an item. A followed link to a folder counts once, whatever is stored
// below it.
uint32_t CreateArchiveFile::addFiles(MxArchiveContext* context, const char16_t* pattern,
                                     MxArchiveFolder* parent, MxItemOptions* options,
                                     MxItemFilter* filter, uint32_t flags) {
  if (!pattern) MX_THROW(MxStatus::InvalidArgument);
  options = optionsOr(options);
  MxPtr<FileSearch> search =
      createFileSearch(context, static_cast<MxObject*>(static_cast<MxCreateArchive*>(this)));
  search->setNameKind(options->getNameForm());
  // Folders are listed only with Recurse, and even then not when PathMode meets path mode 0: files
  // of all levels then go in without folder items.
  uint32_t searchFlags = MxSearchFlags::ListFolders;
  if (flags & MxAddFileFlags::PathMode) {
    search->setPathMode(options->getPathMode());
    search->setFolder(options->getBaseFolder());
    if (options->getPathMode() == 0) searchFlags &= ~MxSearchFlags::ListFolders;
  }
  if (writer().getFlags() & MxWriterFlags::CaseSensitive) searchFlags |= MxSearchFlags::CaseSensitive;
  if (flags & MxAddFileFlags::Recurse) searchFlags |= MxSearchFlags::AllFolders;
  else searchFlags &= ~MxSearchFlags::ListFolders;
  // Filter and selection are handed to the search, and the loop below does not put the hits to
  // them again.
  const uint32_t hits =
      search->search(pattern, searchFlags, filter, fileCheckOf(contextOf(context)));
  uint32_t added = 0;
  // With Recurse the search covers the contents of ordinary folders itself, so walking those
  // folders here as well would store them twice.
  for (uint32_t i = 0; i < hits; ++i) {
    MxStat stat;
    stat.setUsageMask(0xFFFF);
    search->getStat(i, stat);
    MxString full;
    search->getPath(i, full);
    // The search enters no linked folder: one that is followed is walked here.
    if (addEntry(context, full, stat, parent, options, filter, flags, (flags & MxAddFileFlags::Recurse) && (stat.getAttributes() & ostp::kAttrReparsePoint)))
      ++added;
  }
  return added;
}
