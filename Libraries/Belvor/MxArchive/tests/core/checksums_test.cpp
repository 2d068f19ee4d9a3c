// CRC-32, CRC-16 and the ZIP AV checksum, the hash factory and hash streams with their text test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MxArchive/MxHash.h"
#include "MxArchive/MxStat.h"
#include "MxArchive/MxStatus.h"
#include "MxTestStatus.h"
#include "core/Crc32.h"
#include "core/HashStream.h"
#include "core/TextSample.h"

namespace {

uint32_t bitwiseCrc32(const std::vector<uint8_t>& data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::vector<uint8_t> valueOf(MxHash* hash) {
  MxBuffer out;
  hash->getValue(out);
  const uint8_t* p = out;
  return std::vector<uint8_t>(p, p + out.size());
}

const std::string kCheck = "123456789";

TEST(Crc32Test, CheckValueAndAnySplitGiveTheSameResult) {
  EXPECT_EQ(crc32Buffer(0, kCheck.data(), 9), 0xCBF43926u);
  EXPECT_EQ(crc32Buffer(0, nullptr, 9), 0u);
  EXPECT_EQ(crc32Buffer(0x1234, kCheck.data(), 0), 0x1234u);
  MxPtr<MxHash> hash = mxCreateHash(MxHashAlg::Crc32);
  for (size_t cut = 0; cut <= 9; ++cut) {
    hash->reset();
    hash->update(kCheck.data(), static_cast<uint32_t>(cut));
    hash->update(kCheck.data() + cut, static_cast<uint32_t>(9 - cut));
    EXPECT_EQ(valueOf(hash.get()), (std::vector<uint8_t>{0x26, 0x39, 0xF4, 0xCB})) << cut;
  }
}

// Every length, alignment and split around the 16- and 64-byte blocks of the fast paths.
TEST(Crc32Test, MatchesABitwiseReferenceAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(700);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length = 0; length + offset <= data.size(); length += (length < 300 ? 1 : 37)) {
      const std::vector<uint8_t> piece(data.begin() + offset, data.begin() + offset + length);
      const size_t half = length / 3;
      const uint32_t split = crc32Buffer(crc32Buffer(0, piece.data(), half),
                                         piece.data() + half, length - half);
      ASSERT_EQ(split, bitwiseCrc32(piece)) << offset << " " << length;
    }
}

TEST(Crc32Test, HashValueIsFourBytesAndSetValueChecksItsSize) {
  MxPtr<MxHash> hash = mxCreateHash(MxHashAlg::Crc32);
  EXPECT_EQ(hash->getAlgorithm(), 1);
  EXPECT_NE(hash->getInterface(MxIid::Hash), nullptr);
  const uint8_t value[4] = {1, 2, 3, 4};
  EXPECT_EQ(statusOf([&] { hash->setValue(value, 2); }), MxStatus::InvalidArgument);
  EXPECT_EQ(statusOf([&] { hash->setValue(nullptr, 4); }), MxStatus::InvalidArgument);
  hash->setValue(value, 4);
  EXPECT_EQ(valueOf(hash.get()), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A set value is continued from, as a CRC of earlier data would be.
  hash->setValue("\x26\x39\xF4\xCB", 4);
  hash->update("abc", 3);
  const uint32_t whole = crc32Buffer(0, "123456789abc", 12);
  EXPECT_EQ(valueOf(hash.get()),
            (std::vector<uint8_t>{static_cast<uint8_t>(whole), static_cast<uint8_t>(whole >> 8),
                                  static_cast<uint8_t>(whole >> 16),
                                  static_cast<uint8_t>(whole >> 24)}));
}

TEST(Crc16Test, ArcVectorsAndValueSize) {
  struct Case {
    std::string data;
    uint16_t crc;
  } cases[] = {{"123456789", 0xBB3D}, {"", 0x0000}, {"A", 0x30C0}, {std::string(1, '\0'), 0}};
  MxPtr<MxHash> hash = mxCreateHash(MxHashAlg::Crc16);
  EXPECT_EQ(hash->getAlgorithm(), 3);
  for (const Case& c : cases) {
    hash->reset();
    hash->update(c.data.data(), static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(valueOf(hash.get()), (std::vector<uint8_t>{static_cast<uint8_t>(c.crc),
                                                         static_cast<uint8_t>(c.crc >> 8)}))
        << c.data;
  }
  EXPECT_EQ(statusOf([&] { hash->setValue("abcd", 4); }), MxStatus::InvalidArgument);
  hash->setValue("\x3D\xBB", 2);
  EXPECT_EQ(valueOf(hash.get()), (std::vector<uint8_t>{0x3D, 0xBB}));
}

TEST(ZipAVHashTest, SumAndXorOfTheBytes) {
  MxPtr<MxHash> hash = mxCreateHash(MxHashAlg::ZipAV);
  EXPECT_EQ(hash->getAlgorithm(), 2);
  EXPECT_NE(hash->getInterface(MxClsid::ZipAVHash), nullptr);
  std::vector<uint8_t> data(300, 0xFF);
  data[0] = 0x0F;
  hash->update(data.data(), static_cast<uint32_t>(data.size()));
  const uint16_t sum = static_cast<uint16_t>(0x0F + 299 * 0xFF);
  EXPECT_EQ(valueOf(hash.get()), (std::vector<uint8_t>{static_cast<uint8_t>(sum),
                                                       static_cast<uint8_t>(sum >> 8),
                                                       0x0F ^ 0xFF, 0}));
  EXPECT_EQ(statusOf([&] { hash->setValue("ab", 2); }), MxStatus::InvalidArgument);
}

TEST(HashStreamTest, SinkHashesWhatIsWrittenAndKeepsOneHashPerAlgorithm) {
  MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, MxHashAlg::Crc32);
  EXPECT_EQ(sink->write(kCheck.data(), 9), 9u);
  EXPECT_EQ(sink->getValue32(MxHashAlg::Crc32), 0xCBF43926u);
  EXPECT_EQ(sink->getValue32(MxHashAlg::Crc16), 0u);
  EXPECT_EQ(sink->getStat(nullptr), 0x00Cu);
  EXPECT_EQ(sink->tell(), 0u);
  EXPECT_EQ(statusOf([&] { sink->read(nullptr, 1); }), MxStatus::NotOpen);
  EXPECT_EQ(statusOf([&] { sink->flush(); }), MxStatus::NotOpen);

  MxPtr<MxHash> first = sink->getHash(MxHashAlg::Crc32);
  sink->addHash(mxCreateHash(MxHashAlg::Crc32).get());
  EXPECT_EQ(sink->getHash(MxHashAlg::Crc32).get(), first.get());
  EXPECT_EQ(sink->addHashById(MxHashAlg::Crc32).get(), first.get());
  EXPECT_EQ(statusOf([&] { sink->addHash(nullptr); }), MxStatus::InvalidArgument);
  // A 2-byte value is widened.
  sink->addHashById(MxHashAlg::Crc16);
  sink->resetAll();
  sink->write(kCheck.data(), 9);
  EXPECT_EQ(sink->getValue32(MxHashAlg::Crc16), 0xBB3Du);
  EXPECT_EQ(sink->getValue32(MxHashAlg::Crc32), 0xCBF43926u);
}

TEST(HashStreamTest, ReadsAndWritesPassThroughAndFeedTheHashes) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  MxPtr<MxStream> memory = mxCreateMemoryStream(text.data(), static_cast<uint32_t>(text.size()));
  MxPtr<MxHashStream> hs = mxCreateHashStream(memory.get(), MxHashAlg::Crc32);
  char buf[64];
  EXPECT_EQ(hs->read(buf, sizeof buf), text.size());
  EXPECT_EQ(hs->getValue32(MxHashAlg::Crc32), 0x414FA339u);
  EXPECT_EQ(hs->getStat(nullptr) & 0x010, 0u);
  EXPECT_EQ(hs->tell(), text.size());
  hs->close();
  EXPECT_EQ(hs->getValue32(MxHashAlg::Crc32), 0x414FA339u);  // hashes outlive the stream
  EXPECT_EQ(statusOf([&] { hs->read(buf, 1); }), MxStatus::NotOpen);
}

// Every ASCII byte, at every place of a word of eight and in the last few bytes, is judged
// in a long sample as it is alone; bytes above 0x7F in a word go by the code page (1252:
// 0xE9 is a letter, 0x81 is no character and no UTF-8 either).
TEST(TextSampleTest, EveryByteIsJudgedWhereverItStands) {
  for (unsigned b = 0; b < 0x80; ++b) {
    const uint8_t one = static_cast<uint8_t>(b);
    const bool alone = mxIsTextSample(&one, 1);
    for (const size_t length : {size_t{21}, size_t{43}}) {
      for (size_t at = 0; at < length; ++at) {
        std::string sample(length, 'a');
        sample[at] = static_cast<char>(b);
        EXPECT_EQ(mxIsTextSample(reinterpret_cast<const uint8_t*>(sample.data()), static_cast<uint32_t>(length)), alone)
            << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
  // A byte above 0x7F between letters, in a run of sixteen or in the bytes after it, is
  // judged as it is between two letters alone (away from the ends, where a piece of a UTF-8
  // character may stand).
  for (unsigned b = 0x80; b < 0x100; ++b) {
    const char three[] = {'a', static_cast<char>(b), 'a'};
    const bool between = mxIsTextSample(reinterpret_cast<const uint8_t*>(three), 3);
    for (size_t at = 3; at + 1 < 43; ++at) {
      std::string sample(43, 'a');
      sample[at] = static_cast<char>(b);
      EXPECT_EQ(mxIsTextSample(reinterpret_cast<const uint8_t*>(sample.data()), 43), between)
          << "byte " << b << " at " << at;
    }
  }
  EXPECT_FALSE(mxIsTextSample(reinterpret_cast<const uint8_t*>(" \x1F~~~~~~"), 8));
  EXPECT_TRUE(mxIsTextSample(reinterpret_cast<const uint8_t*>(" !09AZaz~~~~~~~~"), 16));
  EXPECT_TRUE(mxIsTextSample(reinterpret_cast<const uint8_t*>("caf\xE9 au lait, s'il vous pla\xEEt"), 29));
  EXPECT_FALSE(mxIsTextSample(reinterpret_cast<const uint8_t*>("abc\x81" "defghijklmnop"), 17));
}

TEST(HashStreamTest, TextTestDecidesOnTheBytesSeen) {
  struct Case {
    const char* name;
    std::string data;
    int mode;
  } cases[] = {
      {"9000 letters", std::string(9000, 'a'), HashStream::kText},
      {"a zero byte among letters", std::string(4000, 'a') + '\0' + std::string(4000, 'a'),
       HashStream::kBinary},
      {"100 letters and nothing more", std::string(100, 'b'), HashStream::kText},
      {"line ends, tabs and punctuation", "a,\tb.\r\n(c)!\n", HashStream::kText},
      {"a control byte", "abc\x01", HashStream::kBinary},
      // UTF-8 is text, whatever the ANSI code page makes of its bytes: a, o with stroke, o and
      // u with double acute, Greek, Cyrillic, CJK and an emoji (0x81, 0x90 and 0x91 are no
      // characters of code page 1252).
      {"UTF-8 letters of many scripts",
       "\xC4\x81 \xC5\x90 \xC5\xB0 \xCE\xA9\xCE\xBB \xD0\x96\xD0\xB4 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\r\n",
       HashStream::kText},
      {"UTF-8 across pieces", []{ std::string s; for (int i = 0; i < 3000; ++i) s += "\xC4\x81\xE4\xB8\xAD"; return s; }(),
       HashStream::kText},
      {"a C1 control in UTF-8", "ab\xC2\x81" "c", HashStream::kBinary},
      {"a stray continuation byte", "ab\x81\x81" "c", HashStream::kBinary},
      {"an overlong form", "ab\xC0\x81" "c", HashStream::kBinary},
      {"a surrogate", "ab\xED\xA0\x81" "c", HashStream::kBinary},
      {"a zero byte among UTF-8", std::string("\xC4\x81\0\xC4\x81", 5), HashStream::kBinary},
  };
  for (const Case& c : cases) {
    MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
    auto* hs = static_cast<HashStream*>(sink->getInterface(MxClsid::HashStream));
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->getMode(), HashStream::kBinary) << "binary until reset";
    sink->resetAll();
    // Written in pieces of 1000 bytes, which cut characters apart.
    for (size_t at = 0; at < c.data.size(); at += 1000)
      sink->write(c.data.data() + at, static_cast<uint32_t>(std::min<size_t>(1000, c.data.size() - at)));
    EXPECT_EQ(hs->getMode(), c.mode) << c.name;
  }
  // Once decided, later bytes change nothing.
  MxPtr<MxHashStream> sink = mxCreateHashStream(nullptr, 0);
  auto* hs = static_cast<HashStream*>(sink->getInterface(MxClsid::HashStream));
  sink->resetAll();
  std::string letters(8192, 'x');
  sink->write(letters.data(), 8192);
  sink->write("\0", 1);
  EXPECT_EQ(hs->getMode(), HashStream::kText);
}

}  // namespace
