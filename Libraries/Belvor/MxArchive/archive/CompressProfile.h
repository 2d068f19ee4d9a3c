/*
 * Declares the profile object that answers which compression method a file gets, from an ordered
 * list of filters with a default behind it.
 */
#pragma once
// The toolkit's compression profile (see MxCompressProfile.h).
#include <cstdint>
#include <vector>

#include "MxArchive/MxCompressProfile.h"
#include "MxArchive/MxString.h"
#include "archive/TextOf.h"

class CompressProfile : public MxObjectImpl<MxCompressProfile> {
 public:
  void* getInterface(uint32_t id) override;
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  const char16_t* getName() override { return textOf(name_); }
  void setName(const char16_t* name) override;
  const char16_t* getDescription() override { return textOf(description_); }
  void setDescription(const char16_t* description) override;
  const MxCompressMethod& getMethodFor(const MxStat& stat) override;
  MxCompressMethod& getCompressMethod() override { return method_; }
  void setCompressMethod(const MxCompressMethod& method) override { method_ = method; }
  void addFilter(MxCompressFilter* filter) override;
  void getFilters(MxPtr<MxObjectIterator<MxCompressFilter>>& out) override;
  // Drops the rules alone; method_ stays, so every file then gets the default.
  void clearFilters() override { filters_.clear(); }

 private:
  MxString name_;
  MxString description_;
  // Used when no filter matches; callers can change it in place through the reference
  // getCompressMethod returns.
  MxCompressMethod method_;
  // In match order, and saved in that order too.
  std::vector<MxPtr<MxCompressFilter>> filters_;
};
