/*
 * Finds the archive type by running up to three content tests, in an order the name picks. Each
 * call of detect drops the previous stream, header bytes and detail flags, obtains a stream, and
 * passes through runTest until a test answers something other than Detect. The magic and ZIP tests
 * share one copy of the stream's first bytes, which readHeader loads on first need, while the text
 * test rewinds and reads lines instead. A test may move the stream freely, because the reads that
 * follow seek for themselves.
 */
#include "formats/FileFormat.h"

#include <array>
#include <cstring>
#include <string>

#include "MxArchive/MxException.h"
#include "MxArchive/MxStatus.h"
#include "MxArchive/MxString.h"
#include "core/FileStream.h"
#include "core/LineStream.h"
#include "core/MxThrow.h"
#include "core/TextSample.h"
#include "formats/TarHeader.h"
#include "ostplatform/winfile.h"
#include "zip/ZipCentralDirEnd.h"

namespace {

struct ExtensionEntry {
  const char* extension;
  uint32_t type;
};

// Sorted: the lookup walks it in order and stops at the first greater first character.
constexpr std::array<ExtensionEntry, 18> kExtensions = {{
    {"arj", MxArchiveType::Arj},  {"bz", MxArchiveType::BZip2},  {"bz2", MxArchiveType::BZip2},
    {"cab", MxArchiveType::Cab},  {"gz", MxArchiveType::GZip},   {"hqx", MxArchiveType::BinHex},
    {"jar", MxArchiveType::Zip},  {"lha", MxArchiveType::Lha},   {"lzh", MxArchiveType::Lha},
    {"rar", MxArchiveType::Rar},  {"tar", MxArchiveType::Tar},   {"tbz", MxArchiveType::BZip2},
    {"tgz", MxArchiveType::GZip}, {"uue", MxArchiveType::UU},    {"xxe", MxArchiveType::XX},
    {"z", MxArchiveType::Compress}, {"zip", MxArchiveType::Zip}, {"zipx", MxArchiveType::Zip},
}};

constexpr uint32_t kMaxExtension = 10;  // an extension this long or longer is none

constexpr uint32_t kSplitSignature = 0x08074B50;
constexpr uint32_t kLocalSignature = 0x04034B50;

constexpr uint32_t kTextLines = 50;
constexpr uint32_t kLineBufferSize = 1024;
constexpr uint32_t kLineStreamBuffer = 4096;
constexpr char kBinHexMark[] = "(This file must be converted with BinHex 4.0)";
constexpr uint32_t kBinHexMarkLength = sizeof(kBinHexMark) - 1;
// Encoders other than the original put their own words after this in the line (and no
// version); the BinHex reader takes such a line as the marker too.
constexpr char kBinHexMarkStart[] = "(This file must be converted";
constexpr uint32_t kBinHexMarkStartLength = sizeof(kBinHexMarkStart) - 1;

uint32_t nameLength(const char16_t* name, int32_t length) {
  return length < 0 ? MxString::length(name) : static_cast<uint32_t>(length);
}

// Little-endian: the bytes 50 4B 03 04 give 0x04034B50, which is kLocalSignature. The top byte is
// widened before its shift because a value of 0x80 or more would not fit a signed int.
uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool startsWith(const uint8_t* line, uint32_t length, const char* text) {
  const size_t n = std::strlen(text);
  return length >= n && std::memcmp(line, text, n) == 0;
}

// A byte of UU data that XX data never holds: printable up to '`' and not in XX's alphabet.
bool isUUOnly(uint8_t b) {
  // Lower-case letters need no mention here, since they lie above 0x60 and fail the range test. So
  // '#' and '=' prove UU, while 'M' or '5' occurs in both encodings and proves nothing.
  const bool xxAlphabet = b == '+' || b == '-' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
  return b >= 0x21 && b <= 0x60 && !xxAlphabet;
}

}  // namespace

uint32_t FileFormat::detectByExtension(const char16_t* name, int32_t length) {
  if (!name || length == 0) return MxArchiveType::Detect;
  const uint32_t n = nameLength(name, length);
  uint32_t dot = n;
  // Walks back from the end, so a separator met before any dot means the last path part has no
  // extension: "dir.zip/readme" stops at the slash and is Detect.
  for (uint32_t i = n; i-- > 0;) {
    if (name[i] == u'/' || name[i] == u'\\') return MxArchiveType::Detect;
    if (name[i] == u'.') {
      dot = i;
      break;
    }
  }
  if (dot == n) return MxArchiveType::Detect;
  uint32_t start = dot;
  while (start < n && name[start] == u'.') ++start;
  // For "a.tar.gz" dot is 5 and start is 6, which leaves "gz". A name ending in its dot leaves
  // nothing and is refused below as an empty extension.
  if (n - start >= kMaxExtension) return MxArchiveType::Detect;
  std::string extension;
  for (uint32_t i = start; i < n; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c > 0x7F) return MxArchiveType::Detect;  // no table entry holds one
    extension.push_back(static_cast<char>(c));
  }
  if (extension.empty()) return MxArchiveType::Detect;
  // Both shortcuts rely on the table's order. "rpm" skips the entries up to "lzh", differs from
  // "rar", and ends at "tar" because 't' is greater than 'r'. An entry added out of order could be
  // missed.
  for (const ExtensionEntry& entry : kExtensions) {
    if (entry.extension[0] < extension[0]) continue;
    if (entry.extension[0] > extension[0]) break;
    if (extension == entry.extension) return entry.type;
  }
  return MxArchiveType::Detect;
}

uint32_t FileFormat::detect(bool detail, const char16_t* name, int32_t length, MxStream* stream) {
  const bool named = name && length != 0;
  if (!named && !stream) return MxArchiveType::Detect;
  // Clearing header_ matters most here: readHeader takes a filled buffer as already read, so bytes
  // of an earlier stream would otherwise be tested as if they belonged to this one.
  stream_.reset();
  header_.clear();
  headerLength_ = 0;
  detailFlags_ = 0;
  // An exception that escapes one test also ends the search, so the tests after it do not run.
  try {
    uint32_t byExtension = MxArchiveType::Detect;
    if (named) {
      byExtension = detectByExtension(name, length);
      if (stream) {
        stream_ = MxPtr<MxStream>(stream);
      } else {
        // A name given with a length need not be NUL-terminated, but the open call takes a C
        // string, so exactly the counted characters are copied.
        const std::u16string path(name, nameLength(name, length));
        uint32_t status = 0;
        stream_ = openFileStream(path.c_str(), ostp::kGenericRead, ostp::kShareRead,
                                 ostp::kOpenExisting, &status, nullptr, 0);
        if (!stream_) return byExtension;
      }
    } else {
      stream_ = MxPtr<MxStream>(stream);
    }

    // The range comparison for the text types depends on their values lying together in
    // MxArchiveType, from UU to BinHex. A type inserted between them would get the text test
    // first.
    Test first = MagicTest;
    if (byExtension == MxArchiveType::Zip || byExtension == MxArchiveType::ZipLocal)
      first = ZipTest;
    else if (byExtension >= MxArchiveType::UU && byExtension <= MxArchiveType::BinHex)
      first = TextTest;
    uint32_t type = runTest(first, detail, byExtension);
    if (type != MxArchiveType::Detect) return type;
    // The remaining tests follow in this fixed order. For "a.uue" the text test has already run,
    // so magic and then ZIP are tried.
    for (Test next : {MagicTest, ZipTest, TextTest}) {
      if (next == first) continue;
      type = runTest(next, detail, byExtension);
      if (type != MxArchiveType::Detect) return type;
    }
  } catch (...) {
    // Unreadable input is reported like unrecognised input.
  }
  return MxArchiveType::Detect;
}

uint32_t FileFormat::runTest(Test test, bool detail, uint32_t suggested) {
  switch (test) {
    case MagicTest:
      return checkMagic();
    case ZipTest:
      return checkZip(detail);
    case TextTest:
      return checkText(suggested);
  }
  return MxArchiveType::Detect;
}

// The buffer always gets its full size, padded with zeros, and headerLength_ tells how many bytes
// really came from the stream. Tests must compare against headerLength_, because header_.size() is
// 2048 even for a three-byte file.
void FileFormat::readHeader() {
  if (!header_.empty()) return;
  header_.assign(HeaderSize, 0);
  headerLength_ = 0;
  if (!stream_) MX_THROW(MxStatus::NullObject);
  stream_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  // A read may deliver less than was asked for, so only a count of 0 is taken as the end.
  while (headerLength_ < HeaderSize) {
    const uint32_t got = stream_->read(header_.data() + headerLength_, HeaderSize - headerLength_);
    if (got == 0) break;
    headerLength_ += got;
  }
}

uint32_t FileFormat::checkMagic() {
  readHeader();
  const uint32_t n = headerLength_;
  const uint8_t* h = header_.data();
  if (n > 2 && h[0] == 0x60 && h[1] == 0xEA) return MxArchiveType::Arj;
  if (n > 2 && h[0] == 0x1F && h[1] == 0x8B) return MxArchiveType::GZip;
  if (n > 2 && h[0] == 0x1F && h[1] == 0x9D) return MxArchiveType::Compress;
  if (n > 4 && h[0] == 'B' && h[1] == 'Z' && h[3] >= '1' && h[3] <= '9') return MxArchiveType::BZip2;
  if (n > 5 && std::memcmp(h, "Rar!\x1A", 5) == 0) return MxArchiveType::Rar;
  // The method id sits at offset 2, after two bytes that are not looked at: "-lh5-" puts '-' at 2,
  // 'l' at 3, 'h' at 4, '5' at 5 and '-' at 6.
  if (n > 7 && h[2] == '-' && h[3] == 'l' && h[6] == '-' &&
      ((h[4] == 'h' && ((h[5] >= '0' && h[5] <= '8') || h[5] == 'd')) ||
       (h[4] == 'z' && (h[5] == 's' || h[5] == '4'))))
    return MxArchiveType::Lha;
  if (n > 40 && std::memcmp(h, "MSCF", 4) == 0) return MxArchiveType::Cab;
  if (n >= kTarBlockSize && checkTarHeader(h, -1)) return MxArchiveType::Tar;
  // Equality is meant: with tar's 512-byte blocks this is 1024 bytes, less than the buffer can
  // take, so the stream ended there. A longer run of zeros is not accepted as a tar file.
  if (n == 2 * kTarBlockSize) {
    bool zeros = true;
    for (uint32_t i = 0; i < n && zeros; ++i) zeros = h[i] == 0;
    if (zeros) return MxArchiveType::Tar;  // an empty archive: just its two end blocks
  }
  return MxArchiveType::Detect;
}

uint32_t FileFormat::checkZip(bool detail) {
  if (!stream_) MX_THROW(MxStatus::NullObject);
  try {
    ZipCentralDirEnd end(MxCodePage::Oem);
    if (end.find(stream_.get(), detail)) {
      if (detail) {
        // The plain assignment must come first, as it replaces the whole word before the single
        // flags are added. Version 45 gives 0x0000002D; version 65 gives 0x00010041, with
        // VersionAbove64 set.
        const uint32_t version = end.getVersionNeeded();
        detailFlags_ = version & MxDetectDetail::VersionMask;
        if ((version & 0xFF) > 64) detailFlags_ |= MxDetectDetail::VersionAbove64;
        if (end.getDisk() != 0) detailFlags_ |= MxDetectDetail::MultiVolume;
        if (end.getCentralEncryption(nullptr, nullptr) != 0)
          detailFlags_ |= MxDetectDetail::CentralEncrypted;
      }
      return MxArchiveType::Zip;
    }
  } catch (const MxException&) {
    // A damaged end record: the signatures at the start may still tell.
  }
  readHeader();
  if (headerLength_ <= 3) return MxArchiveType::Detect;
  bool local = false;
  // Every offset is tried, not only the first, so data in front of the first entry do not hide it.
  // A split signature decides at once, while a local one is only remembered, since a split
  // signature further on still outranks it.
  for (uint32_t i = 0; i + 4 <= headerLength_; ++i) {
    const uint32_t signature = get32(header_.data() + i);
    if (signature == kSplitSignature) return MxArchiveType::Zip;
    if (signature == kLocalSignature) local = true;
  }
  return local ? MxArchiveType::ZipLocal : MxArchiveType::Detect;
}

uint32_t FileFormat::checkText(uint32_t suggested) {
  if (!stream_) MX_THROW(MxStatus::NullObject);
  stream_->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
  MxPtr<MxStream> lines =
      createLineStream(stream_.get(), MxLineFlags::SkipEmptyLines, kLineStreamBuffer);
  uint8_t line[kLineBufferSize];
  auto readLine = [&]() {
    std::memset(line, 0, sizeof line);
    return lines->read(line, sizeof line);
  };
  uint32_t result = MxArchiveType::Detect;
  // Only this loop is limited to kTextLines; once a begin line is found, the data lines are read
  // until one decides or the input ends.
  for (uint32_t examined = 0; examined < kTextLines; ++examined) {
    const uint32_t n = readLine();
    if (n == 0) return result;
    // Control bytes make binary data; bytes from 0x80 on only when they are no UTF-8 text.
    bool eightBit = false;
    for (uint32_t i = 0; i < n; ++i) {
      if (line[i] <= 0x08) return MxArchiveType::Detect;
      eightBit |= line[i] >= 0x80;
    }
    if (eightBit && !isUtf8Sample(line, n)) return MxArchiveType::Detect;

    if (n > 5 && startsWith(line, n, "begin")) {
      // p is the offset just after the keyword: 5 for "begin 644 a.txt" and 12 for "begin-base64
      // 644 a.txt". It must be checked against n again, because the longer keyword may end the
      // line.
      uint32_t p = 5;
      if (startsWith(line + p, n - p, "-base64")) p += 7;
      if (p >= n || line[p] != ' ') return result;
      if (p + 1 < n) {
        // A header with a mode or name: the data lines tell UU from XX.
        for (uint32_t m; (m = readLine()) != 0;) {
          // The first telling byte settles it. In "M0V-A=" the first five characters fit both
          // alphabets and '=' means UU; a lower-case letter, which UU data do not use, would mean
          // XX.
          for (uint32_t i = 0; i < m; ++i) {
            if (isUUOnly(line[i])) return MxArchiveType::UU;
            if (line[i] >= 'a' && line[i] <= 'z') return MxArchiveType::XX;
          }
        }
        // The data ended with no telling byte, so the extension may decide between the two, and
        // only between these two.
        return suggested == MxArchiveType::UU || suggested == MxArchiveType::XX ? suggested
                                                                                : result;
      }
    }

    // The full marker is also accepted at the end of a line with other text before it. The strict
    // length comparison loses nothing, as a line that is exactly the marker already passes the
    // first test.
    if (startsWith(line, n, kBinHexMarkStart) ||
        (n > kBinHexMarkLength &&
         std::memcmp(line + n - kBinHexMarkLength, kBinHexMark, kBinHexMarkLength) == 0))
      return MxArchiveType::BinHex;
  }
  return result;
}
