/*
 * Pins down the byte layout and the refusals of an issuer and serial pair that is saved and loaded
 * in two forms, compact (1) and wide (0). Bytes go out through save, come back through load and
 * are judged by isEqual; makeId builds the pair that three of the four tests start from. statusOf
 * turns a throw into its number, so refusals are compared as plain values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "MxTestStatus.h"
#include "crypto/CertificateID.h"

namespace {

const uint8_t kIssuer[] = {0x30, 0x01, 0x41};
const uint8_t kSerial[] = {0x81, 0x02};

CertificateID makeId() {
  CertificateID id;
  id.setIssuer(kIssuer, 3);
  id.setSerial(kSerial, 2);
  return id;
}

TEST(CertificateIdTest, CompactAndWideFormsRoundTrip) {
  // Compact puts a two-byte little-endian length before each part: 2+3+2+2 = 9. Wide uses
  // four-byte lengths behind two leading words: 4+4+4+3+4+2 = 21, and both leading words hold 17,
  // the total less 4.
  CertificateID id = makeId();
  EXPECT_EQ(id.sizeMax(1), 9u);
  EXPECT_EQ(id.sizeMax(0), 21u);

  std::vector<uint8_t> compact(9);
  EXPECT_EQ(id.save(compact.data(), 9, 1), 9u);
  EXPECT_EQ(compact, (std::vector<uint8_t>{3, 0, 0x30, 0x01, 0x41, 2, 0, 0x81, 0x02}));

  std::vector<uint8_t> wide(21);
  EXPECT_EQ(id.save(wide.data(), 21, 0), 21u);
  EXPECT_EQ(wide, (std::vector<uint8_t>{17, 0, 0, 0, 17, 0, 0, 0, 3, 0, 0, 0, 0x30, 0x01, 0x41, 2, 0, 0,
                                        0, 0x81, 0x02}));

  for (auto [form, bytes] : {std::pair{1u, compact}, std::pair{0u, wide}}) {
    CertificateID back;
    EXPECT_EQ(back.load(bytes.data(), static_cast<uint32_t>(bytes.size()), form), bytes.size());
    EXPECT_TRUE(back.isEqual(kIssuer, 3, kSerial, 2));
  }
}

TEST(CertificateIdTest, SaveAndLoadRefuseMissingOrShortBlocks) {
  CertificateID id = makeId();
  std::vector<uint8_t> buf(32);
  EXPECT_EQ(statusOf([&] { id.save(nullptr, 32, 1); }), 102u);
  EXPECT_EQ(statusOf([&] { id.save(buf.data(), 0, 1); }), 102u);
  EXPECT_EQ(statusOf([&] { id.save(buf.data(), 8, 1); }), 104u);
  EXPECT_EQ(statusOf([&] { id.save(buf.data(), 20, 0); }), 104u);
  // An unknown form writes nothing but still answers its size.
  std::vector<uint8_t> untouched(32, 0xEE);
  EXPECT_EQ(id.save(untouched.data(), 32, 7), 9u);
  EXPECT_EQ(untouched, std::vector<uint8_t>(32, 0xEE));

  const uint8_t cut[] = {3, 0, 0x30, 0x01, 0x41, 5, 0, 1, 2};  // serial runs past the end
  const uint8_t header[] = {3};                                 // length word itself cut
  CertificateID other;
  EXPECT_EQ(statusOf([&] { other.load(nullptr, 4, 1); }), 102u);
  EXPECT_EQ(statusOf([&] { other.load(cut, 0, 1); }), 102u);
  EXPECT_EQ(statusOf([&] { other.load(cut, sizeof cut, 1); }), 104u);
  EXPECT_EQ(statusOf([&] { other.load(header, 1, 1); }), 104u);
  EXPECT_EQ(statusOf([&] { other.load(cut, 6, 0); }), 104u);
  // An unknown form loads nothing and answers 0, whereas save answers the compact size for one.
  EXPECT_EQ(other.load(cut, sizeof cut, 9), 0u);
}

TEST(CertificateIdTest, ZeroLengthPartKeepsStoredValue) {
  CertificateID id = makeId();
  // Issuer length 1, the byte 0x55, serial length 0: five bytes read. The issuer is replaced while
  // the serial from makeId survives, so loading into a used object can mix old and new parts.
  const uint8_t noSerial[] = {1, 0, 0x55, 0, 0};
  EXPECT_EQ(id.load(noSerial, sizeof noSerial, 1), 5u);
  const uint8_t newIssuer[] = {0x55};
  EXPECT_TRUE(id.isEqual(newIssuer, 1, kSerial, 2));
}

TEST(CertificateIdTest, SerialComparisonAllowsSignByte) {
  CertificateID id;
  id.setIssuer(kIssuer, 3);
  // The sign byte 00 stands last. It may be left out after 0x81, whose top bit is set, but not
  // after 0x01, which needs none.
  const uint8_t stored81[] = {0x81, 0x00}, stored01[] = {0x01, 0x00};
  const uint8_t s81[] = {0x81}, s01[] = {0x01};
  id.setSerial(stored81, 2);
  EXPECT_TRUE(id.isEqual(kIssuer, 3, s81, 1));
  EXPECT_TRUE(id.isEqual(kIssuer, 3, stored81, 2));
  EXPECT_FALSE(id.isEqual(kIssuer, 3, s81, 0));
  EXPECT_FALSE(id.isEqual(kIssuer, 2, s81, 1));
  const uint8_t otherIssuer[] = {0x30, 0x01, 0x42};
  EXPECT_FALSE(id.isEqual(otherIssuer, 3, s81, 1));
  id.setSerial(stored01, 2);
  EXPECT_FALSE(id.isEqual(kIssuer, 3, s01, 1));

  // Refused setters leave the earlier parts in place: the copy below still holds stored01.
  EXPECT_EQ(statusOf([&] { id.setSerial(nullptr, 1); }), 104u);
  EXPECT_EQ(statusOf([&] { id.setIssuer(kIssuer, 0); }), 104u);
  CertificateID copy;
  copy = id;
  EXPECT_TRUE(copy.isEqual(kIssuer, 3, stored01, 2));
}

}  // namespace
