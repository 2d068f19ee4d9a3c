/*
 * Exercises strong encryption for certificate recipients from both ends: a writer wraps its master
 * key for the certificates in a store, then openssl and a reader with a private key unwrap it. The
 * fixture makes the certificates and session, and its helpers hand out certificates, memory stores
 * and fresh methods. A method is driven in a fixed order: algorithm or record first, then the
 * certificate store, then prepareKey, and createFileMethod last. The kind-3 record carries the
 * wrapped key from writer to reader, while the IV is passed separately. Further tests cover a
 * reader without a usable key and a recipient that cannot be encrypted for.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxSession.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoMethod.h"
#include "ostplatform/utf.h"

namespace {

namespace cp = ostp::crypt;

// Two recipients with RSA keys made by openssl (and one with an EC key, which nothing can wrap
// a key for), loaded into a session; the scratch folder is the configuration folder.
struct RecipientsTest : ::testing::Test {
  // Holds the keys, certificates and every intermediate file; the shell commands change into it
  // first, so they can use bare file names.
  std::string dir;
  MxPtr<MxSession> session;

  // The configuration variable is set before the session is created, so the session starts with
  // the scratch folder already in place.
  void SetUp() override {
    dir = scratchFolder("recipients");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    for (const char* name : {"alice", "bob"})
      openssl(std::string("req -x509 -newkey rsa:2048 -nodes -keyout ") + name + ".key -out " + name +
              ".pem -days 30 -subj /CN=" + name + " -addext keyUsage=keyEncipherment");
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout carol.key -out carol.pem "
            "-days 30 -subj /CN=carol");
    mxCreateSession(session, u"recipients");
  }
  // The session goes first, while the configuration folder it was created under is still set.
  void TearDown() override {
    session.reset();
    ::unsetenv("OST_CONFIG_DIR");
  }
  // A failed ASSERT returns from this helper only, not from its caller, so a test carries on after
  // a failed command and checks the results itself. The output of openssl is discarded; the
  // arguments in the message are what identifies the failing call.
  void openssl(const std::string& args) {
    ASSERT_EQ(runCommand("cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1"), 0) << args;
  }
  // With the key, the certificate is read from the PEM file together with its key file. Without
  // it, only the DER bytes of the certificate are handed over, so no private key can come along.
  MxPtr<MxCertificate> load(const std::string& name, bool withKey) {
    MxPtr<MxCertificate> cert;
    const std::u16string pem = ostp::fromNative(dir + "/" + name + ".pem");
    const std::u16string key = ostp::fromNative(dir + "/" + name + ".key");
    if (withKey) {
      mxCreateCertificateFromFile(cert, session.get(), pem.c_str(), key.c_str());
    } else {
      const Bytes der = derOf(name);
      mxCreateCertificate(cert, session.get(), der.data(), static_cast<uint32_t>(der.size()), nullptr, 0);
    }
    return cert;
  }
  // Converts on each call and overwrites the earlier .der file, which is harmless because the
  // bytes are read back at once.
  Bytes derOf(const std::string& name) {
    openssl("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    return readFileBytes(dir + "/" + name + ".der");
  }
  // An empty list gives an empty store, which the tests use to collect failed recipients. The
  // result is the implementation class, because the tests need its getHandle and clearCaches.
  MxPtr<CertStore> store(const std::vector<MxPtr<MxCertificate>>& certs) {
    MxPtr<MxCertificateStore> s;
    mxCreateCertificateStore(s, session.get(), MxCertStoreKind::Memory, nullptr);
    for (const auto& c : certs) s->addCertificate(c.get(), 4);
    return MxPtr<CertStore>(CertStore::from(s.get()));
  }
  // Each call returns a new method without algorithm or key, so writer and reader share nothing
  // but the record bytes. The cast down to CryptoMethod gives access to calls such as getKey.
  MxPtr<CryptoMethod> method() {
    MxPtr<MxObject> crypto = session->createObject(MxIid::CryptoSimpleSession);
    auto* simple = static_cast<MxCryptoSimpleSession*>(crypto->getInterface(MxIid::CryptoSimpleSession));
    MxPtr<MxCryptoMethod> m = simple->createCryptoMethod();
    return MxPtr<CryptoMethod>(static_cast<CryptoMethod*>(m.get()));
  }
};

// One recipient: the hash that identifies the certificate, and the master key wrapped for it.
struct Entry {
  Bytes hash;
  Bytes blob;
};

// The recipient entries of a kind-3 record.
std::vector<Entry> entriesOf(const Bytes& record, uint16_t* hashSize) {
  // The first 8 bytes are fixed fields. The encrypted random data follows with a 16-bit size in
  // front, so the recipient count can only be found by stepping over it.
  size_t p = 8;
  const uint32_t erd = record[p] | record[p + 1] << 8;
  p += 2 + erd;
  const uint32_t count = record[p] | record[p + 1] << 8 | record[p + 2] << 16 | uint32_t(record[p + 3]) << 24;
  p += 4;
  std::vector<Entry> out;
  // Without recipients the hash fields are not read, and hashSize keeps the value the caller gave
  // it.
  if (count == 0) return out;
  *hashSize = static_cast<uint16_t>(record[p + 2] | record[p + 3] << 8);
  // Steps over the two 16-bit hash fields, of which the second is the size read above. They stand
  // once, ahead of all entries.
  p += 4;
  for (uint32_t i = 0; i < count; ++i) {
    // The entry size covers hash and blob together but not its own two bytes. With a 20-byte hash
    // and a 268-byte blob n is 288, and the blob runs from offset 20 to 288.
    const uint32_t n = record[p] | record[p + 1] << 8;
    p += 2;
    out.push_back({Bytes(record.begin() + p, record.begin() + p + *hashSize),
                   Bytes(record.begin() + p + *hashSize, record.begin() + p + n)});
    p += n;
  }
  return out;
}

// Passes the whole input as one chunk. The encryptor is new on each call, so the chain starts at
// the given IV.
Bytes encrypt(MxCryptoMethod* file, const uint8_t* iv, const Bytes& plain) {
  MxPtr<MxDataTransform> enc;
  file->createEncryptor(enc, iv, 16);
  return runTransform(enc.get(), plain, {static_cast<uint32_t>(plain.size())});
}

TEST_F(RecipientsTest, EachRecipientOpensTheWrappedKeyWithOpensslAndWithOurReader) {
  MxPtr<MxCertificate> alice = load("alice", false), bob = load("bob", false);
  ASSERT_TRUE(alice && bob);
  // 0x4002: AES-256 content, its master key wrapped with 3DES; OAEP. 0x4102: PKCS#1 v1.5.
  for (const uint16_t flags : {uint16_t(0x4002), uint16_t(0x4102)}) {
    SCOPED_TRACE(flags);
    // Bit 0x0100 decides the padding: 0x4002 leaves it clear and means OAEP, 0x4102 sets it and
    // means PKCS#1 v1.5. The expected version and the openssl option below both follow from this.
    const bool oaep = !(flags & 0x0100);
    MxPtr<CertStore> recipients = store({alice, bob});
    MxPtr<CryptoMethod> writer = method();
    writer->setAlgorithmId(flags, 0x6610, 256);
    ASSERT_EQ(writer->getStatus(nullptr), 7u);
    // Slot 1 takes the recipients to encrypt for; the reader below puts its own certificates into
    // slot 0. The status stays 7 until prepareKey has found a certificate to work with, and
    // prepareKey then returns 0.
    writer->setCertificateStore(1, recipients->getHandle());
    ASSERT_EQ(writer->prepareKey(nullptr, 0), 0u);
    EXPECT_EQ(writer->getVersionNeeded(), oaep ? 51u : 61u);

    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i * 7);
    MxPtr<MxCryptoMethod> file;
    writer->createFileMethod(file, iv, 16);
    const Bytes plain(1000, 'z');
    const Bytes cipher = encrypt(file.get(), iv, plain);
    Bytes record(file->sizeMax(3));
    // sizeMax gives room enough, save returns the bytes used. The trim matters because the
    // validation data is later taken from the end of the record.
    record.resize(file->save(record.data(), static_cast<uint32_t>(record.size()), 3));

    // Kind 2 lists both hashes: 16 + 2 x 20 bytes.
    Bytes header(writer->sizeMax(2));
    ASSERT_EQ(writer->save(header.data(), static_cast<uint32_t>(header.size()), 2), 56u);

    uint16_t hashSize = 0;
    const std::vector<Entry> entries = entriesOf(record, &hashSize);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(hashSize, 20);
    // The master key itself, to compare with what openssl unwraps.
    Bytes plainBlob(64);
    // Goes in as the capacity and comes back as the blob size. After the 12-byte blob header the
    // rest is the key, so 24 key bytes mean n is 36.
    uint32_t n = 64;
    ASSERT_TRUE(cp::exportKey(writer->getKey()->getHandle(), nullptr, cp::kPlainTextKeyBlob, 0, plainBlob.data(), &n));
    const Bytes master(plainBlob.begin() + 12, plainBlob.begin() + n);
    ASSERT_EQ(master.size(), 24u);  // a 3DES-168 key
    const char* names[] = {"alice", "bob"};
    for (int i = 0; i < 2; ++i) {
      // Entries are expected in the order in which the certificates were added to the store, which
      // is why the index also picks the name.
      const Entry& e = entries[i];
      // The hash is the SHA-1 of the certificate's public-key information.
      ASSERT_EQ(runCommand("cd '" + dir + "' && openssl x509 -in " + names[i] +
                           ".pem -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -binary > " +
                           names[i] + ".hash"), 0);
      EXPECT_EQ(e.hash, readFileBytes(dir + "/" + names[i] + ".hash"));
      // A simple blob: type 1, version 2, the 3DES id, the RSA key-exchange id, the RSA
      // ciphertext least significant byte first.
      ASSERT_EQ(e.blob.size(), 12u + 256u);
      EXPECT_EQ(e.blob[0], 1);
      EXPECT_EQ(e.blob[4] | e.blob[5] << 8, 0x6603);
      EXPECT_EQ(e.blob[8] | e.blob[9] << 8, 0xA400);
      Bytes rsa(e.blob.begin() + 12, e.blob.end());
      // openssl expects the most significant byte first, the opposite of the blob's order.
      std::reverse(rsa.begin(), rsa.end());
      writeFileBytes(dir + "/wrapped.bin", rsa);
      const std::string pad = oaep ? " -pkeyopt rsa_padding_mode:oaep" : " -pkeyopt rsa_padding_mode:pkcs1";
      ASSERT_EQ(runCommand("cd '" + dir + "' && openssl pkeyutl -decrypt -inkey " + names[i] +
                           ".key -in wrapped.bin -out unwrapped.bin" + pad + " 2>/dev/null"), 0);
      EXPECT_EQ(readFileBytes(dir + "/unwrapped.bin"), master);
    }

    // Our reader opens the item with either recipient's key from a store.
    for (const char* name : names) {
      SCOPED_TRACE(name);
      // The store holds this one certificate, so the reader has to pick the matching entry out of
      // the two in the record.
      MxPtr<CertStore> mine = store({load(name, true)});
      MxPtr<CryptoMethod> reader = method();
      reader->load(record.data(), static_cast<uint32_t>(record.size()), 3);
      ASSERT_EQ(reader->getStatus(nullptr), 7u);
      reader->setCertificateStore(0, mine->getHandle());
      ASSERT_EQ(reader->prepareKey(nullptr, 0), 0u);
      MxPtr<MxCryptoMethod> readFile;
      reader->createFileMethod(readFile, iv, 16);
      MxPtr<MxDataTransform> dec;
      readFile->createDecryptor(dec, iv, 16);
      ASSERT_TRUE(reader->verifyPassword(dec.get(), 0, nullptr));
      // The check above has already worked with the first decryptor, so the data gets a fresh one
      // that starts at the IV again.
      MxPtr<MxDataTransform> dec2;
      readFile->createDecryptor(dec2, iv, 16);
      // The validation data was encrypted ahead of the content in the same chain. It is therefore
      // decrypted in front of it, and its 128 bytes are cut off the result before the comparison
      // with the plain text.
      const Bytes validation(record.end() - 128, record.end());
      Bytes all = validation;
      all.insert(all.end(), cipher.begin(), cipher.end());
      Bytes out = runTransform(dec2.get(), all, {static_cast<uint32_t>(all.size())});
      ASSERT_GE(out.size(), 128u);
      EXPECT_EQ(Bytes(out.begin() + 128, out.end()), plain);
    }
  }
}

TEST_F(RecipientsTest, ACertificateWithoutTheKeyOrOfAnotherRecipientOpensNothing) {
  MxPtr<CertStore> recipients = store({load("alice", false)});
  MxPtr<CryptoMethod> writer = method();
  writer->setAlgorithmId(0x4002, 0x6610, 256);
  writer->setCertificateStore(1, recipients->getHandle());
  ASSERT_EQ(writer->prepareKey(nullptr, 0), 0u);
  uint8_t iv[16] = {1};
  MxPtr<MxCryptoMethod> file;
  writer->createFileMethod(file, iv, 16);
  // The encrypted data is not kept, since the record alone decides whether a reader gets the key.
  encrypt(file.get(), iv, Bytes(32, 1));
  Bytes record(file->sizeMax(3));
  record.resize(file->save(record.data(), static_cast<uint32_t>(record.size()), 3));

  // Bob's key, and Alice's certificate without her key: the method still needs a certificate.
  for (MxPtr<CertStore> mine : {store({load("bob", true)}), store({load("alice", false)})}) {
    MxPtr<CryptoMethod> reader = method();
    reader->load(record.data(), static_cast<uint32_t>(record.size()), 3);
    reader->setCertificateStore(0, mine->getHandle());
    // A missing key is an ordinary result here, not an exception: prepareKey returns the same 7
    // that getStatus gives before a certificate is supplied.
    EXPECT_EQ(reader->prepareKey(nullptr, 0), 7u);
  }
}

TEST_F(RecipientsTest, ARecipientThatCannotBeEncryptedForIsReported) {
  MxPtr<MxCertificate> alice = load("alice", false), carol = load("carol", false);
  ASSERT_TRUE(carol);
  // With a failed-recipient store the EC certificate lands there and Alice alone is listed.
  {
    MxPtr<CertStore> recipients = store({alice, carol});
    MxPtr<CertStore> failed = store({});
    MxPtr<CryptoMethod> writer = method();
    writer->setAlgorithmId(0x4002, 0x6610, 256);
    writer->setCertificateStore(1, recipients->getHandle());
    // Slot 4 receives the certificates for which no key could be wrapped.
    writer->setCertificateStore(4, failed->getHandle());
    ASSERT_EQ(writer->prepareKey(nullptr, 0), 0u);
    writer->setCertificateStore(4, nullptr);
    Bytes header(writer->sizeMax(2));
    writer->save(header.data(), static_cast<uint32_t>(header.size()), 2);
    // A kind-2 record has no encrypted random data, so the recipient count follows the 8 fixed
    // bytes directly and its low byte is at offset 8.
    EXPECT_EQ(header[8], 1);
    MxPtr<MxObjectIterator<MxCertificate>> it;
    failed->clearCaches();  // filled through its handle
    failed->getCertificates(it);
    MxPtr<MxCertificate> first;
    it->next(first);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isSameCertificate(carol.get()));
  }
  // Without one the status is raised: the recipient is never dropped silently.
  {
    MxPtr<CertStore> recipients = store({alice, carol});
    MxPtr<CryptoMethod> writer = method();
    writer->setAlgorithmId(0x4002, 0x6610, 256);
    writer->setCertificateStore(1, recipients->getHandle());
    EXPECT_THROW(writer->prepareKey(nullptr, 0), MxException);
  }
  // Nobody to encrypt for, but a password: the method falls back to the password alone.
  {
    MxPtr<CertStore> recipients = store({carol});
    MxPtr<CertStore> failed = store({});
    MxPtr<CryptoMethod> writer = method();
    // The low bits ask for either secret: 1 for the password and 2 for certificates, together 3.
    // When no recipient is left, only the 1 remains.
    writer->setAlgorithmId(0x4003, 0x6610, 256);
    writer->setCertificateStore(1, recipients->getHandle());
    writer->setCertificateStore(4, failed->getHandle());
    EXPECT_EQ(writer->prepareKey("secret", 6), 0u);
    EXPECT_EQ(writer->getFlags() & 0xFF, 1);
  }
}

}  // namespace
