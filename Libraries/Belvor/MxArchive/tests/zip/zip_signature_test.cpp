// Item signatures: signed by ours and checked by openssl against the signer's certificate,
// signed by openssl and verified by ours, and the statuses that keep "verified" for a signer
// with a trusted chain: tampered data, a foreign self-signed signer, an expired signer, a weak
// hash, a missing or damaged certificate store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "CryptoTestSupport.h"
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxDelayArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxZipExtractArchive.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchive.h"
#include "archive/ExtractFileSet.h"
#include "crypto/CAVMethod.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoCert.h"
#include "ostplatform/utf.h"
#include "zip/MxZipCentralEnd.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipDS.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipExtractArchive.h"
#include "zip/ZipMultiStream.h"
#include "MxArchive/MxFileStream.h"

namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Debian's interpreter when it is there (a shim in front of another one starts slowly).
const std::string kPython = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Records the ends of the signature reports (op 20) and the verification events (21) as
// "op:status"; an event reaches a listener as a begin and an end.
struct Events : MxObjectImpl<MxArchiveListener> {
  std::vector<std::string> seen;
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override {
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    if (op == 20 || op == 21 || op == 12) seen.push_back(std::to_string(op) + ":" + std::to_string(status));
    return 0;
  }
};

// Answers every password request (an encrypted central directory) with the same password.
struct Passwords : MxObjectImpl<MxPasswordListener> {
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    out.assign("central secret", 14);
    return 0;
  }
};

// An extra field in the 4-byte-length form of the archive extra data record.
Bytes recordField(uint16_t id, const Bytes& data) {
  Bytes out = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The fields of a ZIP reader's archive extra data record: (id, data) in order.
std::vector<std::pair<uint16_t, std::string>> recordFields(MxObject* reader) {
  std::vector<std::pair<uint16_t, std::string>> out;
  auto* record = static_cast<MxZipCentralExtraData*>(reader->getInterface(MxIid::ZipExtract56));
  if (!record) return out;
  const uint8_t* p = record->getData();
  uint32_t remaining = record->getLength(), size = 0;
  uint16_t id = 0;
  while (p && remaining) {
    const uint8_t* data = record->nextField(p, &id, &size, &remaining);
    if (!data) break;
    out.emplace_back(id, std::string(data, data + size));
    remaining -= size;
    p = data + size;
  }
  return out;
}

struct ZipSignatureTest : ::testing::Test {
  std::string dir;
  MxPtr<MxSession> session;
  MxPtr<Passwords> passwords{new Passwords};
  // Of the last writeSigned: the reader its commit handed back, and what was reported
  // meanwhile.
  MxPtr<MxObject> reopened;
  MxPtr<Events> writeEvents;
  // When set, writeSigned hands it to the writer as the recipient store.
  MxPtr<MxCertificateStore> recipients;

  MxPtr<MxArchiveContext> newContext() {
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    context->setPasswordListener(passwords.get());
    return context;
  }

  void SetUp() override {
    dir = scratchFolder("zipsign");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    mxCreateSession(session, u"zip signatures");
    // A CA the root store trusts, a leaf it signed, a self-signed stranger, and a leaf of the
    // CA that expired years ago: made once for every test of the run (their processes share
    // them under a lock), copied into each test's folder. They stay in the build folder, and the
    // leaf and the stranger are valid for ten days: made again when either ends within a day.
    const std::string keys = std::string(OST_BINARY_DIR) + "/test-scratch/zipsign-keys";
    std::filesystem::create_directories(keys);
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 -subj /CN=Sign-CA "
        "-addext basicConstraints=critical,CA:true"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=Signer"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 10 -out leaf.pem"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days 10"
        " -subj /CN=Signer"
        " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
        "default_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf"
        " && : > index.txt && echo 21 > serial"
        " && openssl req -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj /CN=Old-Signer"
        " && openssl ca -batch -config ca.cnf -in old.csr -out old.pem -cert ca.pem -keyfile ca.key -notext"
        " -startdate 20200101000000Z -enddate 20210101000000Z"
        " && touch made";
    const std::string valid =
        "test -f made && openssl x509 -checkend 86400 -noout -in leaf.pem"
        " && openssl x509 -checkend 86400 -noout -in stranger.pem";
    ASSERT_EQ(runCommand("cd '" + keys + "' && flock lock sh -c \"{ " + valid + " || (" + make + "); } && cp *.pem *.key '" +
                         dir + "/'\" >/dev/null 2>&1"),
              0);
    MxPtr<MxCertificateStore> root;
    mxCreateCertificateStore(root, session.get(), 5, nullptr);
    root->addCertificate(load("ca", false).get(), 4);
  }
  void TearDown() override {
    session.reset();
    ::unsetenv("OST_CONFIG_DIR");
  }
  void openssl(const std::string& args) {
    ASSERT_EQ(runCommand("cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1"), 0) << args;
  }
  MxPtr<MxCertificate> load(const std::string& name, bool withKey = true) {
    MxPtr<MxCertificate> cert;
    const std::u16string pem = ostp::fromNative(dir + "/" + name + ".pem");
    const std::u16string key = ostp::fromNative(dir + "/" + name + ".key");
    mxCreateCertificateFromFile(cert, session.get(), pem.c_str(), withKey ? key.c_str() : nullptr);
    return cert;
  }
  static MxPtr<MxHashStream> hashesOf(const Bytes& data, const std::vector<uint16_t>& algorithms) {
    MxPtr<MxHashStream> h = mxCreateHashStream(nullptr, 0);
    for (uint16_t a : algorithms) h->addHashById(a);
    h->write(data.data(), static_cast<uint32_t>(data.size()));
    return h;
  }
  // The writer's side: the item signed over data by the signers; the archive's certificate
  // store travels as the 0x0014 field would.
  struct Signed {
    MxPtr<ZipArchiveItem> item;
    Bytes storeField;
  };
  Signed sign(const Bytes& data, const std::vector<ZipDS::Signer>& signers) {
    Signed out;
    out.item = createZipArchiveItem();
    ZipDS writer(session.get());
    MxPtr<MxHashStream> hashes = mxCreateHashStream(nullptr, 0);
    writer.prepareItemSigners(out.item.get(), hashes.get(), signers);
    hashes->write(data.data(), static_cast<uint32_t>(data.size()));
    writer.signItem(nullptr, nullptr, out.item.get(), hashes.get());
    CertStore* store = CertStore::from(writer.getStore());
    out.storeField = {1, 0};
    Bytes saved(store->sizeMax(0));
    saved.resize(store->save(saved.data(), static_cast<uint32_t>(saved.size()), 0));
    out.storeField.insert(out.storeField.end(), saved.begin(), saved.end());
    return out;
  }
  // The reader's side: loads the store from the field and verifies over data.
  std::vector<uint32_t> verify(ZipArchiveItem* item, const Bytes& storeField, const Bytes& data,
                               MxArchiveContext* context = nullptr) {
    item->addExtraField(ZipExtraId::CentralCertificates, storeField.data(),
                        static_cast<uint32_t>(storeField.size()));
    ZipDS reader(session.get());
    reader.loadFromItem(item);
    EXPECT_EQ(item->getExtraLength() > 0, item->getSignatureCount() > 0);  // the store field is gone
    MxPtr<MxHashStream> hashes = hashesOf(data, ZipDS::itemHashAlgorithms(item));
    ArchiveContext* own = context ? ExtractArchive::contextOf(context) : nullptr;
    return reader.verifyItemSignatures(own, u"item", item, hashes.get());
  }
  // A ZIP archive written by ours from files (name, content): the items signed by the item
  // signers, the central directory by the first central signer.
  std::string writeSigned(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::vector<std::string>& itemSigners,
                          const std::vector<std::string>& centralSigners, uint8_t placeholder = 0,
                          uint16_t centralMethod = 0, uint16_t centralAlgorithm = 0,
                          const Bytes& extraRecord = {}, uint64_t volumeSize = 0) {
    MxPtr<MxArchiveContext> context = newContext();
    writeEvents = MxPtr<Events>(new Events);
    context->addListener(writeEvents.get());
    MxPtr<MxArchiveOptionsCD> archiveOptions;
    mxCreateArchiveOptions(archiveOptions, 0);
    auto* central = static_cast<MxSignatureList*>(archiveOptions->getInterface(MxIid::SignatureList));
    for (const std::string& s : centralSigners) central->add(load(s).get(), ZipSignHash::Sha256, 0, 0);
    archiveOptions->setSigningFlags(static_cast<uint8_t>(0x04 | placeholder));
    if (centralMethod) archiveOptions->setCentralCompressMethod(centralMethod, 9, 0);
    if (centralAlgorithm) archiveOptions->setCentralEncryption(centralAlgorithm, 256, 0x4101);
    if (volumeSize) {
      archiveOptions->setVolumeSize(volumeSize);
      archiveOptions->setTempFolder(ostp::fromNative(dir).c_str());
    }
    MxPtr<MxItemOptions> itemOptions;
    mxCreateItemOptions(itemOptions, 0);
    auto* items = static_cast<MxSignatureList*>(itemOptions->getInterface(MxIid::SignatureList));
    for (const std::string& s : itemSigners) items->add(load(s).get(), ZipSignHash::Sha256, 0, 0);
    itemOptions->setStoreFlags(static_cast<uint8_t>(0x02 | placeholder));
    const std::string path = dir + "/" + name;
    try {
      write(path, context.get(), archiveOptions.get(), itemOptions.get(), files, extraRecord);
    } catch (const MxException& e) {
      ADD_FAILURE() << "status " << e.getStatus() << " at "
                    << ostp::toNative(e.getSourceFile() ? e.getSourceFile() : u"") << ":" << e.getSourceLine();
    }
    context->removeListener(writeEvents.get());
    return path;
  }
  void write(const std::string& path, MxArchiveContext* context, MxArchiveOptions* archiveOptions,
             MxItemOptions* itemOptions, const std::vector<std::pair<std::string, std::string>>& files,
             const Bytes& extraRecord = {}) {
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session.get(), context, ostp::fromNative(path).c_str(), nullptr,
                         archiveOptions);
    auto* zipWriter =
        static_cast<ZipCreateArchive*>(static_cast<MxCreateArchive*>(writer->getInterface(MxClsid::ZipCreateArchive)));
    if (!extraRecord.empty())
      zipWriter->loadArchiveExtraData(extraRecord.data(), static_cast<uint32_t>(extraRecord.size()));
    if (recipients) zipWriter->setSignatureStore(25, recipients.get());
    auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    for (const auto& [file, content] : files) {
      writeFileBytes(dir + "/" + file, bytesOf(content));
      adder->addFile(context, ostp::fromNative(dir + "/" + file).c_str(), nullptr,
                     ostp::fromNative(file).c_str(), itemOptions, nullptr, 7);
    }
    reopened.reset();
    writer->commit(reopened, context);
  }
  // Splits a written archive with python3 (not its zipfile module, which does not know the
  // signature record): per central record "name ids..." (its signature fields, sorted), each item's 0x0015 data as
  // sig-<name>, the central headers as central.bin and the signature record's data as
  // record.bin.
  std::string dissect(const std::string& zip) {
    const std::string script =
        "import sys,struct\n"
        "d=open(sys.argv[1],'rb').read(); o=sys.argv[2]\n"
        "e=d.rfind(b'PK\\x05\\x06')\n"
        "cnt,size,off=struct.unpack('<HII',d[e+10:e+20]); p=off\n"
        "for i in range(cnt):\n"
        "  assert d[p:p+4]==b'PK\\x01\\x02'\n"
        "  nl,el,cl=struct.unpack('<HHH',d[p+28:p+34]); name=d[p+46:p+46+nl].decode()\n"
        "  ex=d[p+46+nl:p+46+nl+el]; q=0; ids=[]\n"
        "  while q+4<=len(ex):\n"
        "    f,l=struct.unpack('<HH',ex[q:q+4])\n"
        "    if 0x14<=f<=0x19: ids.append('%04x'%f)\n"
        "    if f==0x15: open(o+'/sig-'+name,'wb').write(ex[q+4:q+4+l])\n"
        "    q+=4+l\n"
        "  print(name,*sorted(ids)); p+=46+nl+el+cl\n"
        "open(o+'/central.bin','wb').write(d[off:p]); r=d[p:off+size]\n"
        "if r: assert r[:4]==b'PK\\x05\\x05' and struct.unpack('<H',r[4:6])[0]==len(r)-6\n"
        "open(o+'/record.bin','wb').write(r[6:]); print('record', len(r))\n";
    writeFileBytes(dir + "/dissect.py", bytesOf(script));
    EXPECT_EQ(runCommand(kPython + " -S '" + dir + "/dissect.py' '" + zip + "' '" + dir + "' > '" + dir +
                         "/dissect.txt'"),
              0);
    const Bytes out = readFileBytes(dir + "/dissect.txt");
    return std::string(out.begin(), out.end());
  }
  // openssl's verdict on a saved signature record over the bytes of a file.
  bool opensslVerifies(const Bytes& record, const std::string& dataFile, const std::string& signer) {
    CAVMethod m;
    if (m.load(record.data(), static_cast<uint32_t>(record.size()), 0) != record.size()) return false;
    Bytes sig(static_cast<const uint8_t*>(m.signature.base()),
              static_cast<const uint8_t*>(m.signature.base()) + m.signature.size());
    std::reverse(sig.begin(), sig.end());
    writeFileBytes(dir + "/check.sig", sig);
    return runCommand("cd '" + dir + "' && openssl x509 -in " + signer + ".pem -pubkey -noout -out check.pub"
                      " && openssl dgst -sha256 -verify check.pub -signature check.sig '" + dataFile +
                      "' >/dev/null 2>&1") == 0;
  }
  // Our reader on a written archive: the reports (21 and 20 ends) of opening it, "|", and of
  // extracting each named item in turn.
  struct ReadBack {
    std::vector<std::string> seen;
    MxPtr<ZipExtractArchive> reader;
    MxPtr<MxArchiveContext> context;
    ZipArchiveItem* item(const char16_t* name) {
      MxArchiveItem* i = reader->findItem(name, MxItemKind::Both);
      return i ? static_cast<ZipArchiveItem*>(static_cast<MxArchiveItemUpdate*>(
                     i->getInterface(MxClsid::ZipArchiveItem)))
               : nullptr;
    }
  };
  // A split set is opened as a volume set by the name of its last volume.
  ReadBack readBack(const std::string& zip, const std::vector<const char16_t*>& extract, bool volumes = false) {
    ReadBack r;
    r.context = newContext();
    MxPtr<Events> events(new Events);
    r.context->addListener(events.get());
    MxPtr<MxStream> s;
    if (volumes)
      s = createZipMultiStream(r.context.get(), ostp::fromNative(zip).c_str(), nullptr, ~0ull, 0, nullptr, nullptr);
    else
      mxCreateFileStream(s, ostp::fromNative(zip).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                         MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    r.reader = createZipExtractArchive();
    r.reader->open(session.get(), nullptr, nullptr, nullptr);
    r.reader->setStream(s.get());
    EXPECT_TRUE(r.reader->readDirectory(r.context.get()));
    events->seen.push_back("|");
    for (const char16_t* name : extract) {
      MxArchiveItem* i = r.reader->findItem(name, MxItemKind::Both);
      EXPECT_NE(i, nullptr);
      if (!i) continue;
      MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
      r.reader->extractItemToStream(r.context.get(), i, sink.get(), MxOpenFlags::Extract);
    }
    r.seen = events->seen;
    r.context->removeListener(events.get());
    return r;
  }
  // An in-place update of a ZIP archive file (its reader reads with context).
  MxPtr<MxDelayArchive> openDelay(const std::string& zip, MxArchiveContext* context) {
    MxPtr<MxDelayArchive> d;
    MxPtr<MxStream> s;
    mxCreateFileStream(s, ostp::fromNative(zip).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                       MxFileAccess::OpenExisting, nullptr, nullptr, 0);
    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->setStream(s.get());
    EXPECT_TRUE(reader->readDirectory(context));
    createDelayArchive(d, session.get(), 255, static_cast<MxExtractArchive*>(reader.get()), nullptr);
    return d;
  }
  static std::vector<CAVMethod> records(ZipArchiveItem* item) {
    std::vector<CAVMethod> out;
    const uint8_t* p = item->getExtraData();
    uint32_t remaining = item->getExtraLength(), size = 0;
    uint16_t id = 0;
    while (p && remaining) {
      const uint8_t* data = item->nextExtraField(p, &id, &size, &remaining);
      if (!data) break;
      if (id == ZipExtraId::Signature) {
        out.emplace_back();
        out.back().load(data, size, 0);
      }
      remaining -= size;
      p = data + size;
    }
    return out;
  }
};

}  // namespace

TEST_F(ZipSignatureTest, OursCheckOutWithOpensslAndVerifyOnlyForATrustedSigner) {
  const Bytes data = bytesOf("the item's plain data, signed\n");
  writeFileBytes(dir + "/msg.bin", data);
  openssl("x509 -in leaf.pem -pubkey -noout -out leaf.pub");

  Signed s = sign(data, {{0, load("leaf")}});
  const std::vector<CAVMethod> recs = records(s.item.get());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].hashAlgorithm, ZipSignHash::Sha256);  // the default
  Bytes sig(static_cast<const uint8_t*>(recs[0].signature.base()),
            static_cast<const uint8_t*>(recs[0].signature.base()) + recs[0].signature.size());
  std::reverse(sig.begin(), sig.end());
  writeFileBytes(dir + "/sig.bin", sig);
  openssl("dgst -sha256 -verify leaf.pub -signature sig.bin msg.bin");

  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<Events> events(new Events);
  context->addListener(events.get());
  EXPECT_EQ(verify(s.item.get(), s.storeField, data, context.get()),
            std::vector<uint32_t>{ZipSignStatus::Verified});
  EXPECT_EQ(events->seen, (std::vector<std::string>{"21:0", "20:0"}));

  Bytes tampered = data;
  tampered[3] ^= 1;
  Signed again = sign(data, {{0, load("leaf")}});
  EXPECT_EQ(verify(again.item.get(), again.storeField, tampered),
            std::vector<uint32_t>{ZipSignStatus::Mismatch});
}

TEST_F(ZipSignatureTest, EachFailureHasItsStatus) {
  const Bytes data = bytesOf("data");
  struct Case {
    const char* signer;
    uint16_t hash;
    uint32_t status;
  };
  for (const Case& c : {Case{"stranger", 0, ZipSignStatus::UntrustedSigner},
                        Case{"old", 0, ZipSignStatus::SignerNotValid},
                        Case{"leaf", ZipSignHash::Sha1, ZipSignStatus::WeakHash},
                        Case{"leaf", ZipSignHash::Sha256, ZipSignStatus::Verified}}) {
    SCOPED_TRACE(c.signer);
    Signed s = sign(data, {{c.hash, load(c.signer)}});
    EXPECT_EQ(verify(s.item.get(), s.storeField, data), std::vector<uint32_t>{c.status});
  }
  // Without the store (or with a damaged one) the signer cannot be found.
  Signed s = sign(data, {{0, load("leaf")}});
  Bytes damaged = s.storeField;
  damaged.resize(damaged.size() / 2);
  EXPECT_EQ(verify(s.item.get(), damaged, data), std::vector<uint32_t>{ZipSignStatus::NoSignature});
}

// Two signers on one item; a record openssl signed verifies too.
TEST_F(ZipSignatureTest, TheirsVerifyAndSeveralSignersEachReport) {
  const Bytes data = bytesOf("shared data for two signers");
  writeFileBytes(dir + "/msg.bin", data);
  Signed s = sign(data, {{0, load("leaf")}, {0, load("stranger")}});
  EXPECT_EQ(s.item->getSignatureCount(), 2u);
  EXPECT_EQ(verify(s.item.get(), s.storeField, data),
            (std::vector<uint32_t>{ZipSignStatus::Verified, ZipSignStatus::UntrustedSigner}));

  openssl("dgst -sha256 -sign leaf.key -out theirs.bin msg.bin");
  Bytes theirs = readFileBytes(dir + "/theirs.bin");
  std::reverse(theirs.begin(), theirs.end());
  CAVMethod record;
  record.hashAlgorithm = ZipSignHash::Sha256;
  CryptoCert::from(load("leaf", false).get())->getCertificateID(record.signer);
  record.signature.assign(theirs.data(), static_cast<uint32_t>(theirs.size()));
  Bytes saved(record.sizeMax(0));
  saved.resize(record.save(saved.data(), static_cast<uint32_t>(saved.size()), 0));
  MxPtr<ZipArchiveItem> item = createZipArchiveItem();
  item->addExtraField(ZipExtraId::Signature, saved.data(), static_cast<uint32_t>(saved.size()));
  EXPECT_EQ(verify(item.get(), s.storeField, data), std::vector<uint32_t>{ZipSignStatus::Verified});

  // A record cut short is damaged, not a crash or a read past its field.
  MxPtr<ZipArchiveItem> cut = createZipArchiveItem();
  cut->addExtraField(ZipExtraId::Signature, saved.data(), 20);
  EXPECT_EQ(verify(cut.get(), s.storeField, data), std::vector<uint32_t>{ZipSignStatus::Damaged});
}

// The writer signs each item and the central directory: the first central record carries the
// signer store and the central signature field, the record after the central directory holds
// a signature openssl accepts over the central headers, each item's field one over its data.
// unzip and 7zz still extract the items, though they do not know the record (unzip warns, 7zz
// reports a header error); python3's zipfile refuses it. Without a central signer the
// archive is one that all three read cleanly.
TEST_F(ZipSignatureTest, WriterSignsItemsAndTheCentralDirectory) {
  const std::string zip = writeSigned("signed.zip", {{"a.txt", "first item\n"}, {"b.txt", std::string(3000, 'b')}},
                                      {"leaf"}, {"leaf"});
  const std::string listing = dissect(zip);
  EXPECT_NE(listing.find("a.txt 0014 0015 0016\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt 0015\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("record 0\n"), std::string::npos) << listing;
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/record.bin"), dir + "/central.bin", "leaf"));
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/sig-a.txt"), dir + "/a.txt", "leaf"));
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/sig-b.txt"), dir + "/b.txt", "leaf"));
  EXPECT_FALSE(opensslVerifies(readFileBytes(dir + "/sig-a.txt"), dir + "/b.txt", "leaf"));
  EXPECT_EQ(runCommand("unzip -t '" + zip + "' | grep -c 'testing: .*OK' | grep -qx 2"), 0);
  EXPECT_EQ(runCommand("cd '" + dir + "' && mkdir out && cd out && 7zz x '" + zip +
                       "' >/dev/null 2>&1; cmp a.txt ../a.txt && cmp b.txt ../b.txt"),
            0);

  // Without central signers only the items are signed; python3's zipfile reads that archive.
  const std::string items = writeSigned("items.zip", {{"c.txt", "third"}}, {"leaf", "stranger"}, {});
  const std::string itemListing = dissect(items);
  EXPECT_NE(itemListing.find("c.txt 0014 0015 0015\n"), std::string::npos) << itemListing;
  EXPECT_NE(itemListing.find("record 0\n"), std::string::npos) << itemListing;
  EXPECT_EQ(runCommand(kPython + " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                       "assert z.read('c.txt')==b'third'\" '" + items + "'"),
            0);
  EXPECT_EQ(runCommand("unzip -tq '" + items + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(runCommand("7zz t '" + items + "' >/dev/null 2>&1"), 0);

  // Nobody signs: no signature field, no signer store, no record.
  const std::string plain = dissect(writeSigned("plain.zip", {{"d.txt", "fourth"}}, {}, {}));
  EXPECT_NE(plain.find("d.txt\nrecord 0\n"), std::string::npos) << plain;
}

// Placeholder signatures keep the records' lengths with zero bytes.
TEST_F(ZipSignatureTest, PlaceholderSignaturesAreZeroBytes) {
  const std::string zip = writeSigned("zero.zip", {{"a.txt", "data"}}, {"leaf"}, {"leaf"}, 0x80);
  dissect(zip);
  for (const char* part : {"/record.bin", "/sig-a.txt"}) {
    SCOPED_TRACE(part);
    const Bytes saved = readFileBytes(dir + part);
    CAVMethod m;
    ASSERT_EQ(m.load(saved.data(), static_cast<uint32_t>(saved.size()), 0), saved.size());
    ASSERT_EQ(m.signature.size(), 256u);
    const auto* b = static_cast<const uint8_t*>(m.signature.base());
    EXPECT_TRUE(std::all_of(b, b + 256, [](uint8_t x) { return x == 0; }));
  }
}

// Our reader verifies what our writer signed: the central directory when it opens the
// archive, each item as it is extracted; the item answers for its signers.
TEST_F(ZipSignatureTest, ReaderVerifiesTheCentralDirectoryAndEachItem) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "first item\n"},
                                                                   {"b.txt", std::string(3000, 'b')}};
  const std::string zip = writeSigned("signed.zip", files, {"leaf"}, {"leaf"});
  ReadBack r = readBack(zip, {u"a.txt", u"b.txt"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"21:0", "20:0", "|", "21:0", "20:0", "21:0", "20:0"}));
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::Verified);

  // The signer store and central field never reach the item; the item names its signer.
  ZipArchiveItem* a = r.item(u"a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getSignatureCount(), 1u);
  MxPtr<MxCertificate> leaf = load("leaf", false), stranger = load("stranger", false);
  EXPECT_TRUE(a->isSignedBy(leaf.get(), ZipSignHash::Sha256));
  EXPECT_FALSE(a->isSignedBy(leaf.get(), ZipSignHash::Sha1));
  EXPECT_FALSE(a->isSignedBy(stranger.get(), ZipSignHash::Sha256));
  MxObject* signer = nullptr;
  uint16_t hash = 0;
  uint32_t flags = 0;
  ASSERT_NE(a->getSigner(&signer, 0, &hash, &flags), nullptr);
  EXPECT_TRUE(leaf->isSameCertificate(static_cast<MxCertificate*>(signer)));
  signer->release();
  EXPECT_EQ(hash, ZipSignHash::Sha256);
  EXPECT_EQ(flags & 3, 1u);  // verified on extraction
  EXPECT_EQ(a->getSigner(&signer, 1, &hash, &flags), nullptr);
  MxObject* certificates = nullptr;
  ASSERT_NE(a->getSignerCertificates(&certificates), nullptr);
  auto* it = static_cast<MxObjectIterator<MxCertificate>*>(certificates);
  MxPtr<MxCertificate> first, second;
  it->next(first);
  it->next(second);
  EXPECT_TRUE(first && leaf->isSameCertificate(first.get()));
  EXPECT_FALSE(second);
  certificates->release();
}

// Each failure of the central signature has its status: a changed central record, a foreign
// self-signed signer, an expired signer; an archive with signed items only has no central
// signature to report.
TEST_F(ZipSignatureTest, CentralSignatureFailuresHaveTheirStatus) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "one"}, {"b.txt", "two"}};
  const std::string zip = writeSigned("changed.zip", files, {"leaf"}, {"leaf"});
  dissect(zip);
  Bytes bytes = readFileBytes(zip);
  // The external attributes of b.txt's central record (its name ends 4 bytes before them
  // plus the fixed part): nothing but the central signature checks them.
  const Bytes central = readFileBytes(dir + "/central.bin");
  const auto at = std::search(bytes.begin(), bytes.end(), central.begin(), central.end()) - bytes.begin();
  const std::string name = "b.txt";
  const auto second = std::search(bytes.begin() + at + 46, bytes.end(), name.begin(), name.end()) - bytes.begin();
  bytes[second - 46 + 38] ^= 0x01;
  writeFileBytes(zip, bytes);
  EXPECT_EQ(readBack(zip, {u"b.txt"}).seen,
            (std::vector<std::string>{"21:5", "20:5", "|", "21:0", "20:0"}));

  struct Case {
    const char* signer;
    uint32_t status;
  };
  for (const Case& c : {Case{"stranger", ZipSignStatus::UntrustedSigner}, Case{"old", ZipSignStatus::SignerNotValid}}) {
    SCOPED_TRACE(c.signer);
    const std::string path = writeSigned(std::string(c.signer) + ".zip", files, {}, {c.signer});
    const std::string s = std::to_string(c.status);
    ReadBack r = readBack(path, {});
    EXPECT_EQ(r.seen, (std::vector<std::string>{"21:" + s, "20:" + s, "|"}));
    EXPECT_EQ(r.reader->verifySignature(r.context.get()), c.status);
  }

  const std::string items = writeSigned("items.zip", files, {"leaf"}, {});
  ReadBack r = readBack(items, {u"a.txt"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"|", "21:0", "20:0"}));
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::NoSignature);
}

// An in-place update of a signed archive: a copied item keeps its signature, which still finds
// its signer (the old archive's signer store goes into the new one); an item copied with copy
// mode 0x4000 and signing options loses its old signature and is signed anew; a file added
// with signing options is signed through the pending item's options. Only the copied item is
// signed by the leaf, so its report shows that the old store came along. unzip and 7zz read it.
TEST_F(ZipSignatureTest, UpdateKeepsCopiedSignaturesAndResignsOnRequest) {
  const std::string zip =
      writeSigned("update.zip", {{"a.txt", "first item\n"}, {"b.txt", std::string(3000, 'b')}}, {"leaf"}, {});
  MxPtr<MxArchiveContext> context = newContext();
  MxPtr<MxDelayArchive> d = openDelay(zip, context.get());
  ASSERT_TRUE(d);
  auto signingOptions = [&](const char* signer, uint16_t itemFlags) {
    MxPtr<MxItemOptions> o;
    mxCreateItemOptions(o, 0);
    static_cast<MxSignatureList*>(o->getInterface(MxIid::SignatureList))->add(load(signer).get(), ZipSignHash::Sha256, 0, 0);
    o->setStoreFlags(0x02);
    o->setItemFlags(static_cast<uint16_t>(o->getItemFlags() | itemFlags));
    return o;
  };
  MxArchiveItem* b = d->findItem(u"b.txt", MxItemKind::Files);
  ASSERT_NE(b, nullptr);
  MxPtr<MxDataLink> link;
  d->getItemLink(link, b);
  ASSERT_NE(d->replaceItem(context.get(), b, nullptr, nullptr, link.get(), signingOptions("stranger", 0x4000).get()),
            nullptr);
  writeFileBytes(dir + "/c.txt", bytesOf("third, added"));
  auto* adder = static_cast<MxArchiveAddFile*>(d->getInterface(MxClsid::CreateArchiveFile));
  ASSERT_NE(adder->addFile(context.get(), ostp::fromNative(dir + "/c.txt").c_str(), nullptr, u"c.txt",
                           signingOptions("old", 0).get(), nullptr, 7),
            nullptr);
  d->commit(context.get(), nullptr, nullptr, nullptr, nullptr, 0);
  d.reset();

  ReadBack r = readBack(zip, {u"a.txt", u"b.txt", u"c.txt"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"|", "21:0", "20:0", "21:1118", "20:1118", "21:1119", "20:1119"}));
  ZipArchiveItem* resigned = r.item(u"b.txt");
  ASSERT_NE(resigned, nullptr);
  EXPECT_EQ(resigned->getSignatureCount(), 1u);
  EXPECT_TRUE(resigned->isSignedBy(load("stranger", false).get(), ZipSignHash::Sha256));
  EXPECT_EQ(runCommand("unzip -tq '" + zip + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(runCommand("7zz t '" + zip + "' >/dev/null 2>&1"), 0);
}

// A set extraction from a ZIP reader ends with the report of its central signature (after
// each item's own), before the set's end; an archive without one reports nothing more.
TEST_F(ZipSignatureTest, ASetExtractionEndsWithTheCentralSignatureReport) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "one"}, {"b.txt", "two"}};
  struct Case {
    const char* name;
    std::vector<std::string> central;
    std::vector<std::string> seen;
  };
  const std::vector<std::string> items = {"21:0", "20:0", "21:0", "20:0"};
  for (const Case& c : {Case{"signed.zip", {"leaf"}, {"21:0", "20:0"}}, Case{"items.zip", {}, {}}}) {
    SCOPED_TRACE(c.name);
    const std::string zip = writeSigned(c.name, files, {"leaf"}, c.central);
    ReadBack r = readBack(zip, {});
    MxPtr<Events> events(new Events);
    r.context->addListener(events.get());
    const std::u16string out = ostp::fromNative(dir + "/out-" + c.name);
    ExtractFileSet set(r.context.get(), r.reader.get(), nullptr);
    EXPECT_EQ(set.extractFiles(u"*", out.c_str(), nullptr, nullptr, 7), 2u);
    std::vector<std::string> expected = items;
    expected.insert(expected.end(), c.seen.begin(), c.seen.end());
    expected.push_back("12:0");
    EXPECT_EQ(events->seen, expected);
    r.context->removeListener(events.get());
  }
}

// The reader's ZIP part and signature list answer for the central signature, and its
// positioned streams stand at the records they name.
TEST_F(ZipSignatureTest, ReaderPartsAnswerForTheCentralSignatureAndPlaceStreams) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "one"}, {"b.txt", "two"}};
  ReadBack r = readBack(writeSigned("signed.zip", files, {}, {"leaf"}), {});
  auto* zip = static_cast<MxZipExtractArchive*>(r.reader->getInterface(MxIid::ZipExtract34));
  auto* list = static_cast<MxSignatureList*>(r.reader->getInterface(MxIid::SignatureList));
  ASSERT_TRUE(zip && list);
  EXPECT_EQ(zip->getSignatureState(), 4u);
  MxPtr<MxCertificate> signer, listed;
  EXPECT_TRUE(zip->getSigner(signer));
  MxPtr<MxCertificate> leaf = load("leaf", false);
  EXPECT_TRUE(signer && leaf->isSameCertificate(signer.get()));
  MxPtr<MxCertificateStore> store;
  zip->getCertificateStore(store);
  ASSERT_TRUE(store);
  EXPECT_TRUE(mxFindCertificate(store.get(), leaf.get(), 0));
  EXPECT_EQ(list->count(), 1u);
  uint16_t hash = 0;
  uint32_t kind = 0;
  MxCertificate* answered = list->get(listed, 0, &hash, &kind);
  EXPECT_EQ(answered, listed.get());
  EXPECT_TRUE(listed && leaf->isSameCertificate(listed.get()));
  EXPECT_EQ(hash, ZipSignHash::Sha256);
  EXPECT_EQ(kind, 0x01u | 0x08u);
  EXPECT_EQ(list->add(leaf.get(), ZipSignHash::Sha256, 0, 0), 3u);

  // Each place begins with the record's signature (and the item's name where it has one).
  MxArchiveItem* b = r.reader->findItem(u"b.txt", MxItemKind::Both);
  ASSERT_NE(b, nullptr);
  struct Place {
    uint32_t what;
    MxArchiveItem* item;
    uint32_t signature;
    uint32_t nameAt;
  };
  for (const Place& p : {Place{MxZipPosition::LocalHeader, b, 0x04034B50, 30},
                         Place{MxZipPosition::CentralRecord, b, 0x02014B50, 46},
                         Place{MxZipPosition::EndRecord, nullptr, 0x06054B50, 0},
                         Place{MxZipPosition::SignatureRecord, nullptr, 0x05054B50, 0}}) {
    SCOPED_TRACE(p.what);
    MxPtr<MxStream> s;
    zip->getPositionedStream(s, r.context.get(), p.item, p.what);
    ASSERT_TRUE(s);
    uint8_t head[51] = {};
    ASSERT_EQ(s->read(head, p.nameAt ? p.nameAt + 5 : 4), p.nameAt ? p.nameAt + 5 : 4);
    EXPECT_EQ(head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24, p.signature);
    if (p.nameAt) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(head + p.nameAt), 5), "b.txt");
    }
  }
  MxPtr<MxStream> none;
  zip->getPositionedStream(none, r.context.get(), nullptr, 0x4000);
  EXPECT_FALSE(none);

  // Without a central signature: state 0, an empty list, no signer; the signature record's
  // place falls back to the end record.
  ReadBack plain = readBack(writeSigned("items.zip", files, {"leaf"}, {}), {});
  auto* plainZip = static_cast<MxZipExtractArchive*>(plain.reader->getInterface(MxIid::ZipExtract34));
  auto* plainList = static_cast<MxSignatureList*>(plain.reader->getInterface(MxIid::SignatureList));
  EXPECT_EQ(plainZip->getSignatureState(), 0u);
  EXPECT_FALSE(plainZip->getSigner(signer));
  EXPECT_FALSE(signer);
  EXPECT_EQ(plainList->count(), 0u);
  MxPtr<MxStream> end;
  plainZip->getPositionedStream(end, plain.context.get(), nullptr, MxZipPosition::SignatureRecord);
  ASSERT_TRUE(end);
  uint8_t head[4] = {};
  ASSERT_EQ(end->read(head, 4), 4u);
  EXPECT_EQ(head[2], 5);
  EXPECT_EQ(head[3], 6);
}

// A compressed central directory is signed through the archive extra data record in front of
// its first central header: openssl checks the record's signature over the decoded central
// directory, our reader verifies it (and each item) and reports a changed signature byte.
TEST_F(ZipSignatureTest, CompressedCentralDirectoryIsSignedThroughTheExtraDataRecord) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "first item\n"},
                                                                   {"b.txt", std::string(3000, 'b')}};
  const std::string zip = writeSigned("packed.zip", files, {"leaf"}, {"leaf"}, 0, 8);
  // Decodes the central directory (its Zip64 end record names method, sizes and hash): the
  // ids of the extra data record's fields, each central record's name with its signature
  // fields, and the record after it.
  const std::string script =
      "import sys,struct,zlib\n"
      "d=open(sys.argv[1],'rb').read(); o=sys.argv[2]\n"
      "l=d.rfind(b'PK\\x06\\x07'); z=struct.unpack('<Q',d[l+8:l+16])[0]\n"
      "assert d[z:z+4]==b'PK\\x06\\x06'\n"
      "size,off=struct.unpack('<QQ',d[z+40:z+56]); m,cs,us=struct.unpack('<HQQ',d[z+56:z+74])\n"
      "hid=struct.unpack('<H',d[z+80:z+82])[0]\n"
      "c=zlib.decompress(d[off:off+cs],-15); assert m==8 and len(c)==us\n"
      "open(o+'/central.bin','wb').write(c)\n"
      "assert c[:4]==b'PK\\x06\\x08'; n=struct.unpack('<I',c[4:8])[0]; x=c[8:8+n]; q=0; ids=[]\n"
      "while q<len(x):\n"
      "  f,fl=struct.unpack('<HI',x[q:q+6]); ids.append('%04x'%f); q+=6+fl\n"
      "print('extra',*ids,'hash %x'%hid); p=8+n\n"
      "while p<len(c):\n"
      "  assert c[p:p+4]==b'PK\\x01\\x02'\n"
      "  nl,el,cl=struct.unpack('<HHH',c[p+28:p+34]); e=c[p+46+nl:p+46+nl+el]; q=0; ids=[]\n"
      "  while q+4<=len(e):\n"
      "    f,fl=struct.unpack('<HH',e[q:q+4])\n"
      "    if 0x14<=f<=0x19: ids.append('%04x'%f)\n"
      "    q+=4+fl\n"
      "  print(c[p+46:p+46+nl].decode(),*ids); p+=46+nl+el+cl\n"
      "r=d[off+cs:off+size]; assert r[:4]==b'PK\\x05\\x05' and struct.unpack('<H',r[4:6])[0]==len(r)-6\n"
      "open(o+'/record.bin','wb').write(r[6:]); print('record',len(r))\n";
  writeFileBytes(dir + "/packed.py", bytesOf(script));
  ASSERT_EQ(runCommand(kPython + " -S '" + dir + "/packed.py' '" + zip + "' '" + dir + "' > '" + dir +
                       "/packed.txt'"),
            0);
  const Bytes listed = readFileBytes(dir + "/packed.txt");
  const std::string listing(listed.begin(), listed.end());
  EXPECT_NE(listing.find("extra 0016 0014 hash 800c\na.txt 0015\nb.txt 0015\nrecord "), std::string::npos)
      << listing;
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/record.bin"), dir + "/central.bin", "leaf"));

  ReadBack r = readBack(zip, {u"a.txt", u"b.txt"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"21:0", "20:0", "|", "21:0", "20:0", "21:0", "20:0"}));
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::Verified);
  ZipArchiveItem* a = r.item(u"a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getSignatureCount(), 1u);
  MxPtr<MxCertificateStore> store;
  static_cast<MxZipExtractArchive*>(r.reader.get())->getCertificateStore(store);
  EXPECT_TRUE(store && mxFindCertificate(store.get(), load("leaf", false).get(), 0));

  // The last byte of the signature changed: 5.
  Bytes bytes = readFileBytes(zip);
  const Bytes record = readFileBytes(dir + "/record.bin");
  const auto at = std::search(bytes.begin(), bytes.end(), record.begin(), record.end()) - bytes.begin();
  bytes[at + record.size() - 1] ^= 0x01;
  writeFileBytes(zip, bytes);
  EXPECT_EQ(readBack(zip, {}).seen, (std::vector<std::string>{"21:5", "20:5", "|"}));
}

// An in-place update of an archive signed over a plain, a compressed and an encrypted central
// directory. The old central signature covers the old directory only: an update whose options
// do not sign leaves the new directory unsigned (1105), one whose options sign it signs it
// anew; the copied items keep verifying either way. The fields of the old archive extra data
// record besides the signing ones are written again in front of a compressed or encrypted
// directory, and an encrypted one keeps its recipient store (0x0019, written for an encrypted
// directory only); a central signature field among the handed-over fields is never written
// again.
TEST_F(ZipSignatureTest, UpdateSignsTheNewCentralDirectoryOnlyWhenAskedAndKeepsTheRecordsFields) {
  using Fields = std::vector<std::pair<uint16_t, std::string>>;
  mxCreateCertificateStore(recipients, session.get(), 32, nullptr);
  recipients->addCertificate(load("stranger", false).get(), 4);
  auto recipientKept = [&](ZipExtractArchive* reader) {
    MxPtr<MxCertificateStore> store;
    static_cast<MxZipExtractArchive*>(reader)->getRecipients(store);
    return store && mxFindCertificate(store.get(), load("stranger", false).get(), 0);
  };
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "first item\n"},
                                                                   {"b.txt", std::string(3000, 'b')}};
  const Bytes foreign = recordField(0x7777, bytesOf("kept"));
  struct Kind {
    const char* name;
    uint16_t method;
    uint16_t algorithm;
  };
  for (const Kind& k : {Kind{"plain.zip", 0, 0}, Kind{"packed.zip", 8, 0}, Kind{"masked.zip", 0, 0x6610}}) {
    SCOPED_TRACE(k.name);
    const bool transformed = k.method || k.algorithm;
    const Fields kept = transformed ? Fields{{0x7777, "kept"}} : Fields{};
    const std::string zip = writeSigned(k.name, files, {"leaf"}, {"leaf"}, 0, k.method, k.algorithm,
                                        transformed ? foreign : Bytes{});
    {
      ReadBack r = readBack(zip, {});
      EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::Verified);
      EXPECT_EQ(recordFields(r.reader.get()), kept);
      EXPECT_EQ(recipientKept(r.reader.get()), k.algorithm != 0);
    }
    int added = 0;
    for (bool sign : {false, true}) {
      SCOPED_TRACE(sign ? "signed anew" : "not signed");
      MxPtr<MxArchiveContext> context = newContext();
      MxPtr<MxDelayArchive> d = openDelay(zip, context.get());
      ASSERT_TRUE(d);
      const std::string name = "new" + std::to_string(++added) + ".txt";
      writeFileBytes(dir + "/" + name, bytesOf("added by the update"));
      auto* adder = static_cast<MxArchiveAddFile*>(d->getInterface(MxClsid::CreateArchiveFile));
      ASSERT_NE(adder->addFile(context.get(), ostp::fromNative(dir + "/" + name).c_str(), nullptr,
                               ostp::fromNative(name).c_str(), nullptr, nullptr, 7),
                nullptr);
      // The update's options: compressed when the old directory was; an encrypted one stays
      // encrypted under its old key without asking.
      MxPtr<MxArchiveOptionsCD> options;
      mxCreateArchiveOptions(options, 0);
      if (k.method) options->setCentralCompressMethod(k.method, 9, 0);
      if (sign) {
        static_cast<MxSignatureList*>(options->getInterface(MxIid::SignatureList))
            ->add(load("leaf").get(), ZipSignHash::Sha256, 0, 0);
        options->setSigningFlags(0x04);
      }
      d->commit(context.get(), nullptr, nullptr, options.get(), nullptr, 0);
      d.reset();

      ReadBack r = readBack(zip, {u"a.txt", u"b.txt", ostp::fromNative(name).c_str()});
      std::vector<std::string> seen = {"|", "21:0", "20:0", "21:0", "20:0"};
      if (sign) seen.insert(seen.begin(), {"21:0", "20:0"});
      EXPECT_EQ(r.seen, seen);
      EXPECT_EQ(r.reader->verifySignature(r.context.get()),
                sign ? ZipSignStatus::Verified : ZipSignStatus::NoSignature);
      EXPECT_EQ(recordFields(r.reader.get()), kept);
      EXPECT_EQ(recipientKept(r.reader.get()), k.algorithm != 0);
    }
  }
  recipients.reset();

  // The writer drops the store and signature fields from what it is handed: an unsigned
  // directory does not claim the old signer.
  Bytes stale = recordField(ZipExtraId::CentralSignature, bytesOf("old signer"));
  stale.insert(stale.end(), foreign.begin(), foreign.end());
  ReadBack r = readBack(writeSigned("stale.zip", files, {"leaf"}, {}, 0, 8, 0, stale), {});
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::NoSignature);
  EXPECT_EQ(recordFields(r.reader.get()), (Fields{{0x7777, "kept"}}));
  MxPtr<ZipCreateArchive> writer = createZipCreateArchive();
  try {
    writer->loadArchiveExtraData(nullptr, 4);
    ADD_FAILURE() << "no data accepted";
  } catch (const MxException& e) {
    EXPECT_EQ(e.getStatus(), MxStatus::InvalidArgument);
  }
}

// The reader a commit hands back takes the writer's signing state over instead of verifying
// the central signature again (nothing is reported while it opens), and answers as a fresh
// reader of the file does: the same status, signer and state for a trusted, an untrusted and
// an expired signer, placeholder signatures, a compressed directory and an archive whose items
// alone are signed (1105); its items verify against the handed-over store.
TEST_F(ZipSignatureTest, CommitHandsItsSigningStateToTheReaderItReturns) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "one"}, {"b.txt", "two"}};
  struct Case {
    const char* name;
    const char* signer;  // of the central directory; the items are signed by the leaf
    uint8_t placeholder;
    uint16_t method;
    uint32_t status;
  };
  for (const Case& c : {Case{"leaf.zip", "leaf", 0, 0, ZipSignStatus::Verified},
                        Case{"stranger.zip", "stranger", 0, 0, ZipSignStatus::UntrustedSigner},
                        Case{"old.zip", "old", 0, 0, ZipSignStatus::SignerNotValid},
                        Case{"zero.zip", "leaf", 0x80, 0, ZipSignStatus::Mismatch},
                        Case{"packed.zip", "leaf", 0, 8, ZipSignStatus::Verified},
                        Case{"items.zip", nullptr, 0, 0, ZipSignStatus::NoSignature}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> central;
    if (c.signer) central.push_back(c.signer);
    const std::string zip = writeSigned(c.name, files, {"leaf"}, central, c.placeholder, c.method);
    EXPECT_TRUE(writeEvents->seen.empty()) << writeEvents->seen.front();
    ASSERT_TRUE(reopened);
    auto* handed = static_cast<ZipExtractArchive*>(static_cast<MxExtractArchive*>(
        reopened->getInterface(MxClsid::ZipExtractArchive)));
    ASSERT_NE(handed, nullptr);
    ReadBack fresh = readBack(zip, {});
    const std::string s = std::to_string(c.status);

    MxPtr<MxArchiveContext> context = newContext();
    MxPtr<Events> events(new Events);
    context->addListener(events.get());
    EXPECT_EQ(handed->verifySignature(context.get()), c.status);
    EXPECT_EQ(fresh.reader->verifySignature(context.get()), c.status);
    // (An archive without a central signature has nothing to report.)
    const std::vector<std::string> report =
        c.signer ? std::vector<std::string>{"21:" + s, "20:" + s} : std::vector<std::string>{};
    std::vector<std::string> twice = report;
    twice.insert(twice.end(), report.begin(), report.end());
    EXPECT_EQ(events->seen, twice);
    EXPECT_EQ(handed->getSignatureState(), fresh.reader->getSignatureState());
    MxPtr<MxCertificate> ours, theirs;
    EXPECT_EQ(handed->getSigner(ours), fresh.reader->getSigner(theirs));
    ASSERT_EQ(!ours, !theirs);
    if (ours) {
      EXPECT_TRUE(ours->isSameCertificate(theirs.get()));
    }
    EXPECT_EQ(handed->signatureObject()->getRecordOffset(), fresh.reader->signatureObject()->getRecordOffset());

    events->seen.clear();
    MxArchiveItem* a = handed->findItem(u"a.txt", MxItemKind::Files);
    ASSERT_NE(a, nullptr);
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
    handed->extractItemToStream(context.get(), a, sink.get(), MxOpenFlags::Extract);
    const std::string item = c.placeholder ? "5" : "0";
    EXPECT_EQ(events->seen, (std::vector<std::string>{"21:" + item, "20:" + item}));
    context->removeListener(events.get());
  }
}

// A signed split set whose central directory starts on an earlier volume than its end
// records: the directory is hashed as it is scanned across the volumes, so its signature
// verifies, and a changed record on the earlier volume does not. (zip -s 0 refuses to join
// the set at the signature record, as other tools stumble over it in one file.)
TEST_F(ZipSignatureTest, CentralSignatureOverASplitSet) {
  // Twelve signed items: their central records (the first with the signer store) need more
  // than one 4 KiB volume, so the directory cannot start on the volume of the end records.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "item " + std::to_string(i)});
  const std::string zip = writeSigned("set.zip", files, {"leaf"}, {"leaf"}, 0, 0, 0, {}, 4096);
  // The last volume's end record: its volume, the central directory's first volume and offset.
  const std::string script =
      "import sys,struct\n"
      "d=open(sys.argv[1],'rb').read(); e=d.rfind(b'PK\\x05\\x06')\n"
      "disk,cd=struct.unpack('<HH',d[e+4:e+8]); off=struct.unpack('<I',d[e+16:e+20])[0]\n"
      "print(disk,cd,off)\n";
  writeFileBytes(dir + "/end.py", bytesOf(script));
  ASSERT_EQ(runCommand(kPython + " -S '" + dir + "/end.py' '" + zip + "' > '" + dir + "/end.txt'"), 0);
  const Bytes endText = readFileBytes(dir + "/end.txt");
  unsigned disk = 0, centralDisk = 0;
  unsigned long centralOffset = 0;
  ASSERT_EQ(sscanf(std::string(endText.begin(), endText.end()).c_str(), "%u %u %lu", &disk, &centralDisk,
                   &centralOffset),
            3);
  ASSERT_LT(centralDisk, disk);

  ReadBack r = readBack(zip, {u"f0.txt", u"f11.txt"}, true);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"21:0", "20:0", "|", "21:0", "20:0", "21:0", "20:0"}));
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::Verified);
  EXPECT_EQ(r.reader->getVolumeCount(), disk + 1);
  // The places noted while the directory was read stand at their records on their volumes.
  auto* part = static_cast<MxZipExtractArchive*>(r.reader->getInterface(MxIid::ZipExtract34));
  for (uint32_t what : {MxZipPosition::CentralRecord, MxZipPosition::SignatureRecord}) {
    SCOPED_TRACE(what);
    MxPtr<MxStream> s;
    part->getPositionedStream(s, r.context.get(), r.reader->findItem(u"f0.txt", MxItemKind::Both), what);
    ASSERT_TRUE(s);
    uint8_t head[52] = {};
    ASSERT_EQ(s->read(head, sizeof head), sizeof head);
    EXPECT_EQ(head[2] | head[3] << 8, what == MxZipPosition::CentralRecord ? 0x0201 : 0x0505);
    if (what == MxZipPosition::CentralRecord) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 46), 6), "f0.txt");
    }
  }

  // The first central record's external attributes, on the earlier volume.
  char name[16];
  snprintf(name, sizeof name, "/set.z%02u", centralDisk + 1);
  Bytes volume = readFileBytes(dir + name);
  ASSERT_GT(volume.size(), centralOffset + 46);
  ASSERT_EQ(volume[centralOffset + 2], 1);
  volume[centralOffset + 38] ^= 0x01;
  writeFileBytes(dir + name, volume);
  ReadBack changed = readBack(zip, {}, true);
  EXPECT_EQ(changed.seen, (std::vector<std::string>{"21:5", "20:5", "|"}));
}

// A central signature field that is not wholly consumed (a byte after its record) leaves the
// version unknown (1111, kind bit 0x40 in the reader's list) unless the signature it carries
// verifies with a signer that fails its validity check: then the version counts as known
// and the outcome is the signer's status. No signature record follows here.
TEST_F(ZipSignatureTest, AnOverlongCentralFieldCountsAsKnownOnlyForAnInvalidSigner) {
  const Bytes data = bytesOf("what the central directory would hash");
  struct Case {
    const char* signer;
    bool known;
    uint32_t status;
  };
  for (const Case& c : {Case{"leaf", false, ZipSignStatus::UnknownVersion},
                        Case{"stranger", false, ZipSignStatus::UnknownVersion},
                        Case{"old", true, ZipSignStatus::SignerNotValid}}) {
    SCOPED_TRACE(c.signer);
    Signed s = sign(data, {{0, load(c.signer)}});
    Bytes field;
    const uint8_t* p = s.item->getExtraData();
    uint32_t remaining = s.item->getExtraLength(), size = 0;
    uint16_t id = 0;
    while (p && remaining) {
      const uint8_t* d = s.item->nextExtraField(p, &id, &size, &remaining);
      if (!d) break;
      if (id == ZipExtraId::Signature) field.assign(d, d + size);
      remaining -= size;
      p = d + size;
    }
    ASSERT_FALSE(field.empty());
    field.push_back(0);
    MxPtr<ZipArchiveItem> first = createZipArchiveItem();
    first->addExtraField(ZipExtraId::CentralCertificates, s.storeField.data(), static_cast<uint32_t>(s.storeField.size()));
    first->addExtraField(ZipExtraId::CentralSignature, field.data(), static_cast<uint32_t>(field.size()));

    MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
    reader->open(session.get(), nullptr, nullptr, nullptr);
    reader->addCertificate(load("ca", false).get());  // gives the reader its signing state
    ZipDS* ds = reader->signatureObject();
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->loadFromItem(first.get()) & (ZipDS::kCentralField | ZipDS::kVersionKnown), ZipDS::kCentralField);
    uint8_t noRecord[6] = {};
    MxPtr<MxStream> after = mxCreateMemoryStream(noRecord, sizeof noRecord);
    MxPtr<MxHashStream> hashes = hashesOf(data, {ZipSignHash::Sha256});
    ds->readSignatureRecord(nullptr, u"", after.get(), hashes->getHash(ZipSignHash::Sha256).get(), sizeof noRecord);
    EXPECT_EQ((ds->getFlags() & ZipDS::kVersionKnown) != 0, c.known);

    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    EXPECT_EQ(reader->verifySignature(context.get()), c.status);
    auto* list = static_cast<MxSignatureList*>(reader->getInterface(MxIid::SignatureList));
    MxPtr<MxCertificate> listed;
    uint32_t kind = 0;
    list->get(listed, 0, nullptr, &kind);
    EXPECT_EQ((kind & 0x40) == 0, c.known);
  }
}

// An encrypted central directory is signed through the archive extra data record as a
// compressed one is: our reader decrypts it, verifies the signature over the plain directory
// and each item; a wrong password ends the opening with 6, a changed signature byte is 5.
TEST_F(ZipSignatureTest, EncryptedCentralDirectoryIsSignedAndVerified) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "first item\n"},
                                                                   {"b.txt", std::string(3000, 'b')}};
  const std::string zip = writeSigned("masked.zip", files, {"leaf"}, {"leaf"}, 0, 0, 0x6610);
  const Bytes written = readFileBytes(zip);
  // The signer store (with the signer's name) travels inside the encrypted directory.
  const std::string signer = "Signer";
  EXPECT_EQ(std::search(written.begin(), written.end(), signer.begin(), signer.end()), written.end());

  ReadBack r = readBack(zip, {u"a.txt", u"b.txt"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"21:0", "20:0", "|", "21:0", "20:0", "21:0", "20:0"}));
  EXPECT_EQ(r.reader->verifySignature(r.context.get()), ZipSignStatus::Verified);
  ASSERT_NE(r.item(u"b.txt"), nullptr);
  EXPECT_EQ(r.item(u"b.txt")->getSignatureCount(), 1u);
  auto* end = static_cast<MxZipCentralEndCompress*>(r.reader->getInterface(MxIid::ZipCentralEndCompress));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->getCentralEncryption(nullptr, nullptr), 0x6610);

  // A wrong password, then none: 6.
  struct WrongThenNone : MxObjectImpl<MxPasswordListener> {
    uint32_t asked = 0;
    void* getInterface(uint32_t id) override {
      return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
    }
    int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
      if (asked++ > 0) return 1;
      out.assign("not the secret", 14);
      return 0;
    }
  };
  MxPtr<WrongThenNone> wrong(new WrongThenNone);
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  context->setPasswordListener(wrong.get());
  MxPtr<MxStream> s;
  mxCreateFileStream(s, ostp::fromNative(zip).c_str(), MxFileAccess::Read, MxFileAccess::ShareRead,
                     MxFileAccess::OpenExisting, nullptr, nullptr, 0);
  MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
  reader->open(session.get(), nullptr, nullptr, nullptr);
  reader->setStream(s.get());
  uint32_t status = 0;
  try {
    reader->readDirectory(context.get());
  } catch (const MxException& e) {
    status = e.getStatus();
  }
  EXPECT_EQ(status, 6u);
  EXPECT_EQ(wrong->asked, 2u);

  // The signature record follows the stored directory in the clear: its last byte changed, 5.
  Bytes bytes = written;
  const uint8_t recordSignature[] = {0x50, 0x4B, 0x05, 0x05};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(recordSignature), std::end(recordSignature));
  ASSERT_NE(at, bytes.end());
  const size_t size = static_cast<size_t>(at[4] | at[5] << 8);
  at[6 + static_cast<ptrdiff_t>(size) - 1] ^= 0x01;
  writeFileBytes(zip, bytes);
  EXPECT_EQ(readBack(zip, {}).seen, (std::vector<std::string>{"21:5", "20:5", "|"}));
}
