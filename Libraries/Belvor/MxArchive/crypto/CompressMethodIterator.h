#pragma once
// A counted iterator over rows of the compression-method table.
#include <vector>

#include "MxArchive/MxSession.h"

class CompressMethodIterator : public MxObjectImpl<MxCompressMethodIterator> {
 public:
  void add(const MxCompressMethod* row) { rows_.push_back(row); }
  void reset() override { restart_ = true; }
  const MxCompressMethod* next() override;

 private:
  std::vector<const MxCompressMethod*> rows_;
  size_t position_ = 0;
  bool restart_ = true;
};
