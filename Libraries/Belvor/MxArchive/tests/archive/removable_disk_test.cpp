// The floppy layout of spanned sets, checked by the FAT tools, and the disk preparation on a
// platform whose drives all report as fixed.
#include <gtest/gtest.h>

#include "ZipTestSupport.h"
#include "archive/RemovableDisk.h"

using namespace ziptest;

namespace {

class Provider : public MxObjectImpl<MxVolumeListener> {
 public:
  void* getInterface(uint32_t) override { return nullptr; }
  int32_t ask(int32_t, uint32_t, const char16_t*, MxString&) override { return 1; }
  int32_t notice(int32_t code) override {
    notices.push_back(code);
    return 1;
  }
  int32_t confirmReuse(const char16_t*, bool*) override { return 1; }
  std::vector<int32_t> notices;
};

}  // namespace

// A whole 1.44 MB disk made of the formatter's sectors and zeros passes fsck.fat and mtools.
TEST(RemovableDisk, FloppyImageIsAValidFat12Disk) {
  if (!haveTool("fsck.fat") || !haveTool("minfo")) GTEST_SKIP();
  TempDir dir;
  Bytes disk = buildFloppyImage(DiskGeometry(), 0x5C);
  ASSERT_EQ(disk.size(), 512u + 2 * 4608 + 7168);
  disk.resize(2880 * 512, 0);
  const std::string image = dir / "floppy.img";
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), disk.size());
  int status = 0;
  const std::string check = run("fsck.fat -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string info = run("minfo -i " + image + " :: 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("RIRIVO ZIVE"), std::string::npos) << info;
}

// Byte for byte: the fixed fields, the geometry's fields, the media byte and the serial.
TEST(RemovableDisk, BootSectorFields) {
  struct Case {
    uint32_t media;
    uint8_t mediaByte;
  } cases[] = {{1, 0xF9}, {2, 0xF0}, {3, 0xF0}, {5, 0xF9}, {6, 0xFD},
               {7, 0xFF}, {9, 0xFC}, {10, 0xFE}, {11, 0xF0}};
  for (const Case& c : cases) {
    DiskGeometry g;
    g.mediaType = c.media;
    g.cylinders = 40;
    g.sectorsPerTrack = 9;
    const Bytes b = buildFloppyImage(g, 3);
    EXPECT_EQ(b[21], c.mediaByte) << c.media;
    EXPECT_EQ(b[24] | (b[25] << 8), 9);
    EXPECT_EQ(b[32] | (b[33] << 8), 9 * 40 * 2);
    EXPECT_EQ(b[19] | (b[20] << 8), 2880);
    EXPECT_EQ(b[40], static_cast<uint8_t>((3 * c.media) & 0xEF));
    EXPECT_EQ(b[41], static_cast<uint8_t>(3 * 2880));
    EXPECT_EQ(b[42], static_cast<uint8_t>(c.media * 2880));
  }
  // An unknown media type formats as 80 x 2 x 18 sectors of 512 bytes.
  DiskGeometry unknown;
  unknown.mediaType = 0;
  unknown.cylinders = 3;
  const Bytes b = buildFloppyImage(unknown, 0);
  EXPECT_EQ(b[32] | (b[33] << 8), 2880);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xEB, 0x3C, 0x90}));
  EXPECT_EQ(std::string(b.begin() + 54, b.begin() + 62), "FAT12   ");
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  EXPECT_EQ(Bytes(b.begin() + 512 + 4608, b.begin() + 512 + 4608 + 3), (Bytes{0xF0, 0xFF, 0xFF}));
  const size_t root = 512 + 2 * 4608;
  EXPECT_EQ(std::string(b.begin() + root, b.begin() + root + 11), "RIRIVO ZIVE");
  EXPECT_EQ(b[root + 11], 0x08);
}

// A fixed drive is used as it is, in every mode; formatting is refused with the notice.
TEST(RemovableDisk, FixedDrivesAreTakenAsTheyAreAndNothingIsFormatted) {
  TempDir dir;
  MxPtr<Provider> provider(new Provider());
  for (int32_t mode = 0; mode <= 3; ++mode) {
    RemovableDisk disk;
    disk.provider = provider.get();
    disk.mode = mode;
    bool reuse = false;
    const std::u16string path(dir.path.begin(), dir.path.end());
    EXPECT_EQ(disk.prepareVolume((path + u"/a.zip").c_str(), &reuse, nullptr), 0) << mode;
  }
  EXPECT_TRUE(provider->notices.empty());
  RemovableDisk disk;
  disk.provider = provider.get();
  EXPECT_EQ(disk.formatDisk(u"/", false), 3);
  EXPECT_EQ(provider->notices, std::vector<int32_t>{MxVolumeNotice::FormatFailed});
}
