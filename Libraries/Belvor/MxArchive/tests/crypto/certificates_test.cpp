/*
 * Checks certificates, their keys and signatures, stores, trust and the saved forms of signer
 * records against what the openssl command line makes or reads. Each fixture test works in a
 * scratch folder: selfSigned writes a PEM and a key file there, load turns them into a certificate
 * object of the session, and store hands out the stores they are put into. System stores and key
 * containers live below the same folder, because the configuration variable is set before the
 * session exists and unset after it is released. Results travel back to openssl as files, or are
 * compared with its output read through out.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxSession.h"
#include "crypto/CAVMethod.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoCert.h"
#include "crypto/CryptoHash.h"
#include "crypto/Session.h"
#include "crypto/SignatureList.h"
#include "ostplatform/utf.h"

namespace {

// Certificates made by openssl in a scratch folder that is also the configuration folder
// (system stores, key containers), and a session over it.
struct CertificatesTest : ::testing::Test {
  std::string dir;
  MxPtr<MxSession> session;

  void SetUp() override {
    dir = scratchFolder("certificates");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    mxCreateSession(session, u"certificates");
  }
  void TearDown() override {
    // Releases the session while the variable still names the scratch folder, so anything the
    // release does to stores or key containers happens there and not in another configuration.
    session.reset();
    ::unsetenv("OST_CONFIG_DIR");
  }
  // Unchecked downcast that gives access to members the public session interface does not offer;
  // it holds as long as mxCreateSession makes a Session.
  Session* own() { return static_cast<Session*>(session.get()); }
  // The arguments go through a shell inside the scratch folder, so quotes and $(...) in them take
  // effect. A failing command records a fatal failure but leaves this helper alone, not the
  // calling test, so callers still have to check what they load afterwards.
  void openssl(const std::string& args) {
    ASSERT_EQ(runCommand("cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1"), 0) << args;
  }
  // Returns what openssl prints, without trailing line ends, by way of out.txt, which the next
  // call overwrites. EXPECT stands here because a gtest ASSERT cannot be used in a function that
  // returns a value.
  std::string out(const std::string& args) {
    const std::string file = dir + "/out.txt";
    EXPECT_EQ(runCommand("cd '" + dir + "' && openssl " + args + " > out.txt 2>/dev/null"), 0) << args;
    const Bytes b = readFileBytes(file);
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // The subject is put in single quotes and may hold spaces; extra is passed bare, so the shell
  // splits it into several options. The key is written unencrypted (-nodes), which lets load read
  // it without a password listener.
  void selfSigned(const std::string& name, const std::string& subject, const std::string& extra = "") {
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".pem -days 30 -subj '" +
            subject + "' " + extra);
  }
  // With withKey false the key path is null and the certificate comes without a private key, even
  // though the key file lies beside it. A file that cannot be found leaves the returned pointer
  // null instead of throwing, so tests assert on it.
  MxPtr<MxCertificate> load(const std::string& name, bool withKey = true) {
    MxPtr<MxCertificate> cert;
    const std::u16string pem = ostp::fromNative(dir + "/" + name + ".pem");
    const std::u16string key = ostp::fromNative(dir + "/" + name + ".key");
    mxCreateCertificateFromFile(cert, session.get(), pem.c_str(), withKey ? key.c_str() : nullptr);
    return cert;
  }
  // Kind 1 answers the same store object on repeated calls, while kind 32 makes a new, separate
  // one; tests that need a private store therefore ask for 32.
  MxPtr<MxCertificateStore> store(uint32_t kind) {
    MxPtr<MxCertificateStore> s;
    mxCreateCertificateStore(s, session.get(), kind, nullptr);
    return s;
  }
  // An empty string is swapped for an empty literal first, so the conversion does not depend on
  // what str() returns for it.
  static std::string narrow(const MxString& s) {
    std::string o;
    ostp::encodeUtf8(std::u16string(s.isEmpty() ? u"" : s.str()), o);
    return o;
  }
};

TEST_F(CertificatesTest, PropertiesTextsAndDatesMatchOpenssl) {
  // Three different serial bytes make a wrong byte order visible: with Reverse the property reads
  // 1, 2, 3, most significant first, the order in which the text form prints 010203.
  selfSigned("a", "/CN=Alice Example/O=Org/emailAddress=alice@example.org",
             "-set_serial 0x010203 -addext keyUsage=digitalSignature,nonRepudiation,keyEncipherment");
  MxPtr<MxCertificate> c = load("a");
  ASSERT_TRUE(c);

  uint8_t serial[8];
  uint32_t n = sizeof serial;
  ASSERT_TRUE(c->getProperty(serial, &n, MxCertProp::Serial | MxCertProp::Reverse));
  EXPECT_EQ(Bytes(serial, serial + n), (Bytes{1, 2, 3}));
  // A null buffer asks for the size alone: the length goes from 0 to 3. With a buffer the length
  // is its capacity on entry, so 2 for a three-byte serial is refused.
  n = 0;
  EXPECT_TRUE(c->getProperty(nullptr, &n, MxCertProp::Serial));
  EXPECT_EQ(n, 3u);
  n = 2;
  EXPECT_FALSE(c->getProperty(serial, &n, MxCertProp::Serial));  // too small
  EXPECT_FALSE(c->getProperty(serial, &n, 0xF0000));               // unknown
  EXPECT_FALSE(c->getProperty(serial, nullptr, MxCertProp::Serial));

  MxString text;
  ASSERT_TRUE(c->getText(text, MxCertProp::Serial));
  EXPECT_EQ(narrow(text), "010203");
  // Here empty() clears the string for the next getText; the question whether it is empty is
  // isEmpty().
  text.empty();
  ASSERT_TRUE(c->getText(text, MxCertProp::Sha1Thumbprint | MxCertProp::SpaceEvery1));
  std::string fp = out("x509 -in a.pem -noout -fingerprint -sha1");
  // openssl prints a label, an equals sign and hex pairs joined by colons. Dropping the label and
  // turning the colons into blanks gives the form that SpaceEvery1 asks for.
  fp = fp.substr(fp.find('=') + 1);
  std::replace(fp.begin(), fp.end(), ':', ' ');
  EXPECT_EQ(narrow(text), fp);
  text.empty();
  ASSERT_TRUE(c->getText(text, MxCertProp::Subject));
  EXPECT_NE(narrow(text).find("CN=Alice Example"), std::string::npos);
  text.empty();
  ASSERT_TRUE(c->getText(text, MxCertProp::Email));
  EXPECT_EQ(narrow(text), "alice@example.org");

  // The display name is computed once and answered from the cache after.
  EXPECT_EQ(std::u16string(c->getDisplayName()), u"Alice Example");
  text.empty();
  ASSERT_TRUE(c->getText(text, 0x10001));
  EXPECT_EQ(narrow(text), "Alice Example");

  // Dates as openssl reads them (seconds since 1970 of notAfter).
  MxDate after;
  ASSERT_TRUE(c->getDate(after, MxCertProp::NotAfter));
  const std::string end = out("x509 -in a.pem -noout -enddate -dateopt iso_8601");
  EXPECT_FALSE(end.empty());
  MxDate before;
  ASSERT_TRUE(c->getDate(before, MxCertProp::NotBefore));
  EXPECT_TRUE(before < after);
  EXPECT_FALSE(c->getDate(before, 0x30000));

  EXPECT_TRUE(c->canSign());
  EXPECT_TRUE(c->canEncrypt());
  EXPECT_TRUE(c->hasPrivateKey());
  // The lambda runs at once, so the DER bytes openssl writes can go straight into a constant. They
  // are the measure for both the reported length and the encoded bytes.
  const Bytes der = [&] {
    openssl("x509 -in a.pem -outform DER -out a.der");
    return readFileBytes(dir + "/a.der");
  }();
  EXPECT_EQ(c->getEncodedLength(), der.size());
  Bytes enc(der.size());
  EXPECT_EQ(c->getEncoded(enc.data(), static_cast<uint32_t>(enc.size())), der.size());
  EXPECT_EQ(enc, der);

  // Key usage bits, and a version 1 certificate has none to give.
  uint8_t usage[2];
  n = 2;
  ASSERT_TRUE(c->getProperty(usage, &n, MxCertProp::KeyUsage));
  // The usage bits count from the top of the first byte: digitalSignature 0x80, nonRepudiation
  // 0x40 and keyEncipherment 0x20 add up to 0xE0.
  EXPECT_EQ(usage[0], 0xE0);
  openssl("req -new -key a.key -subj /CN=v1 -out v1.csr");
  openssl("x509 -req -in v1.csr -signkey a.key -days 5 -out v1.pem");  // no extensions: version 1
  MxPtr<MxCertificate> v1 = load("v1", false);
  ASSERT_TRUE(v1);
  n = 2;
  EXPECT_FALSE(v1->getProperty(usage, &n, MxCertProp::KeyUsage));
  // A property the certificate lacks is told by false together with a length set to 0, here down
  // from the 2 passed in.
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(v1->canSign());
  EXPECT_FALSE(v1->hasPrivateKey());

  // The public-key hashes hash the public-key information, not the certificate.
  uint8_t kh[20];
  n = 20;
  ASSERT_TRUE(c->getProperty(kh, &n, MxCertProp::Sha1PublicKey));
  // Takes the public key out of the certificate, turns it into DER and hashes that. A pipeline's
  // exit status is that of its last command, so the comparison of the hashes below is what catches
  // a failure further up.
  ASSERT_EQ(runCommand("cd '" + dir + "' && openssl x509 -in a.pem -pubkey -noout | openssl pkey -pubin -outform DER "
                       "| openssl dgst -sha1 -binary > spki.sha1"), 0);
  EXPECT_EQ(Bytes(kh, kh + 20), readFileBytes(dir + "/spki.sha1"));
}

// A certificate's provider part serves algorithm lookups and iterators, hands out the public
// key and its handle; a crypto session's provider part has no key.
TEST_F(CertificatesTest, ProviderPartServesAlgorithmsAndItsKey) {
  selfSigned("p", "/CN=Provider Part");
  MxPtr<MxCertificate> c = load("p", false);
  ASSERT_TRUE(c);
  // getInterface gives an untyped pointer, so the cast must name the very class that belongs to
  // the id; the compiler cannot check the pair. The certificate c stays in scope for as long as
  // the provider pointer is used.
  auto* provider = static_cast<MxCryptoProvider*>(c->getInterface(MxIid::CryptoProvider));
  ASSERT_NE(provider, nullptr);
  MxPtr<MxCryptoAlg> aes = provider->getAlgorithm(0x6610, 256);
  ASSERT_TRUE(aes);
  EXPECT_EQ(aes->getKeyBits(), 256u);
  EXPECT_TRUE(provider->getAlgorithm(0x8004, 0));
  uint32_t hashes = 0;
  MxPtr<MxCryptoAlgIterator> it = provider->createAlgorithmIterator(0x8000);
  for (MxPtr<MxCryptoAlg> a; (a = it->next());) {
    // The top three bits of an algorithm id are its class: 0x8004 & 0xE000 is 0x8000, a hash,
    // while the AES id 0x6610 gives 0x6000 and must not turn up in this iteration.
    EXPECT_EQ(a->getAlgId() & 0xE000, 0x8000u);
    ++hashes;
  }
  // A lower bound instead of an exact count leaves room for further hash algorithms.
  EXPECT_GE(hashes, 4u);
  EXPECT_NE(provider->getProviderHandle(), nullptr);
  MxPtr<MxObject> key = provider->getKey();
  ASSERT_TRUE(key);
  EXPECT_NE(key->getInterface(MxClsid::CryptoKey), nullptr);

  MxPtr<MxObject> crypto = session->createObject(MxIid::CryptoSimpleSession);
  auto* plain = static_cast<MxCryptoProvider*>(crypto->getInterface(MxIid::CryptoProvider));
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->getKey());
  EXPECT_NE(plain->getProviderHandle(), nullptr);
}

// Private keys at rest: a load makes a key container only for a key no container holds yet,
// the certificate object removes the one it made when it goes unless it was put into a store,
// and a key that is not the certificate's is not paired with it.
TEST_F(CertificatesTest, KeyContainersFollowTheirCertificates) {
  selfSigned("k", "/CN=Keys At Rest");
  selfSigned("other", "/CN=Other Key");
  openssl("pkcs12 -export -in k.pem -inkey k.key -passout pass:p12 -out k.p12");
  // Counts the regular files in the key folder. The error_code form of the iterator does not throw
  // when the folder does not exist yet; it yields nothing, and the count is 0.
  auto containers = [&] {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/config/keys", ec)) n += e.is_regular_file();
    return n;
  };
  // Each round's certificate goes at the end of the round and must take its container with it.
  // Leftovers would show in the count after the loop, up to one per load.
  for (int i = 0; i < 20; ++i) {
    MxPtr<MxCertificate> c = load("k");
    ASSERT_TRUE(c && c->hasPrivateKey());
  }
  EXPECT_EQ(containers(), 0u);

  // Two at once share one container; the key stays usable in the one left.
  MxPtr<MxCertificate> first = load("k"), second = load("k");
  EXPECT_EQ(containers(), 1u);
  // The first load made the container and the second found the key already held, so the first
  // object owns the removal. The count drops to 0 although the second is still alive, and the
  // signing below proves that its key does not depend on the file.
  first.reset();
  EXPECT_EQ(containers(), 0u);
  TestCryptoSession crypto = makeCryptoSession();
  MxPtr<CryptoHash> hash = crypto.provider->createHash(0x8004);
  hash->update("data", 4);
  MxBuffer signature;
  CryptoCert::from(second.get())->signHash(hash.get(), signature);
  EXPECT_TRUE(CryptoCert::from(second.get())->verifySignature(hash.get(), signature.base(), signature.size()));
  second.reset();

  // PKCS#12 loads alike.
  struct Password : MxObjectImpl<MxPasswordListener> {
    // Hands over exactly three bytes, without a terminator, and returns 0 so that the load goes on
    // with them.
    int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
      out.assign("p12", 3);
      return 0;
    }
  };
  MxPtr<Password> listener(new Password);
  session->setPasswordListener(listener.get());
  const std::u16string p12 = ostp::fromNative(dir + "/k.p12");
  for (int i = 0; i < 3; ++i) {
    MxPtr<MxCertificate> c;
    // The key path is null because the PKCS#12 file carries the key along with the certificate.
    mxCreateCertificateFromFile(c, session.get(), p12.c_str(), nullptr);
    ASSERT_TRUE(c && c->hasPrivateKey());
  }
  EXPECT_EQ(containers(), 0u);

  // Put into a store, the key stays.
  {
    // The object goes out of scope at the closing brace, after it was added to the personal store.
    // The container that remains shows that the add ended the object's duty to remove it.
    MxPtr<MxCertificate> kept = load("k");
    store(MxCertStoreKind::My)->addCertificate(kept.get(), 3);
  }
  EXPECT_EQ(containers(), 1u);

  // Another certificate's key file: the certificate loads without a key.
  MxPtr<MxCertificate> mismatched;
  const std::u16string pem = ostp::fromNative(dir + "/k.pem"), otherKey = ostp::fromNative(dir + "/other.key");
  mxCreateCertificateFromFile(mismatched, session.get(), pem.c_str(), otherKey.c_str());
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched->hasPrivateKey());
  // Still the one container of the stored certificate: the key that did not match has left none
  // behind.
  EXPECT_EQ(containers(), 1u);
}

// Signs with the certificate object and verifies with openssl, then the other way round, once for
// each hash. The same hash object serves the signing and every check of its round, so neither
// operation may use it up or change its value.
TEST_F(CertificatesTest, SignaturesVerifyBothWaysOnBothPaths) {
  selfSigned("s", "/CN=Signer");
  MxPtr<MxCertificate> c = load("s");
  CryptoCert* cert = CryptoCert::from(c.get());
  ASSERT_TRUE(cert);
  openssl("x509 -in s.pem -pubkey -noout -out s.pub");
  const std::string message = "signed bytes";
  writeFileBytes(dir + "/msg.bin", Bytes(message.begin(), message.end()));
  // SHA-1 and SHA-256 through the provider.
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    TestCryptoSession crypto = makeCryptoSession();
    const uint32_t alg = sha256 ? 0x800C : 0x8004;
    MxPtr<CryptoHash> hash = crypto.provider->createHash(alg);
    hash->update(message.data(), static_cast<uint32_t>(message.size()));
    MxBuffer sig;
    cert->signHash(hash.get(), sig);
    // A 2048-bit RSA key gives a signature of 2048 / 8 = 256 bytes.
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(cert->verifySignature(hash.get(), sig.base(), sig.size()));
    // The signature comes out with its least significant byte first, while openssl expects the
    // most significant first. The bytes are therefore reversed on the way out, and openssl's own
    // are reversed below before they are verified here.
    Bytes reversed(static_cast<const uint8_t*>(sig.base()), static_cast<const uint8_t*>(sig.base()) + sig.size());
    std::reverse(reversed.begin(), reversed.end());
    writeFileBytes(dir + "/sig.bin", reversed);
    EXPECT_EQ(runCommand("cd '" + dir + "' && openssl dgst -" + (sha256 ? "sha256" : "sha1") +
                         " -verify s.pub -signature sig.bin msg.bin >/dev/null 2>&1"),
              0);
    // Theirs verifies here; a changed byte does not.
    ASSERT_EQ(runCommand("cd '" + dir + "' && openssl dgst -" + std::string(sha256 ? "sha256" : "sha1") +
                         " -sign s.key -out theirs.bin msg.bin"), 0);
    Bytes theirs = readFileBytes(dir + "/theirs.bin");
    std::reverse(theirs.begin(), theirs.end());
    EXPECT_TRUE(cert->verifySignature(hash.get(), theirs.data(), static_cast<uint32_t>(theirs.size())));
    // Flipping a single bit is enough: the signature verified just before, so the refusal can come
    // from nothing but this change.
    theirs[5] ^= 1;
    EXPECT_FALSE(cert->verifySignature(hash.get(), theirs.data(), static_cast<uint32_t>(theirs.size())));
  }
  // Without a private key signing fails with 500.
  MxPtr<MxCertificate> bare = load("s", false);
  TestCryptoSession crypto = makeCryptoSession();
  MxPtr<CryptoHash> hash = crypto.provider->createHash(0x8004);
  hash->update("x", 1);
  MxBuffer sig;
  try {
    CryptoCert::from(bare.get())->signHash(hash.get(), sig);
    // Reached when signHash does not throw; without it a signing that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), 500u);
  }
}

TEST_F(CertificatesTest, ExportsAndFactoriesReportTheirFailures) {
  selfSigned("e", "/CN=Export");
  MxPtr<MxCertificate> c = load("e");
  // The export reports by return value, 87 for a null session and 0 for success, whereas the
  // factories below throw or leave the pointer null.
  EXPECT_EQ(mxExportCertificatePKCS12(nullptr, c.get(), u"x.p12", u"pw"), 87);
  const std::u16string file = ostp::fromNative(dir + "/e.p12");
  EXPECT_EQ(mxExportCertificatePKCS12(session.get(), c.get(), file.c_str(), u"pw"), 0);
  // Reading the file back with the password makes openssl check its integrity, so a damaged file
  // or a different password would fail here.
  EXPECT_EQ(runCommand("cd '" + dir + "' && openssl pkcs12 -in e.p12 -passin pass:pw -noout 2>/dev/null"), 0);
  MxPtr<MxCertificate> missing;
  // A path that does not exist leaves the pointer null and throws nothing; bytes that are no
  // certificate throw, as the next calls show. Callers have to handle both.
  mxCreateCertificateFromFile(missing, session.get(), u"/nonexistent/file.pem", nullptr);
  EXPECT_FALSE(missing);
  MxPtr<MxCertificate> bad;
  EXPECT_THROW(mxCreateCertificate(bad, session.get(), "junk", 4, nullptr, 0), MxException);
  EXPECT_THROW(mxCreateCertificate(bad, nullptr, "junk", 4, nullptr, 0), MxException);
  // A certificate made from bytes with a PKCS#8 key has a private key.
  openssl("x509 -in e.pem -outform DER -out e.der");
  // The key is converted to unencrypted PKCS#8 in DER, the form in which the factory accepts key
  // bytes next to the certificate bytes.
  openssl("pkcs8 -topk8 -nocrypt -in e.key -outform DER -out e.p8");
  const Bytes der = readFileBytes(dir + "/e.der"), key = readFileBytes(dir + "/e.p8");
  MxPtr<MxCertificate> made;
  mxCreateCertificate(made, session.get(), der.data(), static_cast<uint32_t>(der.size()), key.data(),
                      static_cast<uint32_t>(key.size()));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->hasPrivateKey());
  // Equality goes by the certificate and not by the object: one was made from DER bytes, the other
  // from a PEM file.
  EXPECT_TRUE(made->isSameCertificate(c.get()));
  // They belong to the session's own store.
  EXPECT_EQ(made->getInterface(MxIid::CertificateStore), own()->getOwnStore()->getInterface(MxIid::CertificateStore));
}

TEST_F(CertificatesTest, SessionStoresAreCachedPerKindAndChainedToTheRoot) {
  MxPtr<MxCertificateStore> my1 = store(1), my2 = store(1);
  EXPECT_EQ(my1.get(), my2.get());
  MxPtr<MxCertificateStore> m1 = store(32), m2 = store(32);
  EXPECT_NE(m1.get(), m2.get());
  MxPtr<MxCertificateStore> ca = store(4), root = store(5);
  // The chain runs from the memory or personal store to kind 4, from there to kind 5, and ends
  // with null. Issuer searches and trust depend on a root store standing at its end.
  EXPECT_EQ(m1->getNext().get(), ca.get());
  EXPECT_EQ(my1->getNext().get(), ca.get());
  EXPECT_EQ(ca->getNext().get(), root.get());
  EXPECT_FALSE(root->getNext());
  EXPECT_EQ(m1->getKind(), 32u);

  // A memory store is empty without a load, removal refuses it, an unopened store has no handle.
  MxPtr<MxObjectIterator<MxCertificate>> it;
  // The iterator reports its end by setting the pointer to null. After the add below a new
  // iterator is fetched before the certificate is looked for.
  m1->getCertificates(it);
  MxPtr<MxCertificate> first;
  it->next(first);
  EXPECT_FALSE(first);
  selfSigned("r", "/CN=R");
  MxPtr<MxCertificate> r = load("r");
  m1->addCertificate(r.get(), 4);
  m1->getCertificates(it);
  it->next(first);
  ASSERT_TRUE(first);
  EXPECT_FALSE(CertStore::from(m1.get())->removeCertificate(first.get()));
  MxPtr<MxCertificateStore> closed = store(0);
  EXPECT_THROW(closed->getHandle(), MxException);
  EXPECT_THROW(closed->open(nullptr, 0), MxException);
  EXPECT_THROW(closed->open(nullptr, 7), MxException);
}

TEST_F(CertificatesTest, FindsByIssuerSerialNameAndKeyHash) {
  // Two certificates with one display name: the one whose key usage matches what is asked for.
  selfSigned("old", "/CN=Same", "-set_serial 1 -addext keyUsage=keyEncipherment");
  selfSigned("sign", "/CN=Same", "-set_serial 3 -addext keyUsage=digitalSignature");
  MxPtr<MxCertificateStore> s = store(32);
  // The loaded certificate is a temporary that is gone after this statement, so the store has to
  // keep for itself whatever it needs of it.
  for (const char* name : {"old", "sign"}) s->addCertificate(load(name, false).get(), 4);

  MxPtr<MxCertificate> valid = s->findByName(u"Same", MxCertFind::DisplayName | MxCertFind::WantEncipherment);
  ASSERT_TRUE(valid);
  MxString serial;
  valid->getText(serial, MxCertProp::Serial);
  EXPECT_EQ(narrow(serial), "01");
  MxPtr<MxCertificate> signer = s->findByName(u"Same", MxCertFind::DisplayName | MxCertFind::WantSignature);
  ASSERT_TRUE(signer);
  serial.empty();
  signer->getText(serial, MxCertProp::Serial);
  EXPECT_EQ(narrow(serial), "03");
  EXPECT_FALSE(s->findByName(u"Other", 0));
  EXPECT_THROW(s->findByName(u"Same", 0x01000000), MxException);

  // Issuer and serial, with the sign-byte rule; key hash by SHA-1 and MD5 of the key info.
  CryptoCert* target = CryptoCert::from(signer.get());
  // A reference into the signer's own data, so signer has to outlive the search that reads the
  // issuer and serial from it.
  const auto& info = target->context()->info;
  MxPtr<MxCertificate> bySerial =
      s->findByIssuerSerial(info.issuer.data(), static_cast<uint32_t>(info.issuer.size()), info.serial.data(),
                            static_cast<uint32_t>(info.serial.size()));
  // Compares pointers: the store answers with the same object whether the search goes by name, by
  // serial or by key hash.
  EXPECT_EQ(bySerial.get(), signer.get());
  uint8_t sha1[20], md5[16];
  uint32_t n = 20;
  signer->getProperty(sha1, &n, MxCertProp::Sha1PublicKey);
  n = 16;
  signer->getProperty(md5, &n, MxCertProp::Md5PublicKey);
  EXPECT_EQ(s->findByKeyHash(sha1, 20, 0x8004).get(), signer.get());
  EXPECT_EQ(s->findByKeyHash(md5, 16, 0x8003).get(), signer.get());
  // A hash of the wrong length matches nothing and gives null, while an algorithm that key
  // searches do not support throws. The length has to fit the algorithm: 20 bytes for 0x8004, 16
  // for 0x8003.
  EXPECT_FALSE(s->findByKeyHash(sha1, 19, 0x8004));
  EXPECT_THROW(s->findByKeyHash(sha1, 20, 0x800C), MxException);
  EXPECT_EQ(mxFindCertificate(s.get(), signer.get(), 0).get(), signer.get());
  EXPECT_THROW(mxFindCertificate(s.get(), signer.get(), 1), MxException);
}

TEST_F(CertificatesTest, StoresPersistAsPkcs7) {
  selfSigned("p", "/CN=P");
  selfSigned("q", "/CN=Q");
  MxPtr<MxCertificateStore> s = store(32);
  s->addCertificate(load("p", false).get(), 4);
  s->addCertificate(load("q", false).get(), 4);
  auto* persist = static_cast<MxPersistMemory*>(s->getInterface(MxIid::PersistMemory));
  // For a store sizeMax is exact and not just an upper bound: save fills the whole of it, and one
  // byte less is refused with an exception.
  const uint32_t size = persist->sizeMax(0);
  Bytes saved(size);
  EXPECT_THROW(persist->save(saved.data(), size - 1, 0), MxException);
  ASSERT_EQ(persist->save(saved.data(), size, 0), size);
  writeFileBytes(dir + "/saved.p7b", saved);
  // openssl reads the saved bytes as PKCS#7, so the format is checked by an outside reader before
  // the code loads its own output. The texts looked for include openssl's spacing around the
  // equals sign.
  const std::string listed = out("pkcs7 -inform DER -in saved.p7b -print_certs -noout");
  EXPECT_NE(listed.find("CN = P"), std::string::npos);
  EXPECT_NE(listed.find("CN = Q"), std::string::npos);

  // The object in made is what keeps the store alive; loaded and lp are plain pointers to two of
  // its interfaces.
  MxPtr<MxObject> made = session->createObject(MxIid::CertificateStore);
  auto* loaded = static_cast<MxCertificateStore*>(made->getInterface(MxIid::CertificateStore));
  auto* lp = static_cast<MxPersistMemory*>(loaded->getInterface(MxIid::PersistMemory));
  EXPECT_EQ(lp->load(saved.data(), size, 0), size);
  EXPECT_EQ(loaded->getKind(), 0u);
  MxPtr<MxObjectIterator<MxCertificate>> it;
  loaded->getCertificates(it);
  std::vector<std::u16string> names;
  for (MxPtr<MxCertificate> c; it->next(c), c;) names.push_back(c->getDisplayName());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"P", u"Q"}));  // sorted by display name

  // Copying into another store; the removed certificate's object becomes an empty shell.
  MxPtr<MxCertificateStore> copy = store(32);
  copy->addStore(loaded);
  copy->getCertificates(it);
  MxPtr<MxCertificate> c1;
  it->next(c1);
  ASSERT_TRUE(c1);
  // c1 was handed out by the copy, so its issuer and serial are used to find the matching object
  // in the loaded store, and that object is the one removed. The smaller saved size below shows
  // that the certificate is gone from what a save writes.
  ASSERT_TRUE(CertStore::from(loaded)->removeCertificate(
      loaded->findByIssuerSerial(CryptoCert::from(c1.get())->context()->info.issuer.data(),
                                 static_cast<uint32_t>(CryptoCert::from(c1.get())->context()->info.issuer.size()),
                                 CryptoCert::from(c1.get())->context()->info.serial.data(),
                                 static_cast<uint32_t>(CryptoCert::from(c1.get())->context()->info.serial.size()))
          .get()));
  EXPECT_EQ(lp->sizeMax(0) < size, true);
}

TEST_F(CertificatesTest, TrustComesFromChainValidationAgainstTheRootStore) {
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 -subj /CN=Test-CA "
          "-addext basicConstraints=critical,CA:true");
  openssl("req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=Leaf");
  // The leaf is signed with the CA's key, so its chain can be followed through the signature and
  // not just through the issuer name.
  openssl("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 9 -days 10 -out leaf.pem");
  // An impostor: same subject and serial as the CA, another key.
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout fake.key -out fake.pem -days 60 -subj /CN=Test-CA "
          "-addext basicConstraints=critical,CA:true -set_serial $(openssl x509 -in ca.pem -noout -serial | cut -d= -f2 | sed 's/^/0x/')");
  MxPtr<MxCertificateStore> my = store(1), root = store(5);
  MxPtr<MxCertificate> ca = load("ca", false), leaf = load("leaf", false), fake = load("fake", false);

  // Self-signed in MY, not in ROOT: untrusted, no issuer.
  my->addCertificate(ca.get(), 4);
  my->addCertificate(leaf.get(), 4);
  my->addCertificate(fake.get(), 4);
  MxPtr<MxCertificate> myCa = my->findByName(u"Test-CA", 0);
  MxPtr<MxCertificate> myLeaf = my->findByName(u"Leaf", 0);
  ASSERT_TRUE(myLeaf);
  uint32_t errors = 0, info = 0;
  // The CA and the impostor share the name Test-CA, so the name check below cannot tell them
  // apart. The IssuerVerified bit says more: the issuer that was found has been verified.
  MxPtr<MxCertificate> issuer = my->findIssuer(myLeaf.get(), &errors, &info);
  ASSERT_TRUE(issuer);
  EXPECT_EQ(std::u16string(issuer->getDisplayName()), u"Test-CA");
  EXPECT_TRUE(info & MxCertTrust::IssuerVerified);
  EXPECT_TRUE(myLeaf->getTrustStatus(nullptr) & MxCertTrust::UntrustedRoot);

  // The CA in ROOT: the chain is trusted. The impostor with the CA's name and serial is not.
  root->addCertificate(ca.get(), 4);
  // The leaf's trust was already worked out while the CA was missing from the root store. Without
  // clearing the caches and fetching the leaf again, that earlier answer could be given once more.
  my->clearCaches();
  myLeaf = my->findByName(u"Leaf", 0);
  // Both bits of the mask must be clear; other trust bits do not affect this check.
  EXPECT_EQ(myLeaf->getTrustStatus(nullptr) & (MxCertTrust::UntrustedRoot | MxCertTrust::NoIssuer), 0u);
  // This memory store is chained to the root store that now holds the real CA, so an impostor
  // judged by name and serial alone would pass as trusted here.
  MxPtr<MxCertificateStore> other = store(32);
  other->addCertificate(fake.get(), 4);
  MxPtr<MxObjectIterator<MxCertificate>> it;
  other->getCertificates(it);
  MxPtr<MxCertificate> impostor;
  it->next(impostor);
  ASSERT_TRUE(impostor);
  EXPECT_TRUE(impostor->getTrustStatus(nullptr) & MxCertTrust::UntrustedRoot);
  EXPECT_FALSE(impostor->getIssuer());

  // A chain that does not end in a root store cannot be searched.
  MxPtr<MxObject> bare = session->createObject(MxIid::CertificateStore);
  auto* lonely = static_cast<MxCertificateStore*>(bare->getInterface(MxIid::CertificateStore));
  // Opened directly instead of through mxCreateCertificateStore, which chains the store to the
  // next one, so no root store follows it.
  lonely->open(nullptr, 32);
  EXPECT_THROW(lonely->findIssuer(myLeaf.get(), &errors, &info), MxException);
}

TEST_F(CertificatesTest, SignatureListKeepsOneEntryPerCertificateAndHash) {
  selfSigned("x", "/CN=X");
  selfSigned("y", "/CN=Y");
  MxPtr<MxCertificateStore> my = store(1);
  my->addCertificate(load("x", false).get(), 4);
  my->addCertificate(load("y", false).get(), 4);
  MxPtr<MxCertificate> x = my->findByName(u"X", 0), y = my->findByName(u"Y", 0);
  ASSERT_TRUE(x && y);

  SignatureList list;
  // add answers the number of entries after the call. A pair of certificate and hash algorithm
  // already listed leaves it unchanged, so the five calls give 1, 1, 1, 2, 3: another hash or
  // another certificate makes a new entry.
  EXPECT_EQ(list.add(x.get(), 0x8004, 0, 0), 1u);
  EXPECT_EQ(list.add(x.get(), 0x8004, 0, 0), 1u);
  EXPECT_EQ(list.add(load("x", false).get(), 0x8004, 0, 0), 1u);  // equal certificate, other object
  EXPECT_EQ(list.add(x.get(), 0x800C, 0, 0), 2u);
  EXPECT_EQ(list.add(y.get(), 0x8004, 0, 0), 3u);
  EXPECT_THROW(list.add(x.get(), 0x8001, 0, 0), MxException);
  EXPECT_THROW(list.add(x.get(), 0x8004, 0, 1), MxException);
  EXPECT_THROW(list.add(nullptr, 0x8004, 0, 0), MxException);
  MxPtr<MxCertificate> got;
  uint16_t hash = 0;
  uint32_t kind = 0;
  // Indexes start at 0 and follow the order of adding: x with 0x8004, x with 0x800C, y with
  // 0x8004. Index 1 is thus the second entry of x, and index 3, the count itself, is out of range
  // for get and remove.
  EXPECT_EQ(list.get(got, 1, &hash, &kind), x.get());
  EXPECT_EQ(hash, 0x800C);
  EXPECT_EQ(kind, 4u);
  EXPECT_THROW(list.get(got, 3, nullptr, nullptr), MxException);
  EXPECT_THROW(list.remove(3), MxException);

  // Saved and loaded back through the personal store; a signer not there is skipped.
  Bytes saved(list.sizeMax(0));
  ASSERT_EQ(list.save(saved.data(), static_cast<uint32_t>(saved.size()), 0), saved.size());
  SignatureList back;
  EXPECT_EQ(back.load(saved.data(), static_cast<uint32_t>(saved.size()), 0), saved.size());
  ASSERT_EQ(back.count(), 3u);
  back.get(got, 2, &hash, nullptr);
  EXPECT_TRUE(got->isSameCertificate(y.get()));
  // The saved bytes stay the same and still hold three entries. With y gone from the personal
  // store its entry is dropped without an error, so a loaded list can be shorter than the one
  // saved.
  ASSERT_TRUE(CertStore::from(my.get())->removeCertificate(y.get()));
  SignatureList shorter;
  shorter.load(saved.data(), static_cast<uint32_t>(saved.size()), 0);
  EXPECT_EQ(shorter.count(), 2u);
  // Missing bytes are an error, unlike a missing signer.
  EXPECT_THROW(shorter.load(saved.data(), static_cast<uint32_t>(saved.size()) - 1, 0), MxException);

  // The empty list is the two bytes 00 00.
  list.clear();
  uint8_t empty[4] = {9, 9, 9, 9};
  EXPECT_EQ(list.save(empty, 4, 0), 2u);
  // The OR of the two bytes is 0 only if both are 0.
  EXPECT_EQ(empty[0] | empty[1], 0);
  // Loading replaces what the list held: its three earlier entries are gone.
  EXPECT_EQ(back.load(empty, 2, 0), 2u);
  EXPECT_EQ(back.count(), 0u);
  // A little-endian count of 1 with no entry behind it has to be refused.
  const uint8_t countOnly[2] = {1, 0};
  EXPECT_THROW(back.load(countOnly, 2, 0), MxException);
}

TEST_F(CertificatesTest, SignatureRecordsInBothVersions) {
  CAVMethod v1;
  // Lengths are passed explicitly because the issuer contains a zero byte, at which a C string
  // would end.
  v1.signer.setIssuer("\x30\x00", 2);
  v1.signer.setSerial("\x05", 1);
  v1.signature.assign("SIG", 3);
  Bytes saved(v1.sizeMax(0));
  ASSERT_EQ(v1.save(saved.data(), static_cast<uint32_t>(saved.size()), 0), saved.size());
  // The record starts with its version, and load picks the layout by that byte; the change to 3
  // further down relies on this.
  EXPECT_EQ(saved[0], 1);
  CAVMethod back;
  EXPECT_EQ(back.load(saved.data(), static_cast<uint32_t>(saved.size()), 0), saved.size());
  EXPECT_EQ(back.signature.size(), 3u);
  EXPECT_TRUE(back.signer.isEqual("\x30\x00", 2, "\x05", 1));

  // Version 1 without signature bytes after the signer: the signature stays empty.
  CAVMethod noSig;
  // Five bytes off the end take away the three of SIG and the two before them, so the data stops
  // right after the signer.
  const uint32_t cut = static_cast<uint32_t>(saved.size()) - 5;
  EXPECT_EQ(noSig.load(saved.data(), cut, 0), cut);
  EXPECT_EQ(noSig.signature.size(), 0u);

  CAVMethod v2 = v1;
  v2.version = 2;
  v2.version2Value = 7;
  v2.version2Block.assign("blk", 3);
  Bytes saved2(v2.sizeMax(0));
  ASSERT_EQ(v2.save(saved2.data(), static_cast<uint32_t>(saved2.size()), 0), saved2.size());
  CAVMethod back2;
  EXPECT_EQ(back2.load(saved2.data(), static_cast<uint32_t>(saved2.size()), 0), saved2.size());
  EXPECT_EQ(back2.version2Value, 7);
  EXPECT_EQ(back2.version2Block.size(), 3u);
  EXPECT_LT(saved2.size(), saved.size() + 7 + 6);  // the compact signer form

  // Turns the valid version 1 record into one of an unknown version, which load refuses with its
  // own status, 1111.
  saved[0] = 3;
  try {
    back.load(saved.data(), static_cast<uint32_t>(saved.size()), 0);
    ADD_FAILURE();
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), 1111u);
  }
  saved2[saved2.size() - 1] = 0;
  // Two bytes short, a version 2 record is an error; the leniency shown above for version 1 covers
  // data that ends right after the signer.
  EXPECT_THROW(back2.load(saved2.data(), static_cast<uint32_t>(saved2.size()) - 2, 0), MxException);
  Bytes tooShort(saved.begin(), saved.begin() + 3);
  EXPECT_THROW(back.load(tooShort.data(), 3, 0), MxException);
}

}  // namespace
