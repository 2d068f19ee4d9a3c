// Self-extracting archives: the options block byte for byte, finding and reading it back,
// trimming it to an engine, the platform of an executable.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxSession.h"
#include "MxArchive/MxSfx.h"
#include "MxTestStatus.h"
#include "ZipTestSupport.h"
#include "zip/ZipSfxEngine.h"
#include "zip/ZipSfxOptions.h"
#include "zip/ZipSfxPasswordListener.h"

using namespace ziptest;

namespace {

std::u16string u16(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// The block scramble, written out here apart from the code under test: every byte from the
// size field on XOR the low byte of (block offset + index + 1).
Bytes scrambled(Bytes block, uint64_t blockOffset) {
  // The key starts from where the block lies in the stream, so the same block saved at offset 0
  // and at 108 has different bytes. The first 8 bytes, signature and format, stay readable, so a
  // block can be recognised before anything is unscrambled.
  for (size_t i = 8; i < block.size(); ++i) block[i] ^= static_cast<uint8_t>(blockOffset + (i - 8) + 1);
  return block;
}

Le record(uint16_t type, const std::string& text) {
  // The length counts the two type bytes but not itself: "one" gives 5, and the whole record takes
  // 9 bytes. A length of 0 is therefore free to end the list.
  return Le().u32(static_cast<uint32_t>(text.size() + 2)).u16(type).text(text);
}

class FakeEngine : public MxObjectImpl<MxZipSfxEngine> {
 public:
  explicit FakeEngine(uint32_t caps) : caps_(caps) {}
  uint64_t getStubSize() override { return 0; }
  uint64_t writeStub(MxStream*) override { return 0; }
  uint32_t getEngineId() override { return 0; }
  uint32_t getEngineNumber() override { return 0; }
  uint32_t getCapabilities() override { return caps_; }
  const char16_t* getName() override { return u"FAKE"; }
  const char16_t* getDescription() override { return u""; }
  uint32_t getPlatforms() override { return 0; }

 private:
  uint32_t caps_;
};

MxPtr<ZipSfxOptions> fullOptions(uint16_t flags) {
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  // All six texts are set whatever the flags say; the flags then decide which of 2, 3 and 4 are
  // written. 0x0740 turns on all three and also holds 0x0200, the UTF-8 bit.
  o->setFlags(flags);
  o->setText1(u"one");
  o->setText2(u"two2");
  o->setText3(u"three|x|(a,b)");
  o->setText4(u"^$four|");
  o->setText5(u"five5");
  o->setText6(u"six");
  return o;
}

}  // namespace

TEST(SfxOptions, SaveWritesPaddingAndTheScrambledBlockInRecordOrder) {
  MxPtr<ZipSfxOptions> o = fullOptions(0x0740);
  auto stream = makeStream(Bytes(100, 0xEE));
  // Save writes at the current position. From 100 it first pads with 8 zeros to 108, just as the
  // archive test further down sees 200 padded to 204; both are the next multiple of 12.
  stream->position = 100;
  o->save(stream.get());

  // The body opens with version 2 and the flags. Records follow in the order 1, 3, 4, 5, 2, 6, not
  // by number, and a zero length ends them.
  const Bytes body = Le().u16(2).u16(0x0740)
                         .bytes(record(1, "one")).bytes(record(3, "three|x|(a,b)"))
                         .bytes(record(4, "^$four|")).bytes(record(5, "five5"))
                         .bytes(record(2, "two2")).bytes(record(6, "six")).u32(0);
  // In format 21 the size covers the whole block, its 12 header bytes included. Here it comes to
  // 91, so the byte checked last is 0x5B XOR 0x6D = 0x36.
  const uint32_t size = static_cast<uint32_t>(12 + body.size());
  const Bytes block = Le().u32(0x0A094B50).u32(0x00150015).u32(size).bytes(body);
  EXPECT_EQ(o->getBlockSize(), size);
  EXPECT_EQ(size, 16 + (6 + 3) + (6 + 13) + (6 + 7) + (6 + 5) + (6 + 4) + (6 + 3) + 4u);

  ASSERT_EQ(stream->data.size(), 108 + block.size());
  EXPECT_EQ(Bytes(stream->data.begin() + 100, stream->data.begin() + 108), Bytes(8, 0));
  EXPECT_EQ(Bytes(stream->data.begin() + 108, stream->data.end()), scrambled(block, 108));
  // The size field is the first scrambled byte: offset 116, XOR (108 + 0 + 1).
  EXPECT_EQ(stream->data[116], static_cast<uint8_t>((size & 0xFF) ^ 109));
}

TEST(SfxOptions, TextsWithoutTheirFlagAreNotWrittenAndAnEmptyBlockIs20Bytes) {
  MxPtr<ZipSfxOptions> empty = ZipSfxOptions::create();
  EXPECT_EQ(empty->getFlags(), 0x0200);
  // 12 header bytes, 2 of version, 2 of flags and the 4 of the end record.
  EXPECT_EQ(empty->getBlockSize(), 20u);
  auto s = makeStream();
  empty->save(s.get());
  EXPECT_EQ(s->data, scrambled(Le().u32(0x0A094B50).u32(0x00150015).u32(20).u16(2).u16(0x200).u32(0), 0));

  // Texts 2, 3 and 4 need their flags; 1, 5 and 6 are written whenever they are not empty.
  MxPtr<ZipSfxOptions> o = fullOptions(0x0200);
  EXPECT_EQ(o->getBlockSize(), 20 + (6 + 3) + (6 + 5) + (6 + 3u));
  EXPECT_EQ(statusOf([&] { o->save(nullptr); }), MxStatus::InvalidArgument);
}

TEST(SfxOptions, LoadFindsTheBlockBehindAStubAndReadsBackWhatSaveWrote) {
  for (uint16_t flags : {uint16_t{0x0740}, uint16_t{0x0540}}) {  // UTF-8 and ANSI texts
    SCOPED_TRACE(flags);
    MxPtr<ZipSfxOptions> o = fullOptions(flags);
    // The u-umlaut survives both encodings here, while U+6587 is used only in the UTF-8 round,
    // because a single-byte Western text could not bring it back.
    o->setText5(flags & 0x200 ? u"f\u00fcnf \u6587" : u"f\u00fcnf");
    auto s = makeStream(Bytes(1001, 'M'));
    s->position = 1001;
    o->save(s.get());
    // The start of a ZIP follows the block, so load has to stop at the block's own end and not run
    // on into it.
    s->data.insert(s->data.end(), {'P', 'K', 3, 4});

    MxPtr<ZipSfxOptions> back = ZipSfxOptions::create();
    back->setText1(u"stale");
    s->position = 0;
    ASSERT_TRUE(back->load(s.get()));
    EXPECT_EQ(back->getFlags(), flags);
    EXPECT_EQ(u16(back->getText1()), u"one");
    EXPECT_EQ(u16(back->getText2()), u"two2");
    EXPECT_EQ(u16(back->getText3()), u"three|x|(a,b)");
    EXPECT_EQ(u16(back->getText4()), u"^$four|");
    EXPECT_EQ(u16(back->getText5()), u16(o->getText5()));
    EXPECT_EQ(u16(back->getText6()), u"six");
    EXPECT_EQ(back->storedLength(1), 5u);
    EXPECT_EQ(back->getBlockSize(), o->getBlockSize());
  }
}

TEST(SfxOptions, LoadSkipsBlocksOfALaterFormatAndReadsOldFixedFieldBlocks) {
  // A unit that looks like a block of format 22 at offset 0, the real block at 12.
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  o->setText1(u"found");
  // These 12 bytes carry the signature but format 0x16, where the real block has 0x15. Saving at
  // 12 needs no padding, so the two lie side by side and load has to step over the first.
  auto s = makeStream(Le().u32(0x0A094B50).u32(0x00160016).u32(0));
  s->position = 12;
  o->save(s.get());
  s->position = 0;
  MxPtr<ZipSfxOptions> back = ZipSfxOptions::create();
  ASSERT_TRUE(back->load(s.get()));
  EXPECT_EQ(u16(back->getText1()), u"found");

  // Format 20: the size leaves out the 12 header bytes, texts 3, 4, 5 and 2 sit in fixed
  // fields padded with zeros, and every record but type 6 is followed by a zero byte.
  auto field = [](uint16_t type, const std::string& text, size_t length) {
    // The length counts the type and the padded text but not the zero byte behind them. For
    // "run.exe" it is 263: 2 of type, 7 of text and 254 zeros. "title" with 7 needs no padding.
    std::string padded = text;
    padded.resize(length - 2, '\0');
    return Le().u32(static_cast<uint32_t>(length)).u16(type).text(padded).u8(0);
  };
  const Bytes body = Le().u16(2).u16(0x0100)
                         .bytes(field(1, "title", 7)).bytes(field(3, "c:\\x|y", 1043))
                         .bytes(field(5, "run.exe", 263)).bytes(record(6, "six")).u32(0);
  const Bytes old = Le().u32(0x0A094B50).u32(0x00140014).u32(static_cast<uint32_t>(body.size())).bytes(body);
  auto s2 = makeStream(scrambled(old, 0));
  ASSERT_TRUE(back->load(s2.get()));
  EXPECT_EQ(u16(back->getText1()), u"title");
  EXPECT_EQ(u16(back->getText3()), u"c:\\x|y");
  EXPECT_EQ(u16(back->getText5()), u"run.exe");
  EXPECT_EQ(u16(back->getText6()), u"six");
}

TEST(SfxOptions, MalformedBlocksFailAndLeaveTheDefaults) {
  const Bytes header = Le().u32(0x0A094B50).u32(0x00150015);
  // Gives a correct size and scramble for offset 0, so a case built with it can only fail on its
  // body. The cases about the size itself write their own.
  auto block21 = [&](const Bytes& body) {
    return scrambled(Le().bytes(header).u32(static_cast<uint32_t>(12 + body.size())).bytes(body), 0);
  };
  auto oldBlock = [](const Bytes& body) {
    return scrambled(Le().u32(0x0A094B50).u32(0x00140014).u32(static_cast<uint32_t>(body.size())).bytes(body), 0);
  };
  // In the ANSI row a length of 8 promises 6 text bytes, but the zero byte ends the text after
  // "ab". A length of 1 cannot even cover the record type. The block that claims 400 bytes has
  // only 20. The old-format row gives type 5 a length of 10, where the good block in the test
  // above has 263.
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"no signature", Bytes(240, 'x')},
      {"nothing at all", {}},
      {"ANSI text shorter than its record claims",
       block21(Le().u16(2).u16(0).u32(8).u16(5).text(std::string("ab\0def", 6)).u32(0))},
      {"record longer than the block", block21(Le().u16(2).u16(0x200).u32(4000).u16(1).text("abc").u32(0))},
      {"record length below 2", block21(Le().u16(2).u16(0x200).u32(1).u16(1).u32(0))},
      {"version 3", block21(Le().u16(3).u16(0x200).u32(0))},
      {"end record with a length", block21(Le().u16(2).u16(0x200).u32(7).u16(0))},
      {"size below the header", scrambled(Le().bytes(header).u32(8).u32(0).u32(0), 0)},
      {"size far beyond the data", scrambled(Le().bytes(header).u32(0xFFFFFFF0).u16(2).u16(0).u32(0), 0)},
      {"size cut short", scrambled(Le().bytes(header).u32(400).u16(2).u16(0).u32(0), 0)},
      {"old block with a field of the wrong size",
       oldBlock(Le().u16(2).u16(0).u32(10).u16(5).text(std::string("run.exe\0", 8)).u8(0).u32(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with texts and flags set, so the checks show that a failed load resets the object and
    // keeps neither the old values nor half of the new ones.
    MxPtr<ZipSfxOptions> o = fullOptions(0x0740);
    auto s = makeStream(c.data);
    EXPECT_FALSE(o->load(s.get()));
    EXPECT_EQ(o->getFlags(), 0x0200);
    EXPECT_EQ(u16(o->getText1()), u"");
    EXPECT_EQ(u16(o->getText5()), u"");
    EXPECT_EQ(o->getBlockSize(), 20u);
  }
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  EXPECT_EQ(statusOf([&] { o->load(nullptr); }), MxStatus::InvalidArgument);
}

TEST(SfxOptions, RestrictToTrimsTextsAndFlagsByCapabilities) {
  // Each row starts from flags 0x37FF and all six texts. Without capability 0x00010000 the bits
  // 0x0200 and 0x0080 go: 0x37FF - 0x0280 = 0x357F. The fourth row keeps only texts 2 and 3 and
  // the fifth only text 4. Texts 1, 5 and 6 fall in both, so they depend on capabilities too,
  // although save needs no flag for them.
  struct Case {
    uint32_t caps;
    uint16_t flags;
    const char* texts;  // which of texts 1..6 remain
  } cases[] = {
      {0x0001FFC0, 0x37FF, "123456"},
      {0x00000000, 0x0000, "------"},
      {0x0000FFC0, 0x357F, "123456"},  // no UTF-8: 0x0200 and 0x0080 off
      {0x00010000 | 0x0200 | 0x4000, 0x03C0, "-23---"},
      {0x00010000 | 0x0400 | 0x8000, 0x368E, "---4--"},
      {0x00010000 | 0x0800 | 0x1000 | 0x2000, 0x02B1, "------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    MxPtr<ZipSfxOptions> o = fullOptions(0x37FF);
    FakeEngine engine(c.caps);
    engine.addRef();
    // Cuts text 3 for display before the trim. Anything kept from that moment could still show "a,
    // b" in the pairs checked below, which have to be empty once text 3 is gone.
    o->getText3Head();
    o->restrictTo(&engine);
    EXPECT_EQ(o->getFlags(), c.flags);
    const char16_t* texts[] = {o->getText1(), o->getText2(), o->getText3(),
                               o->getText4(), o->getText5(), o->getText6()};
    // The getters' results are dereferenced unchecked, so a dropped text has to be an empty string
    // and not null.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(*texts[i] != 0, c.texts[i] != '-') << "text " << i + 1;
    if (!(c.caps & 0x4000)) {
      EXPECT_EQ(u16(o->getText3Pairs()), u"");
    }
  }
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  EXPECT_EQ(statusOf([&] { o->restrictTo(nullptr); }), MxStatus::InvalidArgument);
}

TEST(SfxOptions, DisplayHelpersCutText3AndText4) {
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  // Only the parts in parentheses become pairs, one to a line; "skip" and "plain" vanish. The
  // comma inside "c, d" does not split because it is quoted, and the quotes are gone from the
  // result.
  o->setText3(u"Setup|skip|(a,b)|(\"c, d\",\"e\")|plain|(f,g)");
  // An item starts after ^$ and ends at the next bar or at the end of the text; the x and y in
  // front are dropped.
  o->setText4(u"x^$one|y^$two|^$three");
  EXPECT_EQ(u16(o->getText3Head()), u"Setup");
  EXPECT_EQ(u16(o->getText3Pairs()), u"a, b\r\nc, d, e\r\nf, g\r\n");
  EXPECT_EQ(u16(o->getText4Items()), u"one, two, three");
  // A new text 3 must also renew the head and the pairs already cut from the old one.
  o->setText3(u"no bars");
  EXPECT_EQ(u16(o->getText3Head()), u"no bars");
  EXPECT_EQ(u16(o->getText3Pairs()), u"");
}

TEST(SfxOptions, DetectPlatformReadsTheExecutableHeader) {
  // Builds a 64-byte ELF header with the encoding at byte 5, the OS at 7 and the machine at 18 and
  // 19. The machine is stored high byte first only for encoding 2, so SPARC, machine 2, becomes 00
  // 02. The unknown encoding 3 gets it low byte first.
  auto elf = [](uint8_t encoding, uint8_t os, uint16_t machine) {
    Bytes h = {0x7F, 'E', 'L', 'F', 1, encoding, 1, os};
    h.resize(20, 0);
    if (encoding == 2) h[18] = machine >> 8, h[19] = machine & 0xFF;
    else h[18] = machine & 0xFF, h[19] = machine >> 8;
    h.resize(64, 0);
    return h;
  };
  // The result is a set of platform bits. An executable whose kind cannot be told gives 0x7FF0,
  // the eleven bits from 0x0010 to 0x4000 together, each of which also has a row of its own. Data
  // that is no executable gives 0.
  struct Case {
    const char* what;
    Bytes head;
    uint32_t bits;
  } cases[] = {
      {"x86 Linux", elf(1, 0, 3), 0x0080},
      {"x86 Solaris", elf(1, 6, 3), 0x0800},
      {"x86 OS 9", elf(1, 9, 6), 0x0020},
      {"big-endian SPARC", elf(2, 0, 2), 0x1000},
      {"PowerPC", elf(2, 0, 20), 0x0200},
      {"S/390", elf(2, 0, 22), 0x2000},
      {"Alpha", elf(1, 0, 41), 0x0100},
      {"IA-64", elf(1, 0, 50), 0x4000},
      {"other machine", elf(1, 0, 62), 0x7FF0},
      {"unknown encoding", elf(3, 0, 3), 0x7FF0},
      {"short ELF", {0x7F, 'E', 'L', 'F', 1}, 0x7FF0},
      {"AIX", {0x01, 0xDF, 0, 0}, 0x0010},
      {"HP-UX", {0x02, 0x10, 0x01, 0x08}, 0x0040},
      {"FEEDFACE", {0xFE, 0xED, 0xFA, 0xCE}, 0x0400},
      {"83 01", {0x83, 0x01, 0, 0}, 0x7FF0},
      {"MZ", {'M', 'Z', 0x90, 0}, 0x0008},
      {"text", {'#', '!', '/', 'b'}, 0},
      {"empty", {}, 0},
  };
  MxPtr<ZipSfxOptions> o = ZipSfxOptions::create();
  for (const Case& c : cases) {
    auto s = makeStream(c.head);
    // Leaves the stream at its end, so the answer must come from the start of the data and not
    // from the current position.
    s->position = c.head.size();
    EXPECT_EQ(o->detectPlatform(s.get(), 0), c.bits) << c.what;
  }
  // Without a stream the second argument decides. 0x5A4D is M and Z with the low byte first, and
  // gives the same 0x0008 as the MZ row.
  EXPECT_EQ(o->detectPlatform(nullptr, 0x454E), 0x0004u);
  EXPECT_EQ(o->detectPlatform(nullptr, 0x4550), 0x0001u);
  EXPECT_EQ(o->detectPlatform(nullptr, 0x5A4D), 0x0008u);
  EXPECT_EQ(o->detectPlatform(nullptr, 0), 0u);
}

TEST(SfxOptions, FactoryAndInterfaces) {
  MxPtr<MxZipSfxOptions> made;
  mxCreateZipSfxOptions(made);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getFlags(), 0x0200);
  EXPECT_EQ(made->getInterface(MxIid::SfxOptions2), static_cast<void*>(made.get()));
  EXPECT_NE(made->getInterface(MxIid::SfxOptions), nullptr);
  EXPECT_NE(made->getInterface(MxClsid::ZipSfxOptions), nullptr);
  EXPECT_EQ(made->getInterface(MxIid::SfxEngine), nullptr);
}

// --- The stub library ----------------------------------------------------------------------

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The block scramble of stored stubs and passwords: byte i of n XOR the low byte of n - i.
Bytes blockScrambled(Bytes b, size_t n) {
  // The key counts down to 1 at byte n - 1: for "abc" it is 3, 2, 1. Bytes from n on stay as they
  // are, and n must not exceed the size. Being an XOR, a second run undoes the first.
  for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<uint8_t>(n - i);
  return b;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) out += digits[v >> 4], out += digits[v & 15];
  return out;
}

Bytes pattern(size_t n, uint8_t seed, Bytes head) {
  Bytes b = std::move(head);
  while (b.size() < n) b.push_back(static_cast<uint8_t>(b.size() * 7 + seed));
  return b;
}

void writeBytes(const std::string& path, const Bytes& b) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // shell command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// A stub library made the way its administrator makes one: stubs block-scrambled into an
// encrypted ZIP (by the zip tool) with their information text as the item comment, an
// unencrypted item beside them, the hash list written by sha256sum over the plain stubs, and
// the settings file naming the library and its passwords (the library is encrypted with the
// second one, so opening it takes the listener's second answer).
struct StubLibrary : ::testing::Test {
  void SetUp() override {
    // The heads matter: MZ and ELF decide where the marker goes, and BIG has neither. BIG is also
    // longer than 65,535 bytes, so its tail is stored unscrambled.
    stubs["WIN32_X86_C"] = pattern(200, 1, {'M', 'Z', 0x90, 0});
    stubs["OTHER"] = pattern(120, 2, {0x7F, 'E', 'L', 'F', 1, 1, 1, 0});
    stubs["BIG"] = pattern(70000, 3, {'X', 'X'});
    std::filesystem::create_directories(dir / "plain");
    std::filesystem::create_directories(dir / "lib");
    for (auto& [name, bytes] : stubs) {
      writeBytes(dir / "plain/" + name, bytes);
      writeBytes(dir / "lib/" + name, blockScrambled(bytes, std::min<size_t>(bytes.size(), 0xFFFF)));
    }
    writeFile(dir / "lib/plain.txt", "not a stub");
    const std::string pw2 = "Second7";
    int status = 0;
    // zip -c reads one comment line per item from its input, so the printf lines must stand in the
    // order of the names. The second zip call has no password, which leaves plain.txt unencrypted.
    // sha256sum runs inside the plain directory so that the list holds bare names.
    run("cd '" + dir / "lib" + "' && printf 'desc|0005|1|1|\\nother|C|2|1|tail\\nbig|7|3|\\n' | "
        "zip -q -c -P " + pw2 + " ../lib.zip WIN32_X86_C OTHER BIG && zip -q ../lib.zip plain.txt && "
        "cd ../plain && sha256sum WIN32_X86_C OTHER BIG > ../lib.zip.sha256", &status);
    ASSERT_EQ(status, 0);
    Bytes second(pw2.begin(), pw2.end());
    // Two filler bytes: the stored second password is 9 bytes long, of which the listener hands
    // out 7.
    second.push_back('!'), second.push_back('?');
    const Bytes first(32, 'k');
    writeFile(dir / "sfx.conf", "FileLocation = " + dir / "lib.zip" + "\nPassword1 = " +
                                    hex(blockScrambled(first, 32)) + "\nPassword2 = " +
                                    hex(blockScrambled(second, 9)) + "\n");
    ::setenv("OST_SFX_CONFIG", (dir / "sfx.conf").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    mxCreateSession(session, u"sfx test");
  }
  // The environment belongs to the whole process; left set, it would point later tests at this
  // fixture's directory.
  void TearDown() override {
    ::unsetenv("OST_SFX_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  MxPtr<MxZipSfxLibrary> library(const char16_t* path = nullptr) {
    MxPtr<MxZipSfxLibrary> lib;
    mxCreateZipSfxLibrary(lib, session.get(), path);
    return lib;
  }
  MxPtr<MxZipSfxEngine> engine(MxZipSfxLibrary* lib, const char16_t* name) {
    MxPtr<MxZipSfxEngine> e;
    lib->getEngine(e, name);
    return e;
  }
  // Each engine of one library writes its stub unscrambled with the marker in its header.
  void expectEveryStubWritten() {
    MxPtr<MxZipSfxLibrary> lib = library();
    Bytes mz = stubs["WIN32_X86_C"];
    // The MZ kind takes the marker at 0x20 and the ELF kind at 8. BIG begins with XX and must come
    // out unmarked.
    mz[0x20] = 0x50, mz[0x21] = 0x4B, mz[0x22] = 0x30, mz[0x23] = 0x30;
    EXPECT_EQ(stubOf(engine(lib.get(), u"WIN32_X86_C").get()), mz);
    Bytes elf = stubs["OTHER"];
    elf[8] = 0x50, elf[9] = 0x4B, elf[10] = 0x30, elf[11] = 0x30;
    EXPECT_EQ(stubOf(engine(lib.get(), u"OTHER").get()), elf);
    // Only the first 65,535 bytes are stored scrambled.
    EXPECT_EQ(stubOf(engine(lib.get(), u"BIG").get()), stubs["BIG"]);
  }
  Bytes stubOf(MxZipSfxEngine* e) {
    auto s = makeStream();
    const uint64_t written = e->writeStub(s.get());
    EXPECT_EQ(written, s->data.size());
    return s->data;
  }

  // Declared first and so destroyed last, after the session.
  TempDir dir;
  std::map<std::string, Bytes> stubs;
  MxPtr<MxSession> session;
};

}  // namespace

TEST_F(StubLibrary, WithoutALocationNothingIsFound) {
  ::setenv("OST_SFX_CONFIG", (dir / "missing.conf").c_str(), 1);
  MxPtr<MxZipSfxLibrary> lib = library();
  MxPtr<MxObjectIterator<MxZipSfxEngine>> all;
  lib->getEngines(all);
  EXPECT_FALSE(all);
  EXPECT_FALSE(engine(lib.get(), u"WIN32_X86_G"));
  EXPECT_FALSE(engine(lib.get(), u"5"));
  MxPtr<MxZipSfxOptions> options;
  lib->createOptions(options, nullptr);
  EXPECT_TRUE(options);

  MxPtr<MxZipSfxLibrary> none;
  EXPECT_EQ(statusOf([&] { mxCreateZipSfxLibrary(none, nullptr, nullptr); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateZipSfxLibrary(none, options.get(), nullptr); }), MxStatus::InvalidArgument);
  MxPtr<MxZipSfxEngine> e;
  EXPECT_EQ(statusOf([&] { lib->getEngine(e, nullptr); }), MxStatus::InvalidArgument);
}

TEST_F(StubLibrary, EnginesAreTheEncryptedItemsWithTheirInformationText) {
  MxPtr<MxZipSfxLibrary> lib = library();
  MxPtr<MxObjectIterator<MxZipSfxEngine>> all;
  lib->getEngines(all);
  ASSERT_TRUE(all);
  std::set<std::u16string> names;
  for (MxPtr<MxZipSfxEngine> e;;) {
    all->next(e);
    if (!e) break;
    names.insert(e->getName());
  }
  EXPECT_EQ(names, (std::set<std::u16string>{u"WIN32_X86_C", u"OTHER", u"BIG"}));
  EXPECT_FALSE(engine(lib.get(), u"plain.txt"));

  // The text desc|0005|1|1| gives the description, id, number and capabilities. The id is
  // hexadecimal, which is why OTHER with its C is found by 12 below. 0x1233 is not in the text but
  // comes on top of it, while OTHER, with the same last field, has just 1.
  MxPtr<MxZipSfxEngine> c = engine(lib.get(), u"WIN32_X86_C");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getEngineId(), 0x00010005u);
  EXPECT_EQ(c->getEngineNumber(), 1u);
  EXPECT_EQ(c->getCapabilities(), 1u | 0x1233u);
  EXPECT_EQ(u16(c->getDescription()), u"desc");
  EXPECT_EQ(c->getPlatforms(), 0x0001u);
  EXPECT_EQ(c->getStubSize(), 200u);
  EXPECT_EQ(c->getInterface(MxIid::SfxEngine2), static_cast<void*>(c.get()));
  EXPECT_NE(c->getInterface(MxIid::ArchiveItem), nullptr);  // passed on to the library item

  // "tail" has no "|" after it and is not read; by id through a name that starts with digits.
  for (const char16_t* byId : {u"12", u"12abc"}) {
    MxPtr<MxZipSfxEngine> other = engine(lib.get(), byId);
    ASSERT_TRUE(other);
    EXPECT_EQ(u16(other->getName()), u"OTHER");
    EXPECT_EQ(other->getEngineNumber(), 2u);
    EXPECT_EQ(other->getCapabilities(), 1u);
  }
  // BIG's text stops after the number, so its capabilities are 0, and an engine without any gets
  // no options object.
  MxPtr<MxZipSfxEngine> big = engine(lib.get(), u"7");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->getCapabilities(), 0u);
  MxPtr<MxZipSfxOptions> options;
  lib->createOptions(options, big.get());
  EXPECT_FALSE(options);
  lib->createOptions(options, c.get());
  EXPECT_TRUE(options);

  // These bits come from the name alone and match those of detectPlatform, such as 0x0080 for x86
  // Linux and 0x0010 for AIX. An unknown name gives 0, not the catch-all 0x7FF0.
  EXPECT_EQ(ZipSfxEngine::platformBits(u"LNX2X_X86_G"), 0x0080u);
  EXPECT_EQ(ZipSfxEngine::platformBits(u"AIX5X_RS6"), 0x0010u);
  EXPECT_EQ(ZipSfxEngine::platformBits(u"BOS"), 0u);
  EXPECT_EQ(ZipSfxEngine::platformBits(u"ZZ"), 0u);
}

TEST_F(StubLibrary, WriteStubUnscramblesChecksAndMarksTheHeader) {
  expectEveryStubWritten();
}

TEST_F(StubLibrary, StubsTheHashListDoesNotVouchForAreRefused) {
  const std::string list = dir / "lib.zip.sha256";
  std::string text = run("cat '" + list + "'");
  // The hash of OTHER written against WIN32_X86_C.
  const std::string otherHash = text.substr(text.find("  OTHER") - 64, 64);
  const size_t at = text.find("  WIN32_X86_C") - 64;
  writeFile(list, text.substr(0, at) + otherHash + text.substr(at + 64));
  auto refused = [&](const char* name) {
    // Opens a new library for each call, so that a changed list is read again. The library is a
    // temporary and the test lets go of it here, so the engine has to work without its caller
    // holding the library.
    MxPtr<MxZipSfxEngine> e = engine(library().get(), wide(name).c_str());
    if (!e) return false;
    auto s = makeStream();
    const bool out = statusOf([&] { e->writeStub(s.get()); }) == ZipSfxStatus::StubNotTrusted;
    return out && s->data.empty();
  };
  EXPECT_TRUE(refused("WIN32_X86_C"));
  EXPECT_FALSE(refused("OTHER"));

  ::chmod(list.c_str(), 0664);  // others could change the list: it vouches for nothing
  EXPECT_TRUE(refused("OTHER"));
  std::filesystem::remove(list);
  EXPECT_TRUE(refused("OTHER"));
}

TEST_F(StubLibrary, PasswordListenerAnswersTwiceFromTheSettings) {
  const Bytes first = blockScrambled(Bytes{'a', 'b', 'c'}, 3);
  const Bytes second = blockScrambled(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 9);
  MxPtr<ZipSfxPasswordListener> l = ZipSfxPasswordListener::create(first, second);
  MxBuffer pw;
  // The fifth argument counts the attempts from 0: the first gets the first password, the next the
  // second, and attempt 2 gets 3, which gives up. Of the second password only 7 of the 9 bytes are
  // handed out.
  ASSERT_EQ(l->getPassword(nullptr, nullptr, 1, 0, 0, pw, nullptr), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(pw.base()), pw.size()), "abc");
  ASSERT_EQ(l->getPassword(nullptr, nullptr, 1, 0, 1, pw, nullptr), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(pw.base()), pw.size()), "1234567");
  EXPECT_EQ(l->getPassword(nullptr, nullptr, 1, 0, 2, pw, nullptr), 3);
  // A library whose password is neither gives up after two answers: nothing found.
  MxPtr<ZipSfxPasswordListener> none = ZipSfxPasswordListener::create({}, {});
  // With no passwords set it gives up on the first attempt and does not answer with an empty one.
  EXPECT_EQ(none->getPassword(nullptr, nullptr, 1, 0, 0, pw, nullptr), 3);
  writeFile(dir / "sfx.conf", "FileLocation = " + dir / "lib.zip" + "\nPassword1 = 00\n");
  MxPtr<MxZipSfxLibrary> lib = library();
  MxPtr<MxZipSfxEngine> e = engine(lib.get(), u"WIN32_X86_C");
  // The engine is still found with wrong passwords, since this encryption leaves names and
  // comments in a ZIP readable. The failure comes only when the stub is read.
  ASSERT_TRUE(e);
  auto s = makeStream();
  EXPECT_NE(statusOf([&] { e->writeStub(s.get()); }), 0u);
  EXPECT_TRUE(s->data.empty());
}

// Traditional encryption checks a password by one byte, so the first password passes for an
// item encrypted with the second one time in 256, and the item then reads as damaged data. The
// library is made again until that happens to the engine asked for (python's zipfile tells a
// password that passes the check from one that does not); its stub must still be written.
TEST_F(StubLibrary, FirstPasswordPassingTheCheckByChanceStillGivesTheStub) {
  int status = 0;
  // Each round deletes the library and encrypts only the first item again; fresh random bytes in
  // its encryption header give another chance of 1 in 256. The other items are added after a hit,
  // in the fixture's order. The chance that 5,000 rounds pass without one is about 3 in a billion.
  // The hash list stays valid, as it covers the plain stubs.
  const std::string tries = run("cd '" + dir / "lib" + "' && python3 - <<'EOF'\n"
                                "import os, subprocess, zipfile\n"
                                "def zip(names, comments):\n"
                                "    subprocess.run(['zip', '-q', '-c', '-P', 'Second7', '../lib.zip'] + names,\n"
                                "                   input=comments, check=True)\n"
                                "for n in range(1, 5001):\n"
                                "    os.remove('../lib.zip')\n"
                                "    zip(['WIN32_X86_C'], b'desc|0005|1|1|\\n')\n"
                                "    try:\n"
                                "        zipfile.ZipFile('../lib.zip').open('WIN32_X86_C', pwd=b'k' * 32).close()\n"
                                "    except RuntimeError:\n"
                                "        continue\n"
                                "    zip(['OTHER', 'BIG'], b'other|C|2|1|tail\\nbig|7|3|\\n')\n"
                                "    subprocess.run(['zip', '-q', '../lib.zip', 'plain.txt'], check=True)\n"
                                "    print(n)\n"
                                "    break\n"
                                "EOF",
                                &status);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(tries.empty()) << "no library in 5,000 where the first password passes the check";
  // Also the engines after it, though the reader may keep the wrong password from that item.
  expectEveryStubWritten();
}

TEST_F(StubLibrary, SelfExtractingArchiveIsStubThenOptionsBlockThenZip) {
  MxPtr<MxZipSfxLibrary> lib = library();
  MxPtr<MxZipSfxEngine> e = engine(lib.get(), u"WIN32_X86_C");
  ASSERT_TRUE(e);
  MxPtr<MxZipSfxOptions> settings;
  lib->createOptions(settings, e.get());
  // 0x0200 and 0x0080 need capability 0x00010000, which this stub's 0x1233 lacks, so 0x0060 is
  // left. Text 2 keeps its flag 0x0040 and is written.
  settings->setFlags(0x0200 | 0x0040 | 0x0020 | 0x0080);
  settings->setText1(u"dropped: the stub has no text 1");
  settings->setText2(u"kept");
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setSfx(e.get(), settings.get());

  writeFile(dir / "a.txt", "hello from inside");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  const std::string exe = dir / "setup.exe";
  {
    MxPtr<MxCreateArchiveFile> w;
    mxCreateArchiveFile(w, session.get(), context.get(), wide(exe).c_str(), 0, nullptr, options.get());
    ASSERT_TRUE(w);
    auto* adder = static_cast<MxArchiveAddFile*>(w->getInterface(MxClsid::CreateArchiveFile));
    adder->addFile(context.get(), wide(dir / "a.txt").c_str(), nullptr, u"a.txt", nullptr, nullptr, 7);
    MxPtr<MxObject> reader;
    w->commit(reader, context.get());
  }

  const Bytes file = readFile(exe);
  Bytes stub = stubs["WIN32_X86_C"];
  stub[0x20] = 0x50, stub[0x21] = 0x4B, stub[0x22] = 0x30, stub[0x23] = 0x30;
  ASSERT_GT(file.size(), 204u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 200), stub);
  EXPECT_EQ(Bytes(file.begin() + 200, file.begin() + 204), Bytes(4, 0));  // padding to 204

  // The block was trimmed to the engine (no text 1, no UTF-8, no 0x0080) before it was saved.
  MxPtr<ZipSfxOptions> back = ZipSfxOptions::create();
  auto s = makeStream(file);
  ASSERT_TRUE(back->load(s.get()));
  EXPECT_EQ(back->getFlags(), 0x0040 | 0x0020);
  EXPECT_EQ(u16(back->getText1()), u"");
  EXPECT_EQ(u16(back->getText2()), u"kept");
  // 204 + 30 = 234: the 20 bytes of an empty block and 6 + 4 for the record of "kept".
  const uint64_t prefix = 204 + back->getBlockSize();
  ASSERT_GT(file.size(), prefix + 4);
  EXPECT_EQ(Bytes(file.begin() + prefix, file.begin() + prefix + 4), (Bytes{'P', 'K', 3, 4}));

  int status = 0;
  // unzip exits with 1 when it merely warns, for example about extra bytes in front, so status 0
  // shows that the offsets in the ZIP allow for the stub and the block.
  EXPECT_NE(run("unzip -l '" + exe + "' 2>&1", &status).find("a.txt"), std::string::npos);
  EXPECT_EQ(status, 0);
  if (haveTool("7zz")) {
    EXPECT_NE(run("7zz l '" + exe + "' 2>&1", &status).find("a.txt"), std::string::npos);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(run("unzip -p '" + exe + "' a.txt 2>/dev/null"), "hello from inside");

  MxPtr<MxExtractArchiveFile> reader;
  mxOpenArchiveFile(reader, session.get(), context.get(), wide(exe).c_str(), 255, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->getFlags() & MxReaderFlags::Prefixed);
  MxPtr<MxStream> prefixStream;
  reader->getPrefixStream(prefixStream);
  ASSERT_TRUE(prefixStream);
  Bytes prefixBytes(prefix + 10);
  uint32_t got = 0;
  for (uint32_t n; (n = prefixStream->read(prefixBytes.data() + got, 4096)) > 0;) got += n;
  EXPECT_EQ(got, prefix);  // the stub and the options block
  prefixBytes.resize(got);
  EXPECT_EQ(prefixBytes, Bytes(file.begin(), file.begin() + got));
  MxArchiveItem* item = reader->findItem(u"a.txt", MxItemKind::Files);
  ASSERT_NE(item, nullptr);
  auto out = makeStream();
  reader->extractItemToStream(context.get(), item, out.get(), MxOpenFlags::Extract);
  EXPECT_EQ(std::string(out->data.begin(), out->data.end()), "hello from inside");
}

TEST(SfxStub, MarkerGoesWhereTheHeaderKindKeepsItAndNeverPastTheStub) {
  // Here at is the offset of the four marker bytes. The stubs are 64 bytes long, enough for the
  // furthest marker, which ends at 0x20 + 4 = 36. With dosJunior set even an MZ head gets none.
  struct Case {
    const char* what;
    Bytes head;
    bool dosJunior;
    int at;  // -1: no marker
  } cases[] = {
      {"MZ", {'M', 'Z'}, false, 0x20},   {"MZ of a DOSJR engine", {'M', 'Z'}, true, -1},
      {"ELF", {0x7F, 'E', 'L', 'F'}, false, 8}, {"02 0B 01 08", {2, 0x0B, 1, 8}, false, 8},
      {"02 10 01 08", {2, 0x10, 1, 8}, false, 8}, {"83 01", {0x83, 1}, false, 8},
      {"01 DF", {1, 0xDF}, false, 4},     {"other", {'#', '!'}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stub = pattern(64, 5, c.head);
    Bytes expected = stub;
    if (c.at >= 0) std::copy_n(Bytes{0x50, 0x4B, 0x30, 0x30}.begin(), 4, expected.begin() + c.at);
    ZipSfxEngine::markHeader(stub.data(), stub.size(), c.dosJunior);
    EXPECT_EQ(stub, expected);
  }
  // Five bytes with an MZ head: writing at 0x20 would go past the end, so nothing may change.
  Bytes shortMz = {'M', 'Z', 1, 2, 3};
  ZipSfxEngine::markHeader(shortMz.data(), shortMz.size(), false);
  EXPECT_EQ(shortMz, (Bytes{'M', 'Z', 1, 2, 3}));
}
