#pragma once
// The metadata of a file or archive item. The usage mask says which fields hold values; a
// producer reads it to learn what is wanted, clears it, fills what it can and sets those
// bits. A default MxStat (mask 0xFFFF) therefore asks for everything.
#include <cstdint>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxString.h"
#include "MxArchive/MxTypes.h"

inline constexpr uint16_t MX_STAT_NAME = 0x0001;
inline constexpr uint16_t MX_STAT_ATTRIBUTES = 0x0002;
inline constexpr uint16_t MX_STAT_ACCESS_DATE = 0x0004;
inline constexpr uint16_t MX_STAT_MODIFY_DATE = 0x0008;
inline constexpr uint16_t MX_STAT_CREATE_DATE = 0x0010;
inline constexpr uint16_t MX_STAT_SIZE = 0x0020;
inline constexpr uint16_t MX_STAT_COMMENT = 0x0040;
inline constexpr uint16_t MX_STAT_GROUP_ID = 0x0080;
inline constexpr uint16_t MX_STAT_USER_ID = 0x0100;
inline constexpr uint16_t MX_STAT_DEVICE = 0x0200;
inline constexpr uint16_t MX_STAT_LINK_COUNT = 0x0400;
inline constexpr uint16_t MX_STAT_LINK_NAME = 0x0800;
inline constexpr uint16_t MX_STAT_ALL = 0xFFFF;

enum MX_DATE_TYPE : uint32_t {
  MX_DATE_ACCESS = 1,
  MX_DATE_MODIFY = 2,
  MX_DATE_CREATE = 4,
};

class MX_EXPORT MxStat {
 public:
  MxStat();
  // Mask as given; a name sets its bit, and each date bit in the mask gets the current time.
  MxStat(const char16_t* name, uint16_t mask);
  explicit MxStat(const WIN32_FILE_ATTRIBUTE_DATA& data);
  MxStat(const MxStat& other);
  MxStat& operator=(const MxStat& other);
  // Takes attributes, the three dates and the size; keeps name and comment.
  MxStat& operator=(const WIN32_FILE_ATTRIBUTE_DATA& data);
  ~MxStat();

  // Copies only the fields the other's mask selects, then adds its mask to this one.
  void copy(const MxStat& other);

  uint16_t getUsageMask() const;
  uint16_t setUsageMask(uint16_t mask);
  // mask = (mask & ~which) | value
  uint16_t setUsageMask(uint16_t value, uint16_t which);

  MxString& getName();
  const MxString& getName() const;
  MxString& getComment();
  const MxString& getComment() const;
  MxString& getLinkName();
  const MxString& getLinkName() const;
  // A null text or n 0 empties the field and clears its bit.
  void setName(const char16_t* text, uint32_t n = MxNpos);
  void setLinkName(const char16_t* text, uint32_t n = MxNpos);
  // Sets the comment bit in any case.
  void setComment(const char16_t* text, uint32_t n = MxNpos);

  uint32_t getAttributes() const;
  void setAttributes(uint32_t attributes);
  // A folder attribute, or a Unix folder mode in the high 16 bits.
  bool isFolder() const;
  void setFolder(bool folder);

  const MxDate& getAccessDate() const;
  const MxDate& getModifyDate() const;
  const MxDate& getCreateDate() const;
  void setAccessDate(const MxDate& date);
  void setModifyDate(const MxDate& date);
  void setCreateDate(const MxDate& date);
  // Copies the date into out only when its bit is set.
  void getDate(MxDate& out, MX_DATE_TYPE type) const;
  void setDate(const MxDate& date, MX_DATE_TYPE type);

  uint64_t getSize() const;
  void setSize(uint64_t size);
  uint16_t getGroupID() const;
  void setGroupID(uint16_t id);
  uint16_t getUserID() const;
  void setUserID(uint16_t id);
  uint16_t getLinkCount() const;
  void setLinkCount(uint16_t count);
  uint32_t getMajorDevice() const;
  uint32_t getMinorDevice() const;
  // A device has no size: the size becomes 0 (its bit stays as it was).
  void setDevice(uint32_t major, uint32_t minor);

 private:
  MxDate* dateSlot(MX_DATE_TYPE type);
  void setText(MxString& field, uint16_t bit, const char16_t* text, uint32_t n);

  MxString name_;
  MxString comment_;
  uint32_t attributes_;
  MxDate accessDate_;
  MxDate modifyDate_;
  MxDate createDate_;
  uint64_t size_;
  uint16_t groupId_;
  uint16_t userId_;
  uint32_t majorDevice_;
  uint32_t minorDevice_;
  uint16_t linkCount_;
  MxString linkName_;
  uint16_t usageMask_;
};
