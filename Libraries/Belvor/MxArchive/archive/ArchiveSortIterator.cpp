/*
 * Collects the items of a folder into a list, sorts them by a numeric key and hands them out one
 * by one. create does all the work up front: a plain iterator fills the list, then the comparison
 * helpers order it, and next merely moves a position through the result. A key combines a field in
 * its low byte with bits for the text order, for whole paths and for reversal. The list holds
 * plain pointers, so the items have to stay alive while the iterator is used.
 */
#include "archive/ArchiveSortIterator.h"

#include <algorithm>
#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "archive/ArchiveIterator.h"
#include "archive/NameFold.h"
#include "core/MxThrow.h"

namespace {

enum class TextOrder { Ordinal, NoCase, Collate };

// For example 0x5001 leaves 0x4000 and ignores case, 0x3001 leaves 0x2000 and collates; with
// neither bit the order is ordinal.
TextOrder orderOf(uint32_t key) {
  switch (key & 0x6000) {
    case 0x4000:
      return TextOrder::NoCase;
    case 0x2000:
      return TextOrder::Collate;
    default:
      return TextOrder::Ordinal;
  }
}

int compareText(const char16_t* a, const char16_t* b, TextOrder order) {
  switch (order) {
    case TextOrder::NoCase:
      return compareNamesIgnoreCase(a, b);
    case TextOrder::Collate:
      return MxString::compareCollate(a, b);
    default:
      return MxString::compare(a, b);
  }
}

int compareNames(MxArchiveItem* a, MxArchiveItem* b, TextOrder order) {
  return compareText(a->getName(), b->getName(), order);
}

// Returns a pointer into the name, behind its last dot: "a.tar.gz" gives "gz" and "name." gives an
// empty text. Null means that there is no dot, which comparePrimary keeps apart from an empty
// extension.
const char16_t* extensionOf(const char16_t* name) {
  if (!name) return nullptr;
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  return dot ? dot + 1 : nullptr;
}

int comparePaths(MxArchiveItem* a, MxArchiveItem* b, TextOrder order) {
  // Items in the same folder are compared by name alone, which saves building two paths for each
  // comparison.
  if (a->getParent() == b->getParent()) return compareNames(a, b, order);
  MxString pa, pb;
  a->getPath(pa, nullptr, true);
  b->getPath(pb, nullptr, true);
  return compareText(pa.str(), pb.str(), order);
}

template <class T>
int compareValues(T a, T b) {
  // Compares instead of subtracting, because the difference of two unsigned 64-bit values can wrap
  // or be cut when turned into an int.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Turns the ratio into a whole number with four decimals kept, so 12.5 becomes 125000. Ratios that
// differ only beyond that tie and are ordered by name.
int64_t ratioKey(MxArchiveItem* item) {
  return static_cast<int64_t>(static_cast<double>(item->getRatio()) * 10000.0);
}

uint64_t modifyDate(MxArchiveItem* item) {
  MxDate d;
  item->getDate(d, MX_DATE_MODIFY);
  const FILETIME ft = d.getFileTime();
  // Joins the two halves into one number, so a high part of 1 with a low part of 0 gives
  // 4294967296 and sorts after every date whose high part is 0.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The primary order of a key, 0 on a tie; the caller breaks ties by name.
int comparePrimary(uint32_t key, MxArchiveItem* a, MxArchiveItem* b, bool& known) {
  known = true;
  const TextOrder order = orderOf(key);
  // The whole key has to match, so the reverse bit must be removed before the call. Text order
  // bits on a value key, as in 0x4003, make the key unknown.
  switch (key) {
    case 0x0001:
    case 0x4001:
    case 0x2001:
      return compareNames(a, b, order);
    case 0x1001:
    case 0x5001:
    case 0x3001:
      return comparePaths(a, b, order);
    case 0x0002:
    case 0x4002:
    case 0x2002: {
      const char16_t* ea = extensionOf(a->getName());
      const char16_t* eb = extensionOf(b->getName());
      // An item without an extension comes before one that has one; two without tie and go on to
      // the name.
      if (!ea || !eb) return compareValues(ea != nullptr, eb != nullptr);
      return compareText(ea, eb, order);
    }
    case 0x0003:
      return compareValues(a->getSize(), b->getSize());
    case 0x0004:
      return compareValues(modifyDate(a), modifyDate(b));
    case 0x0005:
      return compareValues(a->getCompressedSize(), b->getCompressedSize());
    case 0x0006:
      return compareValues(ratioKey(a), ratioKey(b));
    case 0x0007:
      return compareValues(static_cast<int32_t>(a->getMethod()),
                           static_cast<int32_t>(b->getMethod()));
    case 0x0008:
      return compareValues(a->getCrc(), b->getCrc());
    case 0x0009:
    case 0x4009:
    case 0x2009:
      return compareText(a->getComment(), b->getComment(), order);
    case 0x000A: {
      const int byVolume = compareValues(static_cast<int32_t>(a->getVolume(0)),
                                         static_cast<int32_t>(b->getVolume(0)));
      // Offsets count from the start of a volume, so they matter only between items on the same
      // volume.
      return byVolume ? byVolume : compareValues(a->getDataOffset(0), b->getDataOffset(0));
    }
    default:
      known = false;
      return 0;
  }
}

// The name order that breaks ties: the key's own text order for the text keys, collation
// for the value keys.
TextOrder tieOrder(uint32_t key) {
  // The low byte is the field alone: 0x5001 gives 0x01 and keeps its order without case, while
  // 0x0003 falls to collation.
  switch (key & 0xFF) {
    case 0x01:
    case 0x02:
    case 0x09:
      return orderOf(key);
    default:
      return TextOrder::Collate;
  }
}

}  // namespace

bool ArchiveSortIterator::less(uint32_t key, MxArchiveItem* a, MxArchiveItem* b) {
  bool known = false;
  const int primary = comparePrimary(key, a, b, known);
  // With an unknown key no item is less than another, so all count as equal.
  if (!known) return false;
  if (primary != 0) return primary < 0;
  // Equal names give false in both directions, as std::sort requires of a strict order.
  return compareNames(a, b, tieOrder(key)) < 0;
}

MxPtr<ArchiveSortIterator> ArchiveSortIterator::create(MxArchiveFolder* folder, uint32_t flags,
                                                       bool recursive, uint32_t sortKey,
                                                       uint32_t excluded) {
  if (!folder) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) ArchiveSortIterator();
  if (!made) MX_THROW(MxStatus::NoMemory);
  MxPtr<ArchiveSortIterator> held(made);
  // Flags without a kind bit count both kinds. The number only sizes the list in advance; the walk
  // decides what goes in.
  made->items_.reserve(folder->getItemCount(flags & MxItemKind::Both ? flags & MxItemKind::Both
                                                                     : MxItemKind::Both,
                                            recursive));
  auto* plain = new (std::nothrow) ArchiveIterator(folder, flags, recursive, excluded);
  if (!plain) MX_THROW(MxStatus::NoMemory);
  MxPtr<ArchiveIterator> walk(plain);
  while (MxArchiveItem* item = walk->next()) made->items_.push_back(item);
  const uint32_t key = sortKey & ~MxSortKey::Reverse;
  bool known = false;
  // Compares the first item with itself just to learn whether the key is known. If it is not, the
  // list stays in walk order.
  if (!made->items_.empty()) comparePrimary(key, made->items_[0], made->items_[0], known);
  if (known)
    std::sort(made->items_.begin(), made->items_.end(),
              [key](MxArchiveItem* a, MxArchiveItem* b) { return less(key, a, b); });
  // Reverses the finished list rather than the comparison, so ties by name turn round as well and
  // an unknown key gives the reversed walk order.
  if (sortKey & MxSortKey::Reverse) std::reverse(made->items_.begin(), made->items_.end());
  return held;
}

void* ArchiveSortIterator::getInterface(uint32_t id) {
  return id == MxIid::Iterator || id == MxClsid::ArchiveSortIterator
             ? static_cast<MxIterator*>(this)
             : nullptr;
}

MxArchiveItem* ArchiveSortIterator::next() {
  // Stays at the end and keeps returning null until reset is called.
  return position_ < items_.size() ? items_[position_++] : nullptr;
}
