/*
 * Locates and parses ARJ headers and unpacks the data behind them. readHeader fills the public
 * fields and leaves the stream at the packed data; decodeItem relies on both, then picks a decoder
 * by method. Packed bytes come in through refill, which counts down compressedLeft_, and unpacked
 * bytes go out through put, which adds to written_. The two match decoders build their output in
 * window_, a ring of kWindow bytes that is flushed when full. This state lives in the members, so
 * a decoder can unpack only one item at a time.
 */
#include "formats/ArjDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "MxArchive/MxArchiveItem.h"
#include "MxArchive/MxStatus.h"
#include "core/Crc32.h"
#include "core/MxThrow.h"

namespace {
constexpr uint16_t kHeaderId = 0xEA60;
constexpr uint32_t kFixedFields = 30;  // the basic header's fields before the name
constexpr size_t kNameField = 512;
constexpr size_t kCommentField = 2048;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A read may deliver less than asked, hence the loop. A stream that ends early throws BadArchive,
// so truncation is an exception where a damaged header is a false from readHeader.
void readExact(MxStream* stream, void* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t k = stream->read(static_cast<uint8_t*>(buffer) + got, n - got);
    if (k == 0) MX_THROW(ArjStatus::BadArchive);
    got += k;
  }
}

// A zero-terminated text of at most limit - 1 bytes starting at from, inside [from, end).
std::string boundedText(const uint8_t* from, const uint8_t* end, size_t limit, const uint8_t** after) {
  const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(from, 0, static_cast<size_t>(end - from)));
  // Without a zero the text runs to end and the next text comes out empty. A text over the limit
  // is cut, yet *after still points behind its own zero.
  if (!stop) stop = end;
  *after = stop < end ? stop + 1 : end;
  return std::string(reinterpret_cast<const char*>(from), std::min<size_t>(static_cast<size_t>(stop - from), limit - 1));
}
constexpr uint8_t kFileTypeUnixSpecial = 6;
constexpr uint8_t kSpecialBlockId = 'U';
constexpr uint8_t kSpecialHardLink = 1;

// The target of a hard link in a Unix special block: 'U', a byte, then the kind in the top three
// bits of the next byte and the length in its low five (31: the length follows in 16 bits), and
// the target's name. Empty for any other block or kind.
std::string linkTargetOf(const uint8_t* block, uint32_t length) {
  // For example, 0x25 as third byte is kind 1 with a length of 5, and 0x3F is kind 1 with the
  // length in the next two bytes.
  if (length < 3 || block[0] != kSpecialBlockId || (block[2] >> 5) != kSpecialHardLink) return {};
  uint32_t size = block[2] & 0x1F;
  uint32_t at = 3;
  if (size == 0x1F) {
    if (length < 5) return {};
    size = le16(block + 3);
    at = 5;
  }
  // The checks above ensure length >= at, so the unsigned subtraction cannot wrap.
  if (size == 0 || size > length - at || size >= kNameField) return {};
  std::string target(reinterpret_cast<const char*>(block + at), size);
  if (target.find('\0') != std::string::npos) return {};
  std::replace(target.begin(), target.end(), '/', '\\');
  return target;
}
}  // namespace

ArjDecoder::ArjDecoder() = default;
ArjDecoder::~ArjDecoder() = default;

int64_t ArjDecoder::findHeader(MxStream* stream) {
  const uint64_t start = stream->tell();
  const uint64_t end = stream->seek(0, MxSeek::End, MxSeek::CurrentDisk);
  stream->seek(static_cast<int64_t>(start), MxSeek::Begin, MxSeek::CurrentDisk);
  if (end < 2) return -1;
  // Stopping two bytes before the end keeps w[p + 1] inside the window.
  const uint64_t limit = std::min<uint64_t>(end - 2, kSearchLimit);
  if (start >= limit) return -1;
  // Enough for a header of the largest size that starts just before the limit.
  const uint64_t bufferEnd = std::min<uint64_t>(end, limit + 4 + kMaxHeader + 4);
  std::vector<uint8_t> window(static_cast<size_t>(bufferEnd - start));
  readExact(stream, window.data(), static_cast<uint32_t>(window.size()));
  const uint8_t* w = window.data();
  const size_t n = window.size();
  for (size_t p = 0; start + p < limit; ++p) {
    if (w[p] != 0x60 || w[p + 1] != 0xEA) continue;
    if (p + 4 > n) MX_THROW(ArjStatus::BadArchive);
    const uint32_t size = le16(w + p + 2);
    if (size < kFixedFields || size > kMaxHeader) continue;
    // The window has room for the largest header at any position searched, so running past it
    // means that the stream itself ends too early.
    if (p + 4 + size + 4 > n) MX_THROW(ArjStatus::BadArchive);
    // The two id bytes can occur by chance in other data; only a matching CRC makes them a header.
    if (crc32Buffer(0, w + p + 4, size) == le32(w + p + 4 + size)) return static_cast<int64_t>(start + p);
  }
  return -1;
}

bool ArjDecoder::readHeader(MxStream* stream) {
  uint8_t word[4];
  readExact(stream, word, 2);
  if (le16(word) != kHeaderId) return false;
  readExact(stream, word, 2);
  const uint32_t size = le16(word);
  if (size == 0 || size > kMaxHeader) return false;
  readExact(stream, header_, size);
  readExact(stream, word, 4);
  if (crc32Buffer(0, header_, size) != le32(word)) return false;
  // The fixed fields must be there, and the name must start inside the header.
  if (size < kFixedFields || header_[0] < kFixedFields || header_[0] >= size) return false;
  // The name starts where this byte says: 30 puts it right behind the fixed fields, a larger value
  // skips additional ones.
  firstHeaderSize = header_[0];
  hostOs = header_[3];
  arjFlags = header_[4];
  method = header_[5];
  fileType = header_[6];
  timeStamp = le32(header_ + 8);
  compressedSize = le32(header_ + 12);
  originalSize = le32(header_ + 16);
  fileCrc = le32(header_ + 20);
  accessMode = le16(header_ + 26);
  const uint8_t* after = nullptr;
  name = boundedText(header_ + firstHeaderSize, header_ + size, kNameField, &after);
  std::replace(name.begin(), name.end(), '/', '\\');
  comment = boundedText(after, header_ + size, kCommentField, &after);
  // Extended headers are skipped, but for the one of a Unix special entry that names the file
  // whose data a hard link shares.
  hardLinkTarget.clear();
  // Each extended header is a 16-bit length, that many bytes and a 4-byte CRC; length 0 ends the
  // chain. The chain must be walked to its end, since the packed data starts right after it.
  readExact(stream, word, 2);
  for (uint32_t length = le16(word); length != 0; length = le16(word)) {
    // The first target found is kept. A block with a wrong CRC leaves it empty, so a later block
    // can still supply it.
    if (fileType == kFileTypeUnixSpecial && length <= kMaxHeader && hardLinkTarget.empty()) {
      std::vector<uint8_t> block(length + 4);
      readExact(stream, block.data(), static_cast<uint32_t>(block.size()));
      if (crc32Buffer(0, block.data(), length) == le32(block.data() + length))
        hardLinkTarget = linkTargetOf(block.data(), length);
    } else {
      stream->seek(static_cast<int64_t>(length) + 4, MxSeek::Current, MxSeek::CurrentDisk);
    }
    readExact(stream, word, 2);
  }
  return true;
}

// Input callback of the bit reader. Capping at compressedLeft_ keeps its read-ahead out of the
// next header; 0 means the item's data is used up.
uint32_t ArjDecoder::refill(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* self = static_cast<ArjDecoder*>(context);
  const uint32_t want = std::min(capacity, self->compressedLeft_);
  if (want == 0) return 0;
  const uint32_t got = self->source_->read(buffer, want);
  self->compressedLeft_ -= got;
  return got;
}

void ArjDecoder::put(const uint8_t* data, uint32_t n) {
  if (n == 0) return;
  // Without a destination the bytes just count as written, so an item can be decoded with no
  // output. The count is updated before the throw and so includes a partial write.
  const uint32_t stored = destination_ ? destination_->write(data, n) : n;
  written_ += stored;
  if (stored != n) MX_THROW(MxStatus::ShortWrite);
}

void ArjDecoder::decodeItem(MxArchiveItem* item, MxStream* source, MxStream* destination, uint64_t* written) {
  written_ = 0;
  if (written) *written = 0;
  if (!item || !source) MX_THROW(MxStatus::InvalidArgument);
  source->seek(static_cast<int64_t>(item->getDataOffset(0)), MxSeek::Begin, MxSeek::CurrentDisk);
  if (!readHeader(source)) return;
  source_ = source;
  destination_ = destination;
  compressedLeft_ = compressedSize;
  // Runs on each exit from here on, exceptions included: the caller gets the count reached, and
  // the borrowed stream pointers are dropped.
  struct Reset {
    ArjDecoder* d;
    uint64_t* out;
    ~Reset() {
      if (out) *out = d->written_;
      d->window_.reset();
      d->huffman_.reset();
      d->source_ = nullptr;
      d->destination_ = nullptr;
    }
  } reset{this, written};
  if (method == 0) {
    copyStored();
    return;
  }
  // Methods 1 to 3 share the Huffman decoder and 4 has its own; a higher number produces no
  // output.
  if (method > 4 || originalSize == 0) return;
  // The trailing () zeroes the window, so a match reaching back before the first output byte
  // copies zeros, not indeterminate memory.
  window_.reset(new (std::nothrow) uint8_t[kWindow]());
  huffman_.reset(new (std::nothrow) LzhHuffman());
  if (!window_ || !huffman_) MX_THROW(MxStatus::NoMemory);
  huffman_->initBits(&refill, this, 4096);
  if (method == 4) decodeFast();
  else decodeHuffman();
}

void ArjDecoder::copyStored() {
  uint8_t buffer[4096];
  while (compressedLeft_ > 0) {
    const uint32_t got = refill(this, buffer, sizeof buffer);
    if (got == 0) break;
    put(buffer, got);
  }
}

void ArjDecoder::decodeHuffman() {
  uint8_t* w = window_.get();
  LzhHuffman& h = *huffman_;
  uint32_t r = 0;
  uint64_t produced = 0;
  uint32_t blockLeft = 0;
  while (produced < originalSize) {
    if (blockLeft == 0) {
      blockLeft = h.getBits(16);
      if (!h.readTables(17, 5)) break;  // damaged: the CRC check reports the item
      // A stored count of 0 stands for 65536 codes; left at 0, the decrement below would wrap.
      if (blockLeft == 0) blockLeft = 0x10000;
    }
    --blockLeft;
    const int c = h.decodeChar();
    if (c < 256) {
      w[r++] = static_cast<uint8_t>(c);
      ++produced;
      if (r == kWindow) {
        put(w, r);
        r = 0;
      }
      continue;
    }
    // Codes from 256 up are matches of c - 253 bytes, so 256 copies three.
    const uint32_t distance = h.decodePosition(17);
    if (distance >= kWindow) break;
    // A match running past the declared size is cut there.
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(c - 253), originalSize - produced));
    produced += length;
    // Distance 0 is the byte just written. With r = 5 and distance 2 the copy starts at 2; with r
    // = 1 it wraps to kWindow - 2.
    uint32_t i = r >= distance + 1 ? r - distance - 1 : r + kWindow - distance - 1;
    while (length-- > 0) {
      // Copied byte by byte because a match may overlap its own output: distance 0 repeats the
      // last byte.
      w[r++] = w[i++];
      if (r == kWindow) {
        put(w, r);
        r = 0;
      }
      if (i == kWindow) i = 0;
    }
  }
  put(w, r);
}

// Tops extraBuffer_ up to 16 bits. Its unread bits sit at the top, so with 5 left the new bits go
// in shifted down by 5, and 11 are consumed from the bit reader.
void ArjDecoder::fastRefill() {
  LzhHuffman& h = *huffman_;
  extraBuffer_ = static_cast<uint16_t>(extraBuffer_ | (h.bitBuffer() >> extraCount_));
  h.fillBits(16 - extraCount_);
  extraCount_ = 16;
}

bool ArjDecoder::fastBit() {
  if (extraCount_ <= 0) fastRefill();
  const bool bit = (extraBuffer_ & 0x8000) != 0;
  extraBuffer_ = static_cast<uint16_t>(extraBuffer_ << 1);
  --extraCount_;
  return bit;
}

uint32_t ArjDecoder::fastBits(int n) {
  if (extraCount_ < n) fastRefill();
  const uint32_t value = extraBuffer_ >> (16 - n);
  extraBuffer_ = static_cast<uint16_t>(extraBuffer_ << n);
  extraCount_ -= n;
  return value;
}

uint32_t ArjDecoder::decodeLength() {
  int ones = 0;
  while (ones < 7 && fastBit()) ++ones;
  // Up to seven 1 bits give the group, then as many bits follow: one 1 yields 1 to 2, two yield 3
  // to 6, seven yield 127 to 254. Zero marks a literal.
  return ones == 0 ? 0 : ((1u << ones) - 1) + fastBits(ones);
}

uint32_t ArjDecoder::decodePointer() {
  int width = 9;
  uint32_t plus = 0;
  for (uint32_t step = 512; width < 13 && fastBit(); step <<= 1) {
    plus += step;
    ++width;
  }
  // Each leading 1 adds a step and widens the field: none gives 0 to 511 from 9 bits, one gives
  // 512 to 1535 from 10, four give 7680 to 15871 from 13.
  return plus + fastBits(width);
}

void ArjDecoder::decodeFast() {
  uint8_t* w = window_.get();
  // Bits left over from an earlier item must not leak in; a zero count forces a refill at the
  // first bit.
  extraBuffer_ = 0;
  extraCount_ = 0;
  uint32_t r = 0;
  uint64_t produced = 0;
  while (produced < originalSize) {
    const uint32_t len = decodeLength();
    if (len == 0) {
      w[r++] = static_cast<uint8_t>(fastBits(8));
      ++produced;
      if (r == kWindow) {
        put(w, r);
        r = 0;
      }
      continue;
    }
    const uint32_t distance = decodePointer();
    // The shortest match code, 1, copies three bytes.
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(len + 2, originalSize - produced));
    produced += length;
    uint32_t i = r >= distance + 1 ? r - distance - 1 : r + kWindow - distance - 1;
    while (length-- > 0) {
      w[r++] = w[i++];
      if (r == kWindow) {
        put(w, r);
        r = 0;
      }
      if (i == kWindow) i = 0;
    }
  }
  // Writes what has gathered since the last full window.
  put(w, r);
}
