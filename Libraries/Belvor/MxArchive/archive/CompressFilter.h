#pragma once
// One rule of a compression profile: an item filter and the method for the files it matches.
#include <cstdint>

#include "MxArchive/MxCompressProfile.h"

class CompressFilter : public MxObjectImpl<MxCompressFilter> {
 public:
  // filter null: a new empty item filter.
  explicit CompressFilter(MxItemFilter* filter);

  void* getInterface(uint32_t id) override;
  uint32_t sizeMax(uint32_t flags) override;
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;

  MxCompressMethod& getCompressMethod() override { return method_; }
  void setCompressMethod(uint32_t id, uint16_t level, uint16_t options) override;
  void setCompressMethod(const MxCompressMethod& method) override { method_ = method; }
  MxItemFilter* getItemFilter() override { return filter_.get(); }
  void setItemFilter(MxItemFilter* filter) override;

 private:
  MxCompressMethod method_;
  MxPtr<MxItemFilter> filter_;
};
