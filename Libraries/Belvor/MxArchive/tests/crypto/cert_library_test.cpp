/*
 * Tests certificate lists, the choice of one certificate from a list, the check of a certificate
 * against its issuer and the use of revocation lists. Certificates and CRLs are made in memory by
 * CertMaker, with validity given in days relative to now, so no files are needed. Most calls go
 * through a library context that keeps the status of a failed call and the flags that turn on
 * revocation checks. The small wrappers release the context and the lists, while certificates made
 * outside a list must be freed by the test.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "CertTestMaker.h"
#include "CryptoTestSupport.h"
#include "crypto/CertLibrary.h"
#include "ostplatform/certstore.h"
#include "ostplatform/winfile.h"

namespace {

namespace oc = ostp::cert;
struct Ctx {
  CertlibContext* ctx = certlibCreateContext(nullptr, 1, nullptr);
  ~Ctx() { certlibReleaseContext(ctx); }
};

// Takes over the certificates passed in, so the caller must not use or free those pointers
// afterwards. The context has to outlive the list, because the destructor still needs it.
struct ListOf {
  CertlibContext* ctx;
  CertlibList* list;
  ListOf(CertlibContext* c, std::initializer_list<oc::Certificate*> certs) : ctx(c), list(certlibListCreate(c)) {
    for (auto* cert : certs) {
      certlibListAdd(ctx, list, cert);
      oc::freeCertificate(cert);  // the list holds its own duplicate
    }
  }
  ~ListOf() { certlibListFree(ctx, list); }
  // Restarts the list's own cursor and steps forward i times, so it must not be called in the
  // middle of another walk. The result belongs to the list and must not be freed.
  oc::Certificate* at(int i) {
    oc::Certificate* c = certlibListNext(ctx, list, 0);
    while (i-- > 0) c = certlibListNext(ctx, list, 1);
    return c;
  }
};

TEST(CertLibraryTest, ContextStatusAndLists) {
  // Without a context there is no stored status, so the call answers with a fixed code of its own.
  EXPECT_EQ(certlibGetStatus(nullptr), 0x1000000Eu);
  Ctx c;
  // A count of 0 can mean an empty list or a bad argument, and the status tells them apart.
  EXPECT_EQ(certlibListCount(c.ctx, nullptr), 0u);
  EXPECT_EQ(certlibGetStatus(c.ctx), 87u);
  CertMaker m;
  ListOf l(c.ctx, {m.make({"one"}), m.make({"two"}), m.make({"three"})});
  EXPECT_EQ(certlibListCount(c.ctx, l.list), 3u);
  std::vector<std::string> walked;
  char16_t name[32];
  // The last argument 0 goes to the first certificate and 1 to the next one. Null ends the walk.
  for (oc::Certificate* x = certlibListNext(c.ctx, l.list, 0); x; x = certlibListNext(c.ctx, l.list, 1)) {
    oc::getNameString(x, oc::kNameSimpleDisplay, 0, nullptr, name, 32);
    walked.push_back(std::string(name, name + std::char_traits<char16_t>::length(name)));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(CertLibraryTest, SelectionModes) {
  Ctx c;
  CertMaker m;
  {
    ListOf l(c.ctx, {m.make({"expired", -30, -1}), m.make({"valid", -1, 30})});
    // Each pair is a mode and the index it must pick. Mode 1 takes the first entry even though it
    // has expired, and the other modes listed take the valid one.
    for (auto [mode, pick] : {std::pair{1u, 0}, {2u, 1}, {3u, 1}, {4u, 1}, {6u, 1}, {0u, 1}})
      EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, mode), l.at(pick)) << "mode " << mode;
    EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, 7), nullptr);
  }
  {
    ListOf l(c.ctx, {m.make({"old", -30, -1})});
    // A list with one certificate returns it for every mode from 0 to 7, although it has expired.
    // Mode 7 gave null for the two-entry list above.
    for (uint32_t mode = 0; mode <= 7; ++mode) EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, mode), l.at(0));
  }
  {
    ListOf l(c.ctx, {m.make({"valid", -1, 30}), m.make({"future", 2, 30}), m.make({"later", -1, 20})});
    // The middle certificate starts in two days and is not yet valid. Mode 2 stops at the first
    // valid entry and mode 4 takes the last, so they pick indexes 0 and 2.
    EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, 2), l.at(0));
    EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, 4), l.at(2));
  }
  {
    // Exactly key encipherment beats key encipherment plus signature, even expiring sooner;
    // no key-usage extension is allowed but never exact; a signature-only key is not allowed.
    ListOf l(c.ctx, {m.make({"both", -1, 90, 0xA0}), m.make({"exact", -1, 10, 0x20}), m.make({"none", -1, 200})});
    EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, 5 | kSelectKeyEncipherment), l.at(1));
    ListOf k(c.ctx, {m.make({"sign", -1, 300, 0x80}), m.make({"none", -1, 20})});
    EXPECT_EQ(certlibSelectCertificate(c.ctx, k.list, 5 | kSelectKeyEncipherment), k.at(1));
    // Without a usage wish the later expiry wins; mode 6 first keeps to the valid ones.
    EXPECT_EQ(certlibSelectCertificate(c.ctx, l.list, 5), l.at(2));
    ListOf v(c.ctx, {m.make({"valid", -1, 10}), m.make({"expired long", -90, -2})});
    EXPECT_EQ(certlibSelectCertificate(c.ctx, v.list, 6), v.at(0));
    ListOf w(c.ctx, {m.make({"expired", -90, -2}), m.make({"valid", -1, 10})});
    EXPECT_EQ(certlibSelectCertificate(c.ctx, w.list, 5), w.at(1));  // later expiry
  }
}

struct Checked {
  int result;
  // Info and errors are separate bit sets, and the same bit means different things in them: 8 is a
  // self-issued certificate in info, but an issuer that does not fit in errors.
  uint32_t info;
  uint32_t errors;
};

Checked check(CertlibContext* ctx, oc::Certificate* cert, oc::Certificate* issuer, oc::Store* const* stores = nullptr,
              uint32_t count = 0) {
  Checked r{};
  r.result = certlibCheckCertificate(ctx, cert, issuer, 1, &r.info, &r.errors, stores, count);
  return r;
}

TEST(CertLibraryTest, CheckAgainstIssuer) {
  Ctx c;
  CertMaker ca, other, leafKey;
  oc::Certificate* root = ca.make({"Root", -10, 100, -1, 1});
  // Name matching alone would accept this one as the root's issuer, so it shows that more than the
  // subject is compared.
  oc::Certificate* twin = other.make({"Root", -10, 100, -1, 2});  // same subject, another key and serial
  oc::Certificate* leaf = leafKey.make({"Leaf", -1, 50, -1, 9}, &ca, "Root");
  oc::Certificate* longLeaf = leafKey.make({"Leaf", -1, 500, -1, 10}, &ca, "Root");

  Checked r = check(c.ctx, root, root);
  EXPECT_EQ(r.result, 1);
  // 15 is all four bits. The leaf below gets 7, the same without the 8, because it is not
  // self-issued.
  EXPECT_EQ(r.info, 15u);
  EXPECT_EQ(r.errors, 0u);
  r = check(c.ctx, root, twin);
  EXPECT_EQ(r.result, 0);  // self-issued, but another serial
  EXPECT_EQ(r.info, 4u | 8u);
  EXPECT_EQ(r.errors, 8u);
  r = check(c.ctx, leaf, root);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.info, 7u);
  r = check(c.ctx, longLeaf, root);
  // The leaf runs for 500 days and its issuer for 100, so it would still be valid after the issuer
  // has expired.
  EXPECT_EQ(r.errors, 2u);  // outlives its issuer
  r = check(c.ctx, leaf, nullptr);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.errors, 8u);
  r = check(c.ctx, leaf, leaf);  // neither name nor signature match
  EXPECT_EQ(r.result, 0);
  oc::Certificate* expired = leafKey.make({"Old", -5, -2, -1, 11}, &ca, "Root");
  // Its three days lie within the root's validity, so expiry is the one error and bit 2 stays
  // clear.
  EXPECT_EQ(check(c.ctx, expired, root).errors, 1u);
  uint32_t info;
  EXPECT_EQ(certlibCheckCertificate(c.ctx, nullptr, root, 1, &info, &info, nullptr, 0), 0);
  EXPECT_EQ(certlibGetStatus(c.ctx), 87u);
  for (auto* x : {root, twin, leaf, longLeaf, expired}) oc::freeCertificate(x);
}

TEST(CertLibraryTest, RevocationOnlyWhenAsked) {
  Ctx c;
  CertMaker ca, forger, leafKey;
  oc::Certificate* root = ca.make({"Root", -10, 100});
  oc::Certificate* leaf = leafKey.make({"Leaf", -1, 50, -1, 9}, &ca, "Root");
  oc::Certificate* fine = leafKey.make({"Fine", -1, 50, -1, 10}, &ca, "Root");

  // The issuer sits in a store with a CRL listing serial 9; a forged CRL of the same name in
  // another store lists serial 10 and must not count.
  oc::Store* issuerStore = certlibOpenStore(c.ctx, oc::kStoreProvMemory, oc::kEncoding, 0, nullptr);
  oc::Certificate* storedRoot = nullptr;
  // The check needs the copy that lives in the store, since that copy leads to the CRL beside it.
  // The root made above belongs to no store.
  ASSERT_TRUE(certlibAddCertificate(c.ctx, issuerStore, root, oc::kAddAlways, &storedRoot));
  const Bytes good = ca.crl("Root", {9});
  oc::Crl* crl = oc::createCrl(oc::kEncoding, good.data(), static_cast<uint32_t>(good.size()));
  CertlibCrl holder{1, oc::duplicateCrl(crl)};
  ASSERT_TRUE(certlibAddCrl(c.ctx, issuerStore, &holder, 1, nullptr));
  // The store keeps its own copy of the CRL, so both references held here can go.
  oc::freeCrl(holder.crl);
  oc::freeCrl(crl);
  oc::Store* extra = oc::openStore(oc::kStoreProvMemory, oc::kEncoding, 0, nullptr);
  const Bytes forged = forger.crl("Root", {10});
  crl = oc::createCrl(oc::kEncoding, forged.data(), static_cast<uint32_t>(forged.size()));
  oc::addCrl(extra, crl, oc::kAddAlways, nullptr);
  oc::freeCrl(crl);
  const Bytes v3 = ca.crl("Root", {10}, 2);  // version 3: not looked at
  crl = oc::createCrl(oc::kEncoding, v3.data(), static_cast<uint32_t>(v3.size()));
  oc::addCrl(extra, crl, oc::kAddAlways, nullptr);
  oc::freeCrl(crl);

  EXPECT_EQ(check(c.ctx, leaf, storedRoot).errors, 0u);  // flag clear: no CRL looked at
  // Keeps the 1 the context was created with and adds the revocation bit.
  certlibSetFlags(c.ctx, 1 | kCertlibRevocationFlag);
  Checked r = check(c.ctx, leaf, storedRoot, &extra, 1);
  EXPECT_EQ(r.result, 1);
  // The CRL that lists serial 9 is not in the store passed here. It is found through the issuer's
  // own store, and a revoked certificate still gives result 1, so callers must look at the errors
  // too.
  EXPECT_EQ(r.errors, 4u);
  // Serial 10 is listed twice in the extra store, but by a forged CRL and by one of version 3, so
  // neither counts.
  EXPECT_EQ(check(c.ctx, fine, storedRoot, &extra, 1).errors, 0u);

  CertlibCrl* found = nullptr;
  // Searching the extra store for the issuer's CRL rejects both entries, while the plain walk
  // below does no such filtering and counts 2.
  EXPECT_EQ(certlibFindIssuerCrl(c.ctx, &found, extra, storedRoot), 0);
  EXPECT_EQ(certlibGetStatus(c.ctx), 0x10000023u);
  int count = 0;
  // Each call takes the previous handle and returns the next one, or null at the end.
  for (CertlibCrl* h = certlibNextCrl(c.ctx, extra, nullptr); h; h = certlibNextCrl(c.ctx, extra, h)) ++count;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(certlibReleaseCrl(c.ctx, nullptr), 0);

  for (auto* x : {root, leaf, fine, storedRoot}) oc::freeCertificate(x);
  certlibCloseStore(c.ctx, issuerStore, 0);
  oc::closeStore(extra, 0);
}

}  // namespace
