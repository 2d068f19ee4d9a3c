/*
 * Checks the values, state rules and error statuses of the digests and keys that a crypto
 * session's provider makes. Digests, random keys and keys derived from a hash are tested in a loop
 * over a session without and one with the software implementations, and both must give the same
 * bytes wherever a fixed value is expected. A hash usually starts in hashOf, and valueOf or
 * keyMaterial turns the result into a plain byte vector to compare. Calls that must fail run
 * inside statusOf, which yields the status to compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "MxTestStatus.h"
#include "crypto/CryptoHash.h"
#include "crypto/CryptoKey.h"

namespace {

Bytes valueOf(MxHash* h) {
  MxBuffer v;
  h->getValue(v);
  const auto* p = static_cast<const uint8_t*>(v.base());
  return Bytes(p, p + v.size());
}

// Gives the raw key bytes however the key is held. A software key shows them directly; a provider
// key has to be exported, and its bytes begin after the first 12 of the blob, so a 32-byte key
// comes from a 44-byte blob.
Bytes keyMaterial(CryptoKey* key) {
  if (key->isSoftware()) {
    const auto* p = static_cast<const uint8_t*>(key->keyBytes().base());
    return Bytes(p, p + key->keyBytes().size());
  }
  MxBuffer blob;
  key->exportKey(blob, nullptr, 0, 8);
  const auto* p = static_cast<const uint8_t*>(blob.base());
  return Bytes(p + 12, p + blob.size());
}

// The hash comes back still open: its value has not been read, so the caller may add data, read it
// or derive a key from it.
MxPtr<CryptoHash> hashOf(CryptoProvider* p, uint32_t alg, const std::string& text) {
  MxPtr<CryptoHash> h = p->createHash(alg);
  h->update(text.data(), static_cast<uint32_t>(text.size()));
  return h;
}

// FIPS 180-4 examples ("abc" and the two-block message) on both the provider and the software
// stand-ins.
TEST(CryptoHashes, Fips180Vectors) {
  const std::string twoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const struct {
    uint32_t alg;
    const std::string* text;
    const char* value;
  } cases[] = {
      {0x8004, nullptr, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {0x8004, &twoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {0x800C, nullptr, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0x800C, &twoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {0x800D, nullptr,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {0x800E, nullptr,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {0x8003, nullptr, "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    for (const auto& c : cases) {
      // A null text in the table stands for "abc".
      MxPtr<CryptoHash> h = hashOf(s.provider, c.alg, c.text ? *c.text : "abc");
      EXPECT_EQ(h->getAlgorithm(), c.alg);
      EXPECT_EQ(valueOf(h.get()), hexBytes(c.value)) << std::hex << c.alg << " software " << software;
      const bool isSoftware = h->getAlgorithmObject()->getSoftwareImpl() != nullptr;
      // Even in a software session only 0x800C to 0x800E get a software implementation; 0x8003 and
      // 0x8004 stay with the provider.
      EXPECT_EQ(isSoftware, software && c.alg >= 0x800C && c.alg <= 0x800E) << std::hex << c.alg;
    }
  }
}

// mxCreateHash hands out the provider's digests for every id that is not a checksum.
TEST(CryptoHashes, ThroughTheHashFactory) {
  MxPtr<MxHash> sha1 = mxCreateHash(0x8004);
  // An id the factory cannot serve gives an empty pointer, not an exception, so this has to stop
  // the test before sha1 is used.
  ASSERT_TRUE(sha1);
  sha1->update("abc", 3);
  EXPECT_EQ(valueOf(sha1.get()), hexBytes("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(sha1->getAlgorithm(), 0x8004);
  EXPECT_FALSE(mxCreateHash(0x6610));  // a cipher, not a digest
  EXPECT_FALSE(mxCreateHash(0x8123));
}

TEST(CryptoHashes, ValueResetAndSetValue) {
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    MxPtr<CryptoHash> h = hashOf(s.provider, 0x800C, "abc");
    const Bytes first = valueOf(h.get());
    EXPECT_EQ(valueOf(h.get()), first);  // a value read twice is the same
    // Data after the value are refused, never silently left out of it.
    EXPECT_EQ(statusOf([&] { h->update("def", 3); }), MxCryptoStatus::CallFailed) << software;
    EXPECT_EQ(valueOf(h.get()), first);
    // The value must have the exact digest length: 31 bytes is one short of the 32 of 0x800C.
    EXPECT_EQ(statusOf([&] { h->setValue(first.data(), 31); }), MxStatus::InvalidArgument);
    const Bytes other(32, 0xAB);
    // A set value replaces the computed one even after that was read, and it closes the hash to
    // further data just as reading does.
    h->setValue(other.data(), 32);
    EXPECT_EQ(valueOf(h.get()), other);
    EXPECT_EQ(statusOf([&] { h->update("def", 3); }), MxCryptoStatus::CallFailed) << software;
    // Only after the reset does the hash take data again, starting from nothing: "abc" gives the
    // first digest once more.
    h->reset();
    h->update("abc", 3);
    EXPECT_EQ(valueOf(h.get()), first);
    // The value was just read, so the hash is closed, yet the status is NullObject and not
    // CallFailed: the pointer is checked before the state.
    EXPECT_EQ(statusOf([&] { h->update(nullptr, 1); }), MxStatus::NullObject);
  }
  TestCryptoSession s = makeCryptoSession();
  // Asked directly, the provider throws for a cipher id, where mxCreateHash returns an empty
  // pointer.
  EXPECT_EQ(statusOf([&] { s.provider->createHash(0x6610); }), MxStatus::NotReady);
}

TEST(CryptoKeys, DerivedFromAHash) {
  // python3: v = sha1(b"password"); b = v + zeros to 64; h1 = sha1(b ^ 0x36); h2 = sha1(b ^ 0x5C)
  const Bytes h1h2 = hexBytes("a3bc508753274827cf2515600eaea32c226a7895c0533fcc0a67de054e4822f0");
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    const struct {
      uint32_t alg, bits, n;
    } cases[] = {{0x6610, 256, 32}, {0x660F, 192, 24}, {0x660E, 128, 16}};
    for (const auto& c : cases) {
      MxPtr<CryptoHash> h = hashOf(s.provider, 0x8004, "password");
      MxPtr<CryptoKey> key = s.provider->createKey(c.alg, h.get(), c.bits);
      EXPECT_EQ(key->isSoftware(), software);
      // Each key is a prefix of the same bytes. 0x660E takes 16 of them, although the 20-byte
      // SHA-1 value alone would be long enough.
      EXPECT_EQ(keyMaterial(key.get()), Bytes(h1h2.begin(), h1h2.begin() + c.n)) << std::hex << c.alg;
    }
  }
  // A hash long enough for the key and no AES-128 is taken as it is.
  TestCryptoSession soft = makeCryptoSession(true);
  MxPtr<CryptoHash> h = hashOf(soft.provider, 0x800E, "abc");
  MxPtr<CryptoKey> key = soft.provider->createKey(0x6610, h.get(), 256);
  const Bytes v = valueOf(h.get());
  // The 64-byte digest covers the 32 key bytes, so its first half is the key, with no 0x36 and
  // 0x5C step.
  EXPECT_EQ(keyMaterial(key.get()), Bytes(v.begin(), v.begin() + 32));
}

TEST(CryptoKeys, RandomKeysAndIvs) {
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    // Without a hash the key is random, so two keys of the same kind must differ.
    MxPtr<CryptoKey> a = s.provider->createKey(0x6610, nullptr, 256);
    MxPtr<CryptoKey> b = s.provider->createKey(0x6610, nullptr, 256);
    EXPECT_EQ(keyMaterial(a.get()).size(), 32u);
    EXPECT_NE(keyMaterial(a.get()), keyMaterial(b.get()));
    EXPECT_EQ(a->getBlockSize(), 16u);
    // A short IV is padded with zeros.
    a->setIv("12345678", 8);
    MxBuffer iv;
    a->getIv(iv);
    Bytes want(16, 0);
    std::memcpy(want.data(), "12345678", 8);
    ASSERT_EQ(iv.size(), 16u);
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(iv.base()), static_cast<const uint8_t*>(iv.base()) + 16), want);
    // A null IV with a length is InvalidArgument, unlike the NullObject that a hash's update gives
    // for null data.
    EXPECT_EQ(statusOf([&] { a->setIv(nullptr, 4); }), MxStatus::InvalidArgument);
  }
  TestCryptoSession s = makeCryptoSession();
  MxPtr<CryptoKey> rc4 = s.provider->createKey(0x6801, nullptr, 128);
  EXPECT_EQ(rc4->getBlockSize(), 1u);
  rc4->setIv("abc", 3);  // a stream cipher has no IV
  MxBuffer iv;
  rc4->getIv(iv);
  EXPECT_EQ(iv.size(), 0u);
}

TEST(CryptoKeys, Rc2Variants) {
  TestCryptoSession s = makeCryptoSession();
  MxPtr<MxCryptoAlg> corrected = s.session->getAlgorithm(0x6702, 64);
  // An RC2 blob reporting 0x6602 takes the corrected hint and its effective key length.
  MxPtr<CryptoKey> key = importPlainKey(s.provider, 0x6602, Bytes(16, 1), corrected.get());
  EXPECT_EQ(key->getAlgorithm()->getAlgId(), 0x6702u);
  uint32_t bits = 0, n = 4;
  // Asking through the key's handle shows that the length reached the provider's key, not just the
  // wrapper. n goes in as the size of the buffer, 4 bytes.
  ASSERT_TRUE(ostp::crypt::getKeyParam(key->getHandle(), ostp::crypt::kKpEffectiveKeyLen,
                                       reinterpret_cast<uint8_t*>(&bits), &n, 0));
  // The imported key has 16 bytes, or 128 bits, so 64 can only come from the hint.
  EXPECT_EQ(bits, 64u);

  MxPtr<CryptoKey> k64 = s.provider->createKey(0x6602, nullptr, 64);
  // The switch changes the key in place and returns the algorithm it had before.
  MxPtr<MxCryptoAlg> previous = k64->switchRc2Variant(corrected.get());
  EXPECT_EQ(previous->getAlgId(), 0x6602u);
  EXPECT_EQ(k64->getAlgorithm()->getAlgId(), 0x6702u);
  MxPtr<CryptoKey> k40 = s.provider->createKey(0x6602, nullptr, 40);
  MxPtr<MxCryptoAlg> c40 = s.session->getAlgorithm(0x6702, 40);
  // The hint has the same 40 bits as the key and is still refused, while the 64-bit pair above is
  // accepted.
  EXPECT_EQ(statusOf([&] { k40->switchRc2Variant(c40.get()); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { k64->switchRc2Variant(nullptr); }), MxStatus::InvalidArgument);
}

}  // namespace
