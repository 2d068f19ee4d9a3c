// The archive item base and the item stream.
#include <gtest/gtest.h>

#include <string>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "archive/ArchiveFolderItem.h"
#include "archive/ArchiveRootFolder.h"
#include "archive/BaseArchiveItem.h"
#include "archive/ExtractArchiveItemStream.h"

namespace {

// Exercises BaseArchiveItem and ExtractArchiveItemStream on small objects built in memory, with no
// archive file behind them. An item starts with only a name, so its sizes, flags and date keep
// their defaults until a test sets them. The path test first attaches its items to an
// ArchiveRootFolder and then asks for their full paths. The stream test wraps SourceStream, whose
// odd fixed answers show which calls reach the source and which the wrapper answers itself or from
// the item.
MxPtr<BaseArchiveItem> newItem(const char16_t* name) {
  MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
  item->setName(name);
  return item;
}

TEST(BaseArchiveItem, NewItem) {
  MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
  // A new item counts as a file: 0x80 is the kind bit that gives way to 0x10 for a folder, and
  // 0x01 is set beside it.
  EXPECT_EQ(item->getFlags(), 0x0081);
  EXPECT_EQ(item->getSize(), 0u);
  EXPECT_EQ(item->getCompressedSize(), 0u);
  MxDate d;
  EXPECT_TRUE(item->getDate(d, MX_DATE_MODIFY).isEmpty());
  EXPECT_EQ(std::u16string(item->getName()), u"");
  EXPECT_EQ(item->getMethod(), 0u);
  // With both sizes at 0 the ratio is 0, not the result of a division by zero.
  EXPECT_EQ(item->getRatio(), 0.0f);
  EXPECT_EQ(item->getInfoMask(), 0x001E006Bu);
  EXPECT_EQ(item->getArchive(), nullptr);
  for (uint32_t id : {3u, 4u, 108u}) EXPECT_NE(item->getInterface(id), nullptr) << id;
  EXPECT_EQ(item->getInterface(2), nullptr);
}

TEST(BaseArchiveItem, AttributesDecideFolderOrFile) {
  struct Case {
    uint32_t attributes;
    uint16_t kind;
  };
  // Either word can mark a folder. 0x41ED0000 lacks the 0x10 bit, but its high word is the Unix
  // mode 040755, a directory; 0x81A4 is 0100644, a regular file.
  for (const Case& c : {Case{0x10, 0x10}, Case{0x41ED0000, 0x10}, Case{0x20, 0x80},
                        Case{0x81A40020, 0x80}, Case{0x41ED0010, 0x10}}) {
    MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
    // An unrelated flag is raised first to show that setAttributes changes only the kind bits:
    // 0x2081 becomes 0x2011 for a folder and stays 0x2081 for a file.
    item->setFlags(0x2000, 0);
    item->setAttributes(c.attributes);
    EXPECT_EQ(item->getFlags(), 0x2001 | c.kind) << std::hex << c.attributes;
    MxStat stat;
    stat.setUsageMask(MX_STAT_ATTRIBUTES);
    stat.setAttributes(c.attributes);
    // MxStat must reach the same verdict as the item from the attributes alone.
    EXPECT_EQ(stat.isFolder(), c.kind == 0x10) << std::hex << c.attributes;
  }
  MxPtr<BaseArchiveItem> item(new BaseArchiveItem());
  // The first argument holds bits to set, the second bits to clear, and the new value is returned:
  // 0x81 plus 0x10 without 0x80 is 0x11.
  EXPECT_EQ(item->setFlags(0x10, 0x80), 0x11);
  EXPECT_EQ(item->setFlags(0, 0xFFFF), 0);
}

TEST(BaseArchiveItem, RatioDatesAndStat) {
  MxPtr<BaseArchiveItem> item = newItem(u"r.bin");
  item->setSize(1000);
  item->setCompressedSize(250);
  // The ratio is the percentage saved: (1000 - 250) / 1000 gives 75. It is not clamped at zero, so
  // 1100 packed bytes give -10.
  EXPECT_FLOAT_EQ(item->getRatio(), 75.0f);
  item->setCompressedSize(1100);
  EXPECT_FLOAT_EQ(item->getRatio(), -10.0f);

  const MxDate when(uint64_t{1'700'000'000});
  item->setDate(when, MX_DATE_MODIFY);
  item->setDate(MxDate(uint64_t{5}), MX_DATE_ACCESS);  // the base keeps only the modify date
  MxDate out;
  // Asking for the access or creation date falls back to the modify date and does not return an
  // empty one.
  EXPECT_EQ(item->getDate(out, MX_DATE_ACCESS), when);
  EXPECT_EQ(item->getDate(out, MX_DATE_CREATE), when);

  MxStat stat;  // asks for everything
  item->setAttributes(0x81A40020);
  // getStat narrows the mask to the fields it filled, which tells the caller what the item could
  // supply.
  item->getStat(stat, 0, nullptr);
  EXPECT_EQ(stat.getUsageMask(), MX_STAT_NAME | MX_STAT_ATTRIBUTES | MX_STAT_MODIFY_DATE |
                                     MX_STAT_SIZE);
  EXPECT_EQ(std::u16string(stat.getName().str()), u"r.bin");
  EXPECT_EQ(stat.getAttributes() >> 16, 0x81A4u);  // the Unix mode rides in the high word
  EXPECT_EQ(stat.getSize(), 1000u);

  // setStat takes what the mask names, a folder attribute included.
  MxStat in;
  // From an empty mask the setters add their own bits. No date is set, so setStat must leave the
  // item's date empty.
  in.setUsageMask(0);
  in.setName(u"renamed");
  in.setAttributes(0x10);
  in.setSize(7);
  MxPtr<BaseArchiveItem> other(new BaseArchiveItem());
  other->setStat(in, 0);
  EXPECT_EQ(std::u16string(other->getName()), u"renamed");
  // 0x90 covers both kind bits, because the file bit has to go when the folder bit arrives.
  EXPECT_EQ(other->getFlags() & 0x90, 0x10);
  EXPECT_EQ(other->getSize(), 7u);
  EXPECT_TRUE(other->getDate(out, MX_DATE_MODIFY).isEmpty());
}

TEST(BaseArchiveItem, PathsAndArchive) {
  MxPtr<ArchiveRootFolder> root = createArchiveRootFolder();
  MxPtr<BaseArchiveItem> top = newItem(u"c");
  MxPtr<BaseArchiveItem> deep = newItem(u"a/b/c");
  MxPtr<BaseArchiveItem> dir = newItem(u"a/b/");
  ASSERT_NE(root->addItemByPath(top.get(), 0), nullptr);
  ASSERT_NE(root->addItemByPath(deep.get(), 0), nullptr);
  // The folder path arrives after a/b/c, when an item beneath it is already in the tree.
  ASSERT_NE(root->addItemByPath(dir.get(), 0), nullptr);
  // The same string serves all three calls, so getPath must replace its text and not append to it.
  MxString path;
  deep->getPath(path, nullptr, true);
  EXPECT_EQ(std::u16string(path.str()), u"a/b/c");
  top->getPath(path, nullptr, true);
  EXPECT_EQ(std::u16string(path.str()), u"c");
  dir->getPath(path, nullptr, true);
  EXPECT_EQ(std::u16string(path.str()), u"a/b/");
  MxStat stat;
  deep->getStat(stat, 1, nullptr);
  EXPECT_EQ(std::u16string(stat.getName().str()), u"a/b/c");
}

// A stream that answers one extra interface id with itself.
class SourceStream : public MxObjectImpl<MxStream> {
 public:
  void* getInterface(uint32_t id) override { return id == 32 || id == 9 ? this : nullptr; }
  // Half the count is returned, so a read of 10 that yields 5 must have come from here.
  uint32_t read(void*, uint32_t count) override { return count / 2; }
  uint32_t write(const void*, uint32_t count) override { return count; }
  void flush() override {}
  uint64_t seek(int64_t offset, uint32_t, int32_t) override { return offset + 1; }
  uint64_t tell() override { return 42; }
  int32_t getDisk() override { return 3; }
  int32_t getDiskCount() override { return 4; }
  bool isOpen() override { return true; }
  // A wrapper that forwarded clone would return this object; the test expects null instead.
  MxPtr<MxStream> clone() override { return MxPtr<MxStream>(this); }
  void close() override {}
  bool setSize(uint64_t) override { return true; }
  uint32_t getStat(MxStat*) override { return 0x21A; }
  bool reserve(uint32_t, uint32_t) override { return true; }
  void copyTo(MxStream*, uint64_t, uint64_t*, uint64_t*) override {}
};

TEST(ExtractArchiveItemStream, ForwardsAndAnswersForTheItem) {
  MxPtr<BaseArchiveItem> item = newItem(u"x");
  MxPtr<MxStream> source(new SourceStream());
  MxPtr<MxStream> buffered(new SourceStream());
  MxPtr<MxStream> stream;
  createItemStream(stream, source.get(), item.get(), 0x304, buffered.get());
  buffered.reset();  // the reader lets its buffered view go; the item stream keeps it
  // Both local references are gone before the first call, so the item stream must hold its own or
  // its pointers would dangle.
  source.reset();
  uint8_t b[10];
  EXPECT_EQ(stream->read(b, 10), 5u);
  EXPECT_EQ(stream->seek(9, 0, -2), 10u);
  EXPECT_EQ(stream->tell(), 42u);
  EXPECT_EQ(stream->getDiskCount(), 4);
  EXPECT_EQ(stream->getStat(nullptr), 0x21Au);
  EXPECT_FALSE(stream->clone());
  EXPECT_EQ(stream->getInterface(202), stream.get());
  EXPECT_NE(stream->getInterface(9), nullptr);                // the source's
  EXPECT_EQ(stream->getInterface(108), item->getInterface(108));  // the item's
  EXPECT_EQ(stream->getInterface(168), nullptr);
  // getInterface returns an untyped pointer, so this cast is valid only because id 202 stands for
  // exactly this type.
  auto* itemStream = static_cast<ExtractArchiveItemStream*>(stream->getInterface(202));
  EXPECT_EQ(itemStream->getOpenFlags(), 0x304);

  // Without a source, reading and asking for a source interface must report NullObject and not
  // dereference null.
  ExtractArchiveItemStream empty(nullptr, item.get(), 0, nullptr);
  EXPECT_EQ(statusOf([&] { empty.read(b, 1); }), MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { empty.getInterface(9); }), MxStatus::NullObject);
}

}  // namespace
