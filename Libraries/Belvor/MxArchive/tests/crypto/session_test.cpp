/*
 * Checks the session object: its iterators over compression methods and algorithms, the interfaces
 * it answers, its options, the restricted mode and the password callback. The session hands its
 * options and its password listener on to a certificate library context, so several tests change
 * the session and then look at the context. Restricted mode is shared by all sessions of the
 * process, and the fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStat.h"
#include "MxTestStatus.h"
#include "core/MxCompressMethodTable.h"
#include "crypto/CertLibrary.h"
#include "crypto/CryptoAlgTable.h"
#include "crypto/Session.h"

namespace {

// Answers each request with a preset password and result code, and records the flags it was asked
// with so that a test can check them afterwards.
struct FixedPasswordListener : MxObjectImpl<MxPasswordListener> {
  std::string password;
  int32_t result = 0;
  uint32_t lastFlags = 0;
  int32_t getPassword(MxObject*, MxStat*, uint32_t flags, uint32_t kind, uint32_t, MxBuffer& out, MxBuffer*) override {
    lastFlags = flags;
    EXPECT_EQ(kind, 0u);
    out.assign(password.data(), static_cast<uint32_t>(password.size()));
    return result;
  }
};

struct SessionTest : ::testing::Test {
  // Restricted mode would otherwise stay on for every later test in the same process.
  void TearDown() override { clearRestrictedCryptoModeForTest(); }
};

TEST_F(SessionTest, CompressMethodIterator) {
  MxPtr<MxSession> s;
  mxCreateSession(s, u"host");
  EXPECT_EQ(std::u16string(s->getCreationText()), u"host");
  MxPtr<MxCompressMethodIterator> all = s->createCompressMethodIterator(0);
  const MxCompressMethod* row = mxCompressMethodTable();
  size_t count = 0;
  // Walks the iterator and the static table in step, comparing addresses, so a skipped or
  // reordered row fails. Afterwards row has moved past the last method and must stand on the end
  // marker.
  for (const MxCompressMethod* m; (m = all->next()) != nullptr; ++count, ++row) EXPECT_EQ(m, row);
  EXPECT_EQ(row->getMethodID(), MX_CM_END);
  EXPECT_GT(count, 0u);
  all->reset();
  EXPECT_EQ(all->next(), mxCompressMethodTable());
  MxPtr<MxCompressMethodIterator> none = s->createCompressMethodIterator(0x80000000u);
  EXPECT_EQ(none->next(), nullptr);
}

TEST_F(SessionTest, CryptoSessionAndObjects) {
  MxPtr<MxSession> s;
  mxCreateSession(s, nullptr);
  EXPECT_EQ(std::u16string(s->getCreationText()), u"");
  auto* impl = static_cast<Session*>(s->getInterface(MxClsid::Session));
  ASSERT_NE(impl, nullptr);
  // 30 and 196 answer the session itself.
  EXPECT_EQ(s->getInterface(MxIid::SessionRb), static_cast<MxSessionRb*>(impl));
  EXPECT_EQ(static_cast<MxSession*>(static_cast<MxSessionRb*>(s->getInterface(MxIid::SessionRb))), s.get());
  EXPECT_EQ(s->getInterface(MxIid::Session), static_cast<MxSession*>(impl));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::u16string(mxGetBuildStringBelvor()).rfind(u"MxArchive88u ", 0), 0u);
  MxPtr<MxCryptoSimpleSession> crypto = impl->getCryptoSession();
  EXPECT_EQ(impl->getCryptoSession().get(), crypto.get());
  EXPECT_EQ(s->createObject(MxIid::CryptoSimpleSession).get(), static_cast<MxObject*>(crypto.get()));
  EXPECT_FALSE(s->createObject(17));
  MxPtr<MxCryptoAlgIterator> it = s->createAlgorithmIterator(0x6600);
  size_t n = 0;
  while (it->next()) ++n;
  EXPECT_EQ(n, 4u);
  // The library context takes the session's flags, and later changes of bit 0x02.
  s->setOptions(0x02, 0);
  CertlibContext* ctx = s->getCertLibraryContext();
  EXPECT_EQ(certlibGetFlags(ctx), 0x02u);
  s->setOptions(0, 0x02);
  EXPECT_EQ(certlibGetFlags(ctx), 0u);
  EXPECT_EQ(statusOf([&] { s->setOptions(0x08, 0); }), MxStatus::InvalidArgument);
  // The option is stored even though the call reported InvalidArgument. Bit 0x02 was cleared just
  // before, so 0x08 stands alone.
  EXPECT_EQ(s->getOptions(), 0x08u);
  s->setName(u"Backup");
  EXPECT_EQ(std::u16string(s->getName()), u"Backup");
}

TEST_F(SessionTest, RestrictedModeIsProcessWide) {
  MxPtr<MxSession> older, newer;
  mxCreateSession(older, nullptr);
  // Asking for mode 2 changes nothing; the return value is the mode in force, here still 0.
  EXPECT_EQ(older->setCryptoMode(2), 0);
  EXPECT_EQ(older->getCryptoMode(), 0);
  MxPtr<MxSession> s;
  mxCreateSession(s, nullptr);
  EXPECT_EQ(s->setCryptoMode(1), 1);
  mxCreateSession(newer, nullptr);
  EXPECT_EQ(newer->getCryptoMode(), 1);
  // The session created before the switch sees the new mode as well.
  EXPECT_EQ(older->getCryptoMode(), 1);
}

TEST_F(SessionTest, PasswordCallback) {
  MxPtr<MxSession> s;
  mxCreateSession(s, nullptr);
  CertlibContext* ctx = s->getCertLibraryContext();
  // One byte more than the 257 passed as the size, so the last byte shows whether anything was
  // written past the end.
  char buffer[258];
  std::memset(buffer, 'x', sizeof buffer);
  // Called directly, because the context has no callback installed while the session has no
  // listener.
  Session::passwordCallback(nullptr, 1, buffer, 257, s->getInterface(MxClsid::Session));
  EXPECT_EQ(buffer[0], 0);  // no listener: an empty password
  EXPECT_EQ(ctx->callback, nullptr);

  MxPtr<FixedPasswordListener> listener(new FixedPasswordListener);
  listener->password = "export secret";
  s->setPasswordListener(listener.get());
  ASSERT_NE(ctx->callback, nullptr);
  ctx->callback(nullptr, 1, buffer, 257, ctx->callbackData);
  EXPECT_STREQ(buffer, "export secret");
  // The callback's second argument reaches the listener translated: 1 arrives as flag 2, and 0
  // arrives as flag 1 in the next call.
  EXPECT_EQ(listener->lastFlags, 2u);

  // Too long for the buffer: refused, not cut, and nothing written past it.
  listener->password.assign(300, 'p');
  std::memset(buffer, 'x', sizeof buffer);
  ctx->callback(u"cert.pfx", 0, buffer, 257, ctx->callbackData);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[257], 'x');
  EXPECT_EQ(listener->lastFlags, 1u);
  listener->password = "fine";
  // A result other than 0 discards the password, although this one would fit the buffer.
  listener->result = 4;
  ctx->callback(nullptr, 1, buffer, 257, ctx->callbackData);
  EXPECT_EQ(buffer[0], 0);

  s->setPasswordListener(nullptr);
  EXPECT_EQ(ctx->callback, nullptr);
}

}  // namespace
