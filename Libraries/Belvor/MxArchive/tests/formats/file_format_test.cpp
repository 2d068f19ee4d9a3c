// Archive-type detection on files made by the real tools at test time, on hand-made headers
// and on streams, and the extension table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxArchive/MxStream.h"
#include "ZipTestSupport.h"
#include "formats/FileFormat.h"
#include "formats/TarHeader.h"

using namespace ziptest;

namespace {

// Widens byte by byte, so it gives the right text for ASCII input only, which is what the paths
// and file names here are made of.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Detection from a path, with no stream passed. The detail flags are requested just when the
// caller gives a pointer, and they belong to the FileFormat object, so they are read after
// detect() has run and before the object goes away.
uint32_t detectFile(const std::string& path, uint32_t* detail = nullptr) {
  FileFormat format;
  const uint32_t type = format.detect(detail != nullptr, u16(path).c_str(), -1, nullptr);
  if (detail) *detail = format.getDetailFlags();
  return type;
}

// Detection from bytes in memory. The temporary stream lives until the end of the full expression,
// so it outlasts the detect() call. A null name leaves the content as the sole evidence; a name
// given here can settle content that is undecided.
uint32_t detectBytes(const Bytes& bytes, const char16_t* name = nullptr) {
  FileFormat format;
  return format.detect(false, name, -1, makeStream(bytes).get());
}

Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }

// Each test gets a new fixture object, so its directory starts with nothing but the two input
// files and archive names can be reused between tests.
struct FileFormatTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    writeFile(dir / "a.txt", std::string(3000, 'a').append("\nsome text\n"));
    // Random bytes do not compress, so the zip of this file stays near 150000 bytes and has to be
    // split at 64k (65536): two full volumes and a remainder.
    run("head -c 150000 /dev/urandom > " + dir / "noise.bin");
  }
  // Runs a command inside the test directory. A failing command is recorded without ending the
  // test, so the detection that follows still runs and reports its own result.
  std::string make(const std::string& command) {
    int status = 0;
    // The parentheses make the redirection cover a whole chain of commands, while a command's own
    // "> file" inside them still takes effect.
    run("cd " + dir.path + " && (" + command + ") >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << command;
    return dir.path;
  }
};

TEST_F(FileFormatTest, ArchivesMadeByTheRealToolsAreRecognised) {
  struct Case {
    const char* tool;
    std::string command;
    std::string file;
    uint32_t type;
  };
  // MxArchiveType::Detect as the expected type means that no format was recognised.
  const std::vector<Case> cases = {
      {"zip", "zip -q plain.zip a.txt", "plain.zip", MxArchiveType::Zip},
      {"gzip", "gzip -c a.txt > a.txt.gz", "a.txt.gz", MxArchiveType::GZip},
      {"bzip2", "bzip2 -c a.txt > a.bz2", "a.bz2", MxArchiveType::BZip2},
      {"compress", "compress -c a.txt > a.txt.Z", "a.txt.Z", MxArchiveType::Compress},
      {"arj", "arj a -y a.arj a.txt", "a.arj", MxArchiveType::Arj},
      {"gcab", "gcab -c a.cab a.txt", "a.cab", MxArchiveType::Cab},
      {"tar", "tar --format=ustar -cf a.tar a.txt", "a.tar", MxArchiveType::Tar},
      {"tar", "tar --format=gnu -cf gnu.tar a.txt", "gnu.tar", MxArchiveType::Tar},
      {"bsdtar", "bsdtar --format pax -cf pax.tar a.txt", "pax.tar", MxArchiveType::Tar},
      {"uuencode", "uuencode a.txt a.txt > a.uue", "a.uue", MxArchiveType::UU},
      // This binhex writes a marker line of its own words; with the usual line as well.
      {"binhex", "binhex -d a.txt > own.hqx", "own.hqx", MxArchiveType::BinHex},
      {"binhex",
       "binhex -d a.txt | sed '1s/.*/(This file must be converted with BinHex 4.0)/' > a.hqx",
       "a.hqx", MxArchiveType::BinHex},
      // The content decides, whatever the name says.
      {"gzip", "gzip -c a.txt > gz-named.zip", "gz-named.zip", MxArchiveType::GZip},
      {"tar", "tar -cf tar-named.uue a.txt", "tar-named.uue", MxArchiveType::Tar},
      {"zip", "zip -q plain.zip a.txt && cp plain.zip noext", "noext", MxArchiveType::Zip},
      // Formats the toolkit does not read.
      {"xz", "xz -c a.txt > a.xz", "a.xz", MxArchiveType::Detect},
      {"7zz", "7zz a -bd a.7z a.txt", "a.7z", MxArchiveType::Detect},
  };
  for (const Case& c : cases) {
    // A missing tool counts as a failure, not a skip, and the loop goes on so that the other
    // formats are still tested.
    if (!haveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is missing (scripts/install-deps.sh installs it)";
      continue;
    }
    make(c.command);
    EXPECT_EQ(detectFile(dir / c.file), c.type) << c.command;
  }
}

TEST_F(FileFormatTest, ZipEndRecordsSplitVolumesAndSelfExtractors) {
  // A split archive: the first volume starts with the split marker, the last one's end
  // record names a disk other than 0.
  make("zip -q -s 64k split.zip noise.bin");
  // Reused by the calls below; each call that passes its address overwrites the earlier flags.
  uint32_t detail = 0;
  EXPECT_EQ(detectFile(dir / "split.z01"), MxArchiveType::Zip);
  EXPECT_EQ(detectFile(dir / "split.zip", &detail), MxArchiveType::Zip);
  EXPECT_TRUE(detail & MxDetectDetail::MultiVolume);

  // A self-extractor: a 1024-byte stub in front, offsets adjusted.
  make("zip -q sfx-body.zip a.txt && head -c 1024 /dev/urandom > sfx && cat sfx-body.zip >> sfx"
       " && zip -q -A sfx");
  EXPECT_EQ(detectFile(dir / "sfx", &detail), MxArchiveType::Zip);
  // Zero shows that the stub in front sets no flag of its own: neither a multi-volume mark nor a
  // version.
  EXPECT_EQ(detail, 0u);

  // Local headers without the end record: readable only by local headers.
  make("zip -q cut.zip a.txt");
  // The end record without a comment is 22 bytes long, so cutting 30 removes it and the last 8
  // bytes of the central directory, leaving the local header and data whole. The size check keeps
  // the iterator arithmetic in range.
  Bytes whole = readFile(dir / "cut.zip");
  ASSERT_GT(whole.size(), 100u);
  EXPECT_EQ(detectBytes(Bytes(whole.begin(), whole.end() - 30)), MxArchiveType::ZipLocal);

  // A Zip64 end record: its version needed goes into the detail flags.
  make("head -c 1000 /dev/zero | zip -q -fz z64.zip -");
  EXPECT_EQ(detectFile(dir / "z64.zip", &detail), MxArchiveType::Zip);
  // 45 stands for version 4.5, the one ZIP assigns to Zip64. The number shares its word with flag
  // bits, so it is masked before the comparison.
  EXPECT_EQ(detail & MxDetectDetail::VersionMask, 45u);
  EXPECT_FALSE(detail & (MxDetectDetail::VersionAbove64 | MxDetectDetail::MultiVolume));
}

TEST(FileFormat, MagicBytesByHand) {
  struct Case {
    Bytes bytes;
    uint32_t type;
  };
  // The method id starts at offset 2, behind two one-byte fields, and is five characters long.
  Bytes lha = Le().u8(0x20).u8(0).text("-lh5-").u32(0);
  Bytes lhaDir = Le().u8(0x20).u8(0).text("-lhd-").u32(0);
  Bytes lzs = Le().u8(0x20).u8(0).text("-lzs-").u32(0);
  // Has the same shape as the accepted headers, so the method digit itself must be checked, not
  // just the "-lh" prefix.
  Bytes notLha = Le().u8(0x20).u8(0).text("-lh9-").u32(0);
  Bytes rar4 = Le().text("Rar!").u8(0x1A).u8(0x07).u8(0x00);
  Bytes rar5 = Le().text("Rar!").u8(0x1A).u8(0x07).u8(0x01).u8(0x00);
  Bytes cab = Le().text("MSCF") + repeat(0, 40);
  // 4 + 36 = 40 bytes, exactly at the limit and therefore refused; the header above has 44.
  Bytes shortCab = Le().text("MSCF") + repeat(0, 36);
  const Case cases[] = {
      {lha, MxArchiveType::Lha},
      {lhaDir, MxArchiveType::Lha},
      {lzs, MxArchiveType::Lha},
      {notLha, MxArchiveType::Detect},
      {rar4, MxArchiveType::Rar},
      {rar5, MxArchiveType::Rar},
      {cab, MxArchiveType::Cab},
      {shortCab, MxArchiveType::Detect},  // needs more than 40 bytes
      {Le().text("BZx9").u8(0), MxArchiveType::BZip2},  // the third byte is not tested
      {Le().text("BZh9"), MxArchiveType::Detect},       // needs more than 4 bytes
      {Le().u8(0x1F).u8(0x8B), MxArchiveType::Detect},  // needs more than 2 bytes
      {repeat(0, 1024), MxArchiveType::Tar},             // an empty archive
      {repeat(0, 1023), MxArchiveType::Detect},
      {repeat(0, 1025), MxArchiveType::Detect},
      {Le().text("7z").u8(0xBC).u8(0xAF).u8(0x27).u8(0x1C) + repeat(0, 30),
       MxArchiveType::Detect},
  };
  // The index identifies a failing case, since the raw bytes would not be readable in the message.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(detectBytes(cases[i].bytes), cases[i].type) << "case " << i;
}

TEST(FileFormat, TextArchivesByTheirLines) {
  struct Case {
    const char* text;
    const char16_t* name;
    uint32_t type;
  };
  // The data characters tell UU from XX. The backtick and ")" exist only in the UU alphabet,
  // lower-case letters only in XX, while "+-09AZ" fits both and leaves the choice to the name. The
  // usual BinHex marker counts even behind other words; the differently worded one is accepted
  // where it opens its line and a ":" line follows. The literal broken before "er" keeps the "e"
  // from being read as another hex digit of the escape.
  const Case cases[] = {
      {"begin 644 x\n`\nend\n", u"x.uue", MxArchiveType::UU},
      {"begin 644 x\nhEJd+\nend\n", u"x.uue", MxArchiveType::XX},
      {"some words first\nbegin 644 x\nM86)C\n", nullptr, MxArchiveType::UU},
      // Undecided data: the suggestion of the name counts.
      {"begin 644 x\n+-09AZ\n", u"x.xxe", MxArchiveType::XX},
      {"begin 644 x\n+-09AZ\n", u"x.uue", MxArchiveType::UU},
      {"begin 644 x\n+-09AZ\n", nullptr, MxArchiveType::Detect},
      {"beginning of a letter\n", nullptr, MxArchiveType::Detect},
      {"(This file must be converted with BinHex 4.0)\n:abc\n", nullptr, MxArchiveType::BinHex},
      {"Save as: (This file must be converted with BinHex 4.0)\n", nullptr,
       MxArchiveType::BinHex},
      {"(This file must be converted; you knew that already.)\n:abc\n", nullptr, MxArchiveType::BinHex},
      {"Save as: (This file must be converted; you knew that already.)\n", nullptr, MxArchiveType::Detect},
      {"text\x01with a control byte\nbegin 644 x\n`\n", nullptr, MxArchiveType::Detect},
      // Lines of UTF-8 text before the data are text, in any script; other 8-bit bytes are not.
      {"Notizen \xC3\xBC\xC3\x9F" "er \xC4\x81 \xD0\x96 \xE4\xB8\xAD\nbegin 644 x\nM86)C\n", nullptr, MxArchiveType::UU},
      {"\xF0\x9F\x98\x80\n(This file must be converted with BinHex 4.0)\n", nullptr, MxArchiveType::BinHex},
      {"latin-1 \xE9t\xE9\nbegin 644 x\nM86)C\n", nullptr, MxArchiveType::Detect},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(detectBytes(Bytes(text.begin(), text.end()), c.name), c.type) << c.text;
  }
  // Only the first 50 lines are looked at.
  std::string late;
  for (int i = 0; i < 50; ++i) late += "line\n";
  late += "(This file must be converted with BinHex 4.0)\n";
  EXPECT_EQ(detectBytes(Bytes(late.begin(), late.end())), MxArchiveType::Detect);
}

TEST(FileFormat, ExtensionTable) {
  struct Case {
    const char16_t* name;
    uint32_t type;
  };
  // Letter case does not matter, the part after the last dot decides, and a dot before either kind
  // of slash belongs to a directory, not to the file.
  const Case cases[] = {
      {u"a.TGZ", MxArchiveType::GZip},     {u"a.tar.gz", MxArchiveType::GZip},
      {u"a.zipx", MxArchiveType::Zip},     {u"a.jar", MxArchiveType::Zip},
      {u"a.z", MxArchiveType::Compress},   {u"a.Z", MxArchiveType::Compress},
      {u"a.lzh", MxArchiveType::Lha},      {u"a.hqx", MxArchiveType::BinHex},
      {u"a..bz2", MxArchiveType::BZip2},   {u"dir.zip/file", MxArchiveType::Detect},
      {u"dir.zip\\file", MxArchiveType::Detect}, {u"name.", MxArchiveType::Detect},
      {u"a.abcdefghij", MxArchiveType::Detect},  {u"a.xyz", MxArchiveType::Detect},
      {u"a.c", MxArchiveType::Detect},    {u"noext", MxArchiveType::Detect},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileFormat::detectByExtension(c.name, -1), c.type)
        << std::string(c.name, c.name + MxString::length(c.name));
  // The length wins over the terminator: three characters leave the extension "z". With -1 the
  // name is read up to its terminator.
  EXPECT_EQ(FileFormat::detectByExtension(u"a.zip", 3), MxArchiveType::Compress);  // "a.z"
  EXPECT_EQ(FileFormat::detectByExtension(nullptr, -1), MxArchiveType::Detect);

  // Without content the name decides; without either nothing is touched.
  FileFormat format;
  // The path does not exist, so detection must fall back on the extension instead of failing.
  EXPECT_EQ(format.detect(false, u"/nonexistent/x.rar", -1, nullptr), MxArchiveType::Rar);
  // The same object has just answered Rar, so this also checks that an earlier result is not
  // carried over.
  EXPECT_EQ(format.detect(false, nullptr, -1, nullptr), MxArchiveType::Detect);
  EXPECT_EQ(format.detect(false, u"", 0, nullptr), MxArchiveType::Detect);
}

TEST(FileFormat, TarHeaderChecksum) {
  Bytes block(512, 0);
  std::memcpy(block.data(), "name", 4);
  // The checksum counts its own eight-byte field (148 to 155) as spaces: 8 * 32 = 256. The loop
  // adds the other bytes; "name" gives 110 + 97 + 109 + 101 = 417, so the sum is 673, written in
  // octal as "001241".
  uint32_t sum = 256;
  for (int i = 0; i < 512; ++i)
    if (i < 148 || i >= 156) sum += block[i];
  char field[9];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(block.data() + 148, field, 7);  // six digits and a NUL
  block[155] = ' ';
  EXPECT_TRUE(checkTarHeader(block.data(), -1));
  // A sum passed in place of -1 has to agree with the field: 673 is accepted, while 674 is refused
  // though the block is intact.
  EXPECT_TRUE(checkTarHeader(block.data(), sum));
  EXPECT_FALSE(checkTarHeader(block.data(), sum + 1));
  // Turns "n" (110) into "o" (111), so the bytes add up to 674 while the field still says 673.
  block[0] ^= 1;
  EXPECT_FALSE(checkTarHeader(block.data(), -1));
  // An "x" among the octal digits gives a plain false; a null block, by contrast, throws.
  std::memcpy(block.data() + 148, "12x4567", 7);
  EXPECT_FALSE(checkTarHeader(block.data(), -1));
  EXPECT_THROW(checkTarHeader(nullptr, -1), MxException);
}

}  // namespace
