#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "MxTestStatus.h"
#include "crypto/CryptoCrypt.h"
#include "crypto/CryptoHash.h"

namespace {

const Bytes kNistIv = hexBytes("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = hexBytes(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// NIST SP 800-38A F.2.1, F.2.3 and F.2.5 (CBC-AES128/192/256.Encrypt) through the toolkit's
// keys and transforms, split and whole, and back.
TEST(CipherTransforms, NistAesCbc) {
  const struct {
    uint32_t alg;
    const char* key;
    const char* cipher;
  } cases[] = {
      {0x660E, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {0x660F, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {0x6610, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  TestCryptoSession s = makeCryptoSession();
  for (const auto& c : cases) {
    MxPtr<CryptoKey> key = importPlainKey(s.provider, c.alg, hexBytes(c.key));
    MxPtr<MxDataTransform> enc = createTransform(true, key.get(), kNistIv.data(), 16, nullptr, 0);
    const Bytes whole = runTransform(enc.get(), kNistPlain, {64});
    const Bytes split = runTransform(enc.get(), kNistPlain, {16, 32, 16});
    ASSERT_EQ(whole.size(), 80u);  // a full padding block after the four data blocks
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 64), hexBytes(c.cipher)) << std::hex << c.alg;
    EXPECT_EQ(split, whole);
    MxPtr<MxDataTransform> dec = createTransform(false, key.get(), kNistIv.data(), 16, nullptr, 0);
    EXPECT_EQ(runTransform(dec.get(), whole, {32, 48}), kNistPlain);
  }
}

// RFC 2268 section 5, the vectors whose key is at least 40 bits long: the effective key length
// comes from the corrected RC2 algorithm the key is imported with, and may differ from the key
// length. One CBC block under a zero IV is the ECB block of the RFC.
TEST(CipherTransforms, Rfc2268Rc2) {
  const struct {
    const char* key;
    uint32_t effective;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
  };
  TestCryptoSession s = makeCryptoSession();
  for (const auto& c : cases) {
    MxPtr<MxCryptoAlg> alg = s.session->getAlgorithm(0x6702, c.effective);
    MxPtr<CryptoKey> key = importPlainKey(s.provider, 0x6602, hexBytes(c.key), alg.get());
    MxPtr<MxDataTransform> enc = createTransform(true, key.get(), nullptr, 0, nullptr, 0);
    EXPECT_EQ(enc->getInputBlockSize(), 8u);
    Bytes out(8);
    const Bytes plain = hexBytes(c.plain);
    EXPECT_EQ(enc->transform(plain.data(), 8, out.data(), 8, false), 8u);
    EXPECT_EQ(out, hexBytes(c.cipher)) << c.key << "/" << c.effective;
  }
}

// RFC 6229 key stream at offsets 0 and 16 for a 40-bit and a 128-bit key.
TEST(CipherTransforms, Rfc6229Rc4) {
  const struct {
    const char* key;
    const char* stream;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
  };
  TestCryptoSession s = makeCryptoSession();
  for (const auto& c : cases) {
    MxPtr<CryptoKey> key = importPlainKey(s.provider, 0x6801, hexBytes(c.key));
    MxPtr<MxDataTransform> enc = createTransform(true, key.get(), nullptr, 0, nullptr, 0);
    EXPECT_EQ(enc->getInputBlockSize(), 1u);
    EXPECT_EQ(runTransform(enc.get(), Bytes(32, 0), {5, 27}), hexBytes(c.stream)) << c.key;
  }
}

// The same derived key gives the same bytes on the provider and in software, whole or in
// pieces, and reads back on either side.
TEST(CipherTransforms, ProviderAndSoftwareAgree) {
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Bytes results[2];
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    MxPtr<CryptoHash> h = s.provider->createHash(0x8004);
    h->update("secret", 6);
    MxPtr<CryptoKey> key = s.provider->createKey(0x6610, h.get(), 256);
    ASSERT_EQ(key->isSoftware(), software);
    MxPtr<MxDataTransform> enc = createTransform(true, key.get(), kNistIv.data(), 16, nullptr, 0);
    EXPECT_EQ(enc->getKind(), 3u);
    results[software] = runTransform(enc.get(), plain, {1000});
    EXPECT_EQ(runTransform(enc.get(), plain, {160, 320, 16, 504}), results[software]);
    MxPtr<MxDataTransform> dec = createTransform(false, key.get(), kNistIv.data(), 16, nullptr, 0);
    EXPECT_EQ(dec->getKind(), software ? 5u : 3u);
    EXPECT_EQ(runTransform(dec.get(), results[software], {496, 512}), plain);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0].size(), 1008u);
}

TEST(CipherTransforms, SoftwareBuffering) {
  TestCryptoSession s = makeCryptoSession(true);
  MxPtr<CryptoKey> key = s.provider->createKey(0x6610, nullptr, 256);
  MxPtr<MxDataTransform> enc = createTransform(true, key.get(), kNistIv.data(), 16, nullptr, 0);
  Bytes in(32, 1), out(64);
  EXPECT_EQ(enc->transform(in.data(), 20, out.data(), 20, false), 16u);
  // 4 bytes held + 12 more make one block, plus a padding block on the final call.
  EXPECT_EQ(statusOf([&] { enc->transform(in.data(), 12, out.data(), 31, true); }), MxStatus::InvalidArgument);
  EXPECT_EQ(enc->transform(in.data(), 12, out.data() + 16, 32, true), 32u);
  // Room for the held bytes is needed too, not only for the new ones.
  EXPECT_EQ(enc->transform(in.data(), 15, out.data(), 15, false), 0u);
  EXPECT_EQ(statusOf([&] { enc->transform(in.data(), 15, out.data(), 15, false); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { enc->transform(in.data(), 15, in.data(), 32, false); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { enc->transform(in.data(), 16, out.data(), 15, false); }), MxStatus::InvalidArgument);
}

TEST(CipherTransforms, BadPaddingAndEdgeCalls) {
  for (bool software : {false, true}) {
    TestCryptoSession s = makeCryptoSession(software);
    // A fixed key: under a random one the damaged last block ends in a valid padding byte
    // once in 256 runs.
    MxPtr<CryptoHash> h = s.provider->createHash(0x8004);
    h->update("padding", 7);
    MxPtr<CryptoKey> key = s.provider->createKey(0x6610, h.get(), 256);
    MxPtr<MxDataTransform> enc = createTransform(true, key.get(), kNistIv.data(), 16, nullptr, 0);
    Bytes cipher = runTransform(enc.get(), Bytes(40, 9), {40});
    cipher.back() ^= 1;
    MxPtr<MxDataTransform> dec = createTransform(false, key.get(), kNistIv.data(), 16, nullptr, 0);
    EXPECT_EQ(statusOf([&] { runTransform(dec.get(), cipher, {48}); }), MxCryptoStatus::BadData) << software;
    if (!software) {
      // A chain with no block at all has lost even its padding: bad data, not an empty plaintext
      // (a stream cipher's empty data stay empty).
      Bytes none(16);
      EXPECT_EQ(dec->transform(none.data(), 0, none.data(), 16, false), 0u);
      EXPECT_EQ(statusOf([&] { dec->transform(none.data(), 0, none.data(), 16, true); }), MxCryptoStatus::BadData);
      MxPtr<CryptoKey> rc4 = importPlainKey(s.provider, 0x6801, Bytes(16, 7));
      MxPtr<MxDataTransform> stream = createTransform(false, rc4.get(), nullptr, 0, nullptr, 0);
      EXPECT_EQ(stream->transform(none.data(), 0, none.data(), 16, true), 0u);
      // The provider path works in place; 32 bytes need 48 with the padding.
      Bytes buf(48, 3);
      EXPECT_EQ(statusOf([&] { enc->transform(buf.data(), 32, buf.data(), 32, true); }), MxCryptoStatus::CallFailed);
      EXPECT_EQ(enc->transform(buf.data(), 32, buf.data(), 48, true), 48u);
    }
  }
  EXPECT_EQ(statusOf([] { createTransform(true, nullptr, nullptr, 0, nullptr, 0); }), MxStatus::NullObject);
}

}  // namespace
