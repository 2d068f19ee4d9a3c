/*
 * Keeps passwords as separately allocated, masked blocks and moves them to and from a byte blob.
 * New passwords go through makeEntry, which masks while copying, and then append, which puts the
 * block in the list. find masks its argument the same way and compares masked bytes, so no held
 * entry is ever unmasked for a lookup. save writes the entries as length-prefixed records and
 * masks the result as a whole; load takes off that outer mask and appends the records as they
 * stand. No lock is taken here.
 */
#include "archive/PasswordCache.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"

namespace {

// A temporary block that is wiped whatever way the scope is left.
class WipedBlock {
 public:
  explicit WipedBlock(uint32_t size) : bytes_(size) {}
  ~WipedBlock() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

MxPtr<PasswordCache> PasswordCache::create() {
  PasswordCache* cache = new (std::nothrow) PasswordCache();
  if (!cache) MX_THROW(MxStatus::NoMemory);
  return MxPtr<PasswordCache>(cache);
}

PasswordCache::~PasswordCache() { clear(); }

void* PasswordCache::getInterface(uint32_t id) {
  return id == MxClsid::PasswordCache ? static_cast<MxObject*>(this) : nullptr;
}

// The key depends on the length as well as the position, so bytes must be unmasked with the same n
// they were masked with. For n = 3 the keys are 3, 2, 1; for n = 256 the first key is 0 and that
// byte stays as it was. XOR makes a second call undo the first.
void PasswordCache::mask(uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) bytes[i] ^= static_cast<uint8_t>((n - i) & 0xFF);
}

void PasswordCache::wipe(MxBuffer& buffer) {
  // The bytes go before the block does. OPENSSL_cleanse is used because a plain memset just before
  // a release may be optimised away.
  if (buffer.size() != 0) OPENSSL_cleanse(buffer.base(), buffer.size());
  buffer.release();
}

const MxBuffer& PasswordCache::entry(uint32_t index) const {
  if (index >= entries_.size()) MX_THROW(MxStatus::InvalidArgument);
  return *entries_[index];
}

PasswordCache::Entry PasswordCache::makeEntry(const void* password, uint32_t length) {
  Entry entry(new (std::nothrow) MxBuffer());
  if (!entry) MX_THROW(MxStatus::NoMemory);
  // An empty password is a valid entry without a block, so a null pointer is accepted with length
  // 0 and with no other length.
  if (length == 0) return entry;
  if (!password) MX_THROW(MxStatus::InvalidArgument);
  // The plain bytes are masked as they are copied: the cache never holds them unmasked.
  uint8_t* out = static_cast<uint8_t*>(entry->allocate(length));
  const uint8_t* in = static_cast<const uint8_t*>(password);
  for (uint32_t i = 0; i < length; ++i)
    out[i] = in[i] ^ static_cast<uint8_t>((length - i) & 0xFF);
  return entry;
}

void PasswordCache::append(Entry entry) {
  try {
    entries_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    // When push_back cannot grow the list it throws before moving from its argument, so entry
    // still owns the block and can be wiped.
    wipe(*entry);
    MX_THROW(MxStatus::NoMemory);
  }
}

void PasswordCache::add(const void* password, uint32_t length) {
  append(makeEntry(password, length));
}

int32_t PasswordCache::find(const void* password, uint32_t length) const {
  Entry probe = makeEntry(password, length);
  int32_t found = -1;
  for (size_t i = 0; i < entries_.size() && found < 0; ++i) {
    const MxBuffer& e = *entries_[i];
    // Equal lengths mean equal keys, so masked bytes match exactly when the passwords do.
    // CRYPTO_memcmp takes the same time wherever the first difference lies; it is skipped for
    // length 0.
    if (e.size() == length &&
        (length == 0 || CRYPTO_memcmp(e.base(), probe->base(), length) == 0))
      found = static_cast<int32_t>(i);
  }
  wipe(*probe);
  return found;
}

bool PasswordCache::addUnique(const void* password, uint32_t length) {
  if (find(password, length) >= 0) return false;
  add(password, length);
  return true;
}

void PasswordCache::clear() {
  for (Entry& e : entries_) wipe(*e);
  entries_.clear();
}

uint32_t PasswordCache::sizeMax(uint32_t) {
  uint32_t total = 0;
  // The 4 is the length field, which an empty password needs too: entries of 3 and 0 bytes make 7
  // + 4 = 11.
  for (const Entry& e : entries_) total += 4 + e->size();
  return total;
}

uint32_t PasswordCache::save(void* buffer, uint32_t size, uint32_t flags) {
  // This comes before the empty-cache answer, so even an empty cache needs a real buffer and a
  // size above 0.
  if (!buffer || size == 0) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t total = sizeMax(flags);
  if (size < total) MX_THROW(MxStatus::InvalidArgument);
  if (total == 0) return 0;
  // The records are built apart and masked as a whole before they reach the caller.
  WipedBlock records(total);
  uint8_t* p = records.data();
  for (const Entry& e : entries_) {
    const uint32_t n = e->size();
    // Low byte first: a length of 300 is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(n >> (8 * i));
    if (n != 0) std::memcpy(p, e->base(), n);
    p += n;
  }
  mask(records.data(), total);
  std::memcpy(buffer, records.data(), total);
  return total;
}

uint32_t PasswordCache::load(const void* data, uint32_t size, uint32_t) {
  if (!data || size == 0) MX_THROW(MxStatus::InvalidArgument);
  WipedBlock plain(size);
  std::memcpy(plain.data(), data, size);
  mask(plain.data(), size);
  const uint8_t* p = plain.data();
  uint32_t left = size;
  while (left > 0) {
    if (left < 4) MX_THROW(MxStatus::InvalidArgument);
    const uint32_t n = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    left -= 4;
    // Comparing with what is left, after the length field was taken off, keeps p inside the block
    // without an addition that could overflow.
    if (n > left) MX_THROW(MxStatus::InvalidArgument);
    // The record already holds the password in its masked form.
    Entry entry(new (std::nothrow) MxBuffer());
    if (!entry) MX_THROW(MxStatus::NoMemory);
    if (n != 0) entry->assign(p, n);
    append(std::move(entry));
    p += n;
    left -= n;
  }
  return size;
}
