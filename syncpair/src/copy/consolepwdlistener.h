#pragma once
// The password listener of the container functions: it answers the toolkit's password requests
// from the one archive password it was given. A read request gets it once per item (a second
// request for the same item means it was wrong); a write request gets it for every item.
// Where no stored answer fits it answers 3 ("nothing supplied"): it never asks on the console,
// which would block a sync thread and hang a host started from a terminal.
#include <atomic>
#include <cstdint>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxPasswordListener.h"

namespace Ostrel {

class ConsolePwdListener : public MxPasswordListener, public MxObjBaseMT {
 public:
  static constexpr uint32_t kSupplied = 0;
  static constexpr uint32_t kNothing = 3;
  static constexpr uint32_t kMaxRetry = 3;

  ConsolePwdListener() = default;
  ~ConsolePwdListener() override;

  int32_t addRef() override { return incrementRefs(); }
  int32_t release() override { return decrementRefs(); }
  // 27 (the password listener) answers the listener itself, without a reference.
  void* getInterface(uint32_t id) override;
  int32_t getPassword(MxObject* archive, MxStat* item, uint32_t requestFlags, uint32_t kind,
                      uint32_t retry, MxBuffer& out, MxBuffer* second) override;

  // The bytes of a zero-terminated text; null or empty forgets the password.
  void setPassword(const char* text);
  // How many read requests the password answered: none after an item was read means the
  // item was not encrypted.
  uint32_t readsSupplied() const { return readsSupplied_.load(std::memory_order_relaxed); }

 private:
  MxBuffer password;
  // A second answer for requests that ask for one; the engine never sets it.
  MxBuffer keyObject;
  std::atomic<uint32_t> readsSupplied_{0};
};

}  // namespace Ostrel
