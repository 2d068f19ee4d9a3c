/*
 * Runs the algorithm table through a simple session: lookups by id and key size, filtered
 * iteration, row masks, restricted mode, random bytes and the case with no provider. A lookup or
 * an iterator reaches the same table rows that cryptoAlgRow exposes, so the tests compare what the
 * session returns with the state of the row behind it. The software implementations, restricted
 * mode and the installed provider types are shared by all sessions in the process, so each test
 * must put back what it changed before the next one runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "MxArchive/MxCrypto.h"
#include "MxTestStatus.h"
#include "crypto/CryptoAlgTable.h"

namespace {

std::u16string nameOf(MxCryptoAlg* alg) { return std::u16string(static_cast<const char16_t*>(alg->getName())); }

// Collects names until next() yields a null pointer, in the order the iterator gives them, so
// callers can compare order as well as content.
std::vector<std::u16string> iterate(MxCryptoSimpleSession* s, uint32_t filter) {
  std::vector<std::u16string> names;
  MxPtr<MxCryptoAlgIterator> it = s->createAlgorithmIterator(filter);
  while (MxPtr<MxCryptoAlg> a = it->next()) names.push_back(nameOf(a.get()));
  return names;
}

struct AlgorithmTable : ::testing::Test {
  // Restricted mode belongs to the process and not to a session. Clearing it here also covers a
  // test that left early through a failed ASSERT.
  void TearDown() override { clearRestrictedCryptoModeForTest(); }
};

TEST_F(AlgorithmTable, LookupsByIdAndBits) {
  TestCryptoSession s = makeCryptoSession();
  // Rows found by id alone ignore the bits; the others must match them.
  MxPtr<MxCryptoAlg> aes = s.session->getAlgorithm(0x6610, 128);
  // The request asked for 128 bits but gets the 256-bit row, because id 0x6610 is found by id
  // alone. 0x6702 does compare the bits: 64 finds a row and 56 finds none.
  EXPECT_EQ(nameOf(aes.get()), u"AES (256-bit)");
  EXPECT_EQ(aes->getKeyBits(), 256u);
  EXPECT_EQ(aes->getVersionNeeded(), 51u);
  EXPECT_EQ(nameOf(s.session->getAlgorithm(0x6702, 64).get()), u"RC2 (64-bit)");
  EXPECT_EQ(s.session->getAlgorithm(0x6702, 64)->getVersionNeeded(), 52u);
  EXPECT_EQ(statusOf([&] { s.session->getAlgorithm(0x6702, 56); }), MxCryptoStatus::NoAlgorithm);
  EXPECT_EQ(statusOf([&] { s.session->getAlgorithm(0x1234, 0); }), MxCryptoStatus::NoAlgorithm);

  const struct {
    uint32_t id, bits;
    // Null marks a pair for which no name may be returned.
    const char16_t* name;
  } names[] = {{0x6610, 0, u"AES (256-bit)"}, {0x6702, 40, u"RC2 (40-bit)"}, {0x8004, 0, u"SHA-1"},
               {0x6801, 56, nullptr}, {0x6602, 128, u"RC2 (128-bit)"}};
  for (const auto& n : names) {
    const char16_t* got = mxGetCryptoAlgName(n.id, n.bits);
    if (n.name)
      EXPECT_EQ(std::u16string(got ? got : u"(null)"), n.name);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST_F(AlgorithmTable, IteratorsOfferHashesAndTheOfferedCiphers) {
  TestCryptoSession s = makeCryptoSession();
  EXPECT_EQ(iterate(s.session.get(), 0x6600),
            (std::vector<std::u16string>{u"AES (256-bit)", u"AES (192-bit)", u"AES (128-bit)", u"3DES (168-bit)"}));
  EXPECT_EQ(iterate(s.session.get(), 0x8000),
            (std::vector<std::u16string>{u"SHA-1", u"SHA-256", u"SHA-384", u"SHA-512", u"MD5"}));
  // Filter 0 gives both groups together, 4 ciphers and 5 hashes. The RC2 rows can be looked up by
  // id but are missing from the iteration.
  EXPECT_EQ(iterate(s.session.get(), 0).size(), 9u);

  // A mask keeps only its rows.
  const uint32_t mask = (1u << 0) | (1u << 5);
  // The mask is 1 + 32 = 33, so it keeps rows 0 and 5, which are SHA-1 and 256-bit AES. Results
  // follow row order, so the hash comes first. Id 0x660E belongs to a row outside the mask and is
  // refused as if it did not exist.
  MxPtr<MxCryptoSimpleSession> limited;
  mxCreateCryptoSimpleSession(limited, &mask, 1);
  EXPECT_EQ(iterate(limited.get(), 0), (std::vector<std::u16string>{u"SHA-1", u"AES (256-bit)"}));
  EXPECT_EQ(statusOf([&] { limited->getAlgorithm(0x660E, 128); }), MxCryptoStatus::NoAlgorithm);
}

TEST_F(AlgorithmTable, ServedByTheProviderOrBySoftware) {
  {
    // The inner block ends this session before the checks that follow it, which need the last
    // provider to be gone.
    TestCryptoSession s = makeCryptoSession();
    // The provider serves AES: no stand-in, and restricted mode allows it.
    EXPECT_EQ(s.session->getAlgorithm(0x6610, 256)->getSoftwareImpl(), nullptr);
    EXPECT_EQ(cryptoAlgRow(5)->software.load(), nullptr);
    setRestrictedCryptoMode();
    EXPECT_EQ(nameOf(s.session->getAlgorithm(0x6610, 256).get()), u"AES (256-bit)");
    // An algorithm barred by restricted mode reports Restricted, which differs from NoAlgorithm
    // for an unknown id. Iteration raises nothing and just leaves MD5 out.
    EXPECT_EQ(statusOf([&] { s.session->getAlgorithm(0x8003, 128); }), MxCryptoStatus::Restricted);
    EXPECT_EQ(iterate(s.session.get(), 0x8000), (std::vector<std::u16string>{u"SHA-1", u"SHA-256", u"SHA-384", u"SHA-512"}));
    clearRestrictedCryptoModeForTest();
  }
  // After the last provider the stand-ins are gone; a provider without AES brings them back.
  for (uint32_t i = 0; i < kCryptoAlgRows; ++i) EXPECT_EQ(cryptoAlgRow(i)->software.load(), nullptr) << i;
  // Here AES and SHA-256 come from software, so restricted mode now refuses AES and iteration
  // keeps SHA-1 as the one hash.
  TestCryptoSession soft = makeCryptoSession(true);
  EXPECT_NE(soft.session->getAlgorithm(0x6610, 256)->getSoftwareImpl(), nullptr);
  EXPECT_NE(soft.session->getAlgorithm(0x800C, 0)->getSoftwareImpl(), nullptr);
  setRestrictedCryptoMode();
  EXPECT_EQ(statusOf([&] { soft.session->getAlgorithm(0x6610, 256); }), MxCryptoStatus::Restricted);
  EXPECT_EQ(iterate(soft.session.get(), 0x8000), (std::vector<std::u16string>{u"SHA-1"}));
  const CryptoAlgInfo* row = nullptr;
  // The lookup fails under restricted mode but still hands back the row, which lets a caller tell
  // a barred algorithm from an unknown one.
  EXPECT_FALSE(findCryptoAlgorithm(0x6610, &row));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(cryptoAlgIndex(row), 5u);
}

TEST_F(AlgorithmTable, RandomBytes) {
  TestCryptoSession s = makeCryptoSession();
  // Two independent 32-byte draws are equal with probability 2^-256, so a match means the buffers
  // were not filled with fresh data.
  Bytes a(32), b(32);
  s.session->generateRandom(a.data(), 32);
  s.session->generateRandom(b.data(), 32);
  EXPECT_NE(a, b);
  EXPECT_EQ(statusOf([&] { s.session->generateRandom(nullptr, 4); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { s.session->generateRandom(a.data(), 0); }), MxStatus::InvalidArgument);
}

TEST_F(AlgorithmTable, NoProviderAtAll) {
  ostp::crypt::setInstalledProviderTypes({});
  MxPtr<MxCryptoSimpleSession> s;
  EXPECT_EQ(statusOf([&] { mxCreateCryptoSimpleSession(s); }), MxCryptoStatus::NoProvider);
  // The provider list is shared by the process, so it has to be restored for later tests. The
  // check above is an EXPECT, which does not return on failure, so this line is still reached.
  ostp::crypt::setInstalledProviderTypes({ostp::crypt::kProvRsaFull, ostp::crypt::kProvRsaAes});
}

}  // namespace
