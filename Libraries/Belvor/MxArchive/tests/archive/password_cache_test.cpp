// The password cache: masked entries, uniqueness, wiping, and the blob it saves and loads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "archive/PasswordCache.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes entryBytes(PasswordCache& cache, uint32_t i) {
  const MxBuffer& e = cache.entry(i);
  const auto* p = static_cast<const uint8_t*>(e.base());
  return Bytes(p, p + e.size());
}

// A blob as the saved form lays it out: records of masked entries, then the whole masked.
Bytes makeBlob(const std::vector<std::string>& passwords) {
  Bytes blob;
  for (const std::string& pw : passwords) {
    const uint32_t n = static_cast<uint32_t>(pw.size());
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(n >> (8 * i)));
    Bytes masked(pw.begin(), pw.end());
    PasswordCache::mask(masked.data(), n);
    blob.insert(blob.end(), masked.begin(), masked.end());
  }
  PasswordCache::mask(blob.data(), static_cast<uint32_t>(blob.size()));
  return blob;
}

TEST(PasswordCache, EntriesAreHeldMasked) {
  MxPtr<PasswordCache> cache = PasswordCache::create();
  const uint8_t pw[3] = {0x41, 0x42, 0x43};
  cache->add(pw, 3);
  EXPECT_EQ(entryBytes(*cache, 0), (Bytes{0x41 ^ 3, 0x42 ^ 2, 0x43 ^ 1}));
  // The record of that entry, masked as a whole (T = 7), starts with 0x03 ^ 7.
  const Bytes blob = makeBlob({"ABC"});
  ASSERT_EQ(blob.size(), 7u);
  EXPECT_EQ(blob[0], 0x04);
  EXPECT_EQ(cache->getInterface(151), static_cast<MxObject*>(cache.get()));
  EXPECT_EQ(cache->getInterface(0), nullptr);
}

TEST(PasswordCache, AddUniqueAndFind) {
  MxPtr<PasswordCache> cache = PasswordCache::create();
  EXPECT_TRUE(cache->addUnique("secret", 6));
  EXPECT_FALSE(cache->addUnique("secret", 6));
  EXPECT_TRUE(cache->addUnique("secre", 5));  // a prefix is another password
  cache->add("secret", 6);                    // add does not check
  EXPECT_EQ(cache->count(), 3u);
  EXPECT_EQ(cache->find("secre", 5), 1);
  EXPECT_EQ(cache->find("other", 5), -1);
  cache->clear();
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_EQ(cache->find("secret", 6), -1);
  EXPECT_EQ(statusOf([&] { cache->entry(0); }), MxStatus::InvalidArgument);
}

// The saved blob is the records of the masked entries, masked once more as a whole; loading
// it into a new cache gives the same entries.
TEST(PasswordCache, SaveWritesTheBlobLoadReads) {
  MxPtr<PasswordCache> cache = PasswordCache::create();
  uint8_t out[64];
  EXPECT_EQ(cache->save(out, sizeof out, 0), 0u);  // an empty cache has an empty blob
  EXPECT_EQ(statusOf([&] { cache->save(nullptr, 8, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { cache->save(out, 0, 0); }), MxStatus::InvalidArgument);
  cache->add("ABC", 3);
  EXPECT_EQ(cache->sizeMax(0), 7u);
  EXPECT_EQ(statusOf([&] { cache->save(out, 6, 0); }), MxStatus::InvalidArgument);
  ASSERT_EQ(cache->save(out, 7, 0), 7u);
  EXPECT_EQ(Bytes(out, out + 7), makeBlob({"ABC"}));
  EXPECT_EQ(out[0], 0x04);

  cache->add("", 0);
  cache->add("second password", 15);
  const uint32_t n = cache->save(out, sizeof out, 0);
  ASSERT_EQ(n, 7u + 4 + 19);
  EXPECT_EQ(Bytes(out, out + n), makeBlob({"ABC", "", "second password"}));
  MxPtr<PasswordCache> other = PasswordCache::create();
  EXPECT_EQ(other->load(out, n, 0), n);
  ASSERT_EQ(other->count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(entryBytes(*other, i), entryBytes(*cache, i));
}

TEST(PasswordCache, LoadAppendsAndKeepsWhatCameBeforeABadRecord) {
  MxPtr<PasswordCache> cache = PasswordCache::create();
  cache->add("first", 5);
  const Bytes blob = makeBlob({"one", "", "three"});
  EXPECT_EQ(cache->load(blob.data(), static_cast<uint32_t>(blob.size()), 0), blob.size());
  EXPECT_EQ(cache->load(blob.data(), static_cast<uint32_t>(blob.size()), 0), blob.size());
  ASSERT_EQ(cache->count(), 7u);
  EXPECT_EQ(cache->find("first", 5), 0);
  EXPECT_EQ(cache->find("three", 5), 3);
  EXPECT_EQ(cache->entry(2).size(), 0u);

  // The last record claims more bytes than remain.
  Bytes plain = makeBlob({"ok", "cut"});
  PasswordCache::mask(plain.data(), static_cast<uint32_t>(plain.size()));
  plain.pop_back();
  PasswordCache::mask(plain.data(), static_cast<uint32_t>(plain.size()));
  MxPtr<PasswordCache> other = PasswordCache::create();
  EXPECT_EQ(statusOf([&] { other->load(plain.data(), static_cast<uint32_t>(plain.size()), 0); }),
            MxStatus::InvalidArgument);
  ASSERT_EQ(other->count(), 1u);
  EXPECT_EQ(other->find("ok", 2), 0);
  // Fewer than four bytes for a length, and no data at all.
  const uint8_t stub[2] = {1, 2};
  EXPECT_EQ(statusOf([&] { other->load(stub, 2, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { other->load(nullptr, 0, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(other->count(), 1u);
}

}  // namespace
