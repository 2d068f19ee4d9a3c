/*
 * Lists the entries that match a pattern and steps through them. findFirst takes the whole listing
 * into entries_ at once, so later steps and queries work on that snapshot, with index_ marking the
 * current entry. Asking for a name, attributes or a stat without an open listing throws.
 */
#include "core/FileFind.h"

#include <string>

#include "core/FileSystem.h"
#include "core/ItemPath.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

FileFind::FileFind() = default;

FileFind::~FileFind() { close(); }

bool FileFind::findFirst(const char16_t* pattern) {
  close();
  if (FileSystem::instance() == nullptr) MX_THROW(MxStatus::NullObject);
  if (pattern == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (!ostp::findFiles(pattern, &entries_)) return false;
  index_ = 0;
  open_ = true;
  return true;
}

bool FileFind::findNext() {
  // On the last entry this answers false and leaves index_ alone, so the current entry can still
  // be queried.
  if (!open_ || index_ + 1 >= entries_.size()) return false;
  ++index_;
  return true;
}

bool FileFind::isDots() const {
  if (!open_) return false;
  const std::u16string& n = current().name;
  return n == u"." || n == u"..";
}

const ostp::FindData& FileFind::current() const {
  if (!open_) MX_THROW(MxStatus::NotReady);
  return entries_[index_];
}

uint32_t FileFind::getAttributes() const { return current().attributes; }

void FileFind::getName(MxString& out, uint32_t kind) const {
  const std::u16string& name = current().name;
  switch (kind) {
    case 1:
      // No entry has an alias of its own here: the alias made from the long name.
      makeShortName(out, MxString(name.c_str()).str());
      break;
    case 2:
      makeDosName(out, MxString(name.c_str()).str());
      break;
    default:
      out = name.c_str();
      break;
  }
}

void FileFind::getStat(MxStat& out, uint32_t nameKind, MxStat* second) const {
  const ostp::FindData& e = current();
  out.setUsageMask(0);
  MxString name;
  getName(name, nameKind);
  out.setName(name.str(), MxNpos);
  FileSystem::assignAttributeData(out, e);
  // Marks the name (0x1) and the five file fields (0x2 to 0x20) as filled in.
  out.setUsageMask(0x3F);
  if (second) second->setUsageMask(0);
}

void FileFind::close() {
  entries_.clear();
  index_ = 0;
  open_ = false;
}
