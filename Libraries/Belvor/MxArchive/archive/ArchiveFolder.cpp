/*
 * Holds one level of an archive's tree as two lists, files and folders, which are kept in name
 * order and searched by bisection. Paths are split into components and walked level by level, and
 * adding by path creates the folders that are absent on the way. An item added by path goes
 * through path resolution, then clash handling, then insertion into one of the lists. Entries are
 * reference-counted and point back to the owner, so each removal clears that parent pointer.
 * Appending skips the name comparison, after which the position hints are no longer used.
 */
#include "archive/ArchiveFolder.h"

#include <algorithm>
#include <string>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxSHLink.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveIterator.h"
#include "archive/NameFold.h"
#include "core/ItemPath.h"
#include "core/MxThrow.h"

namespace {

constexpr uint32_t kMaxRenameAttempts = 1000;
constexpr uint16_t kPendingStates =
    MxItemFlags::StateNew | MxItemFlags::StateRewritten | MxItemFlags::StateDeleted;

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The components of a path, empty ones skipped, split in place: every separator becomes a
// NUL, so that each component is a terminated text inside the path's own block.
template <class Component>
std::vector<Component> splitComponents(char16_t* path) {
  std::vector<Component> out;
  if (!path) return out;
  size_t separators = 0;
  for (const char16_t* p = path; *p; ++p) separators += isSeparator(*p);
  out.reserve(separators + 1);
  char16_t* begin = path;
  for (char16_t* p = path;; ++p) {
    if (*p == 0 || isSeparator(*p)) {
      // Noted before the character is overwritten, since afterwards a separator and the real end
      // look alike.
      const bool end = *p == 0;
      *p = 0;
      if (p != begin) out.push_back({begin, static_cast<uint32_t>(p - begin)});
      if (end) break;
      begin = p + 1;
    }
  }
  return out;
}

template <class Component>
bool isDots(const Component& c) {
  // Only "." and ".." match; "..." is an ordinary name.
  return (c.length == 1 && c.text[0] == u'.') || (c.length == 2 && c.text[0] == u'.' && c.text[1] == u'.');
}

// Link kind of an item's link part, 0 when it has none.
uint32_t linkKind(MxArchiveItem* item) {
  if (!(item->getFlags() & MxItemFlags::Link)) return 0;
  auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
  return link ? link->getLinkKind() : 0;
}

}  // namespace

ArchiveFolder::ArchiveFolder() = default;

ArchiveFolder::~ArchiveFolder() { clear(); }

void* ArchiveFolder::getInterface(uint32_t id) {
  if (id == MxIid::ArchiveFolder || id == MxClsid::ArchiveFolder)
    return static_cast<MxArchiveFolder*>(this);
  return nullptr;
}

int ArchiveFolder::compareNames(const char16_t* a, const char16_t* b) const {
  // The same comparison sorts both lists and decides equality, so insertion and lookup must run
  // under the same CaseSensitive setting.
  return (flags_ & CaseSensitive) ? MxString::compare(a, b) : compareNamesIgnoreCase(a, b);
}

namespace {

// The first entry not below the name (std::lower_bound's answer in entries that are in
// order), trying the hinted place first: it is the answer when its entry is not below the
// name and the one before it is.
template <class Entries, class Below>
size_t lowerBound(const Entries& entries, const char16_t* name, size_t& hint, bool ordered, Below below) {
  const size_t n = entries.size();
  const size_t h = hint;
  // The hint may be stale after removals, so it is checked against the size before use. With "a"
  // and "b" present and hint 2, "c" is placed at 2 after one comparison with "b". The two
  // neighbours prove the position only if the whole list is in order, hence the ordered test.
  if (ordered && h <= n && (h == n || !below(entries[h], name)) && (h == 0 || below(entries[h - 1], name)))
    return h;
  const size_t at = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), name, below) - entries.begin());
  hint = at;
  return at;
}

}  // namespace

size_t ArchiveFolder::lowerBoundItem(const char16_t* name) const {
  // The hint is updated even by this const lookup, so simultaneous lookups in one folder write
  // shared state.
  return lowerBound(items_, name, itemHint_, !unordered_,
                    [this](const MxPtr<MxArchiveItemUpdate>& e, const char16_t* n) {
                      return compareNames(e->getName(), n) < 0;
                    });
}

size_t ArchiveFolder::lowerBoundFolder(const char16_t* name) const {
  return lowerBound(folders_, name, folderHint_, !unordered_,
                    [this](const MxPtr<ArchiveFolderItem>& e, const char16_t* n) {
                      return compareNames(e->getName(), n) < 0;
                    });
}

void ArchiveFolder::createIterator(MxPtr<MxIterator>& out, uint32_t flags, bool recursive,
                                   uint32_t sortKey, uint32_t excluded) {
  out.reset();
  if (flags == 0) return;
  createArchiveIterator(out, this, flags, recursive, sortKey, excluded);
}

// Subfolders add their own totals first. A folder with 2 files and one subfolder of 3 files gives
// 3 + 1 + 2 = 6 for both kinds, and 5 for files alone.
uint32_t ArchiveFolder::getItemCount(uint32_t kindMask, bool recursive) {
  uint32_t count = 0;
  if (recursive)
    for (const MxPtr<ArchiveFolderItem>& f : folders_)
      count += f->folder().getItemCount(kindMask, recursive);
  if (kindMask & MxItemKind::Folders) count += static_cast<uint32_t>(folders_.size());
  if (kindMask & MxItemKind::Files) count += static_cast<uint32_t>(items_.size());
  return count;
}

MxArchiveItem* ArchiveFolder::getItem(uint32_t index, uint32_t kindMask) {
  // With both kinds asked for, folders come before files in one numbering: with 2 folders and 3
  // files, index 3 becomes 1 after the subtraction and gives the second file. Past the end the
  // answer is null.
  size_t i = index;
  if (kindMask & MxItemKind::Folders) {
    if (i < folders_.size()) return folders_[i]->itemFace();
    i -= folders_.size();
  }
  if ((kindMask & MxItemKind::Files) && i < items_.size()) return items_[i].get();
  return nullptr;
}

MxArchiveItem* ArchiveFolder::findByName(const char16_t* name, uint32_t kindMask) {
  if (!name) MX_THROW(MxStatus::InvalidArgument);
  // When a folder and a file share the name and both kinds are allowed, the folder wins.
  if (kindMask & MxItemKind::Folders) {
    const size_t i = lowerBoundFolder(name);
    if (i < folders_.size() && compareNames(folders_[i]->getName(), name) == 0)
      return folders_[i]->itemFace();
  }
  if (kindMask & MxItemKind::Files) {
    const size_t i = lowerBoundItem(name);
    if (i < items_.size() && compareNames(items_[i]->getName(), name) == 0) return items_[i].get();
  }
  // The mask must equal Folders exactly. An added MX_FIND_REAL_FOLDERS bit therefore turns link
  // following off, which is how walkPath keeps to real folders.
  if ((flags_ & FollowLinks) && kindMask == MxItemKind::Folders) return followLink(name);
  return nullptr;
}

MxArchiveItem* ArchiveFolder::followLink(const char16_t* name) {
  for (const MxPtr<MxArchiveItemUpdate>& item : items_) {
    if (linkKind(item.get()) != 1) continue;
    const int order = compareNames(item->getName(), name);
    // The list is in name order, so a link with a greater name means that no match follows.
    if (order > 0) break;
    if (order < 0) continue;
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
    MxArchiveItem* target = link->resolveLink(true);
    // A link that leads to a file or to nothing counts as no folder, so a path walk stops there.
    return target && (target->getFlags() & MxItemFlags::Folder) ? target : nullptr;
  }
  return nullptr;
}

MxArchiveItem* ArchiveFolder::findSameName(MxArchiveItem* item, uint32_t kindMask) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  return findByName(item->getName(), kindMask & MxItemKind::Both);
}

MxArchiveItem* ArchiveFolder::addItem(MxArchiveItemUpdate* item, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  size_t at = items_.size();
  if (!(flags & MxAddFlags::Append)) {
    at = lowerBoundItem(item->getName());
    if (at < items_.size() && compareNames(items_[at]->getName(), item->getName()) == 0) {
      if (!(flags & MxAddFlags::Replace)) return nullptr;
      // Placing the same object again must stop here: the steps below would set its parent and
      // then clear it through the old entry.
      if (items_[at].get() == item) return item;
      item->setParent(owner_);
      items_[at]->setParent(nullptr);
      items_[at] = item;
      return item;
    }
  }
  item->setParent(owner_);
  // An append compares no names, so it accepts duplicates and can break the order; the hint is
  // given up from here on.
  if (flags & MxAddFlags::Append) unordered_ = true;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), MxPtr<MxArchiveItemUpdate>(item));
  itemHint_ = at + 1;  // where an item in order after this one goes
  return item;
}

ArchiveFolderItem* ArchiveFolder::addFolderItem(ArchiveFolderItem* entry, uint32_t flags) {
  if (!entry) MX_THROW(MxStatus::InvalidArgument);
  size_t at = folders_.size();
  bool replace = false;
  if (!(flags & MxAddFlags::Append)) {
    at = lowerBoundFolder(entry->getName());
    if (at < folders_.size() && compareNames(folders_[at]->getName(), entry->getName()) == 0) {
      ArchiveFolderItem* existing = folders_[at].get();
      if (existing == entry) return entry;
      // A folder made only to complete a path takes over the item of the real entry instead of
      // being replaced, so its contents stay. If "docs/a.txt" comes before "docs/", the second add
      // attaches its item to the existing "docs". The answer is then the existing entry, not the
      // one passed in, even without Replace.
      if (existing->getFlags() & MxItemFlags::ImplicitFolder && !existing->getLinkedItem()) {
        if (MxArchiveItemUpdate* linked = entry->linkedItem()) existing->attachItem(linked);
        return existing;
      }
      if (!(flags & MxAddFlags::Replace)) return nullptr;
      replace = true;
    }
  }
  // The new folder gets the root and flags of this one on insertion, so its names compare by the
  // same rule.
  entry->folder().setRoot(root_);
  entry->folder().setFlags(flags_);
  entry->setParent(owner_);
  if (replace) {
    folders_[at]->setParent(nullptr);
    folders_[at] = entry;
  } else {
    if (flags & MxAddFlags::Append) unordered_ = true;
    folders_.insert(folders_.begin() + static_cast<std::ptrdiff_t>(at),
                    MxPtr<ArchiveFolderItem>(entry));
  }
  return entry;
}

void ArchiveFolder::removeItem(MxArchiveItem* item) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Matched by pointer and not by name, so an entry renamed since it was placed is still found.
    // An unknown item is ignored.
    if (static_cast<MxArchiveItem*>(it->get()) == item) {
      (*it)->setParent(nullptr);
      items_.erase(it);
      return;
    }
  }
}

void ArchiveFolder::removeFolderItem(ArchiveFolderItem* entry) {
  if (!entry) MX_THROW(MxStatus::InvalidArgument);
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    if (it->get() == entry) {
      // The parent is cleared before the erase, which may drop the last reference to the entry.
      entry->setParent(nullptr);
      folders_.erase(it);
      return;
    }
  }
}

void ArchiveFolder::clear() {
  // Others may still hold references to the entries, so these must lose their parent before the
  // lists let go of them.
  for (MxPtr<ArchiveFolderItem>& f : folders_) f->setParent(nullptr);
  for (MxPtr<MxArchiveItemUpdate>& i : items_) i->setParent(nullptr);
  folders_.clear();
  items_.clear();
}

void ArchiveFolder::reserve(uint32_t count, uint32_t kindMask) {
  if (kindMask & MxItemKind::Files) items_.reserve(count);
  if (kindMask & MxItemKind::Folders) folders_.reserve(count);
}

bool ArchiveFolder::hasChanges() {
  const auto changed = [](uint16_t f) { return (f & (kPendingStates | MxItemFlags::Changed)) != 0; };
  for (const MxPtr<MxArchiveItemUpdate>& i : items_)
    if (changed(i->getFlags())) return true;
  // A change at any depth makes each folder above it report changes as well.
  for (const MxPtr<ArchiveFolderItem>& f : folders_)
    if (changed(f->getFlags()) || f->folder().hasChanges()) return true;
  return false;
}

ArchiveFolder* ArchiveFolder::walkPath(const std::vector<Component>& components, bool create,
                                       bool realOnly) {
  ArchiveFolder* folder = this;
  const uint32_t mask = realOnly ? (MxItemKind::Folders | MX_FIND_REAL_FOLDERS) : MxItemKind::Folders;
  // The last component is not entered: "a/b/c" walks a and b and answers the folder of b. Writing
  // i + 1 on the left keeps an empty list from wrapping around, in which case this folder is the
  // answer.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const Component& c = components[i];
    MxArchiveItem* found = folder->findByName(c.text, mask);
    if (found) {
      auto* next = static_cast<ArchiveFolder*>(found->getInterface(MxClsid::ArchiveFolder));
      if (!next) MX_THROW(MxStatus::NullObject);
      folder = next;
      continue;
    }
    if (!create) return nullptr;
    MxPtr<ArchiveFolderItem> implicit = createArchiveFolderItem(c.text, c.length);
    // Flags of 0 insert in name order and without replacing. The list keeps its own reference, so
    // the folder stays alive when implicit goes out of scope at the end of this turn.
    ArchiveFolderItem* placed = folder->addFolderItem(implicit.get(), 0);
    if (!placed) MX_THROW(MxStatus::NullObject);
    folder = &placed->folder();
  }
  return folder;
}

ArchiveFolder* ArchiveFolder::resolvePath(MxString& leaf, const char16_t* path, bool create,
                                          uint32_t& report, bool realOnly, bool forAdding) {
  using namespace MxItemPath;
  MxString normal;
  uint32_t options = DropTrailingSeparator | DropDrive | ReplaceInvalid;
  if (forAdding || !owner_) options |= DropLeadingSeparator;
  // The upper 16 bits of report count the levels that the path climbs above its start; the lower
  // bits tell what was changed in it.
  report = normalizeItemPath(normal, path, 1, options);
  std::vector<Component> components = splitComponents<Component>(normal.str());
  // The parser keeps a last "." or ".."; when adding they go like the others.
  if (forAdding && !components.empty() && isDots(components.back())) {
    const bool up = components.back().length == 2;
    components.pop_back();
    // "a/.." removes both components and ends at the start. A lone ".." has nothing left to
    // remove, so one level is added to the count instead.
    if (up) {
      if (!components.empty())
        components.pop_back();
      else
        report = (report + (1u << 16)) | WentAboveStart;
    }
  }
  ArchiveFolder* start = this;
  if (!forAdding) {
    // Leading ".." climb through the owners, as far as there are parents.
    for (uint32_t up = report >> 16; up > 0; --up) {
      MxArchiveFolder* owner = start->owner_;
      auto* entry = owner ? static_cast<ArchiveFolderItem*>(
                                owner->getInterface(MxClsid::ArchiveFolderItem))
                          : nullptr;
      MxArchiveFolder* parent = entry ? entry->getParent() : nullptr;
      auto* parentFolder =
          parent ? static_cast<ArchiveFolder*>(parent->getInterface(MxClsid::ArchiveFolder))
                 : nullptr;
      // Too many ".." are no error: two of them from a folder directly below the root reach the
      // root on the first step, and the second step ends the climb there.
      if (!parentFolder) break;
      start = parentFolder;
    }
  }
  leaf.empty();
  // A folder with an empty leaf means that the path names no entry. findItem then finds nothing,
  // and addItemByPath goes on only where a name may be made up.
  if (components.empty()) return start;
  ArchiveFolder* folder = start->walkPath(components, create, realOnly);
  // The component points into normal, which ends with this call, so the text is copied out.
  if (folder) leaf.append(components.back().text, components.back().length);
  return folder;
}

MxArchiveItem* ArchiveFolder::findItem(const char16_t* path, uint32_t flags) {
  if (!path) MX_THROW(MxStatus::InvalidArgument);
  MxString leaf;
  uint32_t report = 0;
  // create is false, so a search adds no folders; a component that cannot be found gives a null
  // folder.
  ArchiveFolder* folder =
      resolvePath(leaf, path, false, report, (flags & MX_FIND_REAL_FOLDERS) != 0, false);
  if (!folder || leaf.isEmpty()) return nullptr;
  if (MxString::compare(leaf.str(), u".") == 0)
    return static_cast<MxArchiveItem*>(folder->getInterface(MxIid::ArchiveItem));
  if (MxString::compare(leaf.str(), u"..") == 0) {
    MxArchiveFolder* owner = folder->owner_;
    auto* ownerItem =
        owner ? static_cast<MxArchiveItem*>(owner->getInterface(MxIid::ArchiveItem)) : nullptr;
    MxArchiveFolder* parent = ownerItem ? ownerItem->getParent() : nullptr;
    return parent ? static_cast<MxArchiveItem*>(parent->getInterface(MxIid::ArchiveItem))
                  : nullptr;
  }
  // The flags serve as the kind mask here, so flags naming neither files nor folders find nothing.
  return folder->findByName(leaf.str(), flags);
}

MxArchiveItem* ArchiveFolder::tryPlace(MxArchiveItemUpdate* item, ArchiveFolderItem* entry,
                                       uint32_t flags) {
  if (entry) {
    ArchiveFolderItem* placed = addFolderItem(entry, flags);
    return placed ? placed->itemFace() : nullptr;
  }
  return addItem(item, flags);
}

MxArchiveItem* ArchiveFolder::placeByName(MxArchiveItemUpdate* item, ArchiveFolderItem* entry,
                                          const MxString& leaf, uint32_t flags) {
  // Files and folders are in separate lists, and inserting checks only its own. A clash with the
  // other kind has to be looked for here.
  const uint32_t otherKind = entry ? MxItemKind::Files : MxItemKind::Folders;
  const auto name = [&](const char16_t* text) {
    if (entry)
      entry->setName(text);
    else
      item->setName(text);
  };
  name(leaf.isEmpty() ? u"" : leaf.str());
  if (!(flags & MxAddFlags::RenameOnClash)) {
    // With NameAsGiven this check is skipped, so a file and a folder may share a name.
    if (!(flags & MxAddFlags::NameAsGiven) && findByName(leaf.str(), otherKind)) return nullptr;
    return tryPlace(item, entry, flags);
  }
  // The entry is named by the leaf already; an empty leaf gives "no_name".
  const char16_t* base = leaf.isEmpty() ? u"no_name" : leaf.str();
  if (leaf.isEmpty()) name(base);
  // Without Replace a clash makes tryPlace answer null, which moves the loop to the next number
  // instead of overwriting the existing entry.
  const uint32_t addFlags = flags & ~MxAddFlags::Replace;
  for (uint32_t attempt = 0; attempt < kMaxRenameAttempts; ++attempt) {
    MxString numbered;
    const char16_t* candidate = base;
    if (attempt > 0) {
      // The number goes after the whole name, extension included, and starts one behind the
      // attempt: "a.txt", "a.txt(0)", "a.txt(1)" and finally "a.txt(998)".
      const std::u16string n = u"(" + [&] {
        std::u16string digits;
        for (const char c : std::to_string(attempt - 1)) digits.push_back(static_cast<char16_t>(c));
        return digits;
      }() + u")";
      numbered = base;
      numbered += n.c_str();
      candidate = numbered.str();
      name(candidate);
      // The item no longer goes by its stored name, and this flag lets hasChanges report it.
      item->setFlags(MxItemFlags::Changed, 0);
    }
    if (findByName(candidate, otherKind)) continue;
    if (MxArchiveItem* placed = tryPlace(item, entry, addFlags)) return placed;
  }
  return nullptr;
}

MxArchiveItem* ArchiveFolder::addItemByPath(MxArchiveItemUpdate* item, uint32_t flags) {
  if (!item) MX_THROW(MxStatus::InvalidArgument);
  const char16_t* stored = item->getName();
  if (!stored) stored = u"";
  MxString leaf;
  ArchiveFolder* folder = nullptr;
  bool asFolder = (item->getFlags() & MxItemFlags::Folder) != 0;
  if (flags & MxAddFlags::NameAsGiven) {
    // The name as it is, without renaming characters; a drive prefix, ".", ".." and empty
    // components still go.
    const char16_t* p = stored;
    // Tested from left to right, so a short name is not read past its terminator. "C:\x\y" becomes
    // "x\y", while "C:x" has no separator after the colon and stays whole.
    if (p[0] && p[1] == u':' && isSeparator(p[2]) &&
        ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z')))
      p += 3;
    // Splitting writes into its text, so it works on a copy; the stored name stays intact and is
    // measured again below.
    MxString name(p);
    std::vector<Component> components;
    for (const Component& c : splitComponents<Component>(name.str()))
      if (!isDots(c)) components.push_back(c);
    const size_t length = MxString::length(p);
    // A trailing separator makes the entry a folder even when the item does not carry the Folder
    // flag.
    if (length > 0 && isSeparator(p[length - 1])) asFolder = true;
    folder = components.empty() ? this : walkPath(components, true, false);
    if (!components.empty()) leaf.append(components.back().text, components.back().length);
  } else {
    uint32_t report = 0;
    folder = resolvePath(leaf, stored, true, report, false, true);
    // Either bit means that the entry's place or name departs from the stored path, so the item is
    // marked as changed.
    if (report & (MxItemPath::ReplaceInvalid | MxItemPath::WentAboveStart))
      item->setFlags(MxItemFlags::Changed, 0);
    if (report & MxItemPath::DropTrailingSeparator) asFolder = true;
  }
  if (!folder) MX_THROW(MxStatus::NullObject);

  MxPtr<ArchiveFolderItem> entry;
  if (asFolder) entry = createArchiveFolderItemForItem(item);
  // Set only once such a link is seen, which spares failed folder lookups the scan of the items
  // until then. Folders added here later take the flag over in addFolderItem.
  if (linkKind(item) == 1) flags_ |= FollowLinks;
  // A file with RenameOnClash passes even with an empty leaf, because placeByName then calls it
  // "no_name".
  if (leaf.isEmpty() && (asFolder || !(flags & MxAddFlags::RenameOnClash))) {
    // Nothing is left to name the entry by. A folder named only by dots and separators ("./"
    // as archivers write for the folder they were started in) is the folder it was added to:
    // there is nothing to add.
    return nullptr;
  }
  // A clash may still answer null here; folders created on the way to the leaf stay until
  // pruneImplicitFolders removes the empty ones.
  return folder->placeByName(item, entry.get(), leaf, flags);
}

void ArchiveFolder::pruneImplicitFolders() {
  // Going backwards, a removal shifts only entries already visited.
  for (size_t i = folders_.size(); i-- > 0;) {
    ArchiveFolderItem* f = folders_[i].get();
    // Children are pruned first, so a chain of empty implicit folders a/b/c disappears in a single
    // pass. A folder with an item of its own stays even when it is empty.
    f->folder().pruneImplicitFolders();
    if ((f->getFlags() & MxItemFlags::ImplicitFolder) && !f->getLinkedItem() &&
        f->folder().getItemCount(MxItemKind::Both, false) == 0)
      removeFolderItem(f);
  }
}
