#pragma once
// Compression profiles choose the compression method for each file added to an archive: an
// ordered list of compression filters, each pairing an item filter with a method, and a
// default method for files that no filter selects.
#include <cstdint>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxExport.h"
#include "MxArchive/MxItemFilter.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxObjectIterator.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"

class MxStat;

class MX_EXPORT MxCompressFilter : public MxObject, public MxPersistMemory {
 public:
  virtual MxCompressMethod& getCompressMethod() = 0;
  virtual void setCompressMethod(uint32_t id, uint16_t level, uint16_t options) = 0;
  virtual void setCompressMethod(const MxCompressMethod& method) = 0;
  // The item filter, never null; no reference is added.
  virtual MxItemFilter* getItemFilter() = 0;
  // Null installs a new empty filter (which matches every file).
  virtual void setItemFilter(MxItemFilter* filter) = 0;

 protected:
  ~MxCompressFilter() = default;
};

class MX_EXPORT MxCompressProfile : public MxObject, public MxPersistMemory {
 public:
  virtual const char16_t* getName() = 0;
  virtual void setName(const char16_t* name) = 0;
  virtual const char16_t* getDescription() = 0;
  virtual void setDescription(const char16_t* description) = 0;
  // The method of the first filter whose item filter matches the stat, else the default.
  virtual const MxCompressMethod& getMethodFor(const MxStat& stat) = 0;
  virtual MxCompressMethod& getCompressMethod() = 0;
  virtual void setCompressMethod(const MxCompressMethod& method) = 0;
  virtual void addFilter(MxCompressFilter* filter) = 0;
  // An iterator over the filters as they are now.
  virtual void getFilters(MxPtr<MxObjectIterator<MxCompressFilter>>& out) = 0;
  virtual void clearFilters() = 0;

 protected:
  ~MxCompressProfile() = default;
};

MX_EXPORT void mxCreateCompressFilter(MxPtr<MxCompressFilter>& out, MxItemFilter* filter);
MX_EXPORT void mxCreateCompressProfile(MxPtr<MxCompressProfile>& out);
