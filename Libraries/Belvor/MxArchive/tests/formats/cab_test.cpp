// Cabinet files: what gcab writes (stored and MSZIP) lists and extracts byte for byte; a set of
// three cabinets built here (checked by cabextract) reads across its cabinets, also when the
// later cabinets lie in another folder that the volume listener names; damaged data, things
// that are no cabinet, hostile member names and hostile next-cabinet names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxVolumeListener.h"
#include "archive/ExtractArchiveFile.h"
#include "formats/CabExtractArchive.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

struct Member {
  std::string name;
  std::string data;
};

// A cabinet set of stored data: each folder (a list of files) is cut into blocks of blockSize
// bytes, the folders follow each other, and the set is cut into cabinets (named base1.cab,
// base2.cab, ...) at the given positions of that stream, each inside a block, as cabinet writers
// split a block: its first part ends one cabinet (uncompressed size 0), the rest starts the
// next. Files that run on into the next cabinet are listed in both, as the format has it.
// nextNames, when given, replaces the next-cabinet names the headers carry.
std::vector<Bytes> cabinetSet(const std::vector<std::vector<Member>>& folders, const std::string& base,
                              size_t blockSize, std::vector<size_t> cuts, std::vector<std::string> nextNames = {}) {
  struct Block { size_t folder, at, size; };   // at: position in the stream
  struct File { const Member* m; size_t folder, at; };
  std::string all;
  std::vector<Block> blocks;
  std::vector<File> files;
  for (size_t f = 0; f < folders.size(); ++f) {
    const size_t folderStart = all.size();
    for (const Member& m : folders[f]) {
      files.push_back({&m, f, all.size()});
      all += m.data;
    }
    for (size_t b = folderStart; b < all.size(); b += blockSize) blocks.push_back({f, b, std::min(blockSize, all.size() - b)});
  }
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(all.size());
  const size_t cabinets = cuts.size() - 1;
  auto name = [&](size_t k) { return base + std::to_string(k + 1) + ".cab"; };
  std::vector<Bytes> out;
  for (size_t k = 0; k < cabinets; ++k) {
    const size_t start = cuts[k], end = cuts[k + 1];
    ziptest::Le names;
    uint16_t flags = 0;
    if (k > 0) {
      flags |= 1;
      names.text(name(k - 1)).u8(0).text("disk").u8(0);
    }
    if (k + 1 < cabinets) {
      flags |= 2;
      names.text(nextNames.size() > k ? nextNames[k] : name(k + 1)).u8(0).text("disk").u8(0);
    }
    // The folders of this cabinet and their data pieces.
    std::vector<size_t> here;
    std::vector<uint16_t> pieces;
    ziptest::Le data;
    std::vector<size_t> dataStart;
    for (const Block& b : blocks) {
      const size_t from = std::max(b.at, start), to = std::min(b.at + b.size, end);
      if (from >= to) continue;
      if (here.empty() || here.back() != b.folder) {
        here.push_back(b.folder);
        pieces.push_back(0);
        dataStart.push_back(data.b.size());
      }
      const bool continues = to < b.at + b.size;
      data.u32(0).u16(static_cast<uint16_t>(to - from)).u16(static_cast<uint16_t>(continues ? 0 : b.size));
      data.text(all.substr(from, to - from));
      ++pieces.back();
    }
    ziptest::Le entries;
    uint16_t fileCount = 0;
    for (const File& f : files) {
      const size_t from = f.at, to = f.at + f.m->data.size();
      const bool inHere = (from < end && to > start) || (from == to && from >= start && from < end);
      if (!inHere) continue;
      const size_t index = static_cast<size_t>(std::find(here.begin(), here.end(), f.folder) - here.begin());
      uint16_t folder = static_cast<uint16_t>(index);
      const bool fromPrev = from < start, toNext = to > end;
      if (fromPrev && toNext) folder = 0xFFFF;
      else if (fromPrev) folder = 0xFFFD;
      else if (toNext) folder = 0xFFFE;
      size_t folderStart = 0;
      for (const Block& b : blocks)
        if (b.folder == f.folder) { folderStart = b.at; break; }
      entries.u32(static_cast<uint32_t>(f.m->data.size())).u32(static_cast<uint32_t>(f.at - folderStart)).u16(folder);
      entries.u16(0x5A21).u16(0x6000).u16(0x20).text(f.m->name).u8(0);
      ++fileCount;
    }
    const uint32_t headerSize = 36 + static_cast<uint32_t>(names.b.size());
    const uint32_t filesAt = headerSize + 8 * static_cast<uint32_t>(here.size());
    const uint32_t dataAt = filesAt + static_cast<uint32_t>(entries.b.size());
    const uint32_t total = dataAt + static_cast<uint32_t>(data.b.size());
    ziptest::Le cab;
    cab.text("MSCF").u32(0).u32(total).u32(0).u32(filesAt).u32(0).u8(3).u8(1);
    cab.u16(static_cast<uint16_t>(here.size())).u16(fileCount).u16(flags).u16(0x4242).u16(static_cast<uint16_t>(k));
    cab.bytes(names.b);
    for (size_t i = 0; i < here.size(); ++i) cab.u32(dataAt + static_cast<uint32_t>(dataStart[i])).u16(pieces[i]).u16(0);
    cab.bytes(entries.b).bytes(data.b);
    out.push_back(cab.b);
  }
  return out;
}

std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 3 == 0) ? 'a' + i % 26 : (seed >> 24));
  }
  return s;
}

// Extracts every file through extractFiles (the reader's enumeration) into folder.
void extractAll(Fixture& f, MxExtractArchiveFile* file, const std::string& folder) {
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 2);
  options->setOverwriteMode(3);
  file->extractFiles(f.context.get(), u"*", wide(folder).c_str(), nullptr, options.get(), nullptr, 7);
}

}  // namespace

TEST(CabRead, WhatGcabWritesStoredAndMszip) {
  if (!ziptest::haveTool("gcab") || !ziptest::haveTool("cabextract")) GTEST_SKIP() << "gcab and cabextract are needed";
  Fixture f;
  const std::string src = f.dir / "src";
  fs::create_directories(src + "/sub");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
  const std::map<std::string, std::string> expected = {
      {"big.txt", text}, {"sub/noise.bin", pattern(70000, 7)}, {"empty", ""}, {"sub/caf\xC3\xA9.txt", "accented"}};
  for (const auto& [name, data] : expected) ziptest::writeFile(src + "/" + name, data);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "MSZIP" : "stored");
    const std::string cab = f.dir / (compress ? "z.cab" : "s.cab");
    ASSERT_EQ(sh("cd " + src + " && gcab -c " + std::string(compress ? "-z " : "") + cab +
                 " big.txt sub/noise.bin empty sub/caf\xC3\xA9.txt >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh("cabextract -t -q " + cab + " >/dev/null 2>&1"), 0);
    f.listener->ends.clear();
    MxPtr<MxExtractArchiveFile> file = openByPath(f, cab);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    EXPECT_EQ(reader->getArchiveType(), 2u);
    EXPECT_EQ(f.listener->of(10), std::vector<uint32_t>{0});
    // Sequence numbers in the cabinet's order; every item says CAB and has no CRC.
    const char16_t* order[] = {u"big.txt", u"sub/noise.bin", u"empty", u"sub/caf\u00e9.txt"};
    for (uint64_t i = 0; i < 4; ++i) {
      MxArchiveItem* item = reader->findItem(order[i], MxItemKind::Files);
      ASSERT_NE(item, nullptr) << i;
      EXPECT_EQ(item->getDataOffset(0), i);
      MxString method;
      EXPECT_EQ(narrow(item->getMethodName(method)), "CAB");
      EXPECT_EQ(item->getMethod(), 255u);
      EXPECT_EQ(item->getFlags() & 0x100, 0x100);
    }
    EXPECT_EQ(f.contents(reader), expected);
    // One item alone: only its data, from position 0.
    MxPtr<MxStream> data;
    reader->openItemStream(data, f.context.get(), reader->findItem(u"sub/noise.bin", MxItemKind::Files), 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tell(), 0u);
    auto sink = makeStream();
    uint64_t read = 0, written = 0;
    data->copyTo(sink.get(), ~0ull, &read, &written);
    EXPECT_EQ(std::string(sink->data.begin(), sink->data.end()), expected.at("sub/noise.bin"));
    // Through the enumeration (extractFiles) into a folder.
    const std::string out = f.dir / (compress ? "outz" : "outs");
    fs::create_directories(out);
    extractAll(f, file.get(), out);
    EXPECT_EQ(diskFiles(out), expected);
  }
}

TEST(CabRead, ThreeCabinetSetAcrossFolders) {
  Fixture f;
  // The first folder runs from the first cabinet into the second, where the second folder starts
  // and runs on into the third (each cut lies inside the last file of a folder: the decompressor
  // lists no file that starts inside a folder continued from an earlier cabinet).
  const std::vector<std::vector<Member>> folders = {
      {{"one.bin", pattern(2500, 1)}, {"two.txt", pattern(1500, 2)}},
      {{"three.bin", pattern(1200, 3)}, {"four.bin", pattern(2000, 4)}},
      {{"five.txt", "five"}}};
  const std::vector<Bytes> set = cabinetSet(folders, "set", 1000, {3200, 6500});
  ASSERT_EQ(set.size(), 3u);
  fs::create_directories(f.dir / "a");
  for (size_t k = 0; k < set.size(); ++k) writeBytes(f.dir / ("a/set" + std::to_string(k + 1) + ".cab"), set[k]);
  std::map<std::string, std::string> expected;
  for (const auto& folder : folders)
    for (const Member& m : folder) expected[m.name] = m.data;
  if (ziptest::haveTool("cabextract")) {
    ASSERT_EQ(sh("cd " + (f.dir / "a") + " && cabextract -q -d " + (f.dir / "oracle") + " set1.cab >/dev/null 2>&1"), 0);
    EXPECT_EQ(diskFiles(f.dir / "oracle"), expected);
  }
  {
    MxPtr<MxExtractArchiveFile> file;
    ASSERT_EQ(statusOf([&] { file = openByPath(f, f.dir / "a/set1.cab"); }), 0u);
    MxExtractArchive* reader = readerOf(file.get());
    EXPECT_TRUE(reader->getFlags() & MxReaderFlags::MultiVolume);
    EXPECT_EQ(statusOf([&] { f.contents(reader); }), 0u);
    EXPECT_EQ(f.contents(reader), expected);
  }
  // The later cabinets in another folder: without a volume listener the set cannot be listed.
  fs::create_directories(f.dir / "b");
  fs::rename(f.dir / "a/set2.cab", f.dir / "b/set2.cab");
  fs::rename(f.dir / "a/set3.cab", f.dir / "b/set3.cab");
  EXPECT_EQ(statusOf([&] { openByPath(f, f.dir / "a/set1.cab"); }), MxFactoryStatus::BadDirectory);
  MxPtr<FolderListener> listener(new FolderListener());
  listener->where = f.dir / "b";
  f.context->setExtraProvider(listener.get());
  MxPtr<MxExtractArchiveFile> file;
  ASSERT_EQ(statusOf([&] { file = openByPath(f, f.dir / "a/set1.cab"); }), 0u);
  // Asked once for the second cabinet; its folder serves the rest of the set.
  EXPECT_EQ(listener->asked, (std::vector<std::pair<int32_t, std::string>>{{1, "set2.cab"}}));
  std::map<std::string, std::string> contents;
  EXPECT_EQ(statusOf([&] { contents = f.contents(readerOf(file.get())); }), 0u);
  EXPECT_EQ(contents, expected);
  const std::string out = f.dir / "out";
  fs::create_directories(out);
  extractAll(f, file.get(), out);
  EXPECT_EQ(diskFiles(out), expected);
  // A listener that gives up ends the listing.
  listener->answer = 1;
  EXPECT_EQ(statusOf([&] { openByPath(f, f.dir / "a/set1.cab"); }), MxFactoryStatus::BadDirectory);
}

TEST(CabRead, NextCabinetNameFromTheHeaderMustBePlain) {
  Fixture f;
  const std::vector<std::vector<Member>> members = {{{"one.bin", pattern(3000, 1)}}};
  for (const std::string bad : {"../set2.cab", "sub/set2.cab", "..", "/tmp/set2.cab"}) {
    SCOPED_TRACE(bad);
    const std::vector<Bytes> set = cabinetSet(members, "set", 1000, {2500}, {bad});
    fs::create_directories(f.dir / "in/sub");
    writeBytes(f.dir / "in/set1.cab", set[0]);
    // Every place the name could lead to holds the right cabinet: none may be opened.
    writeBytes(f.dir / "set2.cab", set[1]);
    writeBytes(f.dir / "in/sub/set2.cab", set[1]);
    MxPtr<FolderListener> listener(new FolderListener());
    listener->answer = 1;
    f.context->setExtraProvider(listener.get());
    EXPECT_EQ(statusOf([&] { openByPath(f, f.dir / "in/set1.cab"); }), MxFactoryStatus::BadDirectory);
    EXPECT_TRUE(listener->asked.empty());
  }
}

TEST(CabRead, NoCabinetDamageAndErrors) {
  Fixture f;
  // Not a cabinet: false without notifications, 1009 from the factory.
  writeBytes(f.dir / "plain.cab", bytesOf(std::string(500, 'x')));
  {
    MxPtr<CabExtractArchive> reader = createCabExtractArchive();
    EXPECT_FALSE(f.open(reader.get(), Fixture::fileStream(f.dir / "plain.cab").get()));
    EXPECT_TRUE(f.listener->ends.empty());
  }
  EXPECT_EQ(statusOf([&] { openByPath(f, f.dir / "plain.cab", 2); }), MxFactoryStatus::BadDirectory);
  // A stream without a file name.
  {
    MxPtr<CabExtractArchive> reader = createCabExtractArchive();
    reader->open(f.session.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(statusOf([&] { reader->setStream(makeStream(bytesOf("MSCF")).get()); }), 1329u);
  }
  // Damaged data under a block checksum: extraction fails with 1327.
  if (ziptest::haveTool("gcab")) {
    ziptest::writeFile(f.dir / "d.txt", pattern(20000, 9));
    ASSERT_EQ(sh("cd " + f.dir.path + " && gcab -c -z z.cab d.txt >/dev/null 2>&1"), 0);
    Bytes cab = readFile(f.dir / "z.cab");
    cab[cab.size() - 100] ^= 0x55;
    writeBytes(f.dir / "z.cab", cab);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "z.cab");
    MxExtractArchive* reader = readerOf(file.get());
    MxPtr<MxStream> data;
    EXPECT_EQ(statusOf([&] { reader->openItemStream(data, f.context.get(), f.first(reader), 0); }), 1327u);
  }
  // Null callback, the archive stream without an item.
  MxPtr<MxExtractArchiveFile> file;
  const std::vector<Bytes> one = cabinetSet({{{"a", "x"}}}, "one", 100, {});
  writeBytes(f.dir / "one1.cab", one[0]);
  file = openByPath(f, f.dir / "one1.cab");
  MxExtractArchive* reader = readerOf(file.get());
  EXPECT_EQ(statusOf([&] { reader->enumerateItems(f.context.get(), nullptr, nullptr, 0); }), MxStatus::InvalidArgument);
  MxPtr<MxStream> raw;
  EXPECT_EQ(statusOf([&] { reader->openItemStream(raw, f.context.get(), nullptr, 0); }), MxStatus::InvalidArgument);
  reader->openItemStream(raw, f.context.get(), nullptr, MxOpenFlags::Raw);
  EXPECT_TRUE(raw);
}

TEST(CabExtract, HostileNamesStayInside) {
  Fixture f;
  const std::vector<Bytes> cab = cabinetSet({{{"ok.txt", "fine"},
                                             {"../x1", "evil"},
                                             {"/abs1", "evil"},
                                             {"a\\..\\..\\x3", "evil"},
                                             {"..\\x4", "evil"},
                                             {"C:x5", "evil"}}},
                                            "h", 4096, {});
  writeBytes(f.dir / "h1.cab", cab[0]);
  expectExtractionStaysInside(f, "h1.cab", MxArchiveType::Cab);
}
