/*
 * Loads certificates and keys that the openssl command has just made, and exports PKCS#12 files
 * that openssl then reads, so each side checks the other's encoding. The fixture gives each test
 * its own folder, points OST_CONFIG_DIR into it and creates a library context whose password
 * callback reads a fixture field. Keys found by a load end up in key containers below that folder,
 * and the helpers export them again as blobs to compare with openssl's own MSBLOB output. The last
 * two tests need neither files nor a context and feed byte arrays straight to the Base64, DER and
 * key blob functions.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "crypto/CertLibrary.h"
#include "ostplatform/certstore.h"
#include "ostplatform/utf.h"

namespace {

namespace oc = ostp::cert;
namespace cp = ostp::crypt;

// Binary mode keeps the bytes unchanged, which matters where the text is joined to other PEM text
// and written out again.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder that is also the configuration folder (key containers, system stores),
// certificates made there by the openssl command, and a library context whose password
// callback answers `password`.
struct CertFilesTest : ::testing::Test {
  std::string dir;
  std::string password;
  // Starts at 99, a value the tests never expect, so a callback that was not called cannot pass
  // for purpose 0 or 1.
  uint32_t lastPurpose = 99;
  bool askedWithFile = false;
  CertlibContext* ctx = nullptr;

  // A plain function pointer has no object, so the fixture travels in the data argument. The
  // answer is cut to the buffer's capacity and always terminated. The capacity of 257 leaves room
  // for 256 characters and the terminator.
  static void answer(const char16_t* file, uint32_t purpose, char* buffer, uint32_t capacity, void* data) {
    auto* self = static_cast<CertFilesTest*>(data);
    self->lastPurpose = purpose;
    self->askedWithFile = file != nullptr;
    EXPECT_EQ(capacity, 257u);
    std::snprintf(buffer, capacity, "%s", self->password.c_str());
  }
  void SetUp() override {
    dir = scratchFolder("certfiles");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    // The fixture itself is the callback data, so the context must not outlive it.
    ctx = certlibCreateContext(&CertFilesTest::answer, 1, this);
  }
  void TearDown() override {
    certlibReleaseContext(ctx);
    ::unsetenv("OST_CONFIG_DIR");
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
  std::u16string wide(const std::string& name) const { return ostp::fromNative(at(name)); }
  // A failed ASSERT returns from this helper but not from the test that called it, so a failed
  // command is reported here and often again by whatever needed its output.
  void openssl(const std::string& args) {
    ASSERT_EQ(runCommand("cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1"), 0) << args;
  }
  // Makes a self-signed certificate as name.pem and its unencrypted key as name.key. Validity
  // starts now, and extra is appended to the command line unchanged.
  void cert(const std::string& name, const std::string& subject, const std::string& extra = "") {
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".pem -subj '" + subject +
            "' -days 30 " + extra);
  }
  // The caller owns the returned certificate and must free it. A null keyFile reaches the library
  // as a null pointer, not as an empty path, and then the certificate file itself is the place
  // where a key may be found.
  oc::Certificate* load(const std::string& file, const char* keyFile = nullptr, int* result = nullptr) {
    oc::Certificate* out = nullptr;
    uint32_t index = 0;
    const std::u16string key = keyFile ? wide(keyFile) : std::u16string();
    const std::u16string path = wide(file);
    const int r = certlibLoadCertificateFile(ctx, &out, path.c_str(), keyFile ? key.c_str() : nullptr, &index);
    if (result) *result = r;
    return out;
  }
  // The private-key blob of the certificate's key container.
  Bytes keyBlob(oc::Certificate* c) {
    cp::Provider* prov = nullptr;
    int release = 0;
    if (!certlibAcquirePrivateKey(ctx, &prov, &release, c, 0)) return {};
    cp::Key* key = nullptr;
    Bytes blob;
    if (cp::getUserKey(prov, cp::kAtKeyExchange, &key)) {
      // The first export has no buffer and only yields the size. The second fills a buffer of that
      // size.
      uint32_t n = 0;
      cp::exportKey(key, nullptr, cp::kPrivateKeyBlob, 0, nullptr, &n);
      blob.resize(n);
      cp::exportKey(key, nullptr, cp::kPrivateKeyBlob, 0, blob.data(), &n);
      cp::destroyKey(key);
    }
    // The acquire call says through this flag whether the caller has to release the provider.
    // Releasing it without the flag would drop a handle that someone else still holds.
    if (release) cp::releaseContext(prov, 0);
    return blob;
  }
  size_t containerFiles() const {
    // With an error code the iterator does not throw when the folder is missing. It equals the end
    // iterator, so the count is 0 before any key was stored.
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/config/keys", ec)) n += e.is_regular_file();
    return n;
  }
  // Returns an empty name when the certificate has no private key, so comparing two names proves
  // something only if one of them is also known to be filled.
  std::u16string containerOf(oc::Certificate* c) {
    cp::Provider* prov = nullptr;
    int release = 0;
    if (!certlibAcquirePrivateKey(ctx, &prov, &release, c, 0)) return {};
    std::u16string name = cp::containerName(prov);
    if (release) cp::releaseContext(prov, 0);
    return name;
  }
};

TEST_F(CertFilesTest, PemAndDerWithEveryKeyForm) {
  // The serial has three different bytes so that its byte order can be seen after loading.
  cert("a", "/CN=Alice", "-set_serial 0x0102A3");
  openssl("rsa -in a.key -traditional -out a.rsa.pem");  // PKCS#1 "RSA PRIVATE KEY"
  openssl("rsa -in a.key -outform MSBLOB -out a.blob");
  openssl("x509 -in a.pem -outform DER -out a.der");
  writeFileBytes(at("both.pem"), [&] {
    const std::string s = readText(at("a.pem")) + readText(at("a.rsa.pem"));
    return Bytes(s.begin(), s.end());
  }());
  const Bytes expected = readFileBytes(at("a.blob"));
  // The size for a 2048-bit key is a 20-byte header, a 256-byte modulus, five values of 128 bytes
  // and a private exponent of 256 bytes, which counts as two more. That makes 20 + 256 + 896 =
  // 1172.
  ASSERT_EQ(expected.size(), 20u + 256 + 7 * 128);

  const struct {
    const char* file;
    const char* key;
  } cases[] = {
      {"both.pem", nullptr},      // PKCS#1 key after the certificate, same file
      {"a.pem", "a.key"},         // PKCS#8 "PRIVATE KEY" in its own file
      {"a.der", "a.rsa.pem"},     // DER certificate, PEM key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int r = 0;
    oc::Certificate* x = load(c.file, c.key, &r);
    ASSERT_EQ(r, 1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(certlibGetStatus(ctx), 0u);
    // Serials are held least significant byte first, so 0x0102A3 becomes A3 02 01.
    EXPECT_EQ(x->info.serial, (Bytes{0xA3, 0x02, 0x01}));
    EXPECT_EQ(certlibHasPrivateKey(ctx, x), 1);
    // Whatever form the key had on disk, the container exports the same bytes as openssl's blob.
    EXPECT_EQ(keyBlob(x), expected);
    oc::freeCertificate(x);
  }

  // The first load made a key container named by a GUID; every later load of the same key
  // uses it again.
  oc::Certificate* one = load("both.pem");
  oc::Certificate* two = load("both.pem");
  const std::u16string n1 = containerOf(one), n2 = containerOf(two);
  // A GUID has 32 hex digits and 4 hyphens, and the braces around it make 38 characters.
  EXPECT_EQ(n1.size(), 38u);
  EXPECT_EQ(n1, n2);
  // Five loads with a key have run by now, three in the loop and two here, and they share one
  // container file.
  EXPECT_EQ(containerFiles(), 1u);
  oc::freeCertificate(one);
  oc::freeCertificate(two);

  // A certificate alone loads without a key.
  oc::Certificate* bare = load("a.der");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(certlibHasPrivateKey(ctx, bare), 0);
  oc::freeCertificate(bare);
}

TEST_F(CertFilesTest, FirstCertificateOfPemAndPkcs7) {
  cert("a", "/CN=First");
  cert("b", "/CN=Second");
  writeFileBytes(at("two.pem"), [&] {
    const std::string s = readText(at("a.pem")) + readText(at("b.pem"));
    return Bytes(s.begin(), s.end());
  }());
  // The bundle holds the same two certificates in the same order as the PEM file, so one
  // expectation serves both formats.
  openssl("crl2pkcs7 -nocrl -certfile a.pem -certfile b.pem -outform DER -out two.p7b");
  for (const char* file : {"two.pem", "two.p7b"}) {
    oc::Certificate* x = load(file);
    ASSERT_NE(x, nullptr) << file;
    char16_t name[32];
    oc::getNameString(x, oc::kNameSimpleDisplay, 0, nullptr, name, 32);
    EXPECT_EQ(std::u16string(name), u"First") << file;
    oc::freeCertificate(x);
  }
}

TEST_F(CertFilesTest, LoadFailures) {
  cert("a", "/CN=A");
  writeFileBytes(at("junk.pem"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
  std::filesystem::create_directory(at("folder"));
  int r = -1;
  EXPECT_EQ(load("missing.pem", nullptr, &r), nullptr);
  // A missing certificate file gives 87, while a missing key file gives 2. A folder gives 87 in
  // either position, and content that cannot be decoded gives 0x1000000B.
  EXPECT_EQ(certlibGetStatus(ctx), 87u);
  EXPECT_EQ(load("a.pem", "missing.key", &r), nullptr);
  EXPECT_EQ(certlibGetStatus(ctx), 2u);
  EXPECT_EQ(load("a.pem", "folder", &r), nullptr);
  EXPECT_EQ(certlibGetStatus(ctx), 87u);
  EXPECT_EQ(load("folder", nullptr, &r), nullptr);
  EXPECT_EQ(certlibGetStatus(ctx), 87u);
  EXPECT_EQ(load("junk.pem", nullptr, &r), nullptr);
  EXPECT_EQ(certlibGetStatus(ctx), 0x1000000Bu);
  uint32_t index = 0;
  oc::Certificate* out = nullptr;
  // Null arguments must end in a plain 0. The second call has no context either, so there is
  // nowhere to record a status.
  EXPECT_EQ(certlibLoadCertificateFile(ctx, &out, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(certlibLoadCertificateFile(nullptr, &out, u"x", nullptr, &index), 0);
}

// A key that cannot be used (encrypted in either form, or the key of another certificate)
// leaves the certificate without a key, and no key container behind.
TEST_F(CertFilesTest, UnusableKeysLeaveTheCertificateWithoutKey) {
  cert("a", "/CN=A");
  cert("b", "/CN=B");
  openssl("rsa -in a.key -aes128 -traditional -passout pass:x -out legacy-enc.pem");
  openssl("pkcs8 -topk8 -in a.key -v2 aes-256-cbc -passout pass:x -out pkcs8-enc.pem");
  openssl("rsa -in b.key -traditional -out b.rsa.pem");
  writeFileBytes(at("a-with-b.pem"), [&] {
    // The foreign key sits in the same file as the certificate, so being next to it is not enough:
    // the key has to match the certificate's public key.
    const std::string t = readText(at("a.pem")) + readText(at("b.key"));
    return Bytes(t.begin(), t.end());
  }());
  const struct {
    const char* file;
    const char* key;
  } cases[] = {{"a.pem", "legacy-enc.pem"}, {"a.pem", "pkcs8-enc.pem"}, {"a.pem", "b.key"},
               {"a.pem", "b.rsa.pem"},      {"a-with-b.pem", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? c.key : c.file);
    int r = -1;
    oc::Certificate* x = load(c.file, c.key, &r);
    ASSERT_NE(x, nullptr);
    // Dropping the key is not an error: the load succeeds and the status stays 0. A caller that
    // needs the key has to ask certlibHasPrivateKey.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(certlibGetStatus(ctx), 0u);
    EXPECT_EQ(certlibHasPrivateKey(ctx, x), 0);
    oc::freeCertificate(x);
  }
  // Checked once after all five loads, so a container left by any of them would show.
  EXPECT_EQ(containerFiles(), 0u);
}

TEST_F(CertFilesTest, Pkcs12BothWays) {
  // A CA in the trusted root store and a leaf it signed.
  cert("ca", "/CN=Files CA");
  openssl("req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=Leaf");
  openssl("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 5 -days 10 -out leaf.pem");
  // The blob of the leaf's key is the reference for each later comparison, whether the key came
  // from openssl's file or from our own export.
  openssl("rsa -in leaf.key -outform MSBLOB -out leaf.blob");
  openssl("pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass:open-me -out theirs.p12");
  // The second file uses openssl's older PKCS#12 algorithms, so both generations of the format are
  // read.
  openssl("pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -passout pass:open-me -out legacy.p12");

  // Ours reads theirs: the password comes from the callback with the file name.
  for (const char* file : {"theirs.p12", "legacy.p12"}) {
    SCOPED_TRACE(file);
    // The callback reads this field at the time of the call, so it must be set before the load.
    password = "open-me";
    oc::Certificate* x = load(file);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(lastPurpose, 0u);
    EXPECT_TRUE(askedWithFile);
    EXPECT_EQ(keyBlob(x), readFileBytes(at("leaf.blob")));
    oc::freeCertificate(x);
  }
  int r = -1;
  password = "";
  EXPECT_EQ(load("theirs.p12", nullptr, &r), nullptr);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(certlibGetStatus(ctx), 0u);
  password = "wrong";
  EXPECT_EQ(load("theirs.p12", nullptr, &r), nullptr);
  // A wrong password gives the same status as a file that cannot be decoded.
  EXPECT_EQ(certlibGetStatus(ctx), 0x1000000Bu);

  // openssl reads ours, with the key and the CA found through the root store.
  const Bytes caDer = [&] {
    openssl("x509 -in ca.pem -outform DER -out ca.der");
    return readFileBytes(at("ca.der"));
  }();
  oc::Certificate* ca = oc::createCertificate(oc::kEncoding, caDer.data(), static_cast<uint32_t>(caDer.size()));
  oc::Store* root = oc::openSystemStore(u"ROOT");
  // The CA must be in the root store before the export, since the leaf's file does not contain it
  // and the export finds it there. The store is the one below the test's configuration folder.
  ASSERT_TRUE(oc::addCertificate(root, ca, oc::kAddNew, nullptr));
  oc::closeStore(root, 0);
  oc::freeCertificate(ca);

  writeFileBytes(at("leaf+key.pem"), [&] {
    const std::string s = readText(at("leaf.pem")) + readText(at("leaf.key"));
    return Bytes(s.begin(), s.end());
  }());
  oc::Certificate* leaf = load("leaf+key.pem");
  ASSERT_NE(leaf, nullptr);
  const std::u16string out = wide("ours.p12");
  // The password has a non-ASCII letter to test its conversion. U+00FC is C3 BC in UTF-8, which
  // the printf below writes as octal 303 274, so openssl receives the same characters.
  EXPECT_EQ(certlibExportPkcs12(ctx, leaf, out.c_str(), u"sh\u00fct"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(at("ours.p12").c_str(), &st), 0);
  // The file holds a private key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(runCommand("cd '" + dir + "' && openssl pkcs12 -in ours.p12 -passin pass:sh$(printf '\\303\\274')t -nodes "
                       "-info >ours.txt 2>ours.err"),
            0);
  // The -info option prints the encryption algorithms on the error stream, which is why the two
  // streams go to separate files. The certificates and the key are in the standard output.
  const std::string text = readText(at("ours.txt")), info = readText(at("ours.err"));
  EXPECT_NE(text.find("subject=CN = Leaf"), std::string::npos);
  EXPECT_NE(text.find("subject=CN = Files CA"), std::string::npos);
  EXPECT_NE(text.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(info.find("AES-256-CBC"), std::string::npos);
  EXPECT_EQ(info.find("RC2"), std::string::npos);

  // The callback's password (purpose 1) protects the export; ours reads it back.
  password = "from-callback";
  // A null password makes the export ask the callback. It passes purpose 1 and no file name,
  // whereas a load passes purpose 0 and the file.
  EXPECT_EQ(certlibExportPkcs12(ctx, leaf, out.c_str(), nullptr), 1);
  EXPECT_EQ(lastPurpose, 1u);
  EXPECT_FALSE(askedWithFile);
  EXPECT_EQ(runCommand("cd '" + dir + "' && openssl pkcs12 -in ours.p12 -passin pass:from-callback -noout 2>/dev/null"), 0);
  oc::Certificate* back = load("ours.p12");
  ASSERT_NE(back, nullptr);
  // The round trip must keep the certificate byte for byte, not just its names.
  EXPECT_EQ(back->encoded, leaf->encoded);
  EXPECT_EQ(keyBlob(back), readFileBytes(at("leaf.blob")));
  oc::freeCertificate(back);

  // No password: nothing is written.
  password = "";
  const std::u16string none = wide("none.p12");
  EXPECT_EQ(certlibExportPkcs12(ctx, leaf, none.c_str(), nullptr), 0);
  EXPECT_EQ(certlibGetStatus(ctx), 0x10000026u);
  EXPECT_EQ(certlibExportPkcs12(ctx, leaf, none.c_str(), u""), 0);
  EXPECT_EQ(certlibGetStatus(ctx), 0x10000026u);
  oc::freeCertificate(leaf);

  // A certificate without a private key: 0x10000008 and no file.
  oc::Certificate* bare = load("leaf.pem");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(certlibExportPkcs12(ctx, bare, none.c_str(), u"pw"), 0);
  EXPECT_EQ(certlibGetStatus(ctx), 0x10000008u);
  // One check covers all three refused exports above, since they share this path.
  EXPECT_FALSE(std::filesystem::exists(at("none.p12")));
  oc::freeCertificate(bare);
}

// Iteration counts past the limit are refused as undecodable before any is computed: a file
// with a MAC iteration count of 2^23-1 ends at once, and the limit is a setting.
TEST_F(CertFilesTest, Pkcs12IterationCountsAreBounded) {
  cert("a", "/CN=Iterations");
  openssl("pkcs12 -export -in a.pem -inkey a.key -iter 32768 -passout pass:it -out normal.p12");
  Bytes crafted = readFileBytes(at("normal.p12"));
  // The MAC data ends the file with its iteration count: INTEGER 32768 (02 03 00 80 00).
  ASSERT_GE(crafted.size(), 5u);
  // 32768 is 0x8000. Its top bit is set, so DER puts a zero byte in front to keep the number
  // positive, which gives three content bytes.
  const Bytes tail(crafted.end() - 5, crafted.end());
  ASSERT_EQ(tail, (Bytes{0x02, 0x03, 0x00, 0x80, 0x00}));
  // The new value 7F FF FF is 8388607. It also takes three bytes, so no length field in the file
  // has to change and the iteration count is the one thing that differs.
  crafted[crafted.size() - 3] = 0x7F;
  crafted[crafted.size() - 2] = 0xFF;
  crafted[crafted.size() - 1] = 0xFF;
  writeFileBytes(at("crafted.p12"), crafted);
  password = "it";
  const struct {
    const char* file;
    uint32_t limit;  // 0: the default
    // The limit itself is still accepted: a count of 32768 loads with limit 32768 and is refused
    // with 32767.
    bool loads;
  } cases[] = {{"normal.p12", 0, true}, {"crafted.p12", 0, false}, {"normal.p12", 32767, false},
               {"normal.p12", 32768, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.limit));
    oc::setPfxIterationLimit(c.limit);
    int r = -1;
    oc::Certificate* x = load(c.file, nullptr, &r);
    EXPECT_EQ(x != nullptr, c.loads);
    EXPECT_EQ(certlibGetStatus(ctx), c.loads ? 0u : 0x1000000Bu);
    if (x) oc::freeCertificate(x);
  }
  // The limit applies to the whole process, so it has to go back to the default, which 0 selects.
  oc::setPfxIterationLimit(0);
  EXPECT_EQ(oc::pfxIterationLimit(), oc::kDefaultPfxIterationLimit);
}

TEST(CertKeyPartsTest, Base64AndDerReaders) {
  const std::string plain = "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcms=";
  // Has the same characters with line breaks in between and surplus padding at the end. Neither
  // may change the decoded bytes.
  const std::string wrapped = "TWFueSBoYW5kcyBtYWtl\r\nIGxpZ2h0IHdvcms=\r\n==";
  uint8_t a[64], b[64];
  uint32_t na = 0, nb = 0;
  ASSERT_EQ(certlibBase64Decode(plain.data(), static_cast<uint32_t>(plain.size()), a, &na), 1);
  ASSERT_EQ(certlibBase64Decode(wrapped.data(), static_cast<uint32_t>(wrapped.size()), b, &nb), 1);
  EXPECT_EQ(std::string(a, a + na), "Many hands make light work");
  EXPECT_EQ(std::string(b, b + nb), std::string(a, a + na));
  // Missing padding is accepted and leftover bits are dropped. QQ carries 12 bits and gives 1
  // byte, QUI carries 18 and gives 2, and a lone Q carries 6 and gives none, yet still succeeds.
  for (auto [text, bytes] : {std::pair{"QQ", 1u}, {"QUI", 2u}, {"Q", 0u}}) {
    ASSERT_EQ(certlibBase64Decode(text, static_cast<uint32_t>(std::strlen(text)), a, &na), 1);
    EXPECT_EQ(na, bytes) << text;
  }
  EXPECT_EQ(certlibBase64Decode(nullptr, 1, a, &na), 0);

  const struct {
    Bytes der;
    bool ok;
    uint32_t tag, length;
    int indefinite;
    // Distance from the first byte to the content, so it is also the size of the header. For 02 81
    // 01 07 it is 3: the tag, the byte announcing one length byte, and that length byte.
    uint32_t offset;
  } cases[] = {
      {{0x30, 0x03, 1, 2, 3}, true, 16, 3, 0, 2},
      {{0x02, 0x81, 0x01, 7}, true, 2, 1, 0, 3},
      {{0x30, 0x80, 0, 0}, true, 16, 0, 1, 2},
      {{0x1F, 0x81, 0x01, 0x01, 9}, true, 31, 1, 0, 4},   // high tag number skipped
      {{0x30, 0x05, 1, 2}, false, 0, 0, 0, 0},             // content past the end
      {{0x30, 0x84, 0xFF, 0xFF}, false, 0, 0, 0, 0},       // length bytes past the end
      {{0x02, 0x80, 0}, false, 0, 0, 0, 0},                // primitive 0x80 reads as 128
  };
  for (const auto& c : cases) {
    const uint8_t* content = nullptr;
    uint32_t length = 0, tag = 0;
    int indefinite = 0;
    const bool ok = certlibReadDerHeader(c.der.data(), static_cast<uint32_t>(c.der.size()), &content, &length, &tag,
                                         &indefinite);
    ASSERT_EQ(ok, c.ok);
    // A failed read promises nothing about the output values, so they are not compared.
    if (!ok) continue;
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(indefinite, c.indefinite);
    EXPECT_EQ(content - c.der.data(), c.offset);
  }
}

TEST(CertKeyPartsTest, BlobPadsShortValuesAndRefusesLongOnes) {
  // A 32-byte modulus whose prime 1 is a byte short: it is padded at the high end.
  CertlibRsaKeyParts parts{};
  // The index fixes the role: the modulus is at 0, the public exponent at 1 and prime 1 at 3.
  // Values are given most significant byte first, and apart from the exponent each has its own
  // fill byte, so a swapped field would show.
  std::vector<Bytes> values = {Bytes(32, 0xAA), {0x01, 0x00, 0x01}, Bytes(32, 0xDD), Bytes(15, 0x11),
                               Bytes(16, 0x22),  Bytes(16, 0x33),    Bytes(16, 0x44), Bytes(16, 0x55)};
  // A first byte that differs from the rest makes the reversal of the modulus visible.
  values[0][0] = 0x01;
  for (int i = 0; i < 8; ++i) {
    // The parts only point into these vectors, so values must stay unchanged and alive until the
    // last build call.
    parts.value[i] = values[i].data();
    parts.length[i] = static_cast<uint32_t>(values[i].size());
  }
  Bytes blob;
  ASSERT_TRUE(certlibBuildPrivateKeyBlob(parts, &blob));
  ASSERT_EQ(blob.size(), 20u + 32 + 7 * 16);
  // The header ends with the modulus size in bits and the public exponent, both little-endian. 32
  // bytes are 256 bits, stored as 00 01 00 00, and 65537 fills its four bytes as 01 00 01 00.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
            (Bytes{7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2', 0, 1, 0, 0, 0x01, 0x00, 0x01, 0}));
  EXPECT_EQ(blob[20], 0xAA);       // modulus least significant byte first
  EXPECT_EQ(blob[20 + 31], 0x01);
  // Prime 1 starts at 20 + 32 = 52, after the header and the modulus, and takes 16 bytes, half the
  // modulus size.
  EXPECT_EQ(blob[52 + 14], 0x11);  // prime 1: 15 bytes, then a zero byte
  EXPECT_EQ(blob[52 + 15], 0x00);
  EXPECT_EQ(blob[52 + 16], 0x22);
  // A prime may have at most 16 bytes here, and this one has 17. A value that is too long must be
  // refused, since cutting it would change the key.
  Bytes longPrime(17, 0x11);
  parts.value[3] = longPrime.data();
  parts.length[3] = 17;
  EXPECT_FALSE(certlibBuildPrivateKeyBlob(parts, &blob));
  Bytes longExponent(5, 1);
  // Puts the valid prime back first, so that the exponent is the one remaining reason for a
  // refusal. Its 5 bytes do not fit the four-byte field.
  parts.value[3] = values[3].data();
  parts.length[3] = 15;
  parts.value[1] = longExponent.data();
  parts.length[1] = 5;
  EXPECT_FALSE(certlibBuildPrivateKeyBlob(parts, &blob));
}

}  // namespace
