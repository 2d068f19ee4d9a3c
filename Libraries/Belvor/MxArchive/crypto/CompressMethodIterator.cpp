/*
 * Yields rows in insertion order, then null; reset() acts lazily.
 */
#include "crypto/CompressMethodIterator.h"

const MxCompressMethod* CompressMethodIterator::next() {
  if (restart_) {
    position_ = 0;
    restart_ = false;
  }
  return position_ < rows_.size() ? rows_[position_++] : nullptr;
}
