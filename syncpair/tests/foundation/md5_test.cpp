/*
 * Checks MD5 hashing of text in memory against known digests, then the content hash of real files.
 * The file tests write into a scratch directory and mostly expect what md5Hex gives for the same
 * bytes, so a fault in md5Hex shows up there too. They also pin where the two part: a fixed marker
 * for an empty file, a cap on the bytes that count, and a filesystem_error when the content cannot
 * be had.
 */
#include "foundation/md5.h"

#include "scratchdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Ostrel::computeFileHash;
using Ostrel::md5Hex;

// The last two inputs need a second 64-byte block: 62 bytes leave no room for the padding byte and
// the 8-byte length, and 80 bytes overflow one block outright.
TEST(Md5, Rfc1321Vectors) {
  const struct {
    std::string in, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5Hex(c.in.data(), c.in.size()), c.digest) << c.in;
    // Hex digits are ASCII, so widening them one by one gives the same text. The input stays
    // narrow here; only the result is wide.
    const std::u16string wide(c.digest.begin(), c.digest.end());
    EXPECT_EQ(Ostrel::md5WideHex(c.in.data(), c.in.size()), wide) << c.in;
  }
}

TEST(Md5, WideTextHashesLittleEndianUnits) {
  EXPECT_EQ(Ostrel::md5HexWide(u"A"), u"8214d1003f68a7d9b0356c0cbd7eee1a");
  // Units above 0xFF and surrogates: low byte first, two bytes a unit, no terminator.
  const std::u16string text = u"\u00e9\u20ac\xd83d\xde00";
  // The length must be given: the second byte is zero, and a string built from the bare pointer
  // would stop after one byte.
  const std::string le("\xe9\x00\xac\x20\x3d\xd8\x00\xde", 8);
  const std::string want = md5Hex(le.data(), le.size());
  EXPECT_EQ(Ostrel::md5HexWide(text), std::u16string(want.begin(), want.end()));
  EXPECT_EQ(Ostrel::md5HexWide(u""), u"d41d8cd98f00b204e9800998ecf8427e");
}

class ContentHash : public ::testing::Test {
 protected:
  ostest::ScratchDir dir;
};

TEST_F(ContentHash, EmptyFileGivesTheMarkerNotTheEmptyDigest) {
  dir.write("empty.bin", "");
  EXPECT_EQ(computeFileHash(dir.wide("empty.bin")), "21485627260f491ef797a46395d42055");
}

TEST_F(ContentHash, SmallFileIsItsPlainDigest) {
  dir.write("abc.txt", "abc");
  EXPECT_EQ(computeFileHash(dir.wide("abc.txt")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(ContentHash, OnlyTheFirst5120000BytesCount) {
  std::string bytes(5120000, '\0');
  // The i / 977 term shifts the pattern, which would otherwise repeat every 256 bytes and could
  // hide a block read twice or out of order. At i = 977 the sum is 127987 + 1, stored as 0xF4.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  const std::string capped = md5Hex(bytes.data(), bytes.size());

  dir.write("exact.bin", bytes);
  EXPECT_EQ(computeFileHash(dir.wide("exact.bin")), capped);

  dir.write("longer.bin", bytes + "tail that never counts");
  EXPECT_EQ(computeFileHash(dir.wide("longer.bin")), capped);

  // One byte short of the cap is hashed whole, so it differs.
  dir.write("shorter.bin", bytes.substr(0, bytes.size() - 1));
  EXPECT_EQ(computeFileHash(dir.wide("shorter.bin")), md5Hex(bytes.data(), bytes.size() - 1));
  EXPECT_NE(computeFileHash(dir.wide("shorter.bin")), capped);
}

TEST_F(ContentHash, MissingPathAndFolderRaiseTheFileSystemError) {
  dir.mkdir("folder");
  EXPECT_THROW(computeFileHash(dir.wide("missing.txt")), std::filesystem::filesystem_error);
  EXPECT_THROW(computeFileHash(dir.wide("folder")), std::filesystem::filesystem_error);
}

TEST_F(ContentHash, UnreadableFileRaisesInsteadOfHashingZeros) {
  // The path is chosen by user because mode 0 stops an ordinary owner but not root.
  std::u16string path;
  if (::geteuid() != 0) {
    const auto p = dir.write("locked.bin", "secret");
    ::chmod(p.c_str(), 0);
    path = dir.wide("locked.bin");
  } else {
    // Root reads past file modes, but not a write-only sysfs attribute (it reports a size).
    for (const char* candidate : {"/sys/bus/pci/drivers_probe", "/sys/bus/platform/drivers_probe",
                                  "/sys/bus/cpu/drivers_probe"}) {
      if (::access(candidate, F_OK) == 0) {
        path = std::u16string(candidate, candidate + std::char_traits<char>::length(candidate));
        break;
      }
    }
    // An empty path must not reach the check below, where a throw would say nothing about
    // unreadable files.
    if (path.empty()) GTEST_SKIP() << "no unreadable file available to root";
  }
  EXPECT_THROW(computeFileHash(path), std::filesystem::filesystem_error);
}

TEST(ContentHashShortRead, FileShorterThanItsSizeRaises) {
  // sysfs attributes report a size of a page but hold a few bytes: a real file that
  // yields less than its size said.
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_seqnum",
                                "/sys/devices/system/cpu/online", "/sys/power/state"}) {
    struct stat st {};
    if (::stat(candidate, &st) != 0 || st.st_size <= 0) continue;
    std::ifstream in(candidate, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the buffer directly and leave the stream's state alone, so !in means the
    // open failed. A candidate counts only if it holds something yet less than its stated size,
    // such as 5 bytes of 4096.
    if (!in || content.empty() || content.size() >= static_cast<size_t>(st.st_size)) continue;
    const std::string path(candidate);
    EXPECT_THROW(computeFileHash(std::u16string(path.begin(), path.end())),
                 std::filesystem::filesystem_error)
        << candidate;
    return;
  }
  GTEST_SKIP() << "no sysfs attribute readable here";
}

}  // namespace
