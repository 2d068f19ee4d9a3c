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
  if (haveTool("unzip")) EXPECT_EQ(sh("unzip -l " + zip), 0);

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
        reader->extractItemTo(context.get(), item, out.get(), MxOpenFlags::Extract);
        ADD_FAILURE();
      } catch (const MxException& e) {
        EXPECT_EQ(e.getStatus(), 7u);
      }
      continue;
    }
    reader->extractItemTo(context.get(), item, out.get(), MxOpenFlags::Extract);
    EXPECT_EQ(std::string(out->data.begin(), out->data.end()), text);
  }
}

}  // namespace
