/*
 * Encodes written bytes as lines of text and passes them to the output a line at a time. Two paths
 * share line_: the six-bit formats gather groups of three bytes, with up to two waiting in
 * pending_ between writes, and the quoted formats copy or escape single bytes. Both end their
 * lines through emitLine, which also clears the state of the line. The last group and line come
 * out in close, so the text may be incomplete until it has run.
 */
#include "core/EncodeStream.h"

#include <new>

#include "core/BufferedStream.h"
#include "core/TextEncoding.h"

namespace {
constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';

// The order of the tests decides: AlwaysCrLf overrides the format, the length-prefixed formats and
// Text8Bit fall back to CR LF when no line end is asked for, and the two quoted-printable formats
// use CR LF whatever the mode. The rest may end up with no line end at all.
std::string lineEndFor(uint32_t encoding, uint32_t mode) {
  if (mode == MxLineEnd::AlwaysCrLf) return "\r\n";
  if (TextEncoding::hasLengthPrefix(encoding) && mode == MxLineEnd::None) return "\r\n";
  if (encoding == MxEncoding::QuotedPrintable || encoding == MxEncoding::QuotedPrintableQ)
    return "\r\n";
  if (encoding == MxEncoding::Text8Bit && mode == MxLineEnd::None) return "\r\n";
  switch (mode) {
    case MxLineEnd::CrLf: return "\r\n";
    case MxLineEnd::Cr: return "\r";
    case MxLineEnd::Lf: return "\n";
    default: return "";
  }
}
}  // namespace

EncodeStream::EncodeStream(MxStream* output, uint32_t encoding, uint32_t lineEnd,
                           bool ownsBuffer)
    : FilteredStream(output),
      encoding_(encoding),
      alphabet_(TextEncoding::alphabet(encoding)),
      lineLength_(TextEncoding::lineLength(encoding)),
      lineEnd_(lineEndFor(encoding, lineEnd)),
      ownsBuffer_(ownsBuffer) {
  line_.reserve(lineLength_ + 10);
}

EncodeStream::~EncodeStream() {
  try {
    close();
  } catch (...) {
    // Nobody is left to tell; a caller who needs the result closes the stream first.
  }
}

void EncodeStream::writeOut(const void* data, uint32_t n) {
  if (n != 0 && innerOrThrow()->write(data, n) < n) MX_THROW(MxStatus::ShortWrite);
}

void EncodeStream::emitLine() {
  if (TextEncoding::hasLengthPrefix(encoding_)) {
    // The character stands for the count of source bytes in the line, so a decoder can tell
    // padding from data: a line of 45 bytes starts with alphabet_[45].
    const char length = alphabet_[lineBytes_ & 0x3F];
    writeOut(&length, 1);
  }
  line_ += lineEnd_;
  writeOut(line_.data(), static_cast<uint32_t>(line_.size()));
  line_.clear();
  lineBytes_ = 0;
  endsInWhiteSpace_ = false;
}

// Three bytes become four characters, most significant bits first; a short group is padded.
void EncodeStream::encodeGroup(const uint8_t* group, uint32_t n) {
  const uint32_t v = group[0] << 16 | (n > 1 ? group[1] << 8 : 0) | (n > 2 ? group[2] : 0);
  const char pad = (encoding_ == MxEncoding::Base64Lines || encoding_ == MxEncoding::Base64)
                       ? '='
                       : alphabet_[0];
  // n bytes fill n + 1 characters and the rest is padding. The single byte 0x4D gives v =
  // 0x4D0000, hence alphabet_[19], alphabet_[16] and two pads.
  for (uint32_t i = 0; i < 4; ++i)
    line_ += i <= n ? alphabet_[(v >> (18 - 6 * i)) & 0x3F] : pad;
  lineBytes_ += n;
}

void EncodeStream::writeSixBit(const uint8_t* data, uint32_t n) {
  // First completes a group left by an earlier write, then encodes straight from the caller's
  // buffer, then keeps the rest. With one byte waiting, a write of 6 uses two to finish that
  // group, encodes three more and leaves one.
  uint32_t i = 0;
  while (pendingCount_ != 0 && pendingCount_ < 3 && i < n) pending_[pendingCount_++] = data[i++];
  if (pendingCount_ == 3) {
    encodeGroup(pending_, 3);
    pendingCount_ = 0;
    if (line_.size() >= lineLength_) emitLine();
  }
  for (; i + 3 <= n; i += 3) {
    encodeGroup(data + i, 3);
    if (line_.size() >= lineLength_) emitLine();
  }
  while (i < n) pending_[pendingCount_++] = data[i++];
}

void EncodeStream::softBreak() {
  line_ += '=';
  emitLine();
}

void EncodeStream::addQuoted(uint8_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Breaks early so that the three characters and a closing = still fit: with a lineLength_ of 76
  // an escape starts at 71 characters or fewer and ends by 74.
  if (line_.size() >= lineLength_ - 4) softBreak();
  line_ += '=';
  line_ += kHex[c >> 4];
  line_ += kHex[c & 0xF];
  endsInWhiteSpace_ = false;
}

// A hard line end. White space at the end of a line would be taken for transport padding and
// dropped, so the last blank is written as =20 or =09 and the break stays a hard one.
void EncodeStream::endQuotedLine() {
  if (endsInWhiteSpace_ && encoding_ != MxEncoding::Text8Bit) {
    const uint8_t blank = static_cast<uint8_t>(line_.back());
    line_.pop_back();
    static constexpr char kHex[] = "0123456789ABCDEF";
    line_ += '=';
    line_ += kHex[blank >> 4];
    line_ += kHex[blank & 0xF];
  }
  emitLine();
}

void EncodeStream::writeQuoted(const uint8_t* data, uint32_t n) {
  const bool q = encoding_ == MxEncoding::QuotedPrintableQ;
  const bool eightBit = encoding_ == MxEncoding::Text8Bit;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    if (c == kLF && afterCR_) {
      // The LF of a CR LF split between two writes: that line has ended already.
      afterCR_ = false;
      continue;
    }
    afterCR_ = false;
    if (c == kCR || c == kLF) {
      if (c == kCR) {
        if (i + 1 < n && data[i + 1] == kLF) {
          ++i;
        } else if (i + 1 == n) {
          // The LF may come as the first byte of the next write, so the flag carries over to it.
          afterCR_ = true;
        }
      }
      endQuotedLine();
    } else if ((c == ' ' || c == '\t') && !q) {
      // A blank ends by lineLength_ - 2, which leaves endQuotedLine room to swap it for three
      // characters: with 76, a line of 74 grows to 76.
      if (line_.size() >= lineLength_ - 2) softBreak();
      line_ += static_cast<char>(c);
      endsInWhiteSpace_ = true;
    } else if (eightBit || (c >= 0x21 && c <= 0x7E && c != '=' && !(q && (c == '?' || c == '_')))) {
      line_ += static_cast<char>(c);
      endsInWhiteSpace_ = false;
    } else {
      // In the Q form this also takes blanks, ? and _, which the tests above hold back; with
      // Text8Bit no byte gets here.
      addQuoted(c);
    }
    // One column stays free for the = of a soft break.
    if (line_.size() >= lineLength_ - 1) softBreak();
  }
}

uint32_t EncodeStream::write(const void* buffer, uint32_t count) {
  innerOrThrow();
  if (buffer == nullptr && count > 0) MX_THROW(MxStatus::InvalidArgument);
  if (count == 0) return 0;
  const auto* data = static_cast<const uint8_t*>(buffer);
  if (TextEncoding::isQuotedPrintable(encoding_)) {
    writeQuoted(data, count);
  } else {
    writeSixBit(data, count);
  }
  // Counts source bytes, some of which may still wait in pending_ or line_ for a later write or
  // close.
  total_ += count;
  return count;
}

void EncodeStream::reset() {
  line_.clear();
  lineBytes_ = 0;
  pendingCount_ = 0;
  endsInWhiteSpace_ = false;
  afterCR_ = false;
  total_ = 0;
}

uint64_t EncodeStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  MxStream* output = innerOrThrow();
  if (offset == 0 && origin == MxSeek::Current) return total_;
  if (offset == 0 && origin == MxSeek::Begin) {
    // Unfinished text is discarded, not written, because the output is about to be rewound.
    reset();
    output->seek(0, MxSeek::Begin, disk);
    return 0;
  }
  MX_THROW(MxStatus::SeekNotSupported);
}

void EncodeStream::close() {
  if (!inner_) return;
  if (encoding_ == MxEncoding::Text8Bit) {
    if (!line_.empty()) endQuotedLine();
  } else if (TextEncoding::isQuotedPrintable(encoding_)) {
    // Data that does not end in a line end ends with a soft line break, so the last line comes
    // back without one; every hard line end written stands for one in the data.
    if (!line_.empty()) softBreak();
  } else {
    if (pendingCount_ != 0) {
      encodeGroup(pending_, pendingCount_);
      pendingCount_ = 0;
    }
    if (!line_.empty()) emitLine();
    // The uuencode formats end with an empty line: just the length character for 0.
    if (encoding_ != MxEncoding::Base64Lines && TextEncoding::hasLengthPrefix(encoding_))
      emitLine();
  }
  // The finishing text above has to be in the buffer before this closes it.
  if (ownsBuffer_) inner_->close();
  FilteredStream::close();
}

uint32_t EncodeStream::getStat(MxStat* stat) {
  return innerOrThrow()->getStat(stat) &
         ~(MxStreamCaps::Readable | MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume |
           MxStreamCaps::Shared | MxStreamCaps::ReadAccess);
}

MxPtr<MxStream> mxCreateEncodeStream(MxStream* output, uint32_t encoding, uint32_t lineEnd,
                                     uint32_t bufferSize) {
  return createEncodeStream(output, encoding, lineEnd, bufferSize);
}

MxPtr<MxStream> createEncodeStream(MxStream* output, uint32_t encoding, uint32_t lineEnd, uint32_t bufferSize) {
  if (output == nullptr || encoding == MxEncoding::BinHex || encoding > TextEncoding::kLastId)
    MX_THROW(MxStatus::InvalidArgument);
  MxPtr<MxStream> target(output);
  if (bufferSize != 0) target = mxCreateBufferedStream(output, bufferSize);
  auto* created = new (std::nothrow) EncodeStream(target.get(), encoding, lineEnd, bufferSize != 0);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  return MxPtr<MxStream>(created);
}
