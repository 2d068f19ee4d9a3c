#pragma once
// The lock that archive contexts, archive readers and the delayed-update archive embed. It is
// recursive: a context calls back into itself (a listener asking the context for a named
// object) while holding it.
#include <cstdint>
#include <mutex>

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Answers 0, 0x8007000E when the system ran out of resources, 0x80004005 for any other
  // failure to enter. Callers do not test the answer; it is for the log.
  uint32_t lock() noexcept;
  void unlock() noexcept;

  // Holds the section for the guarded block and leaves it however the block is left.
  class Guard {
   public:
    explicit Guard(CriticalSection& section) : section_(section), held_(section.lock() == 0) {}
    ~Guard() {
      if (held_) section_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CriticalSection& section_;
    bool held_;
  };

 private:
  std::recursive_mutex mutex_;
};
