/*
 * Decodes encoded text while it is being read. read hands out bytes from waiting_ and, once these
 * are used up, calls the decoder for the encoding to refill it, until ended_ is set.
 * Length-prefixed, quoted and plain text arrive line by line through lines_, while Base64 and
 * BinHex take whole blocks from the inner stream. The factory puts a line reader in front of the
 * input where one is needed, and the two Base64 helpers at the end run the streams over memory.
 */
#include "core/DecodeStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/LineStream.h"
#include "core/TextEncoding.h"

namespace {
// Lies outside the 6-bit values 0 to 63 that the alphabet positions give, so it cannot be taken
// for one.
constexpr uint8_t kInvalid = 255;

uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}
}  // namespace

DecodeStream::DecodeStream(MxStream* input, uint32_t encoding, uint32_t bufferSize)
    : FilteredStream(input), encoding_(encoding) {
  std::memset(reverse_, kInvalid, sizeof reverse_);
  if (const char* alphabet = TextEncoding::alphabet(encoding)) {
    for (uint8_t v = 0; v < 64 && alphabet[v] != 0; ++v)
      reverse_[static_cast<uint8_t>(alphabet[v])] = v;
  }
  // Both spellings of a zero are in use for uuencode, whichever alphabet wrote the text.
  if (encoding == MxEncoding::UU || encoding == MxEncoding::UUBackquote) {
    reverse_[static_cast<uint8_t>(' ')] = 0;
    reverse_[static_cast<uint8_t>('`')] = 0;
  }
  input_.allocate(bufferSize);
  // Base64 alone works without a line reader; for the others createDecodeStream makes sure that
  // the input answers this interface.
  if (encoding != MxEncoding::Base64)
    lines_ = static_cast<LineStream*>(input->getInterface(MxClsid::LineStream));
}

// Collects one line, however long: a line larger than input_ comes in pieces that are joined until
// the line reader reports no partial read. Answers false only when no line was found and no text
// came with it, which the decoders take as the end of input.
bool DecodeStream::nextLine(std::string& line) {
  line.clear();
  const char* buffer = input_;
  uint32_t n;
  do {
    n = lines_->read(input_.base(), input_.size());
    line.append(buffer, n);
  } while (lines_->lastReadPartial());
  return lines_->lastReadFoundLine() || !line.empty();
}

// Ids 0 to 3: the first character of a line gives its byte count, then four characters give
// three bytes.
void DecodeStream::decodeLengthLine() {
  std::string line;
  for (;;) {
    if (!nextLine(line)) {
      // Input that runs out before an end line counts as cut short, unlike data closed by its end
      // mark.
      ended_ = cutShort_ = true;
      return;
    }
    if (line.compare(0, 6, "begin ") != 0) break;
  }
  const bool base64 = encoding_ == MxEncoding::Base64Lines;
  if (line.compare(0, base64 ? 4 : 3, base64 ? "====" : "end") == 0) {
    ended_ = true;
    return;
  }
  const uint32_t count = line.empty() ? kInvalid : reverse_[static_cast<uint8_t>(line[0])];
  // Only the full groups must be there: a count of 5 needs 1 * 4 + 1 = 5 characters, and the group
  // for the last two bytes may be missing. A zero count or a character outside the alphabet ends
  // the data quietly; a valid count on too short a line also marks it as cut short.
  if (count == kInvalid || count == 0 || count > 64 || line.size() < (count / 3) * 4 + 1) {
    ended_ = true;
    cutShort_ = count != kInvalid && count != 0 && count <= 64;
    return;
  }
  size_t pos = 1;
  for (uint32_t produced = 0; produced < count;) {
    uint32_t group = 0;
    for (int i = 0; i < 4; ++i, ++pos) {
      uint8_t v = 0;  // characters missing at the end of a line were blanks that got lost
      if (pos < line.size()) {
        const char c = line[pos];
        v = (base64 && c == '=') ? 0 : reverse_[static_cast<uint8_t>(c)];
        // Drops the rest of this line only: the groups already decoded stay, and decoding goes on
        // with the next line.
        if (v == kInvalid) return;
      }
      group = group << 6 | v;
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    // Trims the last group to the announced count: 5 bytes are taken as 3 and then 2.
    const uint32_t take = std::min<uint32_t>(3, count - produced);
    waiting_.append(reinterpret_cast<const char*>(bytes), take);
    produced += take;
  }
}

// Ids 4 and 5: every four alphabet characters give three bytes; everything else is skipped.
void DecodeStream::decodeBlock() {
  const uint32_t n = innerOrThrow()->read(input_.base(), input_.size());
  if (n == 0) {
    // Leftover characters at the end still hold whole bytes. Two give 12 bits, shifted by 4 for
    // one byte; three give 18 bits, shifted by 10 and then by 2 for two bytes. A single one has
    // just 6 bits and is dropped. In Base64, "QQ" is 16 << 6 | 16 = 1040, and 1040 >> 4 = 65, an
    // "A".
    if (quadCount_ >= 2) waiting_ += static_cast<char>(quad_ >> (6 * quadCount_ - 8));
    if (quadCount_ == 3) waiting_ += static_cast<char>(quad_ >> 2);
    quad_ = quadCount_ = 0;
    ended_ = true;
    return;
  }
  const uint8_t* in = input_;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = reverse_[in[i]];
    if (v == kInvalid) continue;
    // The group is kept in members, so one that is split between two blocks is completed by the
    // next call.
    quad_ = quad_ << 6 | v;
    if (++quadCount_ == 4) {
      waiting_ += static_cast<char>(quad_ >> 16);
      waiting_ += static_cast<char>(quad_ >> 8);
      waiting_ += static_cast<char>(quad_);
      quad_ = quadCount_ = 0;
    }
  }
}

// Ids 6 and 7: =XX is a byte, a final = a soft line break; every other line end becomes CR LF,
// the last line's too, so data ending in a line end keeps it. A last line without a line end
// gives none.
void DecodeStream::decodeQuotedLine() {
  std::string line;
  if (!nextLine(line)) {
    ended_ = true;
    return;
  }
  bool soft = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '=') {
      if (i + 1 == line.size()) {
        soft = true;
      } else if (i + 2 < line.size()) {
        // "=41" gives 4 << 4 | 1 = 0x41, and the index then steps over both digits. A character
        // that is no hex digit counts as 0.
        waiting_ += static_cast<char>(hexValue(line[i + 1]) << 4 | hexValue(line[i + 2]));
        i += 2;
      } else {
        waiting_ += c;  // "=" with a single character after it stays as written
      }
    } else if (c == '_' && encoding_ == MxEncoding::QuotedPrintableQ) {
      waiting_ += ' ';
    } else {
      waiting_ += c;
    }
  }
  if (!soft && lines_->lastReadEndedLine()) waiting_ += "\r\n";
}

void DecodeStream::copyLine() {
  std::string line;
  if (!nextLine(line)) {
    ended_ = true;
    return;
  }
  waiting_ += line;
}

uint32_t DecodeStream::read(void* buffer, uint32_t count) {
  if (buffer == nullptr || count == 0) MX_THROW(MxStatus::InvalidArgument);
  // Called for its check alone, so that without an inner stream not even the bytes left in
  // waiting_ are handed out.
  innerOrThrow();
  if (encoding_ > TextEncoding::kLastId) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (waitingPos_ < waiting_.size()) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count - done, waiting_.size() - waitingPos_));
      std::memcpy(out + done, waiting_.data() + waitingPos_, n);
      waitingPos_ += n;
      done += n;
      continue;
    }
    // Tested only after waiting_ is drained, because the call that sets ended_ may have added the
    // last bytes. A decoder may also add nothing without ending, as for an empty soft-broken line,
    // and the loop then asks again.
    if (ended_) break;
    waiting_.clear();
    waitingPos_ = 0;
    if (TextEncoding::hasLengthPrefix(encoding_)) {
      decodeLengthLine();
    } else if (encoding_ == MxEncoding::Base64 || encoding_ == MxEncoding::BinHex) {
      decodeBlock();
    } else if (encoding_ == MxEncoding::Text8Bit) {
      copyLine();
    } else {
      decodeQuotedLine();
    }
  }
  total_ += done;
  return done;
}

// Supports only the question for the current position, a move by 0 from Current, which is answered
// with the count of decoded bytes handed out so far.
uint64_t DecodeStream::seek(int64_t offset, uint32_t origin, int32_t) {
  innerOrThrow();
  if (offset == 0 && origin == MxSeek::Current) return total_;
  MX_THROW(MxStatus::SeekNotSupported);
}

uint32_t DecodeStream::getStat(MxStat* stat) {
  return innerOrThrow()->getStat(stat) & ~(MxStreamCaps::Writable | MxStreamCaps::RelativeSeek |
                                           MxStreamCaps::MultiVolume | MxStreamCaps::Shared);
}

MxPtr<MxStream> mxCreateDecodeStream(MxStream* input, uint32_t encoding, uint32_t bufferSize) {
  return createDecodeStream(input, encoding, bufferSize);
}

MxPtr<MxStream> createDecodeStream(MxStream* input, uint32_t encoding, uint32_t bufferSize) {
  if (input == nullptr || bufferSize == 0) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> source(input);
  if (encoding != MxEncoding::Base64 && input->getInterface(MxClsid::LineStream) == nullptr) {
    // decodeLengthLine takes an empty line for the end of the data, so blank lines are filtered
    // out for the ids up to BinHex. In the remaining encodings a blank line is content and has to
    // come through.
    const uint32_t flags = encoding <= MxEncoding::BinHex ? MxLineFlags::SkipEmptyLines : 0;
    source = createLineStream(input, flags, bufferSize);
  }
  auto* created = new (std::nothrow) DecodeStream(source.get(), encoding, bufferSize);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}

uint32_t mxBase64Encode(MxBuffer& out, const void* data, uint32_t count) {
  // The 64-bit product cannot wrap, and the 4 extra bytes make room for a padded last group: 5
  // bytes need 8 characters and get 20 / 3 + 4 = 10.
  const uint32_t size = static_cast<uint32_t>(4ull * count / 3) + 4;
  out.allocate(size, true);
  MxPtr<MxStream> memory = mxCreateMemoryStream(out.base(), size);
  MxPtr<MxStream> encoder = mxCreateEncodeStream(memory.get(), MxEncoding::Base64, MxLineEnd::None, 4096);
  encoder->write(data, count);
  encoder->close();
  return out.size();
}

uint32_t mxBase64Decode(MxBuffer& out, const char* text, int32_t length) {
  if (text == nullptr) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t n = length < 0 ? static_cast<uint32_t>(std::strlen(text)) : static_cast<uint32_t>(length);
  if (n == 0) MX_THROW(MxStatus::InvalidArgument);
  // The cast only satisfies the memory stream's parameter type; the decoder just reads from it.
  MxPtr<MxStream> memory = mxCreateMemoryStream(const_cast<char*>(text), n);
  MxPtr<MxStream> decoder = mxCreateDecodeStream(memory.get(), MxEncoding::Base64, 4096);
  // An upper bound with room to spare: 8 characters hold at most 6 bytes and get 24 / 4 + 4 = 10.
  // It is never 0, which read would refuse.
  const uint32_t most = static_cast<uint32_t>(n * 3ull / 4) + 4;
  MxBuffer decoded;
  uint8_t* p = static_cast<uint8_t*>(decoded.allocate(most));
  uint32_t got = 0;
  while (got < most) {
    const uint32_t k = decoder->read(p + got, most - got);
    if (k == 0) break;
    got += k;
  }
  // Text without a single decodable byte leaves out as it was and answers 0.
  if (got != 0) out.assign(p, got);
  return got;
}
