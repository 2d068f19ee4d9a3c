#pragma once
// A pass-through stream that feeds its hashes with every byte read or written and decides on
// the way whether the data is text. Without an inner stream it is a sink that only hashes.
#include <vector>

#include "MxArchive/MxHash.h"
#include "core/StreamBase.h"

class HashStream : public MxStreamBase<MxHashStream> {
 public:
  explicit HashStream(MxStream* inner);
  ~HashStream() override;

  // Text modes: 0 text, 1 binary, 2 undecided (the text test runs while undecided).
  static constexpr int kText = 0;
  static constexpr int kBinary = 1;
  static constexpr int kUndecided = 2;

  void* getInterface(uint32_t id) override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  void flush() override;
  uint64_t seek(int64_t offset, uint32_t origin, int32_t disk) override;
  int32_t getDisk() override;
  int32_t getDiskCount() override;
  void close() override;
  bool setSize(uint64_t size) override;
  uint32_t getStat(MxStat* stat) override;
  bool reserve(uint32_t count, uint32_t flags) override;

  uint32_t getValue32(uint16_t algorithm) override;
  void addHash(MxHash* hash) override;
  MxPtr<MxHash> addHashById(uint32_t algorithm) override;
  MxPtr<MxHash> getHash(uint16_t algorithm) override;
  void resetAll() override;

  // Undecided data counts as text.
  int getMode() const { return textMode_ == kUndecided ? kText : textMode_; }
  void setMode(int mode) { textMode_ = mode; }

 private:
  MxStream* innerOrThrow() const;
  void feed(const void* data, uint32_t n);
  MxHash* find(uint16_t algorithm) const;

  MxPtr<MxStream> inner_;
  std::vector<MxPtr<MxHash>> hashes_;
  int textMode_ = kBinary;
  uint32_t examined_ = 0;
};

// A pass-through stream that hashes what passes, with the hash of the given kind (0: none yet;
// see MxHashAlg) (the form the library uses; mxCreateHashStream is its export).
MxPtr<MxHashStream> createHashStream(MxStream* stream, uint32_t kinds);
