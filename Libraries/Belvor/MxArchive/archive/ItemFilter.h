#pragma once
// The toolkit's item filter (see MxItemFilter.h). Patterns and paths are normalised alike:
// folded to lower case unless the filter compares case-sensitively, "/" made "\", trailing
// "\" removed. Patterns are normalised when stored, so the case option is set first.
#include <cstdint>
#include <vector>

#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxString.h"
#include "archive/TextOf.h"

class ItemFilter : public MxObjectImpl<MxItemFilter> {
 public:
  // A reset filter.
  ItemFilter();

  void* getInterface(uint32_t id) override;

  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  uint32_t getCriteria() override { return criteria_; }
  uint32_t setCriteria(uint32_t bits, uint32_t mask) override;
  void setCriteria(uint32_t value) override { criteria_ = value; }
  uint32_t getOptions() override { return options_; }
  uint32_t setOptions(uint32_t bits, uint32_t mask) override;
  void setOptions(uint32_t value) override { options_ = value; }
  const char16_t* getName() override { return textOf(name_); }
  void setName(const char16_t* name) override;
  const char16_t* getDescription() override { return textOf(description_); }
  void setDescription(const char16_t* description) override;
  const char16_t* getIncludes() override;
  int32_t addInclude(const char16_t* pattern) override;
  bool removeInclude(const char16_t* pattern) override;
  void setIncludes(const char16_t* multiString) override;
  const char16_t* getExcludes() override;
  int32_t addExclude(const char16_t* pattern) override;
  bool removeExclude(const char16_t* pattern) override;
  void setExcludes(const char16_t* multiString) override;
  uint32_t getIncludeAttributes() override { return includeAttributes_; }
  void setIncludeAttributes(uint32_t bits) override;
  uint32_t getExcludeAttributes() override { return excludeAttributes_; }
  void setExcludeAttributes(uint32_t bits) override;
  uint64_t getMinSize() override { return minSize_; }
  void setMinSize(uint64_t size) override;
  uint64_t getMaxSize() override { return maxSize_; }
  void setMaxSize(uint64_t size) override;
  MxDate getAfterDate(uint32_t kind) override;
  void setAfterDate(const MxDate& date, uint32_t kind) override;
  MxDate getBeforeDate(uint32_t kind) override;
  void setBeforeDate(const MxDate& date, uint32_t kind) override;
  MxDateSpan getNewerThan(uint32_t kind) override;
  void setNewerThan(const MxDateSpan& span, uint32_t kind) override;
  MxDateSpan getOlderThan(uint32_t kind) override;
  void setOlderThan(const MxDateSpan& span, uint32_t kind) override;
  MxDate getReferenceDate() override { return referenceDate_; }
  void setReferenceDate(const MxDate& date) override;
  bool matchStat(const MxStat& stat) override;
  bool matchPath(const char16_t* path) override;
  void reset() override;
  void copyFrom(MxItemFilter* filter, uint32_t mask) override;

 private:
  struct PatternList {
    std::vector<MxString> patterns;
    MxString cached;  // the multi-string handed out by the getter
    uint32_t bit;
  };

  void normalise(MxString& text) const;
  int32_t addPattern(PatternList& list, const char16_t* pattern);
  bool removePattern(PatternList& list, const char16_t* pattern);
  void setPatterns(PatternList& list, const char16_t* multiString);
  const char16_t* getPatterns(PatternList& list);
  // Bytes of a list in the saved form: 0 when empty.
  static uint32_t listBytes(const PatternList& list);
  bool matchesAny(const PatternList& list, const char16_t* path) const;
  // Date index of a getter's kind (anything but access and creation is modify), or of a
  // setter's kind (-1 for kinds other than 1, 2, 4).
  static int getterIndex(uint32_t kind);
  static int setterIndex(uint32_t kind);
  bool matchDate(const MxDate& date, int index) const;

  MxString name_;
  MxString description_;
  uint32_t criteria_ = 0;
  uint32_t options_ = 0;
  PatternList includes_{{}, {}, MxFilterCriteria::Includes};
  PatternList excludes_{{}, {}, MxFilterCriteria::Excludes};
  uint32_t includeAttributes_ = 0;
  uint32_t excludeAttributes_ = 0;
  uint64_t minSize_ = 0;
  uint64_t maxSize_ = ~0ull;
  // Indexed 0 access, 1 modify, 2 creation.
  MxDate after_[3];
  MxDate before_[3];
  MxDateSpan newerThan_[3];
  MxDateSpan olderThan_[3];
  MxDate referenceDate_;
  MxDate dayStart_;
  MxDate dayEnd_;
};
