// Item signatures: signed by ours and checked by openssl against the signer's certificate,
// signed by openssl and verified by ours, and the statuses that keep "verified" for a signer
// with a trusted chain: tampered data, a foreign self-signed signer, an expired signer, a weak
// hash, a missing or damaged certificate store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "CryptoTestSupport.h"
#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxCertificate.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"
#include "archive/ArchiveContext.h"
#include "archive/ExtractArchive.h"
#include "crypto/CAVMethod.h"
#include "crypto/CertStore.h"
#include "crypto/CryptoCert.h"
#include "ostplatform/utf.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipDS.h"
#include "zip/ZipExtraFields.h"

namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records the ends of the signature reports (op 20) and the verification events (21) as
// "op:status"; an event reaches a listener as a begin and an end.
struct Events : MxObjectImpl<MxArchiveListener> {
  std::vector<std::string> seen;
  int32_t begin(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t) override { return 0; }
  int32_t progress(MxObject*, MxObject*, uint32_t, const char16_t*, uint64_t, uint64_t) override {
    return 0;
  }
  int32_t end(MxObject*, MxObject*, uint32_t op, const char16_t*, uint32_t status) override {
    if (op == 20 || op == 21) seen.push_back(std::to_string(op) + ":" + std::to_string(status));
    return 0;
  }
};

struct ZipSignatureTest : ::testing::Test {
  std::string dir;
  MxPtr<MxSession> session;

  void SetUp() override {
    dir = scratchFolder("zipsign");
    ::setenv("OST_CONFIG_DIR", (dir + "/config").c_str(), 1);
    mxCreateSession(session, u"zip signatures");
    // A CA the root store trusts, a leaf it signed, a self-signed stranger, and a leaf of the
    // CA that expired years ago.
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 -subj /CN=Sign-CA "
            "-addext basicConstraints=critical,CA:true");
    openssl("req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=Signer");
    openssl("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 10 -out leaf.pem");
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days 10 "
            "-subj /CN=Signer");
    writeFileBytes(dir + "/ca.cnf", bytesOf("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\n"
                                            "new_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
                                            "policy=p\n[p]\ncommonName=supplied\n"));
    writeFileBytes(dir + "/index.txt", {});
    writeFileBytes(dir + "/serial", bytesOf("21\n"));
    openssl("req -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj /CN=Old-Signer");
    openssl("ca -batch -config ca.cnf -in old.csr -out old.pem -cert ca.pem -keyfile ca.key -notext "
            "-startdate 20200101000000Z -enddate 20210101000000Z");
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
                          const std::vector<std::string>& centralSigners, uint8_t placeholder = 0) {
    MxPtr<MxArchiveContext> context;
    mxCreateArchiveContext(context, session.get());
    MxPtr<MxArchiveOptionsCD> archiveOptions;
    mxCreateArchiveOptions(archiveOptions, 0);
    auto* central = static_cast<MxSignatureList*>(archiveOptions->getInterface(MxIid::SignatureList));
    for (const std::string& s : centralSigners) central->add(load(s).get(), ZipSignHash::Sha256, 0, 0);
    archiveOptions->setSigningFlags(static_cast<uint8_t>(0x04 | placeholder));
    MxPtr<MxItemOptions> itemOptions;
    mxCreateItemOptions(itemOptions, 0);
    auto* items = static_cast<MxSignatureList*>(itemOptions->getInterface(MxIid::SignatureList));
    for (const std::string& s : itemSigners) items->add(load(s).get(), ZipSignHash::Sha256, 0, 0);
    itemOptions->setStoreFlags(static_cast<uint8_t>(0x02 | placeholder));
    const std::string path = dir + "/" + name;
    MxPtr<MxCreateArchiveFile> writer;
    createZipArchiveFile(writer, session.get(), context.get(), ostp::fromNative(path).c_str(), nullptr,
                         archiveOptions.get());
    auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
    for (const auto& [file, content] : files) {
      writeFileBytes(dir + "/" + file, bytesOf(content));
      adder->addFile(context.get(), ostp::fromNative(dir + "/" + file).c_str(), nullptr,
                     ostp::fromNative(file).c_str(), itemOptions.get(), nullptr, 7);
    }
    MxPtr<MxObject> reader;
    writer->commit(reader, context.get());
    return path;
  }
  // Splits a written archive with python3 (not its zipfile module, which does not know the
  // signature record): per central record "name ids...", each item's 0x0015 data as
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
        "    f,l=struct.unpack('<HH',ex[q:q+4]); ids.append('%04x'%f)\n"
        "    if f==0x15: open(o+'/sig-'+name,'wb').write(ex[q+4:q+4+l])\n"
        "    q+=4+l\n"
        "  print(name,*ids); p+=46+nl+el+cl\n"
        "open(o+'/central.bin','wb').write(d[off:p]); r=d[p:off+size]\n"
        "if r: assert r[:4]==b'PK\\x05\\x05' and struct.unpack('<H',r[4:6])[0]==len(r)-6\n"
        "open(o+'/record.bin','wb').write(r[6:]); print('record', len(r))\n";
    writeFileBytes(dir + "/dissect.py", bytesOf(script));
    EXPECT_EQ(runCommand("python3 '" + dir + "/dissect.py' '" + zip + "' '" + dir + "' > '" + dir +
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
// a signature openssl accepts over the central headers, each item's field one over its data;
// unzip and 7zz still read the archive.
TEST_F(ZipSignatureTest, WriterSignsItemsAndTheCentralDirectory) {
  const std::string zip = writeSigned("signed.zip", {{"a.txt", "first item\n"}, {"b.txt", std::string(3000, 'b')}},
                                      {"leaf"}, {"leaf"});
  const std::string listing = dissect(zip);
  EXPECT_NE(listing.find("a.txt 0014 0016 0015"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt 0015\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("record 0\n"), std::string::npos) << listing;
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/record.bin"), dir + "/central.bin", "leaf"));
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/sig-a.txt"), dir + "/a.txt", "leaf"));
  EXPECT_TRUE(opensslVerifies(readFileBytes(dir + "/sig-b.txt"), dir + "/b.txt", "leaf"));
  EXPECT_FALSE(opensslVerifies(readFileBytes(dir + "/sig-a.txt"), dir + "/b.txt", "leaf"));
  EXPECT_EQ(runCommand("unzip -tq '" + zip + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(runCommand("7zz t '" + zip + "' >/dev/null 2>&1"), 0);

  // Without central signers only the items are signed; python3's zipfile reads that archive.
  const std::string items = writeSigned("items.zip", {{"c.txt", "third"}}, {"leaf", "stranger"}, {});
  const std::string itemListing = dissect(items);
  EXPECT_NE(itemListing.find("c.txt 0015 0015\n"), std::string::npos) << itemListing;
  EXPECT_NE(itemListing.find("record 0\n"), std::string::npos) << itemListing;
  EXPECT_EQ(runCommand("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                       "assert z.read('c.txt')==b'third'\" '" + items + "'"),
            0);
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
