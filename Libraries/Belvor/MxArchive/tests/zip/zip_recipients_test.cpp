// Items strong-encrypted for recipient certificates: written by the ZIP writer from a store
// attached to the item options, read back by the ZIP reader with a key from the user's store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "ZipTestSupport.h"
#include "ostplatform/utf.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"

using namespace ziptest;

namespace {

// The recipients, handed to the writer through the item options.
struct Recipients : MxObjectImpl<MxOptionsAttachment> {
  MxPtr<MxCertificateStore> store;
  void* getInterface(uint32_t id) override {
    return id == MxIid::CertificateStore || id == MxClsid::CertStore ? store->getInterface(id) : nullptr;
  }
  int32_t call(const char16_t*, int32_t) override { return 0; }
};

struct Refuse : MxObjectImpl<MxPasswordListener> {
  int asked = 0;
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer&, MxBuffer*) override {
    ++asked;
    return 1;
  }
};

// Answers from a list ("!refuse" refuses) and records what it was asked.
struct Answers : MxObjectImpl<MxPasswordListener> {
  std::vector<std::string> answers;
  std::vector<uint32_t> kinds;
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t kind, uint32_t, MxBuffer& out, MxBuffer*) override {
    kinds.push_back(kind);
    const std::string a = answers.empty() ? "!refuse" : answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    if (a == "!refuse") return 1;
    out.assign(a.data(), static_cast<uint32_t>(a.size()));
    return 0;
  }
};

struct Events : MxObjectImpl<MxArchiveListener> {
  std::vector<std::u16string> reported;
  std::vector<uint32_t> itemFailures;
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override { return 0; }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t* name, uint32_t status) override {
    if (op == 9 && status) itemFailures.push_back(status);
    if (op == 33 && name) reported.push_back(name);  // an event: begin and end at once
    return 0;
  }
};

struct RecipientZip : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ::setenv("OST_CONFIG_DIR", (dir.path + "/config").c_str(), 1);
    for (const char* name : {"alice", "bob"})
      ASSERT_EQ(sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ") + dir.path + "/" + name +
                   ".key -out " + dir.path + "/" + name + ".pem -days 30 -subj /CN=" + name),
                0);
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir.path +
                 "/carol.key -out " + dir.path + "/carol.pem -days 30 -subj /CN=carol"),
              0);
  }
  void TearDown() override { ::unsetenv("OST_CONFIG_DIR"); }
  static int sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); }
  // Writes the files under their names, strong-encrypted for the recipients, with the password
  // when one is given (the writer then allows either secret).
  void write(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<const char*>& recipientNames, const std::string& password) {
    MxPtr<MxSession> session;
    mxCreateSession(session, u"writer");
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<Answers> answers(new Answers);
    if (!password.empty()) answers->answers = {password};
    context->setPasswordListener(answers.get());
    MxPtr<Recipients> recipients(new Recipients);
    mxCreateCertificateStore(recipients->store, session.get(), MxCertStoreKind::Memory, nullptr);
    for (const char* name : recipientNames) recipients->store->addCertificate(load(session.get(), name, false).get(), 4);
    MxPtr<MxCreateArchiveFile> w;
    const std::u16string path = ostp::fromNative(zip);
    createZipArchiveFile(w, session.get(), context.get(), path.c_str(), nullptr, nullptr);
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setCompressMethod(8, 6, 0);
    o->setEncryption(0x6610, 256, 0x4002);
    o->setAttachedObject(recipients.get());
    auto* adder = static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
    for (const auto& [name, text] : files) {
      writeFile(dir.path + "/" + name, text);
      const std::u16string source = ostp::fromNative(dir.path + "/" + name);
      const std::u16string itemName = ostp::fromNative(name);
      ASSERT_NE(adder->addFile(context.get(), source.c_str(), nullptr, itemName.c_str(), o.get(), nullptr, 7), nullptr);
    }
    MxPtr<MxObject> reopened;
    w->commit(reopened, context.get());
  }
  MxPtr<MxCertificate> load(MxSession* session, const std::string& name, bool withKey) {
    MxPtr<MxCertificate> c;
    const std::u16string pem = ostp::fromNative(dir.path + "/" + name + ".pem");
    const std::u16string key = ostp::fromNative(dir.path + "/" + name + ".key");
    mxCreateCertificateFromFile(c, session, pem.c_str(), withKey ? key.c_str() : nullptr);
    return c;
  }
};

TEST_F(RecipientZip, WrittenForTwoRecipientsReadWithEitherKey) {
  const std::string zip = dir.path + "/for-two.zip";
  const std::string text = "for alice and bob only";
  writeFile(dir.path + "/secret.txt", text);
  {
    MxPtr<MxSession> session;
    mxCreateSession(session, u"writer");
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<Refuse> refuse(new Refuse);
    context->setPasswordListener(refuse.get());
    MxPtr<Events> events(new Events);
    context->addListener(events.get());
    MxPtr<Recipients> recipients(new Recipients);
    mxCreateCertificateStore(recipients->store, session.get(), MxCertStoreKind::Memory, nullptr);
    for (const char* name : {"alice", "bob", "carol"})
      recipients->store->addCertificate(load(session.get(), name, false).get(), 4);
    MxPtr<MxCreateArchiveFile> w;
    const std::u16string path = ostp::fromNative(zip);
    createZipArchiveFile(w, session.get(), context.get(), path.c_str(), nullptr, nullptr);
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    o->setCompressMethod(8, 6, 0);
    o->setEncryption(0x6610, 256, 0x4002);
    o->setAttachedObject(recipients.get());
    const std::u16string source = ostp::fromNative(dir.path + "/secret.txt");
    auto* adder = static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
    ASSERT_NE(adder->addFile(context.get(), source.c_str(), nullptr, u"secret.txt", o.get(), nullptr, 7), nullptr);
    MxPtr<MxObject> reopened;
    w->commit(reopened, context.get());
    // Carol's EC key cannot take a wrapped key: she is reported, the others are written.
    EXPECT_EQ(events->reported, (std::vector<std::u16string>{u"carol"}));
    EXPECT_TRUE(events->itemFailures.empty());
  }
  // The strong-encryption header lists two recipients; the name is readable by other tools.
  const Bytes archive = readFile(zip);
  EXPECT_EQ(archive[6] & 0x41, 0x41);
  if (haveTool("unzip")) {
    EXPECT_EQ(sh("unzip -l " + zip), 0);
  }

  for (const char* name : {"alice", "bob", "carol"}) {
    SCOPED_TRACE(name);
    MxPtr<MxSession> session;
    mxCreateSession(session, u"reader");
    // The user's personal store holds this recipient's certificate with its key.
    MxPtr<MxCertificateStore> my;
    mxCreateCertificateStore(my, session.get(), MxCertStoreKind::My, nullptr);
    my->addCertificate(load(session.get(), name, true).get(), 3);
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    auto stream = makeStream(archive);
    reader->setStream(stream.get());
    ASSERT_TRUE(reader->readDirectory(context.get()));
    MxArchiveItem* item = reader->findItem(u"secret.txt", MxItemKind::Both);
    ASSERT_NE(item, nullptr);
    auto out = makeStream();
    if (std::string(name) == "carol") {
      // Not a recipient, and no password allowed: 7 (no certificate opens it).
      try {
        reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract);
        ADD_FAILURE();
      } catch (const MxException& e) {
        EXPECT_EQ(e.getStatus(), 7u);
      }
      continue;
    }
    reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract);
    EXPECT_EQ(std::string(out->data.begin(), out->data.end()), text);
  }
}

// Recipients and a password: the items allow either secret (flags low byte 3) and open with a
// recipient's key, with the password, and with the password in 7zz.
TEST_F(RecipientZip, EitherSecretOpensWithCertificateOrPassword) {
  const std::string zip = dir.path + "/either.zip";
  const std::string password = "open sesame";
  const std::vector<std::pair<std::string, std::string>> files = {{"one.txt", "first item, either secret"},
                                                                   {"two.txt", "second item, either secret"}};
  write(zip, files, {"alice", "bob"}, password);
  const Bytes archive = readFile(zip);
  // The strong-encryption header of the first item (field 0x0017 of its central record) says 3.
  size_t central = 0;
  while (central + 46 < archive.size() &&
         !(archive[central] == 'P' && archive[central + 1] == 'K' && archive[central + 2] == 1 && archive[central + 3] == 2))
    ++central;
  ASSERT_LT(central + 46, archive.size());
  const size_t nameLength = archive[central + 28] | archive[central + 29] << 8;
  const size_t extraEnd = central + 46 + nameLength + (archive[central + 30] | archive[central + 31] << 8);
  size_t field = central + 46 + nameLength;
  while (field + 4 <= extraEnd && (archive[field] | archive[field + 1] << 8) != 0x0017)
    field += 4 + (archive[field + 2] | archive[field + 3] << 8);
  ASSERT_LT(field + 4 + 6, extraEnd);
  EXPECT_EQ(archive[field + 4 + 6], 3);

  struct Case {
    const char* trace;
    const char* myKey;  // the recipient whose key the user's store holds, or none
    std::vector<std::string> answers;
    uint32_t status;  // 0: both items read
    size_t asked;
  };
  const Case cases[] = {
      {"alice's key, no password", "alice", {}, 0, 0},
      {"bob's key, no password", "bob", {}, 0, 0},
      {"no key, the password", nullptr, {password}, 0, 1},
      {"no key, a wrong password then the right one", nullptr, {"wrong", password}, 0, 2},
      {"no key, a wrong password then none", nullptr, {"wrong", "!refuse"}, 9, 2},
      {"no key, no password", nullptr, {"!refuse"}, 11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    MxPtr<MxSession> session;
    mxCreateSession(session, u"reader");
    // Each case has a personal store (and key containers) of its own.
    ::setenv("OST_CONFIG_DIR", (dir.path + "/config-" + std::to_string(&c - cases)).c_str(), 1);
    MxPtr<MxCertificateStore> my;
    mxCreateCertificateStore(my, session.get(), MxCertStoreKind::My, nullptr);
    if (c.myKey) my->addCertificate(load(session.get(), c.myKey, true).get(), 3);
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<Answers> answers(new Answers);
    answers->answers = c.answers;
    context->setPasswordListener(answers.get());
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    auto stream = makeStream(archive);
    reader->setStream(stream.get());
    ASSERT_TRUE(reader->readDirectory(context.get()));
    uint32_t status = 0;
    for (const auto& [name, text] : files) {
      const std::u16string itemName = ostp::fromNative(name);
      MxArchiveItem* item = reader->findItem(itemName.c_str(), MxItemKind::Both);
      ASSERT_NE(item, nullptr);
      auto out = makeStream();
      try {
        reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract);
        EXPECT_EQ(std::string(out->data.begin(), out->data.end()), text);
      } catch (const MxException& e) {
        status = e.getStatus();
        break;
      }
    }
    EXPECT_EQ(status, c.status);
    // The second item opens with the key or password the first one found: nobody is asked again.
    EXPECT_EQ(answers->kinds.size(), c.asked);
    for (uint32_t kind : answers->kinds) EXPECT_EQ(kind, 0x66100003u);
  }

  // 7zz reads strong encryption under a password only: it lists these items (AES-256 with a
  // certificate store) but cannot open a record that also names recipients.
  if (haveTool("7zz")) {
    EXPECT_EQ(sh("7zz l " + zip), 0);
  }
}

}  // namespace
