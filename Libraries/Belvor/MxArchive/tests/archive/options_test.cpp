// Item and archive options: defaults per archive type, range checks, the encryption rule,
// folders, and the saved forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/FileSystem.h"

namespace {

namespace fs = std::filesystem;

// Checks the two kinds of options objects, for items and for archives: what a new one holds, which
// values its setters accept, and how its state survives being saved as bytes and loaded again.
// Objects come from the factory helpers, and the saved form is reached through the persistence
// interface. Round trips compare the bytes of two saves rather than field by field, so a value
// missing from the saved form would not be noticed there. Setters that refuse a value are run
// through statusOf, and the old value is then read back.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

MxPtr<MxItemOptions> itemOptions(uint32_t type) {
  MxPtr<MxItemOptions> o;
  mxCreateItemOptions(o, type);
  return o;
}

// sizeMax only has to be an upper bound: the buffer is made that large, then cut to the length
// save returns. The save call finishes before the resize, so its pointer into the buffer is still
// valid while it writes.
std::vector<uint8_t> saved(MxPersistMemory* p) {
  std::vector<uint8_t> blob(p->sizeMax(0));
  blob.resize(p->save(blob.data(), static_cast<uint32_t>(blob.size()), 0));
  return blob;
}

// static_cast checks nothing at run time, so the id 35 and the type named here must stay a pair.
MxPersistMemory* persist(MxObject* o) { return static_cast<MxPersistMemory*>(o->getInterface(35)); }

TEST(ItemOptions, DefaultsPerArchiveType) {
  MxPtr<MxItemOptions> zip = itemOptions(0);
  uint16_t level = 0, options = 0;
  EXPECT_EQ(zip->getCompressMethod(&level, &options), 8u);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(zip->getPathMode(), 1);
  EXPECT_EQ(zip->getOverwriteMode(), 4);
  EXPECT_EQ(zip->getItemFlags(), 3);
  EXPECT_EQ(zip->getDateRestoreMask(), 7);
  EXPECT_EQ(zip->getModeByte(), 2);
  EXPECT_EQ(zip->getAttributeKeepMask(), -1);
  // Both out pointers may be null when only the algorithm is wanted.
  EXPECT_EQ(zip->getEncryption(nullptr, nullptr), 0);
  struct Case {
    uint32_t type, method;
    uint16_t level;
  };
  // The type given to the factory picks the method and level: type 1 starts with method 12 at
  // level 9, type 3 with the same 8 and 5 as type 0.
  for (const Case& c : {Case{1, 12, 9}, Case{3, 8, 5}, Case{4, 0, 0}, Case{17, 0, 0}}) {
    MxPtr<MxItemOptions> o = itemOptions(c.type);
    EXPECT_EQ(o->getCompressMethod(&level, nullptr), c.method) << c.type;
    EXPECT_EQ(level, c.level) << c.type;
  }
  EXPECT_NE(zip->getInterface(25), nullptr);
  EXPECT_NE(zip->getInterface(35), nullptr);
  EXPECT_EQ(zip->getInterface(0), nullptr);
}

TEST(ItemOptions, RangeChecksLeaveTheFieldAlone) {
  MxPtr<MxItemOptions> o = itemOptions(0);
  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<int()> get;
    // The value of a new object, since no setter has succeeded before the refused one.
    int kept;
  };
  const Case cases[] = {
      {"path mode", [&] { o->setPathMode(4); }, [&] { return o->getPathMode(); }, 1},
      {"mode byte", [&] { o->setModeByte(3); }, [&] { return o->getModeByte(); }, 2},
      {"stream level", [&] { o->setStreamLevel(10); }, [&] { return o->getStreamLevel(); }, 0},
      {"name form", [&] { o->setNameForm(3); }, [&] { return o->getNameForm(); }, 0},
      {"overwrite", [&] { o->setOverwriteMode(5); }, [&] { return o->getOverwriteMode(); }, 4},
      {"date check", [&] { o->setDateCheck(3); }, [&] { return o->getDateCheck(); }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(c.set), MxStatus::InvalidArgument) << c.what;
    EXPECT_EQ(c.get(), c.kept) << c.what;
  }
  // 3 is accepted and 4 was refused above, so the upper bound is inclusive.
  o->setPathMode(3);
  EXPECT_EQ(o->getPathMode(), 3);
  EXPECT_EQ(statusOf([&] { o->callAttached(u"x", 1); }), MxStatus::NotReady);
  // Nothing is attached here either, yet the status differs: the null name is checked before the
  // attachment.
  EXPECT_EQ(statusOf([&] { o->callAttached(nullptr, 1); }), MxStatus::InvalidArgument);
}

TEST(ItemOptions, EncryptionRule) {
  struct Case {
    uint16_t algorithm, bits, flags;
    uint32_t status;
    // What the getter must return, which can differ from what was passed in. Rows with status 104
    // leave these at 0 and do not use them.
    uint16_t wantBits, wantFlags;
  };
  // Bits of 0 are filled in from the algorithm, and flags of 0 become 0x4101, while other flags
  // are kept. For 0x6610 the size is fixed: 40 bits with flags 7 gives 256 and 7. Algorithm 0
  // forces the bits to 0 but leaves the flags as passed. A size that does not fit is refused for
  // 0x6801 (56), not corrected, and so is the unknown 0x1234.
  const Case cases[] = {
      {0x6610, 0, 0, 0, 256, 0x4101},  {0x6610, 40, 7, 0, 256, 7},
      {0, 0, 0, 0, 0, 0},              {0, 128, 0x4101, 0, 0, 0x4101},
      {1, 0, 0, 0, 96, 0x4101},        {0x6601, 0, 0, 0, 56, 0x4101},
      {0x6603, 0, 0, 0, 168, 0x4101},  {0x6609, 0, 0, 0, 112, 0x4101},
      {0x660E, 0, 0, 0, 128, 0x4101},  {0x660F, 0, 0, 0, 192, 0x4101},
      {0x6702, 40, 0, 0, 40, 0x4101},  {0x6801, 128, 0, 0, 128, 0x4101},
      {0x6801, 56, 0, 104, 0, 0},      {0x1234, 0, 0, 104, 0, 0},
  };
  for (const Case& c : cases) {
    MxPtr<MxItemOptions> o = itemOptions(0);
    o->setEncryption(0x660E, 0, 9);  // the values a failing call must leave
    EXPECT_EQ(statusOf([&] { o->setEncryption(c.algorithm, c.bits, c.flags); }), c.status)
        << std::hex << c.algorithm;
    uint16_t bits = 0, flags = 0;
    const uint16_t algorithm = o->getEncryption(&bits, &flags);
    if (c.status != 0) {
      EXPECT_EQ(algorithm, 0x660E);
      // The setup call passed 0 bits, which 0x660E turned into 128; its flags of 9 were not 0 and
      // so were kept.
      EXPECT_EQ(bits, 128);
      EXPECT_EQ(flags, 9);
      continue;
    }
    EXPECT_EQ(algorithm, c.algorithm);
    EXPECT_EQ(bits, c.wantBits) << std::hex << c.algorithm;
    EXPECT_EQ(flags, c.wantFlags) << std::hex << c.algorithm;
  }
}

TEST(ItemOptions, BaseFolderIsAFullPathWithOneTrailingSeparator) {
  MxPtr<MxItemOptions> o = itemOptions(0);
  const std::u16string tmp = u16(fs::temp_directory_path().string());
  std::u16string expected = tmp + u"/some/folder/";
  // The whole expected path is converted, the temporary folder's part included, because the setter
  // turns every slash into a backslash.
  for (char16_t& c : expected)
    if (c == u'/') c = u'\\';
  for (const std::u16string& given : {tmp + u"/some/folder", tmp + u"/some/folder/"}) {
    o->setBaseFolder(given.c_str());
    EXPECT_EQ(std::u16string(o->getBaseFolder()), expected);
  }
  // Null clears the folder, and the getter then gives an empty string, not null.
  o->setBaseFolder(nullptr);
  EXPECT_EQ(std::u16string(o->getBaseFolder()), u"");
}

TEST(ItemOptions, SavedFormRoundTrips) {
  MxPtr<MxItemOptions> o = itemOptions(0);
  MxPtr<MxItemOptions> fresh = itemOptions(0);
  // Made with another type on purpose: its method and level start out different, so it can only
  // match a fresh type 0 object if load replaced them.
  MxPtr<MxItemOptions> back = itemOptions(1);
  std::vector<uint8_t> blob = saved(persist(o.get()));
  EXPECT_EQ(persist(back.get())->load(blob.data(), static_cast<uint32_t>(blob.size()), 0),
            blob.size());
  EXPECT_EQ(saved(persist(back.get())), saved(persist(fresh.get())));

  o->setEncryption(0x6610, 0, 0);
  o->setItemFlags(16);
  o->setAttributeSetMask(0x20);
  o->setDateRestoreMask(2);
  o->setPathMode(0);
  o->setCompressMethod(8, 9, 0);
  MxPtr<MxCompressProfile> profile;
  mxCreateCompressProfile(profile);
  profile->setName(u"p");
  o->setCompressProfile(profile.get());
  blob = saved(persist(o.get()));
  // The fixed part, in its order: date restore mask before path mode.
  EXPECT_EQ(blob[0], 2);
  // The attribute set mask takes the four bytes 6 to 9; the two-byte values below are stored low
  // byte first.
  EXPECT_EQ(blob[6], 0x20);
  EXPECT_EQ(blob[11] | (blob[12] << 8), 0x6610);
  // The flags were passed as 0, so the saved form holds the filled-in 0x4101.
  EXPECT_EQ(blob[15] | (blob[16] << 8), 0x4101);
  EXPECT_EQ(blob[24], 2);
  EXPECT_EQ(blob[25], 0);
  // This object was loaded once already, so the second load has to replace those values, not add
  // to them.
  persist(back.get())->load(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  EXPECT_EQ(saved(persist(back.get())), blob);
  MxPtr<MxCompressProfile> loaded;
  back->getCompressProfile(loaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::u16string(loaded->getName()), u"p");

  // Cut inside the base folder: 104, and everything before it was taken.
  MxPtr<MxItemOptions> cut = itemOptions(0);
  EXPECT_EQ(statusOf([&] {
              persist(cut.get())->load(blob.data(), static_cast<uint32_t>(blob.size() - 1), 0);
            }),
            MxStatus::InvalidArgument);
  // A failed load is not rolled back: the item flags and the encryption already come from the
  // blob.
  EXPECT_EQ(cut->getItemFlags(), 16);
  EXPECT_EQ(cut->getEncryption(nullptr, nullptr), 0x6610);
  // Version 3 reads only its version byte; version 1 has no attribute set-mask.
  const uint8_t v3[] = {3, 0xFF, 0xFF};
  // One byte is consumed and no error is raised; the 16 checked below is still the one from the
  // cut load.
  EXPECT_EQ(persist(cut.get())->load(v3, sizeof v3, 0), 1u);
  EXPECT_EQ(cut->getItemFlags(), 16);
  std::vector<uint8_t> v1(blob);
  v1[0] = 1;
  // Taking out the four mask bytes turns the blob into the version 1 layout, in which all later
  // fields sit four bytes earlier.
  v1.erase(v1.begin() + 6, v1.begin() + 10);
  // Differs from the 0x20 in the blob, so it shows that a version 1 load leaves this field alone.
  cut->setAttributeSetMask(0x55);
  persist(cut.get())->load(v1.data(), static_cast<uint32_t>(v1.size()), 0);
  EXPECT_EQ(cut->getAttributeSetMask(), 0x55u);
  // Read from offset 20 here instead of 24, which proves that the fields after the gap are still
  // found.
  EXPECT_EQ(cut->getDateRestoreMask(), 2);
}

MxPtr<MxArchiveOptionsCD> archiveOptions() {
  MxPtr<MxArchiveOptionsCD> o;
  mxCreateArchiveOptions(o, 0);
  return o;
}

TEST(ArchiveOptions, Defaults) {
  MxPtr<MxArchiveOptionsCD> o = archiveOptions();
  EXPECT_EQ(o->getFlags(), 1u);
  EXPECT_EQ(o->getHeaderParts(), 5);
  EXPECT_EQ(o->getItemLimit(), 4294967295ull);
  EXPECT_EQ(o->getSizeLimit(), 18446744073709551615ull);
  EXPECT_EQ(o->getVolumeSize(), 18446744073709551615ull);
  EXPECT_EQ(o->getCentralHash(), 1);
  // Start at 1, so the zeros below must have been written by the call.
  uint16_t bits = 1, flags = 1;
  EXPECT_EQ(o->getCentralEncryption(&bits, &flags), 0);
  EXPECT_EQ(bits + flags, 0);
  MxString temp;
  FileSystem::instance()->getTempPath(temp);
  EXPECT_EQ(std::u16string(o->getTempFolder()), std::u16string(temp.str()));
  for (uint32_t id : {5u, 53u, 105u, 35u}) EXPECT_NE(o->getInterface(id), nullptr) << id;
}

TEST(ArchiveOptions, Checks) {
  MxPtr<MxArchiveOptionsCD> o = archiveOptions();
  o->setDiskMode(7);
  // Unlike the wipe mode below, an out-of-range disk mode raises no error; the value simply reads
  // 0.
  EXPECT_EQ(o->getDiskMode(), 0);
  o->setDiskMode(3);
  EXPECT_EQ(o->getDiskMode(), 3);
  EXPECT_EQ(statusOf([&] { o->setWipeMode(7); }), MxStatus::InvalidArgument);
  o->setCentralEncryption(0x6610, 0, 0);
  uint16_t bits = 0, flags = 0;
  EXPECT_EQ(o->getCentralEncryption(&bits, &flags), 0x6610);
  EXPECT_EQ(bits, 256);
  // The central directory has its own default flags: 0x0101, where item options fill in 0x4101 for
  // the same algorithm.
  EXPECT_EQ(flags, 0x0101);
  // Single values are accepted, not a range: 0x8005 is refused although 0x8004 and 0x800E are both
  // taken in these tests.
  for (uint16_t bad : {uint16_t{2}, uint16_t{0x8005}})
    EXPECT_EQ(statusOf([&] { o->setCentralHash(bad); }), MxStatus::InvalidArgument);
  o->setCentralHash(0x800E);
  EXPECT_EQ(o->getCentralHash(), 0x800E);
  const std::u16string here = u16(fs::temp_directory_path().string());
  o->setTempFolder(here.c_str());
  // Kept exactly as given, with no added separator, unlike the base folder of the item options.
  EXPECT_EQ(std::u16string(o->getTempFolder()), here);
  const std::u16string missing = here + u"/no-such-folder-here";
  // A folder that does not exist is no error: the setting falls back to the system's temporary
  // folder.
  o->setTempFolder(missing.c_str());
  MxString temp;
  FileSystem::instance()->getTempPath(temp);
  EXPECT_EQ(std::u16string(o->getTempFolder()), std::u16string(temp.str()));
}

TEST(ArchiveOptions, SavedFormRoundTrips) {
  MxPtr<MxArchiveOptionsCD> o = archiveOptions();
  o->setFlags(0x12);
  o->setWipeMode(2);
  o->setVolumeSize(65536);
  o->setCentralCompressMethod(8, 9, 0);
  o->setCentralEncryption(0x6610, 0, 0);
  o->setCentralHash(0x8004);
  std::vector<uint8_t> blob = saved(persist(o.get()));
  // Each UTF-16 unit of the temporary folder takes two bytes, so a path of 10 units gives 44 + 6 +
  // 20 = 70.
  EXPECT_EQ(blob.size(), 44u + 6u + 2 * std::u16string(o->getTempFolder()).size());
  MxPtr<MxArchiveOptionsCD> back = archiveOptions();
  persist(back.get())->load(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  EXPECT_EQ(saved(persist(back.get())), blob);

  // Version 1 stops before the central-directory values.
  std::vector<uint8_t> v1(blob);
  v1[0] = 1;
  MxPtr<MxArchiveOptionsCD> old = archiveOptions();
  // Only the version byte was changed, so the last 14 bytes are still there; load leaves them
  // unread and reports the shorter length.
  EXPECT_EQ(persist(old.get())->load(v1.data(), static_cast<uint32_t>(v1.size()), 0),
            blob.size() - 14);
  EXPECT_EQ(old->getVolumeSize(), 65536u);
  EXPECT_EQ(old->getCentralHash(), 1);
  EXPECT_EQ(old->getCentralEncryption(nullptr, nullptr), 0);
  // A truncated blob keeps what it read.
  MxPtr<MxArchiveOptionsCD> cut = archiveOptions();
  // The buffer is whole; it is the length of 20 that cuts the blob, after the flags and the wipe
  // mode.
  EXPECT_EQ(statusOf([&] { persist(cut.get())->load(blob.data(), 20, 0); }),
            MxStatus::InvalidArgument);
  EXPECT_EQ(cut->getFlags(), 0x12u);
  EXPECT_EQ(cut->getWipeMode(), 2);
}

}  // namespace
