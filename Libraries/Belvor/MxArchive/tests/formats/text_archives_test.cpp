// Text-encoded files (uuencode, xxencode, Base64) and BinHex: read against sharutils'
// uuencode, python3's binascii and macutils' binhex, written for uudecode; the framing rules,
// run-length coding and the CRC statuses.
#include <gtest/gtest.h>

#include <cstring>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxStatus.h"
#include "formats/BinHexDecodeStream.h"
#include "formats/BinHexExtractArchive.h"
#include "formats/UUDecodeArchive.h"
#include "formats/UUEncodeArchive.h"

using namespace fmttest;

namespace {

const std::string kCorpus = std::string(OST_CORPUS_DIR "/");

// Bytes of every value, runs of one byte (also of 0x90) and some text.
std::string mixedData() {
  // The 300 equal bytes are more than a one-byte repeat count can express (at most 255), so a
  // run-length coder has to split that run. The 0x90 bytes test the escaping of the BinHex marker
  // itself.
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  data += std::string(300, 'A') + std::string(7, '\x90') + "\x90\x00x" + std::string(2, '\x90');
  data += fileText(kCorpus + "alice29.txt").substr(0, 5000);
  return data;
}

// The reader opened through the factory on the bytes: the one entry's name and data.
struct Opened {
  MxPtr<MxExtractArchive> reader;
  std::string name;
  uint32_t attributes = 0;
  std::string data;
};

// Opens the bytes as the given type and reads the entry out in the same call, so a status caught
// around it may come from either step. With no entry, the name, attributes and data keep their
// defaults.
Opened openText(Fixture& f, const Bytes& bytes, uint32_t type) {
  Opened o;
  mxOpenArchiveStream(o.reader, f.session.get(), f.context.get(), makeStream(bytes).get(), type, nullptr);
  MxArchiveItem* item = f.first(o.reader.get());
  if (!item) return o;
  o.name = narrow(item->getName());
  o.attributes = item->getAttributes();
  // The contents are looked up by entry name, so the name has to be filled in first.
  o.data = f.contents(o.reader.get())[o.name];
  return o;
}

// A BinHex 4.0 file made by hand (no run-length coding; 0x90 escaped): name, data fork,
// resource fork, with the CRCs right unless asked otherwise.
std::string binHex(const std::string& name, const std::string& data, const std::string& before = "",
                   uint16_t headerCrcXor = 0, uint16_t dataCrcXor = 0) {
  // Appends the low n bytes of v, highest byte first: be(out, 0x0102, 2) adds 01 and then 02.
  auto be = [](std::string& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  };
  // The checksum runs over the bytes and then over two zero bytes, which stand where the CRC
  // itself will be stored. The second call takes the first one's result as its start value, so
  // both make one continuous CRC.
  auto crcOf = [](const std::string& s) {
    uint16_t crc = BinHexDecodeStream::updateCrc(0, reinterpret_cast<const uint8_t*>(s.data()),
                                                 static_cast<uint32_t>(s.size()));
    const uint8_t zeros[2] = {0, 0};
    return BinHexDecodeStream::updateCrc(crc, zeros, 2);
  };
  std::string header;
  // The length goes into a single byte, so a name must not be longer than 255 characters.
  header += static_cast<char>(name.size());
  header += name;
  // Added as a character, because appending a string literal holding just a zero would add
  // nothing.
  header += '\0';
  header += "TEXTttxt";
  be(header, 0, 2);
  be(header, static_cast<uint32_t>(data.size()), 4);
  // The resource fork length; it must stay equal to the length of the "RES" text appended further
  // down.
  be(header, 3, 4);
  std::string plain = header;
  // XOR with 0 leaves the CRC right, while any other value spoils the stored CRC and leaves the
  // bytes it covers untouched.
  be(plain, crcOf(header) ^ headerCrcXor, 2);
  plain += data;
  be(plain, crcOf(data) ^ dataCrcXor, 2);
  plain += "RES";
  be(plain, crcOf("RES"), 2);
  std::string coded;
  for (char c : plain) {
    coded += c;
    // Escaping comes after the CRCs are computed, so they cover the plain bytes and not the added
    // zeros. The fork lengths in the header likewise count plain bytes.
    if (c == '\x90') coded += '\0';
  }
  // A character's position in this string is the six-bit value it stands for, so the order must
  // not change.
  const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string text = ":";
  // Three bytes become four characters, and a tail of n bytes becomes n + 1, with the missing bits
  // zero. A lone last byte 0x78 gives the values 30 and 0, hence "H!".
  for (size_t i = 0; i < coded.size(); i += 3) {
    const size_t n = std::min<size_t>(3, coded.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<uint8_t>(coded[i + k]) : 0);
    for (size_t k = 0; k < n + 1; ++k) text += alphabet[(group >> (18 - 6 * k)) & 63];
  }
  std::string lines;
  // The opening ":" counts towards the first 64 characters of text.
  for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
  // The last newline is taken off so that the closing ":" directly follows the last coded
  // character, and a newline is then put after it.
  return before + "(This file must be converted with BinHex 4.0)\n" + lines.substr(0, lines.size() - 1) + ":\n";
}

}  // namespace

// Each command's output is wrapped in unrelated text and opened with the type under test. Name,
// permission bits and data must all come back, which covers both the begin line and the coded
// lines.
TEST(TextArchives, ReadsWhatTheToolsWrite) {
  Fixture f;
  const std::string data = mixedData();
  writeBytes(f.dir / "in.bin", bytesOf(data));
  // xxencode from python3's binascii: its uuencode lines mapped onto the xx alphabet.
  const std::string xx =
      "import binascii,sys\n"
      "d=open(sys.argv[1],'rb').read();uu=bytes(range(32,96));xx=b'+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'\n"
      "o=sys.stdout.buffer;o.write(b'begin 600 x.bin\\n')\n"
      "for i in range(0,len(d)+1,45):\n"
      " l=binascii.b2a_uu(d[i:i+45]).rstrip(b'\\n');o.write(bytes(xx[(c-32)&63] for c in l)+b'\\n')\n"
      "o.write(b'end\\n')\n";
  // The script's range ends at len(d)+1, so it writes a line of no bytes only when the length is a
  // multiple of 45. Otherwise "end" follows the last data line directly.
  writeBytes(f.dir / "xx.py", bytesOf(xx));
  struct Case {
    const char* command;
    uint32_t type;
    const char* name;
    uint32_t mode;
  };
  // uuencode copies the permission bits of its input file into the begin line. The 751 case
  // therefore changes the mode of in.bin first and sets it back to 644 for the commands after it.
  const Case cases[] = {
      {"uuencode in.bin in.bin", 11, "in.bin", 0644},
      {"uuencode -m in.bin b64.bin", 11, "b64.bin", 0644},
      {"chmod 751 in.bin && uuencode in.bin u.bin; chmod 644 in.bin", 11, "u.bin", 0751},
      {"python3 -c 'import binascii,sys;d=open(\"in.bin\",\"rb\").read();sys.stdout.buffer.write(b\"begin 644 p.bin\\n\"+"
       "b\"\".join(binascii.b2a_uu(d[i:i+45],backtick=True) for i in range(0,len(d),45))+b\"`\\nend\\n\")'",
       11, "p.bin", 0644},
      {"python3 xx.py in.bin", 12, "x.bin", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Mail headers and a note before the "begin" line, a signature after the end.
    const std::string body = run("cd " + f.dir.path + " && " + c.command);
    const std::string mail = "From: someone@example.org\nSubject: the file\n\nHere it is:\n\n" + body + "\n-- \nsig\n";
    const Opened o = openText(f, bytesOf(mail), c.type);
    ASSERT_TRUE(o.reader);
    EXPECT_EQ(o.reader->getArchiveType(), c.type);
    EXPECT_EQ(o.name, c.name);
    // The Unix mode sits in the upper 16 bits of the attributes.
    EXPECT_EQ(o.attributes >> 16, c.mode);
    // Compared as a truth value so that a failure prints the size and not thousands of raw bytes.
    EXPECT_TRUE(o.data == data) << o.data.size();
  }
}

// The stored name is cut to its last component, with "/" and "\" both separating, so "../../etc/x"
// gives "x". Of the mode the lower nine bits remain: 6755 becomes 0755. A line lacking a name, or
// a longer word such as "beginning", does not count as a begin line, and the open ends with 1009.
TEST(TextArchives, BeginLinesAndTheirNames) {
  Fixture f;
  struct Case {
    const char* text;
    uint32_t status;  // of the open
    const char* name;
    uint32_t mode;
  };
  // "#!" is 3 bytes "ab\n" in uuencode.
  const Case cases[] = {
      {"begin 644 notes.txt\n#86(*\n`\nend\n", 0, "notes.txt", 0644},
      {"begin 644 ../../etc/x\n#86(*\n`\nend\n", 0, "x", 0644},
      {"begin 644 a\\..\\b.txt\n#86(*\n`\nend\n", 0, "b.txt", 0644},
      {"begin 6755 s\n#86(*\n`\nend\n", 0, "s", 0755},
      {"begin-base64 644 a.bin\nYWIK\n====\n", 0, "a.bin", 0644},
      {"no begin line here\n#86(*\nend\n", 1009, "", 0},
      {"begin 644\n#86(*\nend\n", 1009, "", 0},
      {"beginning 644 x\n#86(*\nend\n", 1009, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Opened o;
    const uint32_t status = statusOf([&] { o = openText(f, bytesOf(c.text), 11); });
    EXPECT_EQ(status, c.status);
    // After a failure the assignment inside the lambda never happened, so o.reader is still null
    // and must not be used.
    if (status) continue;
    EXPECT_EQ(o.reader->getArchiveType(), 11u);  // also after "begin-base64"
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.attributes >> 16, c.mode);
    EXPECT_EQ(o.data, "ab\n");
  }
}

// Modes 1, 2 and 3 write uuencode, Base64 and xxencode. The result is checked as text, then by
// uudecode where it knows the coding, then by our own reader.
TEST(TextArchives, WrittenForUudecode) {
  Fixture f;
  const std::string data = mixedData();
  struct Case {
    uint32_t mode;
    uint32_t attributes;
    const char* firstLine;
    const char* lastLine;
  };
  const Case cases[] = {
      {1, 0, "begin 644 out.bin", "end"},
      {1, 0755u << 16, "begin 755 out.bin", "end"},
      {2, 0, "begin-base64 644 out.bin", "===="},
      {3, 0, "begin 644 out.bin", "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    const std::string path = f.dir / ("w" + std::to_string(c.mode) + ".txt");
    MxPtr<UUEncodeArchive> writer = createUUEncodeArchive(c.mode);
    MxPtr<MxStream> out = Fixture::fileStream(path, true);
    f.create(writer.get(), out.get());
    // The entry is given with a folder, yet the expected begin lines carry just "out.bin".
    MxStat stat = fileStat("folder/out.bin", data.size());
    // Attributes are set together with their usage mask bit. The cases with 0 leave both alone and
    // expect the default mode 644.
    if (c.attributes) {
      stat.setAttributes(c.attributes);
      stat.setUsageMask(stat.getUsageMask() | MX_STAT_ATTRIBUTES);
    }
    writer->addItem(f.context.get(), stat, nullptr, makeStream(bytesOf(data)).get(), nullptr);
    // The format holds one entry, so a second addItem is refused with 1005. The first entry must
    // survive that, as the commit and the checks below show.
    EXPECT_EQ(statusOf([&] {
                writer->addItem(f.context.get(), fileStat("two", 1), nullptr, makeStream(bytesOf("x")).get(), nullptr);
              }),
              1005u);
    MxPtr<MxObject> reopened;
    writer->commit(reopened, f.context.get());
    // Our reference to the output stream is released before the file is read back by its path.
    out.reset();
    const std::string text = fileText(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    // The extra 1 is for the final newline: with "end" the last four characters are compared.
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.lastLine) - 1), std::string(c.lastLine) + "\n");
    if (c.mode != 3) {
      // uudecode reads uuencode and Base64.
      EXPECT_EQ(sh("cd " + f.dir.path + " && rm -f out.bin && uudecode " + path), 0);
      EXPECT_TRUE(fileText(f.dir / "out.bin") == data);
    }
    // Ours read back, xxencode included.
    const Opened o = openText(f, readFile(path), c.mode == 3 ? 12 : 11);
    EXPECT_TRUE(o.data == data);
  }
  // Committing without the entry.
  MxPtr<UUEncodeArchive> empty = createUUEncodeArchive(1);
  f.create(empty.get(), makeStream().get());
  MxPtr<MxObject> none;
  EXPECT_EQ(statusOf([&] { empty->commit(none, f.context.get()); }), 1012u);
  EXPECT_EQ(statusOf([&] { createUUDecodeArchive(4); }), MxStatus::InvalidArgument);
}

// The count after the 0x90 marker includes the byte already written: 41 90 05 means five 0x41 in
// total, so four more follow. A count of 0 stands for a literal 0x90, which can itself be
// repeated: 90 00 90 03 gives three of them.
TEST(BinHex, RunLengthCoding) {
  struct Case {
    Bytes coded;
    Bytes plain;
  };
  const Case cases[] = {
      {{0x41, 0x90, 0x05}, {0x41, 0x41, 0x41, 0x41, 0x41}},
      {{0x90, 0x00}, {0x90}},
      {{0x90, 0x00, 0x90, 0x03}, {0x90, 0x90, 0x90}},
      {{0x41, 0x90, 0x01, 0x42}, {0x41, 0x42}},  // a count of one repeats nothing
      {{0x41, 0x90, 0x02}, {0x41, 0x41}},
      {{0x41, 0x90}, {0x41}},  // a marker without its count ends the data
  };
  for (const Case& c : cases) {
    MxPtr<BinHexDecodeStream> s(new BinHexDecodeStream(makeStream(c.coded).get()));
    // Larger than the longest expected result (5 bytes), so surplus output would show up in the
    // comparison.
    Bytes got(16);
    uint32_t n = 0;
    // One byte per read: repeats carry over from read to read.
    while (n < got.size() && s->read(got.data() + n, 1) == 1) ++n;
    got.resize(n);
    EXPECT_EQ(got, c.plain);
  }
}

TEST(BinHex, ReadsMacutilsAndHandMadeFiles) {
  Fixture f;
  const std::string data = mixedData();
  writeBytes(f.dir / "m.bin", bytesOf(data));
  ASSERT_EQ(sh("cd " + f.dir.path + " && binhex -d m.bin > m.hqx"), 0);
  const Opened made = openText(f, bytesOf("Received: by host\nSubject: x\n\n" + fileText(f.dir / "m.hqx")), 14);
  ASSERT_TRUE(made.reader);
  EXPECT_EQ(made.reader->getArchiveType(), 14u);
  EXPECT_EQ(made.name, "m.bin");
  EXPECT_TRUE(made.data == data);
  // Comparing with a list of one zero also demands that the data fork check was reported exactly
  // once.
  EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{0});

  struct Case {
    std::string text;
    // A wrong data CRC lets the archive open and fails with 1002 when the entry is read; a wrong
    // header CRC gives 1401. The 1402 cases have no marker line, nothing after it, or too few
    // characters for a header: "!!" decodes to a single byte.
    uint32_t status;  // of the open
    const char* name;
    std::string data;
    uint32_t check;  // reported for the data fork
  };
  const Case cases[] = {
      {binHex("plain.txt", "hello\n", "Subject: a\n\n"), 0, "plain.txt", "hello\n", 0},
      {"More words " + binHex("tail.txt", "x"), 0, "tail.txt", "x", 0},
      {binHex("empty", ""), 0, "empty", "", 0},
      {binHex("../up", "u"), 0, "up", "u", 0},
      {binHex("bad.txt", "data", "", 0, 0x1234), 1002, "", "", 0},
      {binHex("crc.txt", "data", "", 0x0101), 1401, "", "", 0},
      {"(This file must be converted with BinHex 4.0)\n", 1402, "", "", 0},
      {"no marker\n:abc\n", 1402, "", "", 0},
      {"some words (This file must be converted with BinHex 4.0)\n:!!\n", 1402, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // The listener gathers reports across cases, so they are cleared to leave this case's alone.
    f.listener->ends.clear();
    Opened o;
    const uint32_t status = statusOf([&] { o = openText(f, bytesOf(c.text), 14); });
    EXPECT_EQ(status, c.status);
    if (status) continue;
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{c.check});
  }

  // A data fork failing its CRC, or cut short, is reported and fails the copy: extracted to
  // disk, nothing is kept and nothing counted.
  const std::string whole = fileText(f.dir / "m.hqx");
  // The first file is complete but its CRC does not match (1002); the second stops halfway through
  // the coded text (405).
  const std::pair<std::string, uint32_t> damaged[] = {
      {binHex("bad.txt", "data", "", 0, 0x1234), 1002}, {whole.substr(0, whole.size() / 2), 405}};
  for (const auto& [text, check] : damaged) {
    f.listener->ends.clear();
    writeBytes(f.dir / "bad.hqx", bytesOf(text));
    const std::string out = f.dir / "out";
    // The folder is made anew for each case, so that is_empty speaks for this extraction alone.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "bad.hqx", 14);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, nullptr, nullptr, 7), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_EQ(f.listener->of(18), std::vector<uint32_t>{check});
  }

  // The raw data start at the first character after the ":".
  const std::string text = binHex("r.txt", "raw");
  MxPtr<MxExtractArchive> reader;
  mxOpenArchiveStream(reader, f.session.get(), f.context.get(), makeStream(bytesOf(text)).get(), 14, nullptr);
  MxPtr<MxStream> raw;
  reader->openItemStream(raw, f.context.get(), f.first(reader.get()), MxOpenFlags::Raw);
  char first[4] = {};
  ASSERT_EQ(raw->read(first, 3), 3u);
  // The search finds the newline ending the marker line together with the opening ":"; adding 2
  // skips both. The raw stream hands out the coded characters, not decoded bytes.
  EXPECT_EQ(std::string(first, 3), text.substr(text.find("\n:") + 2, 3));
}

// On a stream that cannot seek, enumeration reads the entry straight through.
TEST(TextArchives, ReadFromAPipe) {
  Fixture f;
  const std::string data = mixedData();
  writeBytes(f.dir / "in.bin", bytesOf(data));
  ASSERT_EQ(sh("cd " + f.dir.path + " && uuencode -m in.bin in.bin > a.uu && binhex -d in.bin > a.hqx"), 0);
  struct Case {
    const char* file;
    uint32_t type;
  };
  for (const Case& c : {Case{"a.uu", 11}, Case{"a.hqx", 14}}) {
    SCOPED_TRACE(c.file);
    // Differs from GrowingStream just in what getStat answers. The Sequential flag checked below
    // confirms that the reader took the stream for one it cannot seek in.
    struct OneWay : ziptest::GrowingStream {
      using GrowingStream::GrowingStream;
      uint32_t getStat(MxStat*) override { return 0x24E & ~0x10u; }
    };
    MxPtr<OneWay> pipe(new OneWay(readFile(f.dir / c.file)));
    MxPtr<MxExtractArchive> reader;
    mxOpenArchiveStream(reader, f.session.get(), f.context.get(), pipe.get(), c.type, nullptr);
    ASSERT_TRUE(reader->getFlags() & MxReaderFlags::Sequential);
    auto sink = makeStream();
    struct Out {
      MxPtr<ziptest::GrowingStream> sink;
      std::string name;
      // 99 is a start value that is none of the expected statuses, so a missing final call shows
      // as a failure.
      uint32_t status = 99;
    } out{sink, "", 99};
    // The lambda captures nothing, so that it can be passed as a plain function; its state arrives
    // through the user pointer. Phase 0 gives the item, phase 1 asks for the stream to write to,
    // and phase 2 delivers the final status.
    auto callback = [](MxObject*, MxArchiveItem* item, uint32_t phase, MxPtr<MxStream>* output, uint32_t status,
                       void* user) -> int32_t {
      auto* o = static_cast<Out*>(user);
      if (phase == 0) o->name = narrow(item->getName());
      if (phase == 1) *output = o->sink;
      if (phase == 2) o->status = status;
      return 0;
    };
    EXPECT_EQ(reader->enumerateItems(f.context.get(), callback, &out, MxOpenFlags::Extract), 1u);
    EXPECT_EQ(out.name, "in.bin");
    EXPECT_EQ(out.status, 0u);
    EXPECT_TRUE(std::string(sink->data.begin(), sink->data.end()) == data);
  }
}

// A uuencoded file cut short (its data lines run out before the line of no bytes and the
// "end" line, or its last line is cut), or a Base64 one without its "====" line, is not the
// whole file: the listing keeps it, but its extraction, by item and in a walk from a pipe,
// fails with 405. The line of no bytes alone (the "end" line lost after it) closes the data.
TEST(TextArchives, CutShortWithoutItsEndLine) {
  Fixture f;
  const std::string data = mixedData();
  writeBytes(f.dir / "in.bin", bytesOf(data));
  const std::string body = run("cd " + f.dir.path + " && uuencode in.bin in.bin");
  const std::string base64 = run("cd " + f.dir.path + " && uuencode -m in.bin in.bin");
  const size_t closing = base64.rfind("\n====");
  ASSERT_NE(closing, std::string::npos);
  // The three positions are found backwards from the end. Each is the newline in front of its
  // line, so substr(0, position + 1) keeps everything before that line, including the newline.
  const size_t end = body.rfind("\nend");
  const size_t zero = body.rfind('\n', end - 1);   // the line of no bytes
  const size_t last = body.rfind('\n', zero - 1);  // the last data line
  ASSERT_TRUE(end != std::string::npos && zero != std::string::npos && last != std::string::npos);
  const struct {
    std::string text;
    uint32_t status;
  } cases[] = {
      {body, 0},
      {body.substr(0, end + 1), 0},
      {body.substr(0, last + 1), 405},
      {body.substr(0, zero - 10), 405},
      {base64, 0},
      {base64.substr(0, closing + 1), 405},
  };
  for (const auto& c : cases) {
    // The cases start alike and differ at the end, so the last 20 characters identify them.
    SCOPED_TRACE(c.text.substr(c.text.size() - 20));
    MxPtr<MxExtractArchive> reader;
    mxOpenArchiveStream(reader, f.session.get(), f.context.get(), makeStream(bytesOf(c.text)).get(), 11, nullptr);
    ASSERT_TRUE(reader);
    MxArchiveItem* item = f.first(reader.get());
    ASSERT_TRUE(item);
    auto sink = makeStream();
    // Extraction by item gives its status to the caller, whereas the walk below passes it to the
    // callback in phase 2. Both ways must agree.
    EXPECT_EQ(statusOf([&] { reader->extractItemToStream(f.context.get(), item, sink.get(), MxOpenFlags::Extract); }),
              c.status);
    if (c.status == 0) {
      EXPECT_TRUE(std::string(sink->data.begin(), sink->data.end()) == data);
    }

    struct OneWay : ziptest::GrowingStream {
      using GrowingStream::GrowingStream;
      uint32_t getStat(MxStat*) override { return 0x24E & ~0x10u; }
    };
    MxPtr<OneWay> pipe(new OneWay(bytesOf(c.text)));
    MxPtr<MxExtractArchive> walker;
    mxOpenArchiveStream(walker, f.session.get(), f.context.get(), pipe.get(), 11, nullptr);
    ASSERT_TRUE(walker);
    uint32_t status = 99;
    auto callback = [](MxObject*, MxArchiveItem*, uint32_t phase, MxPtr<MxStream>* output, uint32_t s,
                       void* user) -> int32_t {
      // The decoded bytes of the walk are not compared, so a fresh stream that nobody keeps is
      // enough.
      if (phase == 1) *output = makeStream();
      if (phase == 2) *static_cast<uint32_t*>(user) = s;
      return 0;
    };
    walker->enumerateItems(f.context.get(), callback, &status, MxOpenFlags::Extract);
    EXPECT_EQ(status, c.status);
  }
}
