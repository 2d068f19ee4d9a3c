// The compression method descriptor: names and properties, level normalisation, the saved
// form and the static method table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxCompressMethod.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/MxCompressMethodTable.h"

namespace {

// Lets the tables below use plain numbers, including ids such as 11 and 255 that are reported as
// Unknown.
MX_COMPRESS_METHOD id(int v) { return static_cast<MX_COMPRESS_METHOD>(v); }

TEST(CompressMethod, StaticProperties) {
  struct Row {
    int id;
    const char16_t* name;
    uint16_t version;
    uint32_t caps;
  };
  // An unknown id is answered with a name and zeros instead of an error. The last column is a bit
  // set: 15 is all four low bits, 3 the lower two, and Implode has only the second.
  const Row rows[] = {
      {0, u"Store", 10, 0},         {1, u"Shrunk", 0, 0},      {4, u"Reduce", 0, 0},
      {6, u"Implode", 10, 2},       {7, u"Tokenize", 0, 0},    {8, u"Deflate", 20, 15},
      {9, u"Deflate64", 21, 15},    {10, u"Vesk Implode", 25, 15}, {11, u"Unknown", 0, 0},
      {12, u"BZip2", 46, 15},       {14, u"LZMA", 63, 3},      {16, u"IBMCMPSC", 64, 0},
      {97, u"WavPack", 63, 0},      {98, u"PPMd", 63, 3},      {255, u"Unknown", 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(std::u16string(MxCompressMethod::getName(id(r.id))), r.name) << r.id;
    EXPECT_EQ(MxCompressMethod::getVersion(id(r.id)), r.version) << r.id;
    EXPECT_EQ(MxCompressMethod::getCapabilities(id(r.id)), r.caps) << r.id;
  }
  // The member forms answer for the object's own id, where the static ones above take it as an
  // argument.
  const MxCompressMethod bzip(MX_CM_BZIP2);
  EXPECT_EQ(std::u16string(bzip.getName()), u"BZip2");
  EXPECT_TRUE(bzip.getCapabilities() & MX_CM_CAN_COMPRESS);
}

TEST(CompressMethod, DefaultsAndNormalisation) {
  const MxCompressMethod def;
  EXPECT_EQ(def.getMethodID(), MX_CM_DEFLATE);
  EXPECT_EQ(def.getLevel(), 5);
  struct Row {
    int method, level, options;
    uint16_t wantLevel, wantOptions;
  };
  // Level 0 asks for the default: 4096 for Implode, 16 for PPMd, 5 for Deflate, 9 for BZip2.
  // Levels out of range are brought into it, so Deflate 12 becomes 9, PPMd 1 becomes 2 and Implode
  // 3000 becomes 4096. LZMA keeps the low byte, 300 - 256 = 44. Options keep their low byte too,
  // 0x1FF becoming 0xFF, but for PPMd 300 ends as 256.
  const Row rows[] = {
      {6, 0, 0, 4096, 0},    {6, 2048, 0, 2048, 0}, {6, 3000, 0, 4096, 0}, {10, 1024, 0, 1024, 0},
      {98, 1, 300, 2, 256},  {98, 40, 64, 16, 64},  {98, 0, 0, 16, 0},     {98, 7, 255, 7, 255},
      {8, 0, 0, 5, 0},       {8, 12, 0, 9, 0},      {9, 3, 0, 3, 0},       {0, 9, 0, 0, 0},
      {12, 0, 0, 9, 0},      {12, 10, 0, 9, 0},     {14, 300, 7, 44, 7},   {8, 9, 0x1FF, 9, 0xFF},
  };
  for (const Row& r : rows) {
    MxCompressMethod m;
    m.setMethod(id(r.method), static_cast<uint16_t>(r.level), static_cast<uint16_t>(r.options));
    EXPECT_EQ(m.getLevel(), r.wantLevel) << r.method << "/" << r.level;
    EXPECT_EQ(m.getOptions(), r.wantOptions) << r.method << "/" << r.options;
  }
  // Construction with an id gives the method's default level.
  EXPECT_EQ(MxCompressMethod(MX_CM_IMPLODE).getLevel(), 4096);
  EXPECT_EQ(MxCompressMethod(MX_CM_PPMD).getLevel(), 16);
  EXPECT_EQ(MxCompressMethod(MX_CM_STORE).getLevel(), 0);
  EXPECT_EQ(MxCompressMethod(MX_CM_DEFLATE64).getLevel(), 5);
  // A PPMd level change clears options of 256 until they are set again.
  MxCompressMethod p;
  p.setMethod(MX_CM_PPMD, 8, 256);
  p.setLevel(6);
  EXPECT_EQ(p.getOptions(), 0);
  // setMethodID changes the id only.
  MxCompressMethod raw;
  // Store has level 0 when set through setMethod or the constructor; here the 5 of the default
  // Deflate stays, so an object can hold a pair that normalisation would not give.
  raw.setMethodID(MX_CM_STORE);
  EXPECT_EQ(raw.getLevel(), 5);
}

TEST(CompressMethod, SavedFormAndErrors) {
  MxCompressMethod m;
  m.setMethod(MX_CM_DEFLATE, 9, 0);
  EXPECT_EQ(m.sizeMax(0), 6u);
  // Larger than the saved form, to show that save reports the 6 bytes it wrote and not the room it
  // was given.
  uint8_t buf[8] = {};
  EXPECT_EQ(m.save(buf, sizeof buf, 0), 6u);
  // Three 16-bit values, low byte first: method 8, level 9, options 0.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{8, 0, 9, 0, 0, 0}));
  // Starts as another method, so that equality below can only come from load.
  MxCompressMethod back(MX_CM_STORE);
  EXPECT_EQ(back.load(buf, 6, 0), 6u);
  EXPECT_TRUE(back == m);

  // The stored bytes come back as they were, Implode dictionaries and PPMd options included.
  for (const auto& [method, level, options] : {std::tuple{6, 1024, 0}, std::tuple{98, 4, 256}}) {
    MxCompressMethod src;
    src.setMethod(id(method), static_cast<uint16_t>(level), static_cast<uint16_t>(options));
    src.save(buf, 6, 0);
    MxCompressMethod dst;
    dst.load(buf, 6, 0);
    EXPECT_TRUE(dst == src) << method;
    EXPECT_EQ(dst.getLevel(), src.getLevel());
    EXPECT_EQ(dst.getOptions(), src.getOptions());
  }
  MxCompressMethod ppmd;
  ppmd.setMethod(MX_CM_PPMD, 4, 256);
  ppmd.save(buf, 6, 0);
  // PPMd options of 256 travel in the level field as its bit 0x80: level 4 becomes 0x84 and the
  // options field stays 0. A reader of the raw bytes has to split the two again, as load does
  // above.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{98, 0, 0x84, 0, 0, 0}));

  // A null pointer and a size of 0 give the same status; a size that is merely too small, 5 of the
  // 6 bytes, gives another.
  EXPECT_EQ(statusOf([&] { m.save(nullptr, 6, 0); }), MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { m.save(buf, 0, 0); }), MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { m.save(buf, 5, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { m.load(nullptr, 6, 0); }), MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { m.load(buf, 0, 0); }), MxStatus::NullObject);
  EXPECT_EQ(statusOf([&] { m.load(buf, 5, 0); }), MxStatus::InvalidArgument);
  EXPECT_TRUE(m != MxCompressMethod(MX_CM_STORE));
}

TEST(CompressMethod, TableListsTheOfferedMethodsUpToTheEndMarker) {
  const MxCompressMethod* table = mxCompressMethodTable();
  std::vector<int> ids;
  // The table carries no count, so a walk over it relies on the end marker being its last entry.
  for (const MxCompressMethod* m = table; m->getMethodID() != MX_CM_END; ++m) ids.push_back(m->getMethodID());
  EXPECT_EQ(ids, (std::vector<int>{6, 8, 9, 10, 12, 14, 98}));
  // Positions follow the id list above: 0 is Implode, 1 Deflate, 4 BZip2 and 6 PPMd, each with its
  // default level.
  EXPECT_EQ(table[0].getLevel(), 4096);
  EXPECT_EQ(table[1].getLevel(), 5);
  EXPECT_EQ(table[4].getLevel(), 9);
  EXPECT_EQ(table[6].getLevel(), 16);
}

}  // namespace
