#pragma once
// The passwords that opened encrypted items during the life of an archive context, tried
// before the password listener is asked again. They live in memory only, in masked form
// (byte i of an n-byte password XOR (n - i) mod 256), and are wiped when the cache lets them
// go. The cache saves to and loads from a blob: records of the masked entries, masked once
// more as a whole. The blob holds every password in a reversible form: it is for a caller
// that asked for exactly that.
#include <cstdint>
#include <memory>
#include <vector>

#include "MxArchive/MxBuffer.h"
#include "MxArchive/MxObject.h"
#include "MxArchive/MxPersistMemory.h"
#include "MxArchive/MxPtr.h"

class PasswordCache : public MxObjectImpl<MxObject, MxPersistMemory> {
 public:
  // A new empty cache (101 when it cannot be allocated).
  static MxPtr<PasswordCache> create();

  PasswordCache() = default;
  ~PasswordCache() override;

  void* getInterface(uint32_t id) override;

  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }
  // The masked bytes of entry i (104 when out of range); unmask applies the rule again.
  const MxBuffer& entry(uint32_t index) const;
  void add(const void* password, uint32_t length);
  // Adds unless the same password is already held; answers true when it added.
  bool addUnique(const void* password, uint32_t length);
  // The index of the entry holding the password, or -1.
  int32_t find(const void* password, uint32_t length) const;
  // Wipes and drops every entry.
  void clear();

  // Masks (or unmasks) n bytes in place: byte i XOR (n - i) mod 256.
  static void mask(uint8_t* bytes, uint32_t n);

  uint32_t sizeMax(uint32_t flags) override;
  // Writes the blob (sizeMax bytes) and answers its length; 104 for no buffer, no room or a
  // buffer smaller than sizeMax. An empty cache saves as 0 bytes.
  uint32_t save(void* buffer, uint32_t size, uint32_t flags) override;
  // Appends the records of the blob; a bad record fails with 104 and keeps those before it.
  uint32_t load(const void* data, uint32_t size, uint32_t flags) override;

 private:
  using Entry = std::unique_ptr<MxBuffer>;
  static void wipe(MxBuffer& buffer);
  static Entry makeEntry(const void* password, uint32_t length);
  void append(Entry entry);

  // Each block stays where it was allocated until it is wiped: growing the list moves only
  // the pointers, never copies of the bytes.
  std::vector<Entry> entries_;
};
