// uuencode, XXencode, Base64, BinHex 4.0 characters and quoted-printable: the edge cases and
// both directions against sharutils, coreutils, macutils and python3.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MxArchive/MxEncode.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/LineStream.h"
#include "core/MemoryStream.h"

namespace {

// Checks the text encodings in both directions, against fixed expectations, against each other and
// against command-line tools. encode pushes data through an encode stream into a fixed memory
// buffer, split into separate writes at the ascending offsets in cuts; decode pulls text through a
// decode stream in reads of chunk bytes. Varying both shows that results do not depend on how the
// data is cut up. The ToolRunner tests pass the same bytes through external programs in a
// temporary directory of their own, so those tools must be installed.
std::string encode(uint32_t id, uint32_t lineEnd, const std::string& data,
                   const std::vector<size_t>& cuts = {}) {
  // The buffer does not grow, so it must hold the worst case. Quoted-printable can turn one byte
  // into three and adds soft line breaks, which stays below four times the size; the 256 covers
  // short or empty data.
  std::string out(data.size() * 4 + 256, '\0');
  MxPtr<MxStream> memory = mxCreateMemoryStream(out.data(), static_cast<uint32_t>(out.size()));
  MxPtr<MxStream> enc = mxCreateEncodeStream(memory.get(), id, lineEnd, 512);
  size_t from = 0;
  for (size_t cut : cuts) {
    enc->write(data.data() + from, static_cast<uint32_t>(cut - from));
    from = cut;
  }
  enc->write(data.data() + from, static_cast<uint32_t>(data.size() - from));
  // The close writes what the encoder still holds, such as an incomplete group, the padding or the
  // closing line, so tell() gives the full length only afterwards.
  enc->close();
  out.resize(memory->tell());
  return out;
}

std::string decode(uint32_t id, std::string text, uint32_t chunk = 4096) {
  if (text.empty()) text = " ";
  MxPtr<MxStream> memory = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
  MxPtr<MxStream> dec = mxCreateDecodeStream(memory.get(), id, 4096);
  std::string out;
  std::vector<char> buf(chunk);
  while (uint32_t got = dec->read(buf.data(), chunk)) out.append(buf.data(), got);
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Runs a shell command with stdin from a file holding input; answers its stdout.
class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mxenc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string run(const std::string& command, const std::string& input) {
    write(dir_ + "/in", input);
    // Changing into the directory first lets commands name files there without a path, as binhex
    // does with "file". Error output goes to a file of its own, to be shown if the command fails.
    const std::string line = "cd '" + dir_ + "' && " + command + " < in > out 2> err";
    EXPECT_EQ(std::system(line.c_str()), 0) << command << ": " << read(dir_ + "/err");
    return read(dir_ + "/out");
  }
  static void write(const std::string& path, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a command reads the file.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// Debian's own interpreter: install-deps provides it, and it starts fast.
std::string python(const std::string& code) { return "/usr/bin/python3 -c '" + code + "'"; }

TEST(TextEncodingTest, EdgeCasesOfTheEncoders) {
  std::string fullLine;  // 57 bytes "a" make one full 76-character Base64 line
  // Three bytes "aaa" encode to "YWFh", and 19 such groups fill the line. The case with one more
  // byte, "b", must therefore start a second line, "Yg==".
  for (int i = 0; i < 19; ++i) fullLine += "YWFh";
  // A lineEnd of 0 leaves Base64 unbroken but still gives the line-based encodings CR LF; 1 is CR
  // LF, 2 CR and 3 LF. In those encodings the first character of a line is its byte count: for the
  // 3 bytes of "Cat" it is "#" in uuencode (32 + 3) and "1" in XXencode, the fourth character of
  // its alphabet.
  struct Case {
    uint32_t id;
    uint32_t lineEnd;
    std::string data;
    // In the quoted-printable cases a line has at most 76 characters with the "=" of its soft
    // break, so 100 times "x" splits into 75 and 25.
    std::string text;
  } cases[] = {
      {MxEncoding::UU, 0, "Cat", "#0V%T\r\n \r\n"},
      {MxEncoding::UUBackquote, 3, "Cat", "#0V%T\n`\n"},
      {MxEncoding::UUBackquote, 3, "", "`\n"},
      {MxEncoding::XX, 1, "Cat", "1Eq3o\r\n+\r\n"},
      {MxEncoding::Base64Lines, 3, "M", "BTQ==\n"},
      {MxEncoding::Base64, 0, "Man", "TWFu"},
      {MxEncoding::Base64, 0, "M", "TQ=="},
      {MxEncoding::Base64, 2, std::string(57, 'a') + "b", fullLine + "\rYg==\r"},
      // Data without a final line end ends with a soft line break.
      {MxEncoding::QuotedPrintable, 0, "\xE9=", "=E9=3D=\r\n"},
      {MxEncoding::QuotedPrintable, 0, "\xE9=\r\n", "=E9=3D\r\n"},
      {MxEncoding::QuotedPrintableQ, 0, "a b_c?", "a=20b=5Fc=3F=\r\n"},
      {MxEncoding::QuotedPrintable, 0, std::string(100, 'x'),
       std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "=\r\n"},
      // White space before a hard line end is written out, so the break stays a hard one.
      {MxEncoding::QuotedPrintable, 0, "end \r\nnext\t\nlast ", "end=20\r\nnext=09\r\nlast =\r\n"},
      {MxEncoding::QuotedPrintable, 0, "last \r\n", "last=20\r\n"},
      {MxEncoding::Text8Bit, 0, "a\xE9=\tb \r\n", "a\xE9=\tb \r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.id, c.lineEnd, c.data), c.text) << c.id << " " << c.data;
  }
}

TEST(TextEncodingTest, CrLfSplitBetweenWritesIsOneLineEnd) {
  // The cut falls right after the CR, when the encoder cannot know yet whether an LF follows. It
  // has to remember the CR across writes; in the next case a second CR comes instead, which makes
  // two line ends.
  EXPECT_EQ(encode(MxEncoding::QuotedPrintable, 0, "ab\r\ncd", {3}), "ab\r\ncd=\r\n");
  EXPECT_EQ(encode(MxEncoding::QuotedPrintable, 0, "ab\r\rcd", {3}), "ab\r\n\r\ncd=\r\n");
  EXPECT_EQ(encode(MxEncoding::QuotedPrintable, 0, "ab\r\n", {3}), "ab\r\n");
}

TEST(TextEncodingTest, Base64HelpersAndTheirPadding) {
  MxBuffer out;
  // The result counts NUL bytes behind the text as well, four for "Man" and one for "M", so it
  // must not be taken for the length of the text.
  EXPECT_EQ(mxBase64Encode(out, "Man", 3), 8u);
  EXPECT_EQ(std::string(static_cast<const char*>(out), 8), std::string("TWFu\0\0\0\0", 8));
  EXPECT_EQ(mxBase64Encode(out, "M", 1), 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(out), 5), std::string("TQ==\0", 5));

  MxBuffer plain;
  EXPECT_EQ(mxBase64Decode(plain, "TWFu\r\n TW\tFu", -1), 6u);
  EXPECT_EQ(std::string(static_cast<const char*>(plain), plain.size()), "ManMan");
  // Missing padding is accepted: two characters carry 12 bits, of which the first 8 make the byte
  // "M".
  EXPECT_EQ(mxBase64Decode(plain, "TQ", 2), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(plain), plain.size()), "M");
  EXPECT_EQ(mxBase64Decode(plain, "!!", -1), 0u);  // nothing decoded: out unchanged
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(statusOf([&] { mxBase64Decode(plain, "", -1); }), MxStatus::InvalidArgument);
}

TEST(TextEncodingTest, DecodersStopWhereTheDataEnds) {
  // A uuencode line that says 45 bytes but holds only 20 characters ends the data.
  EXPECT_EQ(decode(MxEncoding::UU, "#0V%T\r\nM" + std::string(19, '0') + "\r\n#0V%T\r\n"), "Cat");
  // The header line is passed over, and the line "`" with a count of zero ends the data, so the
  // second "#0V%T" is not decoded.
  EXPECT_EQ(decode(MxEncoding::UU, "begin 644 x\n#0V%T\n`\nend\n#0V%T\n"), "Cat");
  EXPECT_EQ(decode(MxEncoding::Base64Lines, "BTQ==\n====\nBTQ==\n"), "M");
  EXPECT_EQ(decode(MxEncoding::QuotedPrintableQ, "a_b=3f=\r\nc\r\nd"), "a b?c\r\nd");
  // A bare LF is taken as a line end too. The "=" before the first one joins the lines, "=4" is no
  // complete escape and stays as it is, and the second LF comes out as CR LF.
  EXPECT_EQ(decode(MxEncoding::QuotedPrintable, "a=\nb=4\nc"), "ab=4\r\nc");
  EXPECT_EQ(decode(MxEncoding::Text8Bit, "ab\r\ncd=\r\n"), "abcd=");
  EXPECT_EQ(decode(MxEncoding::UU, "#0V%T\n", 1), "Cat");  // bytes wait for the next read
  EXPECT_EQ(decode(9, "abc"), "");

  MxPtr<MxStream> memory = mxCreateMemoryStream(nullptr, 4);
  EXPECT_EQ(statusOf([&] { mxCreateDecodeStream(memory.get(), 4, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateEncodeStream(memory.get(), 5, 0, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { mxCreateEncodeStream(memory.get(), 9, 0, 0); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([] { mxCreateEncodeStream(nullptr, 4, 0, 0); }), MxStatus::InvalidArgument);
  MxPtr<MxStream> dec = mxCreateDecodeStream(memory.get(), 0, 16);
  char c;
  EXPECT_EQ(statusOf([&] { dec->write(&c, 1); }), MxStatus::NotWritable);
  EXPECT_EQ(statusOf([&] { dec->seek(0, MxSeek::Begin, 0); }), MxStatus::SeekNotSupported);
  // A line stream given as input is read as it is: its flags (here: keep empty lines) hold.
  std::string text = "a=\r\n\r\nb";
  MxPtr<MxStream> textStream = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
  // The decoder must not put a line stream of its own, with other flags, over this one: if the
  // empty line were kept, a CR LF would stand between "a" and "b".
  MxPtr<MxStream> lines = mxCreateLineStream(textStream.get(), MxLineFlags::SkipEmptyLines);
  MxPtr<MxStream> dec2 = mxCreateDecodeStream(lines.get(), MxEncoding::QuotedPrintable, 16);
  char out[8];
  ASSERT_EQ(dec2->read(out, sizeof out), 2u);  // "a", a soft break, the empty line skipped, "b"
  EXPECT_EQ(std::string(out, 2), "ab");
}

TEST(TextEncodingTest, EveryEncodingRoundTripsRandomDataInAnyWriteSplit) {
  const std::string data = randomBytes(5000, 3);
  std::string printable;
  for (char c : randomBytes(3000, 4)) printable += static_cast<char>(0x20 + (static_cast<uint8_t>(c) % 95));
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u}) {
    for (uint32_t lineEnd : {0u, 1u, 3u}) {
      // These cuts give writes of 1, 1, 98, 901 and 3999 bytes, so three-byte groups and whole
      // lines are broken across writes and the encoder has to carry the rest over.
      const std::string text = encode(id, lineEnd, data, {1, 2, 100, 1001});
      EXPECT_EQ(decode(id, text), data) << id << " " << lineEnd;
      EXPECT_EQ(decode(id, text, 7), data) << id << " " << lineEnd;
    }
  }
  // Quoted-printable turns line ends into CR LF; without them any byte comes back.
  std::string noLineEnds;
  for (char c : data) if (c != '\r' && c != '\n') noLineEnds += c;
  for (uint32_t id : {6u, 7u}) EXPECT_EQ(decode(id, encode(id, 0, noLineEnds)), noLineEnds) << id;
}

// Text with CR LF line ends comes back byte for byte, whether or not it ends in one.
TEST(TextEncodingTest, QuotedPrintableKeepsTheFinalLineEndOrItsAbsence) {
  // The long entries sit around the line limit: 75 characters fit beside a soft break, 76 do not.
  // After 74 characters the three of "=E9" no longer fit and have to move to the next line
  // together.
  const std::string lines[] = {"abc",
                               "abc\r\n",
                               "\r\n",
                               "a\r\n\r\n",
                               "tail \t",
                               "tail \r\n",
                               std::string(75, 'x'),
                               std::string(75, 'x') + "\r\n",
                               std::string(76, 'x'),
                               std::string(74, 'x') + "\xE9",
                               "one\r\n" + std::string(200, '=') + "\r\nthree"};
  for (uint32_t id : {MxEncoding::QuotedPrintable, MxEncoding::QuotedPrintableQ}) {
    for (const std::string& text : lines) {
      // For "\r\n" and "a\r\n\r\n" the middle lies between a CR and its LF, which repeats the
      // split line end on a full round trip.
      const std::string encoded = encode(id, 0, text, {text.size() / 2});
      EXPECT_EQ(decode(id, encoded), text) << id << " [" << text << "] as [" << encoded << "]";
      EXPECT_EQ(decode(id, encoded, 3), text) << id << " [" << text << "]";
    }
  }
  EXPECT_NE(encode(MxEncoding::QuotedPrintable, 0, "abc"), encode(MxEncoding::QuotedPrintable, 0, "abc\r\n"));
}

TEST_F(ToolRunner, UuencodeBothWaysWithSharutils) {
  const std::string data = randomBytes(1000, 5);
  const std::string theirs = run("uuencode data", data);
  EXPECT_EQ(decode(MxEncoding::UUBackquote, theirs), data);
  EXPECT_EQ(decode(MxEncoding::UU, theirs), data);
  for (uint32_t id : {MxEncoding::UU, MxEncoding::UUBackquote}) {
    const std::string ours = "begin 644 data\n" + encode(id, MxLineEnd::Lf, data) + "end\n";
    EXPECT_EQ(run("uudecode -o /dev/stdout", ours), data) << id;
  }
  EXPECT_EQ(encode(MxEncoding::UUBackquote, MxLineEnd::Lf, data),
            theirs.substr(theirs.find('\n') + 1, theirs.rfind("end") - theirs.find('\n') - 1));
}

TEST_F(ToolRunner, XXencodeBothWaysWithPython) {
  // XXencode is uuencode with another alphabet: python's uuencode lines, translated.
  const std::string data = randomBytes(1000, 6);
  // The code stands in single quotes on the shell's command line, so it may only use double quotes
  // itself. It cuts the data into 45-byte lines, maps the 64 uuencode characters from space (32)
  // on to the XX alphabet in the same order, and adds the closing line "+" for a count of zero.
  const std::string theirs = run(python(
      "import sys,binascii\n"
      "d=sys.stdin.buffer.read(); xx=b\"+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\"\n"
      "t=bytes.maketrans(bytes(range(32,96)), xx)\n"
      "out=b\"\".join(binascii.b2a_uu(d[i:i+45]).translate(t, b\"\").replace(b\"\\n\",b\"\\r\\n\") for i in range(0,len(d),45))\n"
      "sys.stdout.buffer.write(out+b\"+\\r\\n\")"), data);
  EXPECT_EQ(encode(MxEncoding::XX, 0, data), theirs);
  EXPECT_EQ(decode(MxEncoding::XX, theirs), data);
}

TEST_F(ToolRunner, Base64BothWaysWithCoreutils) {
  const std::string data = randomBytes(3001, 7);
  const std::string theirs = run("base64 -w 76", data);
  EXPECT_EQ(encode(MxEncoding::Base64, MxLineEnd::Lf, data), theirs);
  EXPECT_EQ(decode(MxEncoding::Base64, theirs), data);
  // The -i option makes the tool skip the CR of each line end, which is outside the alphabet; the
  // unbroken text below needs no such help.
  EXPECT_EQ(run("base64 -d -i", encode(MxEncoding::Base64, MxLineEnd::CrLf, data)), data);
  EXPECT_EQ(run("base64 -d", encode(MxEncoding::Base64, MxLineEnd::None, data)), data);
}

TEST_F(ToolRunner, BinHexCharactersOfAMacutilsFile) {
  // binhex writes the characters of a run-length coded header, data fork and CRCs; the
  // decoder gives back those bytes, and the data fork inside them is the file.
  const std::string data = randomBytes(700, 8) + std::string(40, 'z') + "\x90\x90";
  // The forty "z" at the end of the data give the run-length coding a run to shorten, and the two
  // 0x90 bytes collide with its marker and must be escaped.
  write(dir_ + "/file", data);
  const std::string hqx = run("binhex -d file", "");
  const size_t first = hqx.find(':');
  const size_t last = hqx.rfind(':');
  ASSERT_NE(first, last);
  const std::string coded = decode(MxEncoding::BinHex, hqx.substr(first + 1, last - first - 1), 5);
  std::string plain;
  for (size_t i = 0; i < coded.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(coded[i]);
    // 0x90 marks a run: the next byte is the total count of the byte before it, which is already
    // in plain, so count - 1 more are added. "z", 0x90, 40 gives forty "z". A count of 0 stands
    // for a literal 0x90.
    if (c == 0x90 && i + 1 < coded.size()) {
      const uint8_t n = static_cast<uint8_t>(coded[++i]);
      if (n == 0) plain += '\x90';
      else plain.append(n - 1, plain.back());
    } else {
      plain += static_cast<char>(c);
    }
  }
  const size_t nameLength = static_cast<uint8_t>(plain[0]);
  // Skips the name's length byte, the name, a version byte, type, creator and flags to reach the
  // data fork's length. For the name "file" that is 1 + 4 + 1 + 4 + 4 + 2 = 16; the data itself
  // starts 10 bytes later, after both fork lengths and the header's CRC.
  size_t at = 1 + nameLength + 1 + 4 + 4 + 2;
  ASSERT_GT(plain.size(), at + 4);
  const uint32_t dataLength = static_cast<uint8_t>(plain[at]) << 24 | static_cast<uint8_t>(plain[at + 1]) << 16 |
                              static_cast<uint8_t>(plain[at + 2]) << 8 | static_cast<uint8_t>(plain[at + 3]);
  at += 4 + 4 + 2;
  ASSERT_EQ(dataLength, data.size());
  EXPECT_EQ(plain.substr(at, dataLength), data);
  EXPECT_EQ(plain.substr(1, nameLength), "file");
}

TEST_F(ToolRunner, QuotedPrintableBothWaysWithPython) {
  // The lines grow by three "y" each, up to 117, so later ones need soft breaks. Each ends in a
  // space and a tab, which must survive before the line end, and the last line has no line end.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " caf\xE9 = x" + std::string(i * 3, 'y') + " \t\r\n";
  text += "last line";
  std::string lf;
  for (char c : text) if (c != '\r') lf += c;
  // Ours to python: every line keeps its trailing blanks, and long lines are joined again.
  EXPECT_EQ(run(python("import sys,quopri; sys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))"),
                encode(MxEncoding::QuotedPrintable, 0, text)),
            text);
  EXPECT_EQ(run(python("import sys,quopri; sys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))"),
                encode(MxEncoding::QuotedPrintable, 0, text + "\r\n")),
            text + "\r\n");
  // Python to ours: its LF line ends come back as CR LF; the last line has none, as in the data.
  const std::string theirs = run(python("import sys,quopri; sys.stdout.buffer.write(quopri.encodestring(sys.stdin.buffer.read()))"), lf);
  EXPECT_EQ(decode(MxEncoding::QuotedPrintable, theirs), text);
  // The Q variant against binascii's header mode, both ways.
  const std::string words = "subject: caf\xE9 _ ? = \x01\xFF";
  // With header=True an underscore stands for a space, so the real "_" and "?" in words have to
  // arrive as escapes.
  EXPECT_EQ(run(python("import sys,binascii; sys.stdout.buffer.write(binascii.a2b_qp(sys.stdin.buffer.read(), header=True))"),
                encode(MxEncoding::QuotedPrintableQ, 0, words)),
            words);
  const std::string theirQ = run(python("import sys,binascii; sys.stdout.buffer.write(binascii.b2a_qp(sys.stdin.buffer.read(), header=True))"), words);
  EXPECT_EQ(decode(MxEncoding::QuotedPrintableQ, theirQ), words);
}

}  // namespace
