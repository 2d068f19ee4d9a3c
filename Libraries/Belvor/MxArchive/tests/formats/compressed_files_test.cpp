// Files of one compressed member: gzip, bzip2 and compress (.Z), read and written against the
// real gzip, bzip2, pbzip2, compress and python3; and bzip2 as a ZIP compression method.
#include <gtest/gtest.h>

#include "FormatTestSupport.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "formats/BZip2CreateArchive.h"
#include "formats/BZip2ExtractArchive.h"
#include "formats/CompressLZWExtractArchive.h"
#include "formats/GZipArchiveItem.h"
#include "formats/GZipCreateArchive.h"
#include "formats/GZipExtractArchive.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipExtractArchive.h"

using namespace fmttest;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");
const std::string kPython = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// The name of the one member of a file with that name and content.
template <class Reader>
std::string memberName(Fixture& f, MxPtr<Reader> reader, const std::string& fileName, const std::string& shell) {
  const std::string path = f.dir / fileName;
  EXPECT_EQ(sh(shell + " > '" + path + "'"), 0) << shell;
  MxPtr<MxStream> s = Fixture::fileStream(path);
  if (!f.open(reader.get(), s.get())) return "<none>";
  MxArchiveItem* item = f.first(reader.get());
  return item ? narrow(item->getName()) : "<none>";
}

template <class Writer>
std::string writeOne(Fixture& f, MxPtr<Writer> writer, const std::string& path, const std::string& name,
                     const std::string& data) {
  MxPtr<MxStream> out = Fixture::fileStream(path, true);
  f.create(writer.get(), out.get());
  auto in = makeStream(bytesOf(data));
  writer->addItem(f.context.get(), fileStat(name, data.size()), nullptr, in.get(), nullptr);
  MxPtr<MxObject> reader;
  writer->commit(reader, f.context.get());
  return path;
}

// Copies the reader's first item into a new file through the writer's copy; answers its bytes.
template <class Writer>
std::string copyFirst(Fixture& f, MxPtr<Writer> writer, MxExtractArchive* reader, const std::string& path) {
  MxPtr<MxStream> out = Fixture::fileStream(path, true);
  f.create(writer.get(), out.get());
  EXPECT_NE(writer->addItemFrom(f.context.get(), reader, f.first(reader), nullptr, nullptr, nullptr), nullptr);
  MxPtr<MxObject> done;
  writer->commit(done, f.context.get());
  out.reset();
  return fileText(path);
}

class Passwords : public MxObjectImpl<MxPasswordListener> {
 public:
  void* getInterface(uint32_t id) override {
    return id == MxIid::PasswordListener ? static_cast<MxPasswordListener*>(this) : nullptr;
  }
  int32_t getPassword(MxObject*, MxStat*, uint32_t, uint32_t, uint32_t, MxBuffer& out, MxBuffer*) override {
    out.assign("PW", 2);
    return 0;
  }
};

}  // namespace

TEST(GZipFiles, MemberNames) {
  Fixture f;
  struct Case {
    const char* file;
    const char* expected;
  };
  // Without a stored name the member is named after the archive file.
  for (const Case& c : {Case{"backup[2].tar.gz", "backup.tar"}, Case{"report[2].gz", "report"},
                        Case{"photo.tgz", "photo.tar"}, Case{"notes", "notes.out"}, Case{"x.bin", "x.bin.out"},
                        Case{"LOG.GZIP", "LOG"}}) {
    EXPECT_EQ(memberName(f, createGZipExtractArchive(), c.file, "echo hi | gzip -n"), c.expected) << c.file;
  }
  // A stored name is kept; only its last component counts.
  EXPECT_EQ(memberName(f, createGZipExtractArchive(), "other.gz", "cd " + kCorpus + " && gzip -N -c alice29.txt"),
            "alice29.txt");
  // A stream without a name.
  auto plain = makeStream(readFile(f.dir / "notes"));
  MxPtr<GZipExtractArchive> nameless = createGZipExtractArchive();
  ASSERT_TRUE(f.open(nameless.get(), plain.get()));
  EXPECT_EQ(narrow(f.first(nameless.get())->getName()), "data");
}

TEST(GZipFiles, ReadsWhatGzipWritesWithEveryHeaderField) {
  Fixture f;
  const std::string text = fileText(kCorpus + "alice29.txt");
  ASSERT_EQ(sh("cd " + kCorpus + " && gzip -9 -N -c alice29.txt > " + f.dir / "a.gz"), 0);
  MxPtr<GZipExtractArchive> reader = createGZipExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(f.dir / "a.gz");
  ASSERT_TRUE(f.open(reader.get(), s.get()));
  MxArchiveItem* item = f.first(reader.get());
  EXPECT_EQ(item->getSize(), text.size());
  EXPECT_EQ(item->getInfoMask() & 0x10020u, 0x10020u);
  EXPECT_TRUE(f.contents(reader.get())["alice29.txt"] == text) << "alice29.txt";
  EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{0});

  // FEXTRA, FNAME, FCOMMENT and FHCRC together: the data start after all of them.
  Bytes packed = readFile(f.dir / "a.gz");
  size_t nameEnd = 10;
  while (packed[nameEnd] != 0) ++nameEnd;
  Bytes rebuilt(packed.begin(), packed.begin() + 10);
  rebuilt[3] = 0x04 | 0x08 | 0x10 | 0x02;
  for (uint8_t b : {uint8_t{4}, uint8_t{0}, uint8_t{'A'}, uint8_t{'B'}, uint8_t{0}, uint8_t{0}}) rebuilt.push_back(b);        // XLEN 4, one empty subfield
  rebuilt.insert(rebuilt.end(), packed.begin() + 10, packed.begin() + static_cast<long>(nameEnd) + 1);
  for (char c : std::string("a comment")) rebuilt.push_back(static_cast<uint8_t>(c));
  rebuilt.push_back(0);
  rebuilt.push_back(0x12);
  rebuilt.push_back(0x34);  // header CRC, skipped
  rebuilt.insert(rebuilt.end(), packed.begin() + static_cast<long>(nameEnd) + 1, packed.end());
  auto m = makeStream(rebuilt);
  MxPtr<GZipExtractArchive> second = createGZipExtractArchive();
  ASSERT_TRUE(f.open(second.get(), m.get()));
  EXPECT_EQ(narrow(f.first(second.get())->getName()), "alice29.txt");
  EXPECT_TRUE(f.contents(second.get())["alice29.txt"] == text) << "alice29.txt";
}

TEST(GZipFiles, SeveralMembersAndTheirChecks) {
  Fixture f;
  const std::string a = fileText(kCorpus + "alice29.txt"), b = fileText(kCorpus + "asyoulik.txt");
  ASSERT_EQ(sh("gzip -c " + kCorpus + "alice29.txt > " + f.dir / "two.gz"), 0);
  ASSERT_EQ(sh("gzip -c " + kCorpus + "asyoulik.txt >> " + f.dir / "two.gz"), 0);
  MxPtr<GZipExtractArchive> reader = createGZipExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(f.dir / "two.gz");
  ASSERT_TRUE(f.open(reader.get(), s.get()));
  EXPECT_TRUE(f.contents(reader.get())["alice29.txt"] == a + b);
  EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{0});

  // A damaged CRC in the second member, a flipped bit in its data and a file cut before its
  // last trailer are reported and fail the copy: extracted to disk, the open works but no file
  // is kept and none is counted.
  const Bytes whole = readFile(f.dir / "two.gz");
  Bytes crc = whole, flipped = whole;
  crc[crc.size() - 6] ^= 0xFF;
  flipped[flipped.size() - 2000] ^= 0x10;
  const Bytes cut(whole.begin(), whole.end() - 5);
  for (const Bytes& data : {crc, flipped, cut}) {
    auto m = makeStream(data);
    f.listener->ends.clear();
    MxPtr<GZipExtractArchive> damaged = createGZipExtractArchive();
    ASSERT_TRUE(f.open(damaged.get(), m.get()));
    EXPECT_EQ(statusOf([&] { f.contents(damaged.get()); }), 1002u);
    EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{1002});
    writeBytes(f.dir / "bad.gz", data);
    const std::string out = f.dir / "out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "bad.gz");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(out));
  }

  // Not a gzip file: the directory cannot be read.
  auto junk = makeStream(bytesOf("PK\x03\x04 not gzip"));
  MxPtr<GZipExtractArchive> none = createGZipExtractArchive();
  EXPECT_FALSE(f.open(none.get(), junk.get()));
  auto method = makeStream(Bytes{0x1F, 0x8B, 9, 0, 0, 0, 0, 0, 0, 3});
  MxPtr<GZipExtractArchive> other = createGZipExtractArchive();
  EXPECT_FALSE(f.open(other.get(), method.get()));
  EXPECT_EQ(f.listener->of(10).back(), 1302u);
}

TEST(GZipFiles, WrittenForGzipAndPython) {
  Fixture f;
  const std::string text = fileText(kCorpus + "lcet10.txt");
  const std::string path = writeOne(f, createGZipCreateArchive(), f.dir / "out.gz", "folder/lcet10.txt", text);
  EXPECT_EQ(sh("gzip -t " + path), 0);
  EXPECT_EQ(run("gzip -dc " + path), text);
  // The stored name is the last component; FNAME is set only with a name.
  EXPECT_NE(run("gzip -lvN " + path).find("lcet10.txt"), std::string::npos);
  const std::string emptyName = writeOne(f, createGZipCreateArchive(), f.dir / "e.gz", "", "abc");
  EXPECT_EQ(readFile(emptyName)[3] & 0x08, 0);
  EXPECT_EQ(run("gzip -dc " + emptyName), "abc");
  EXPECT_EQ(run(kPython + " -c \"import gzip; print(len(gzip.open('" + path + "').read()))\""),
            std::to_string(text.size()) + "\n");
}

TEST(GZipFiles, OneMemberOnly) {
  Fixture f;
  MxPtr<GZipCreateArchive> writer = createGZipCreateArchive();
  MxPtr<MxStream> out = Fixture::fileStream(f.dir / "one.gz", true);
  f.create(writer.get(), out.get());
  MxPtr<MxObject> reader;
  // Nothing written yet: nothing to commit.
  EXPECT_MX_STATUS(writer->commit(reader, f.context.get()), 1012u);
  EXPECT_EQ(writer->addFolder(f.context.get(), fileStat("dir/", 0), nullptr, nullptr), nullptr);
  auto a = makeStream(bytesOf("first"));
  writer->addItem(f.context.get(), fileStat("a.txt", 5), nullptr, a.get(), nullptr);
  auto b = makeStream(bytesOf("second"));
  EXPECT_MX_STATUS(writer->addItem(f.context.get(), fileStat("b.txt", 6), nullptr, b.get(), nullptr), 1005u);
  writer->commit(reader, f.context.get());
  ASSERT_TRUE(reader);
  auto* opened = static_cast<MxExtractArchive*>(reader->getInterface(MxIid::ExtractArchive));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ((f.contents(opened)["a.txt"]), "first");
  EXPECT_EQ(run("gzip -dc " + f.dir / "one.gz"), "first");
}

TEST(BZip2Files, BothWaysAndNames) {
  Fixture f;
  const std::string text = fileText(kCorpus + "alice29.txt");
  struct Case {
    const char* file;
    const char* expected;
  };
  for (const Case& c : {Case{"data.tbz2", "data.tar"}, Case{"archive[1].bz2", "archive"},
                        Case{"log.txt", "log.txt.out"}, Case{"x.TBZ", "x.tar"}}) {
    EXPECT_EQ(memberName(f, createBZip2ExtractArchive(), c.file, "bzip2 -c " + kCorpus + "alice29.txt"), c.expected)
        << c.file;
  }
  // A file that does not start with "BZ" holds no bzip2 member.
  MxPtr<BZip2ExtractArchive> none = createBZip2ExtractArchive();
  auto junk = makeStream(bytesOf("BAD data"));
  EXPECT_FALSE(f.open(none.get(), junk.get()));

  // Ours for bzip2; the size is unknown until the member is expanded.
  const std::string path = writeOne(f, createBZip2CreateArchive(), f.dir / "ours.bz2", "alice29.txt", text);
  EXPECT_EQ(run("bzip2 -dc " + path), text);
  MxPtr<BZip2ExtractArchive> reader = createBZip2ExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(path);
  ASSERT_TRUE(f.open(reader.get(), s.get()));
  EXPECT_EQ(f.first(reader.get())->getInfoMask() & 0x20, 0u);
  EXPECT_TRUE(f.contents(reader.get())["ours"] == text) << "ours";
  EXPECT_EQ(f.first(reader.get())->getSize(), text.size());

  // Several streams, as pbzip2 or concatenation write them, are one member.
  const std::string b = fileText(kCorpus + "asyoulik.txt");
  ASSERT_EQ(sh("bzip2 -c " + kCorpus + "alice29.txt > " + f.dir / "two.bz2"), 0);
  ASSERT_EQ(sh("bzip2 -c " + kCorpus + "asyoulik.txt >> " + f.dir / "two.bz2"), 0);
  MxPtr<BZip2ExtractArchive> two = createBZip2ExtractArchive();
  MxPtr<MxStream> s2 = Fixture::fileStream(f.dir / "two.bz2");
  ASSERT_TRUE(f.open(two.get(), s2.get()));
  EXPECT_TRUE(f.contents(two.get())["two"] == text + b) << "two";
  if (sh("command -v pbzip2 >/dev/null") == 0) {
    ASSERT_EQ(sh("pbzip2 -b1 -c " + kCorpus + "lcet10.txt > " + f.dir / "par.bz2"), 0);
    MxPtr<BZip2ExtractArchive> par = createBZip2ExtractArchive();
    MxPtr<MxStream> s3 = Fixture::fileStream(f.dir / "par.bz2");
    ASSERT_TRUE(f.open(par.get(), s3.get()));
    EXPECT_TRUE(f.contents(par.get())["par"] == fileText(kCorpus + "lcet10.txt")) << "par";
  }
}

TEST(CompressFiles, ListsOneMemberAndExpandsIt) {
  Fixture f;
  const std::string text = fileText(kCorpus + "alice29.txt");
  ASSERT_EQ(sh("compress -c " + kCorpus + "alice29.txt > " + f.dir / "report.txt.Z"), 0);
  MxPtr<CompressLZWExtractArchive> reader = createCompressLZWExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(f.dir / "report.txt.Z");
  ASSERT_TRUE(f.open(reader.get(), s.get()));
  MxArchiveItem* item = f.first(reader.get());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(narrow(item->getName()), "report.txt");
  EXPECT_EQ(item->getInfoMask(), 0x1E004Bu);
  EXPECT_EQ(item->getMethod(), 0x10000u);
  EXPECT_TRUE(f.contents(reader.get())["report.txt"] == text) << "report.txt";
  EXPECT_EQ(item->getInfoMask(), 0x1E006Bu);
  EXPECT_EQ(item->getSize(), text.size());

  EXPECT_EQ(memberName(f, createCompressLZWExtractArchive(), "report.gz", "compress -c " + kCorpus + "alice29.txt"),
            "report.gz.out");
  // Data that are no compress data fail only when expanded.
  MxPtr<CompressLZWExtractArchive> junk = createCompressLZWExtractArchive();
  auto m = makeStream(bytesOf("not compressed"));
  ASSERT_TRUE(f.open(junk.get(), m.get()));
  EXPECT_EQ(narrow(f.first(junk.get())->getName()), "data");
  auto sink = makeStream();
  EXPECT_MX_STATUS(junk->extractItemToStream(f.context.get(), f.first(junk.get()), sink.get(), 0xE), 404u);
}

TEST(ZipBZip2Method, WrittenAndReadBothWays) {
  Fixture f;
  ziptest::writeFile(f.dir / "in.txt", fileText(kCorpus + "asyoulik.txt"));
  // Ours, method 12, for python3's zipfile.
  MxPtr<MxCreateArchiveFile> writer;
  createZipArchiveFile(writer, f.session.get(), f.context.get(), wide(f.dir / "ours.zip").c_str(), nullptr, nullptr);
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setCompressMethod(12, 9, 0);
  auto* adder = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
  ASSERT_NE(adder->addFile(f.context.get(), wide(f.dir / "in.txt").c_str(), nullptr, u"in.txt", options.get(), nullptr, 7),
            nullptr);
  MxPtr<MxObject> done;
  writer->commit(done, f.context.get());
  EXPECT_EQ(run(kPython + " -c \"import zipfile,hashlib; z=zipfile.ZipFile('" + f.dir / "ours.zip" +
                "'); i=z.getinfo('in.txt'); print(i.compress_type, hashlib.sha1(z.read('in.txt')).hexdigest())\""),
            "12 " + run("sha1sum " + f.dir / "in.txt | cut -c1-40"));
  // python3's, read by ours.
  ASSERT_EQ(sh(kPython + " -c \"import zipfile; z=zipfile.ZipFile('" + f.dir / "theirs.zip" +
               "','w',zipfile.ZIP_BZIP2); z.write('" + f.dir / "in.txt" + "','in.txt'); z.close()\""),
            0);
  MxPtr<ZipExtractArchive> reader = createZipExtractArchive();
  MxPtr<MxStream> s = Fixture::fileStream(f.dir / "theirs.zip");
  ASSERT_TRUE(f.open(reader.get(), s.get()));
  EXPECT_EQ(f.first(reader.get())->getMethod(), 12u);
  EXPECT_TRUE(f.contents(reader.get())["in.txt"] == fileText(kCorpus + "asyoulik.txt")) << "in.txt";
}

// A member copied from a file of the same format, or from a ZIP item of the same method, keeps
// its compressed bytes; other sources are compressed anew.
TEST(CompressedFileCopies, StoredDataTakenAsTheyAre) {
  Fixture f;
  const std::string text = fileText(kCorpus + "alice29.txt");
  // gzip into gzip: our header, then the source's deflated data and trailer unchanged.
  ASSERT_EQ(sh("cd " + kCorpus + " && gzip -9 -N -c alice29.txt > " + f.dir / "src.gz"), 0);
  MxPtr<GZipExtractArchive> gz = createGZipExtractArchive();
  MxPtr<MxStream> gs = Fixture::fileStream(f.dir / "src.gz");
  ASSERT_TRUE(f.open(gz.get(), gs.get()));
  const std::string copied = copyFirst(f, createGZipCreateArchive(), gz.get(), f.dir / "copy.gz");
  const std::string source = fileText(f.dir / "src.gz");
  MxPtr<GZipExtractArchive> back = createGZipExtractArchive();
  MxPtr<MxStream> bs = Fixture::fileStream(f.dir / "copy.gz");
  ASSERT_TRUE(f.open(back.get(), bs.get()));
  EXPECT_EQ(narrow(f.first(back.get())->getName()), "alice29.txt");
  EXPECT_TRUE(copied.substr(f.first(back.get())->getDataOffset(0)) == source.substr(f.first(gz.get())->getDataOffset(0)));
  EXPECT_EQ(sh("gzip -t " + f.dir / "copy.gz"), 0);
  EXPECT_TRUE(run("gzip -dc " + f.dir / "copy.gz") == text);

  // bzip2 into bzip2: the file itself (at a level a new compression would not use).
  ASSERT_EQ(sh("bzip2 -1 -c " + kCorpus + "alice29.txt > " + f.dir / "src.bz2"), 0);
  MxPtr<BZip2ExtractArchive> bz = createBZip2ExtractArchive();
  MxPtr<MxStream> zs = Fixture::fileStream(f.dir / "src.bz2");
  ASSERT_TRUE(f.open(bz.get(), zs.get()));
  EXPECT_TRUE(copyFirst(f, createBZip2CreateArchive(), bz.get(), f.dir / "copy.bz2") == fileText(f.dir / "src.bz2"));
  EXPECT_EQ(sh("bzip2 -t " + f.dir / "copy.bz2"), 0);
  EXPECT_TRUE(run("bzip2 -dc " + f.dir / "copy.bz2") == text);

  // ZIP items: deflated (zip -9) into gzip with a trailer of its own, bzip2 (python3, level 1)
  // into bzip2, stored into gzip compressed anew.
  ASSERT_EQ(sh("cd " + kCorpus + " && zip -q -9 " + f.dir / "d.zip" + " alice29.txt && zip -q -0 " + f.dir / "s.zip" +
               " alice29.txt"),
            0);
  ASSERT_EQ(sh(kPython + " -c \"import zipfile; z=zipfile.ZipFile('" + f.dir / "b.zip" +
               "','w',zipfile.ZIP_BZIP2,compresslevel=1); z.write('" + kCorpus + "alice29.txt','alice29.txt'); z.close()\""),
            0);
  struct Case {
    const char* zip;
    const char* out;
    uint32_t method;
    bool raw;
  };
  for (const Case& c : {Case{"d.zip", "z.gz", 8, true}, Case{"b.zip", "z.bz2", 12, true}, Case{"s.zip", "s.gz", 0, false}}) {
    MxPtr<ZipExtractArchive> zip = createZipExtractArchive();
    MxPtr<MxStream> in = Fixture::fileStream(f.dir / c.zip);
    ASSERT_TRUE(f.open(zip.get(), in.get())) << c.zip;
    MxArchiveItem* item = f.first(zip.get());
    ASSERT_EQ(item->getMethod(), c.method) << c.zip;
    const bool gzip = std::string(c.out).ends_with(".gz");
    const std::string out = f.dir / c.out;
    const std::string bytes = gzip ? copyFirst(f, createGZipCreateArchive(), zip.get(), out)
                                   : copyFirst(f, createBZip2CreateArchive(), zip.get(), out);
    const std::string tool = gzip ? "gzip" : "bzip2";
    EXPECT_EQ(sh(tool + " -t " + out), 0) << c.out;
    EXPECT_TRUE(run(tool + " -dc " + out) == text) << c.out;
    if (!c.raw) continue;
    // Header (gzip: 10 bytes and the name), the item's stored bytes, gzip's trailer.
    const uint64_t header = gzip ? 10 + std::string("alice29.txt").size() + 1 : 0;
    EXPECT_EQ(bytes.size(), header + item->getCompressedSize() + (gzip ? 8 : 0)) << c.out;
  }

  // An AES item keeps no CRC (7zz stores 0): its data are decoded and compressed anew, so the
  // gzip trailer is right.
  ASSERT_EQ(sh("cd " + kCorpus + " && 7zz a -tzip -mem=AES256 -pPW " + f.dir / "aes.zip" + " alice29.txt"), 0);
  MxPtr<Passwords> passwords(new Passwords());
  f.context->setPasswordListener(passwords.get());
  MxPtr<ZipExtractArchive> aes = createZipExtractArchive();
  MxPtr<MxStream> as = Fixture::fileStream(f.dir / "aes.zip");
  ASSERT_TRUE(f.open(aes.get(), as.get()));
  copyFirst(f, createGZipCreateArchive(), aes.get(), f.dir / "aes.gz");
  EXPECT_EQ(sh("gzip -t " + f.dir / "aes.gz"), 0);
  EXPECT_TRUE(run("gzip -dc " + f.dir / "aes.gz") == text);
}
