/*
 * Holds the attributes, dates, size, owners, device numbers and texts that describe a file, with a
 * usage mask telling which of them count. Setters store a value and update its bit; the numeric
 * getters answer 0 while their bit is clear, though the field keeps its value. copy() uses the
 * source's mask to merge just the marked fields, while plain assignment replaces everything, mask
 * included. Code that writes a field directly must also settle its bit.
 */
#include "MxArchive/MxStat.h"

namespace {

constexpr uint32_t kAttributeDirectory = 0x10;
// Attributes carrying a Unix mode in their high 16 bits with the folder type (0x4000).
constexpr uint32_t kUnixFolderLow = 0x40000000;
// Exclusive end: 0x41ED0000, a folder with mode 755, lies inside the range, while 0x81A40000, a
// regular file, does not.
constexpr uint32_t kUnixFolderHigh = 0x50000000;

MxDate dateOf(const FILETIME& ft) { return MxDate(ft); }

}  // namespace

MxStat::MxStat()
    : attributes_(0),
      size_(0),
      groupId_(0),
      userId_(0),
      majorDevice_(0),
      minorDevice_(0),
      linkCount_(0),
      usageMask_(MX_STAT_ALL) {}

MxStat::MxStat(const char16_t* name, uint16_t mask) : MxStat() {
  // Replaces the full mask set by the default constructor; a name adds its own bit even when the
  // caller left it out.
  usageMask_ = mask;
  if (name) {
    name_.append(name);
    usageMask_ |= MX_STAT_NAME;
  }
  if (mask & (MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE | MX_STAT_CREATE_DATE)) {
    // Read once, so the dates chosen by the mask are identical.
    const MxDate now = MxDate::currentTime();
    if (mask & MX_STAT_ACCESS_DATE) accessDate_ = now;
    if (mask & MX_STAT_MODIFY_DATE) modifyDate_ = now;
    if (mask & MX_STAT_CREATE_DATE) createDate_ = now;
  }
}

MxStat::MxStat(const WIN32_FILE_ATTRIBUTE_DATA& data) : MxStat() {
  // The default constructor marks everything as used; clearing that leaves just the bits the
  // assignment below sets.
  usageMask_ = 0;
  *this = data;
}

MxStat::MxStat(const MxStat& other) = default;

MxStat& MxStat::operator=(const MxStat& other) = default;

// The structure has no name or comment, so both keep their values. Owner, device and link fields
// are reset, but their mask bits stay as they were.
MxStat& MxStat::operator=(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  attributes_ = data.dwFileAttributes;
  accessDate_ = dateOf(data.ftLastAccessTime);
  modifyDate_ = dateOf(data.ftLastWriteTime);
  createDate_ = dateOf(data.ftCreationTime);
  size_ = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  groupId_ = 0;
  userId_ = 0;
  majorDevice_ = 0;
  minorDevice_ = 0;
  linkCount_ = 0;
  linkName_.empty();
  usageMask_ |= MX_STAT_ATTRIBUTES | MX_STAT_ACCESS_DATE | MX_STAT_MODIFY_DATE |
                MX_STAT_CREATE_DATE | MX_STAT_SIZE;
  return *this;
}

MxStat::~MxStat() = default;

// Merges: fields whose bit is clear in the other object keep their present value here, and the
// masks are combined at the end.
void MxStat::copy(const MxStat& other) {
  if (this == &other) return;
  const uint16_t mask = other.usageMask_;
  if (mask & MX_STAT_NAME) name_ = other.name_;
  if (mask & MX_STAT_ATTRIBUTES) attributes_ = other.attributes_;
  if (mask & MX_STAT_ACCESS_DATE) accessDate_ = other.accessDate_;
  if (mask & MX_STAT_MODIFY_DATE) modifyDate_ = other.modifyDate_;
  if (mask & MX_STAT_CREATE_DATE) createDate_ = other.createDate_;
  if (mask & MX_STAT_SIZE) size_ = other.size_;
  if (mask & MX_STAT_COMMENT) comment_ = other.comment_;
  if (mask & MX_STAT_GROUP_ID) groupId_ = other.groupId_;
  if (mask & MX_STAT_USER_ID) userId_ = other.userId_;
  if (mask & MX_STAT_DEVICE) {
    majorDevice_ = other.majorDevice_;
    minorDevice_ = other.minorDevice_;
    // Must follow the size copy above: a device ends with size 0 even when the source marks its
    // size too.
    size_ = 0;
  }
  if (mask & MX_STAT_LINK_COUNT) linkCount_ = other.linkCount_;
  if (mask & MX_STAT_LINK_NAME) linkName_ = other.linkName_;
  usageMask_ |= mask;
}

uint16_t MxStat::getUsageMask() const { return usageMask_; }

uint16_t MxStat::setUsageMask(uint16_t mask) { return usageMask_ = mask; }

// Clears the bits in which, then sets those in value: mask 0x06 with value 0x08 and which 0x0C
// becomes 0x0A.
uint16_t MxStat::setUsageMask(uint16_t value, uint16_t which) {
  return usageMask_ = static_cast<uint16_t>((usageMask_ & ~which) | value);
}

// Writing through this reference leaves the mask alone; setName() keeps text and bit in step.
MxString& MxStat::getName() { return name_; }
const MxString& MxStat::getName() const { return name_; }
MxString& MxStat::getComment() { return comment_; }
const MxString& MxStat::getComment() const { return comment_; }
MxString& MxStat::getLinkName() { return linkName_; }
const MxString& MxStat::getLinkName() const { return linkName_; }

void MxStat::setName(const char16_t* text, uint32_t n) { setText(name_, MX_STAT_NAME, text, n); }

void MxStat::setLinkName(const char16_t* text, uint32_t n) {
  setText(linkName_, MX_STAT_LINK_NAME, text, n);
}

void MxStat::setText(MxString& field, uint16_t bit, const char16_t* text, uint32_t n) {
  field.empty();
  if (text && n) {
    field.append(text, n);
    usageMask_ |= bit;
  } else {
    // A null or zero-length text also withdraws the bit, so copy() will not blank the target's
    // field.
    usageMask_ &= static_cast<uint16_t>(~bit);
  }
}

void MxStat::setComment(const char16_t* text, uint32_t n) {
  comment_.empty();
  if (text && n) comment_.append(text, n);
  // Marked even when empty, unlike names and link names, so copy() can clear a comment in the
  // target.
  usageMask_ |= MX_STAT_COMMENT;
}

uint32_t MxStat::getAttributes() const {
  return (usageMask_ & MX_STAT_ATTRIBUTES) ? attributes_ : 0;
}

void MxStat::setAttributes(uint32_t attributes) {
  attributes_ = attributes;
  usageMask_ |= MX_STAT_ATTRIBUTES;
}

bool MxStat::isFolder() const {
  if (!(usageMask_ & MX_STAT_ATTRIBUTES)) return false;
  return (attributes_ & kAttributeDirectory) ||
         (attributes_ >= kUnixFolderLow && attributes_ < kUnixFolderHigh);
}

void MxStat::setFolder(bool folder) {
  if (folder)
    attributes_ |= kAttributeDirectory;
  else
    attributes_ &= ~kAttributeDirectory;
  usageMask_ |= MX_STAT_ATTRIBUTES;
}

// Returned whatever the mask says; getDate() is the form that checks it.
const MxDate& MxStat::getAccessDate() const { return accessDate_; }
const MxDate& MxStat::getModifyDate() const { return modifyDate_; }
const MxDate& MxStat::getCreateDate() const { return createDate_; }
void MxStat::setAccessDate(const MxDate& date) { setDate(date, MX_DATE_ACCESS); }
void MxStat::setModifyDate(const MxDate& date) { setDate(date, MX_DATE_MODIFY); }
void MxStat::setCreateDate(const MxDate& date) { setDate(date, MX_DATE_CREATE); }

MxDate* MxStat::dateSlot(MX_DATE_TYPE type) {
  switch (type) {
    case MX_DATE_ACCESS:
      return &accessDate_;
    case MX_DATE_MODIFY:
      return &modifyDate_;
    case MX_DATE_CREATE:
      return &createDate_;
  }
  return nullptr;
}

// The mask bit of a date type is the type shifted past the attributes bit.
void MxStat::getDate(MxDate& out, MX_DATE_TYPE type) const {
  const MxDate* slot = const_cast<MxStat*>(this)->dateSlot(type);
  // With the bit clear or the type unknown, out keeps the caller's value.
  if (slot && (usageMask_ & (type << 2))) out = *slot;
}

void MxStat::setDate(const MxDate& date, MX_DATE_TYPE type) {
  MxDate* slot = dateSlot(type);
  if (!slot) return;
  *slot = date;
  usageMask_ |= static_cast<uint16_t>(type << 2);
}

// The stored size survives while its bit is clear and shows again once setUsageMask() restores the
// bit.
uint64_t MxStat::getSize() const { return (usageMask_ & MX_STAT_SIZE) ? size_ : 0; }

void MxStat::setSize(uint64_t size) {
  size_ = size;
  usageMask_ |= MX_STAT_SIZE;
}

uint16_t MxStat::getGroupID() const { return (usageMask_ & MX_STAT_GROUP_ID) ? groupId_ : 0; }

void MxStat::setGroupID(uint16_t id) {
  groupId_ = id;
  usageMask_ |= MX_STAT_GROUP_ID;
}

uint16_t MxStat::getUserID() const { return (usageMask_ & MX_STAT_USER_ID) ? userId_ : 0; }

void MxStat::setUserID(uint16_t id) {
  userId_ = id;
  usageMask_ |= MX_STAT_USER_ID;
}

uint16_t MxStat::getLinkCount() const {
  return (usageMask_ & MX_STAT_LINK_COUNT) ? linkCount_ : 0;
}

void MxStat::setLinkCount(uint16_t count) {
  linkCount_ = count;
  usageMask_ |= MX_STAT_LINK_COUNT;
}

uint32_t MxStat::getMajorDevice() const { return (usageMask_ & MX_STAT_DEVICE) ? majorDevice_ : 0; }

uint32_t MxStat::getMinorDevice() const { return (usageMask_ & MX_STAT_DEVICE) ? minorDevice_ : 0; }

void MxStat::setDevice(uint32_t major, uint32_t minor) {
  majorDevice_ = major;
  minorDevice_ = minor;
  // Same rule as in copy(): setting a device drops the size.
  size_ = 0;
  usageMask_ |= MX_STAT_DEVICE;
}
