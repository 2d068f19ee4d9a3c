/*
 * Checks certificate stores and key containers against the openssl command: openssl makes keys,
 * certificates and PKCS#12 files, the library reads them or writes its own, and the results are
 * compared byte for byte or handed back to openssl. Each test gets its own temporary folder, and
 * OST_CONFIG_DIR points into it, so containers and system stores made by one test are not seen by
 * the next. The openssl runs have to come before the loads that read their output files. Handles
 * are released by hand, keys and hashes before the provider they were made from.
 */
#include "ostplatform/certstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ostplatform/cryptprov.h"
#include "ostplatform/winfile.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {

using namespace ostp::cert;
namespace cp = ostp::crypt;
using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector, not an error, so a missing openssl output
// only shows in a later size or parse check.
Bytes readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// openssl is started on it.
void writeBytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Key containers and system stores live under a temporary configuration folder; the
// certificates are made by the openssl command.
struct CertStoreTest : ::testing::Test {
  ostp::test::TempDir dir;
  // Empty when the variable was not set before the test, which TearDown takes as the sign to
  // remove it again.
  std::string saved;

  void SetUp() override {
    // Copied at once, because the setenv that follows may change or move the text getenv points
    // to.
    if (const char* v = std::getenv("OST_CONFIG_DIR")) saved = v;
    ::setenv("OST_CONFIG_DIR", (dir.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved.empty()) ::unsetenv("OST_CONFIG_DIR");
    else ::setenv("OST_CONFIG_DIR", saved.c_str(), 1);
  }
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
  // Fails the test on a non-zero exit, with openssl's error output in the message. The ASSERT
  // leaves only this helper, though: the calling test is marked as failed but goes on with its
  // next line.
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    const auto r = ostp::test::runProgram(args, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A self-signed certificate with an RSA key in <name>.key and <name>.pem.
  void selfSigned(const std::string& name, const std::string& subject) {
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at(name + ".key"), "-out",
             at(name + ".pem"), "-subj", subject, "-days", "30"});
    // The DER copy is what load reads; the PEM stays for openssl commands that want it, such as
    // the CA signing in the PKCS#12 test.
    openssl({"x509", "-in", at(name + ".pem"), "-outform", "DER", "-out", at(name + ".der")});
  }
  // Needs <name>.der to exist already. The tests give the result back with freeCertificate.
  Certificate* load(const std::string& name) {
    const Bytes der = readBytes(at(name + ".der"));
    return createCertificate(kEncoding, der.data(), static_cast<uint32_t>(der.size()));
  }
  // Uses EXPECT because gtest's fatal assertions can't be used in a function that returns a value;
  // callers that depend on the provider check it themselves.
  cp::Provider* newContainer(const char16_t* name) {
    cp::Provider* p = nullptr;
    EXPECT_TRUE(cp::acquireContext(&p, name, nullptr, cp::kProvRsaAes, cp::kNewKeyset));
    return p;
  }
};

TEST_F(CertStoreTest, CertificateFieldsAsOpensslPrintsThem) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("a.key"), "-out", at("a.pem"), "-subj",
           "/C=DE/O=Example Org/CN=Alice", "-days", "30", "-set_serial", "0x00A1B2C3"});
  openssl({"x509", "-in", at("a.pem"), "-outform", "DER", "-out", at("a.der")});
  Certificate* c = load("a");
  ASSERT_NE(c, nullptr);
  // Serial 00 A1 B2 C3 (the 00 keeps it positive) least significant byte first.
  EXPECT_EQ(c->info.serial, (Bytes{0xC3, 0xB2, 0xA1, 0x00}));
  EXPECT_EQ(c->info.issuer, c->info.subject);
  // Times count in ticks of 100 ns, ten million to the second: 30 days are 2,592,000 seconds, so
  // 25,920,000,000,000 ticks. The ull suffix keeps the product from overflowing 32 bits.
  EXPECT_EQ(c->info.notAfter - c->info.notBefore, 30ull * 86400 * 10000000);
  // The object identifier of rsaEncryption.
  EXPECT_EQ(c->info.publicKeyAlgorithm, "1.2.840.113549.1.1.1");

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return ostp::test::runProgram(args, dir.path().string()).out;
  };
  // The SHA-1 property is the thumbprint openssl prints.
  uint8_t sha1[20];
  uint32_t n = sizeof sha1;
  ASSERT_TRUE(getProperty(c, kPropSha1Hash, sha1, &n));
  std::string hex;
  for (uint8_t b : sha1) {
    char buf[4];
    // Four chars hold two digits, the colon and the terminating null.
    std::snprintf(buf, sizeof buf, "%02X:", b);
    hex += buf;
  }
  // The loop leaves a colon after the last byte, which openssl does not print; with it the search
  // would fail.
  hex.pop_back();
  EXPECT_NE(run({"x509", "-in", at("a.pem"), "-noout", "-fingerprint", "-sha1"}).find(hex), std::string::npos);

  char16_t text[128];
  // The returned length counts the terminating null: 6 for Alice, so 5 characters are taken. The
  // call fills text before the string is built from it, since arguments are evaluated first.
  EXPECT_EQ(std::u16string(text, getNameString(c, kNameSimpleDisplay, 0, nullptr, text, 128) - 1), u"Alice");
  // The blob only points at the certificate's bytes, so it must not be used after freeCertificate.
  const Blob name{c->info.subject.data(), static_cast<uint32_t>(c->info.subject.size())};
  nameToString(kEncoding, name, kX500NameStr, text, 128);
  EXPECT_EQ(std::u16string(text), u"C=DE, O=Example Org, CN=Alice");
  // The two flags act independently: one turns the order of the parts round, the other changes the
  // separator from comma to semicolon.
  nameToString(kEncoding, name, kX500NameStr | kNameStrReverseFlag | kNameStrSemicolonFlag, text, 128);
  EXPECT_EQ(std::u16string(text), u"CN=Alice; O=Example Org; C=DE");
  uint8_t usage[2];
  EXPECT_FALSE(getIntendedKeyUsage(kEncoding, c, usage, 2));  // no key-usage extension
  freeCertificate(c);

  // Cut short: the outer length says 3 bytes, but only 2 follow it.
  const Bytes junk = {0x30, 0x03, 0x02, 0x01};
  EXPECT_EQ(createCertificate(kEncoding, junk.data(), 4), nullptr);
  EXPECT_EQ(ostp::lastError(), kCryptEAsn1BadTag);
}

TEST_F(CertStoreTest, RsaKeyBlobsMatchOpensslAndContainersAreOwnerOnly) {
  openssl({"genrsa", "-out", at("k.pem"), "2048"});
  openssl({"rsa", "-in", at("k.pem"), "-outform", "MSBLOB", "-out", at("k.blob")});
  openssl({"rsa", "-in", at("k.pem"), "-pubout", "-outform", "MSBLOB", "-out", at("k.pubblob")});
  const Bytes blob = readBytes(at("k.blob"));
  // The size of a 2048-bit private blob: 20 bytes of headers, the 256-byte modulus, five numbers
  // of 128 bytes (the primes, two exponents and the coefficient) and the 256-byte private
  // exponent, 1172 in all.
  ASSERT_EQ(blob.size(), 20u + 256 + 7 * 128);

  cp::Provider* p = newContainer(u"{test-container}");
  ASSERT_NE(p, nullptr);
  cp::Key* key = nullptr;
  // The key must be exportable, both for the exports right below and for the one after the
  // container is opened again.
  ASSERT_TRUE(cp::importKey(p, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, cp::kKeyExportable, &key));
  for (auto [type, expect] : {std::pair{cp::kPrivateKeyBlob, blob}, std::pair{cp::kPublicKeyBlob, readBytes(at("k.pubblob"))}}) {
    uint32_t n = 0;
    // With no buffer the call only reports the size in n; the second call fills a buffer of that
    // size.
    ASSERT_TRUE(cp::exportKey(key, nullptr, type, 0, nullptr, &n));
    Bytes out(n);
    ASSERT_TRUE(cp::exportKey(key, nullptr, type, 0, out.data(), &n));
    EXPECT_EQ(out, expect) << "blob type " << type;
  }
  cp::destroyKey(key);
  cp::releaseContext(p, 0);

  // The container keeps the key across acquires, in an owner-only file.
  struct stat st {};
  ASSERT_EQ(::stat(cp::keyContainerFolder().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cp::keyContainerFolder() + "/{test-container}.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(cp::acquireContext(&p, u"{test-container}", nullptr, cp::kProvRsaAes, 0));
  ASSERT_TRUE(cp::getUserKey(p, cp::kAtKeyExchange, &key));
  // No size query this time: the export has to be exactly as long as the blob that was imported.
  uint32_t n = static_cast<uint32_t>(blob.size());
  Bytes again(n);
  ASSERT_TRUE(cp::exportKey(key, nullptr, cp::kPrivateKeyBlob, 0, again.data(), &n));
  EXPECT_EQ(again, blob);
  cp::destroyKey(key);
  // The imported key sits in the key-exchange slot only. Asking for the signature slot must report
  // a missing key and not hand out the other one.
  EXPECT_FALSE(cp::getUserKey(p, cp::kAtSignature, &key));
  EXPECT_EQ(ostp::lastError(), cp::kNteNoKey);
  cp::releaseContext(p, 0);

  // Creating it again fails; deleting removes it; a name with path characters stays inside.
  EXPECT_FALSE(cp::acquireContext(&p, u"{test-container}", nullptr, cp::kProvRsaAes, cp::kNewKeyset));
  EXPECT_EQ(ostp::lastError(), cp::kNteExists);
  // Deletion goes through acquireContext as well, but gives no provider to release; the failed
  // acquire after it shows that the container is gone.
  EXPECT_TRUE(cp::acquireContext(&p, u"{test-container}", nullptr, cp::kProvRsaAes, cp::kDeleteKeyset));
  EXPECT_FALSE(cp::acquireContext(&p, u"{test-container}", nullptr, cp::kProvRsaAes, 0));
  EXPECT_EQ(ostp::lastError(), cp::kNteBadKeyset);
  p = newContainer(u"../../escape");
  cp::releaseContext(p, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.key"));
  // The deleted container left no file behind, so the single entry is the one with path characters
  // in its name, which proves it was written into this folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cp::keyContainerFolder()), {}), 1);
}

// Runs both directions, because a byte-order or padding mistake shared by signing and verifying
// would go unnoticed if the library only checked its own signatures.
TEST_F(CertStoreTest, SignaturesVerifyBothWaysWithOpenssl) {
  openssl({"genrsa", "-out", at("k.pem"), "2048"});
  openssl({"rsa", "-in", at("k.pem"), "-outform", "MSBLOB", "-out", at("k.blob")});
  openssl({"rsa", "-in", at("k.pem"), "-pubout", "-out", at("pub.pem")});
  openssl({"rsa", "-in", at("k.pem"), "-pubout", "-outform", "DER", "-out", at("pub.der")});
  const Bytes blob = readBytes(at("k.blob"));
  const std::string message = "signed by the container key";
  dir.write("msg", message);

  cp::Provider* p = newContainer(u"signer");
  cp::Key* key = nullptr;
  // Not exportable, as signing happens inside the provider. Destroying the handle leaves the key
  // in the container, where signHash finds it through kAtKeyExchange.
  ASSERT_TRUE(cp::importKey(p, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0, &key));
  cp::destroyKey(key);
  // Gives a fresh SHA-256 hash of the message for each signature or check, so that no test step
  // depends on the state a hash is left in after use. The caller destroys it.
  auto hashOf = [&](cp::Hash** h) {
    ASSERT_TRUE(cp::createHash(p, cp::kAlgSha256, nullptr, 0, h));
    ASSERT_TRUE(cp::hashData(*h, reinterpret_cast<const uint8_t*>(message.data()), message.size(), 0));
  };
  cp::Hash* h = nullptr;
  hashOf(&h);
  uint32_t n = 0;
  ASSERT_TRUE(cp::signHash(h, cp::kAtKeyExchange, 0, nullptr, &n));
  Bytes sig(n);
  ASSERT_TRUE(cp::signHash(h, cp::kAtKeyExchange, 0, sig.data(), &n));
  cp::destroyHash(h);
  // Ours is least significant byte first; openssl reads the other order.
  Bytes big(sig.rbegin(), sig.rend());
  writeBytes(dir.path() / "ours.sig", big);
  openssl({"dgst", "-sha256", "-verify", at("pub.pem"), "-signature", at("ours.sig"), at("msg")});

  openssl({"dgst", "-sha256", "-sign", at("k.pem"), "-out", at("theirs.sig"), at("msg")});
  Bytes theirs = readBytes(at("theirs.sig"));
  std::reverse(theirs.begin(), theirs.end());
  // In DER form, openssl's -pubout writes a SubjectPublicKeyInfo, which is the structure
  // importPublicKeyInfo reads.
  const Bytes spki = readBytes(at("pub.der"));
  cp::Key* pub = nullptr;
  ASSERT_TRUE(cp::importPublicKeyInfo(p, spki.data(), static_cast<uint32_t>(spki.size()), &pub));
  hashOf(&h);
  EXPECT_TRUE(cp::verifySignature(h, theirs.data(), static_cast<uint32_t>(theirs.size()), pub, 0));
  cp::destroyHash(h);
  // A single changed bit must be enough to make the signature fail.
  theirs[10] ^= 1;
  hashOf(&h);
  EXPECT_FALSE(cp::verifySignature(h, theirs.data(), static_cast<uint32_t>(theirs.size()), pub, 0));
  EXPECT_EQ(ostp::lastError(), cp::kNteBadSignature);
  cp::destroyHash(h);
  cp::destroyKey(pub);
  cp::releaseContext(p, 0);
}

// Takes the same two certificates through memory, PKCS#7, system and file stores in turn. The
// certificates a and b stay valid throughout and are freed last.
TEST_F(CertStoreTest, StoresAddFindSaveAndPersist) {
  selfSigned("a", "/CN=A");
  selfSigned("b", "/CN=B");
  Certificate* a = load("a");
  Certificate* b = load("b");
  Store* mem = openStore(kStoreProvMemory, kEncoding, 0, nullptr);
  EXPECT_TRUE(addCertificate(mem, a, kAddNew, nullptr));
  EXPECT_FALSE(addCertificate(mem, a, kAddNew, nullptr));
  EXPECT_EQ(ostp::lastError(), kCryptEExists);
  Certificate* existing = nullptr;
  // Where kAddNew refuses a duplicate, this mode succeeds and hands back the entry the store
  // already holds, so the count below stays at one for A.
  EXPECT_TRUE(addCertificate(mem, a, kAddUseExisting, &existing));
  EXPECT_EQ(existing->store, mem);
  EXPECT_TRUE(addCertificate(mem, b, kAddAlways, nullptr));
  int count = 0;
  // Passing the previous certificate gives the next one. The null that ends the loop also sets the
  // error checked below, which tells a normal end from other failures.
  for (Certificate* c = enumCertificates(mem, nullptr); c; c = enumCertificates(mem, c)) ++count;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ostp::lastError(), kCryptENotFound);

  // Saved as PKCS#7, the store reads back, and openssl reads it.
  DataBlob out{0, nullptr};
  // A null data pointer asks for the size only; p7 is then made that large and filled by the same
  // call.
  ASSERT_TRUE(saveStore(mem, kEncoding, kSaveAsPkcs7, kSaveToMemory, &out, 0));
  Bytes p7(out.size);
  out.data = p7.data();
  ASSERT_TRUE(saveStore(mem, kEncoding, kSaveAsPkcs7, kSaveToMemory, &out, 0));
  writeBytes(dir.path() / "s.p7b", p7);
  const auto printed = ostp::test::runProgram(
      {"/usr/bin/openssl", "pkcs7", "-inform", "DER", "-in", at("s.p7b"), "-print_certs", "-noout"});
  EXPECT_NE(printed.out.find("subject=CN = A"), std::string::npos);
  EXPECT_NE(printed.out.find("subject=CN = B"), std::string::npos);
  const Blob blob{p7.data(), static_cast<uint32_t>(p7.size())};
  Store* back = openStore(kStoreProvPkcs7, kEncoding, kStoreReadOnly, &blob);
  ASSERT_NE(back, nullptr);
  Certificate* first = enumCertificates(back, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(addCertificate(back, b, kAddAlways, nullptr));  // read-only
  // Read-only covers removal as well as adding.
  EXPECT_FALSE(deleteCertificate(first));
  closeStore(back, 0);

  // The certificate taken from the store outlives the closed store.
  closeStore(mem, 0);
  EXPECT_EQ(existing->info.subject, a->info.subject);
  // Deleting also works on an entry whose store has already been closed.
  EXPECT_TRUE(deleteCertificate(existing));

  // A system store is a folder: what is added is there on the next open, and gone once deleted.
  Store* my = openSystemStore(u"MY");
  ASSERT_TRUE(addCertificate(my, a, kAddNew, nullptr));
  closeStore(my, 0);
  my = openSystemStore(u"MY");
  Certificate* kept = enumCertificates(my, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->encoded, a->encoded);
  EXPECT_TRUE(deleteCertificate(kept));
  closeStore(my, 0);
  my = openSystemStore(u"MY");
  EXPECT_EQ(enumCertificates(my, nullptr), nullptr);
  closeStore(my, 0);

  // A file store writes itself back on close only when asked to.
  const std::string file = at("store.p7b");
  // The order matters: without the flag first, when no file may appear, then with it. The other
  // way round the file would already exist in the second round and hold b, which kAddNew refuses.
  for (uint32_t commit : {0u, kFileStoreCommit}) {
    Store* fs = openStore(kStoreProvFilenameA, kEncoding, commit, file.c_str());
    ASSERT_NE(fs, nullptr);
    ASSERT_TRUE(addCertificate(fs, b, kAddNew, nullptr));
    closeStore(fs, 0);
    EXPECT_EQ(std::filesystem::exists(file), commit != 0);
  }
  // With kStoreOpenExisting a missing file is an error, as the last open in this test shows;
  // without it, the loop above got an empty store for a file not yet there.
  Store* fs = openStore(kStoreProvFilenameA, kEncoding, kStoreOpenExisting, file.c_str());
  Certificate* fromFile = enumCertificates(fs, nullptr);
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->encoded, b->encoded);
  freeCertificate(fromFile);
  closeStore(fs, 0);
  EXPECT_EQ(openStore(kStoreProvFilenameA, kEncoding, kStoreOpenExisting, at("none.p7b").c_str()), nullptr);

  freeCertificate(a);
  freeCertificate(b);
}

TEST_F(CertStoreTest, Pkcs12ImportAndExportWithOpenssl) {
  // A CA and a leaf it signed, exported by openssl in the current and in the legacy form.
  selfSigned("ca", "/CN=Test CA");
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("leaf.key"), "-out", at("leaf.csr"), "-subj",
           "/CN=Leaf"});
  // The fixed serial 7 lets the import check below tell the leaf from the CA.
  openssl({"x509", "-req", "-in", at("leaf.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-set_serial", "7",
           "-days", "10", "-out", at("leaf.pem")});
  openssl({"pkcs12", "-export", "-in", at("leaf.pem"), "-inkey", at("leaf.key"), "-certfile", at("ca.pem"),
           "-passout", "pass:s3cret", "-out", at("new.p12")});
  openssl({"pkcs12", "-export", "-legacy", "-in", at("leaf.pem"), "-inkey", at("leaf.key"), "-passout",
           "pass:s3cret", "-out", at("old.p12")});

  std::vector<std::u16string> containers;
  // The same leaf key is in both files, so importing the second one meets a key that is already in
  // a container.
  for (const char* file : {"new.p12", "old.p12"}) {
    const Bytes pfx = readBytes(at(file));
    const Blob blob{pfx.data(), static_cast<uint32_t>(pfx.size())};
    ASSERT_TRUE(isPfxBlob(blob));
    // A wrong password must give its own error, so that a caller can ask again instead of
    // reporting a damaged file.
    EXPECT_EQ(pfxImport(blob, u"wrong", kCryptExportable), nullptr);
    EXPECT_EQ(ostp::lastError(), kErrorInvalidPassword);
    Store* s = pfxImport(blob, u"s3cret", kCryptExportable);
    ASSERT_NE(s, nullptr) << file;
    // Relies on the leaf coming before the CA in the imported store.
    Certificate* leaf = enumCertificates(s, nullptr);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->info.serial, Bytes{7});
    KeyProvInfo info;
    ASSERT_TRUE(getKeyProvInfo(leaf, &info));
    EXPECT_EQ(info.keySpec, cp::kAtKeyExchange);
    // 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(info.container.size(), 38u);  // a GUID in braces
    containers.push_back(info.container);

    // Export again under a new password: openssl reads key and certificates, AES-256 under PBKDF2.
    DataBlob out{0, nullptr};
    ASSERT_TRUE(pfxExport(s, &out, u"n\u00e9w", kExportPrivateKeys | kReportNotAbleToExportPrivateKey));
    Bytes ours(out.size);
    out.data = ours.data();
    ASSERT_TRUE(pfxExport(s, &out, u"n\u00e9w", kExportPrivateKeys | kReportNotAbleToExportPrivateKey));
    // The filling call sets out.size again; the buffer is cut to it so that no spare bytes reach
    // the file.
    ours.resize(out.size);
    writeBytes(dir.path() / "ours.p12", ours);
    // The password has a letter outside ASCII, U+00E9 as one UTF-16 unit above and as the UTF-8
    // bytes C3 A9 here, so this also tests how the password text is encoded.
    const auto r = ostp::test::runProgram({"/usr/bin/openssl", "pkcs12", "-in", at("ours.p12"), "-info",
                                           "-passin", "pass:n\xc3\xa9w", "-nodes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(r.out.find("subject=CN = Leaf"), std::string::npos);
    // openssl writes the -info listing to its error stream, while keys and certificates go to
    // standard output.
    EXPECT_NE(r.err.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MAC: sha256"), std::string::npos) << r.err;
    const auto key = ostp::test::runProgram({"/usr/bin/openssl", "rsa", "-in", at("leaf.key"), "-noout", "-modulus"});
    EXPECT_NE(r.out.find("BEGIN CERTIFICATE"), std::string::npos);
    const auto exportedKey = ostp::test::runProgram(
        {"/usr/bin/openssl", "pkcs12", "-in", at("ours.p12"), "-passin", "pass:n\xc3\xa9w", "-nocerts", "-nodes"});
    dir.write("exported.key", exportedKey.out);
    const auto modulus =
        ostp::test::runProgram({"/usr/bin/openssl", "rsa", "-in", at("exported.key"), "-noout", "-modulus"});
    // Comparing the modulus shows that it is the same RSA key whatever format each file wraps it
    // in.
    EXPECT_EQ(modulus.out, key.out);
    freeCertificate(leaf);
    closeStore(s, 0);
  }

  // The second file's key was in the container the first one made.
  EXPECT_EQ(containers[0], containers[1]);

  // A key imported without the exportable flag does not leave (nor does it take the container
  // of the exportable copy).
  const Bytes pfx = readBytes(at("new.p12"));
  Store* s = pfxImport({pfx.data(), static_cast<uint32_t>(pfx.size())}, u"s3cret", 0);
  ASSERT_NE(s, nullptr);
  DataBlob out{0, nullptr};
  // The report flag turns a key that can't be exported into a failure, and this already happens on
  // the size query.
  EXPECT_FALSE(pfxExport(s, &out, u"x", kExportPrivateKeys | kReportNotAbleToExportPrivateKey));
  EXPECT_EQ(ostp::lastError(), cp::kNteBadKeyState);
  EXPECT_FALSE(pfxExport(s, &out, nullptr, kExportPrivateKeys));  // never without a password
  closeStore(s, 0);
}

}  // namespace
