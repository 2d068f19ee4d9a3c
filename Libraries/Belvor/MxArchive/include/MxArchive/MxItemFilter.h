#pragma once
// Item filters: whether a file or an archive item takes part in an operation, by include and
// exclude wildcard patterns on its path, required and forbidden attribute bits, a size range
// and, for each of the three dates, an absolute window and a window relative to a reference
// date. A criterion counts only while its bit is set in the criteria word.
#include <cstdint>

#include "MxArchive/MxDate.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"

class MxStat;

namespace MxFilterCriteria {
inline constexpr uint32_t Includes = 0x1;
inline constexpr uint32_t Excludes = 0x2;
inline constexpr uint32_t IncludeAttributes = 0x4;
inline constexpr uint32_t ExcludeAttributes = 0x8;
inline constexpr uint32_t MinSize = 0x10;
inline constexpr uint32_t MaxSize = 0x20;
// Dated criteria for access; shifted left by 1 for modify and by 2 for creation.
inline constexpr uint32_t AfterDate = 0x100;
inline constexpr uint32_t BeforeDate = 0x1000;
inline constexpr uint32_t OlderThan = 0x10000;
inline constexpr uint32_t NewerThan = 0x100000;
inline constexpr uint32_t Defined = 0x77773F;
}  // namespace MxFilterCriteria

namespace MxFilterOptions {
inline constexpr uint32_t CaseSensitive = 0x1;
inline constexpr uint32_t NewerFromDayStart = 0x2;
inline constexpr uint32_t OlderFromDayEnd = 0x4;
}  // namespace MxFilterOptions

// Multi-strings: patterns each ended by a NUL, the list ended by one more NUL.
class MX_EXPORT MxItemFilter : public MxObject, public MxPersistMemory {
 public:
  virtual uint32_t getCriteria() = 0;
  // criteria = bits | (criteria & ~mask); answers it.
  virtual uint32_t setCriteria(uint32_t bits, uint32_t mask) = 0;
  virtual void setCriteria(uint32_t value) = 0;
  virtual uint32_t getOptions() = 0;
  virtual uint32_t setOptions(uint32_t bits, uint32_t mask) = 0;
  virtual void setOptions(uint32_t value) = 0;
  virtual const char16_t* getName() = 0;
  virtual void setName(const char16_t* name) = 0;
  virtual const char16_t* getDescription() = 0;
  virtual void setDescription(const char16_t* description) = 0;
  // Null for an empty list; valid until the next call.
  virtual const char16_t* getIncludes() = 0;
  virtual int32_t addInclude(const char16_t* pattern) = 0;
  virtual bool removeInclude(const char16_t* pattern) = 0;
  virtual void setIncludes(const char16_t* multiString) = 0;
  virtual const char16_t* getExcludes() = 0;
  virtual int32_t addExclude(const char16_t* pattern) = 0;
  virtual bool removeExclude(const char16_t* pattern) = 0;
  virtual void setExcludes(const char16_t* multiString) = 0;
  virtual uint32_t getIncludeAttributes() = 0;
  virtual void setIncludeAttributes(uint32_t bits) = 0;
  virtual uint32_t getExcludeAttributes() = 0;
  virtual void setExcludeAttributes(uint32_t bits) = 0;
  virtual uint64_t getMinSize() = 0;
  virtual void setMinSize(uint64_t size) = 0;
  virtual uint64_t getMaxSize() = 0;
  virtual void setMaxSize(uint64_t size) = 0;
  // kind: MX_DATE_TYPE (1 access, 2 modify, 4 creation).
  virtual MxDate getAfterDate(uint32_t kind) = 0;
  virtual void setAfterDate(const MxDate& date, uint32_t kind) = 0;
  virtual MxDate getBeforeDate(uint32_t kind) = 0;
  virtual void setBeforeDate(const MxDate& date, uint32_t kind) = 0;
  virtual MxDateSpan getNewerThan(uint32_t kind) = 0;
  virtual void setNewerThan(const MxDateSpan& span, uint32_t kind) = 0;
  virtual MxDateSpan getOlderThan(uint32_t kind) = 0;
  virtual void setOlderThan(const MxDateSpan& span, uint32_t kind) = 0;
  virtual MxDate getReferenceDate() = 0;
  virtual void setReferenceDate(const MxDate& date) = 0;
  virtual bool matchStat(const MxStat& stat) = 0;
  virtual bool matchPath(const char16_t* path) = 0;
  virtual void reset() = 0;
  virtual void copyFrom(MxItemFilter* filter, uint32_t mask) = 0;

 protected:
  ~MxItemFilter() = default;
};

// A reset filter (101 when it cannot be allocated).
MX_EXPORT void mxCreateItemFilter(MxPtr<MxItemFilter>& out);
