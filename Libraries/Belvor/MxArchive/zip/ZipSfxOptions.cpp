// ZipSfxOptions: saving, finding and reading the options block, trimming it to an engine, the
// display helpers and the platform of an executable.
#include "zip/ZipSfxOptions.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "zip/ZipBytes.h"

namespace {

// Record types in the order save writes them, with the index of their text.
constexpr int kWriteOrder[] = {1, 3, 4, 5, 2, 6};

// Old formats keep texts 3, 4, 5 and 2 in fixed-size fields.
constexpr uint32_t kOldFieldLength[6] = {0, 263, 1043, 263, 263, 0};

// A stream may hand over fewer bytes than asked for, so reading goes on until count is reached; a
// read of 0 fails the whole call.
bool readFull(MxStream* stream, uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = stream->read(buffer + done, count - done);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

std::u16string textOf(const MxString& s) { return std::u16string(s.str(), s.length()); }

void assign(MxString& out, const std::u16string& text) {
  out.empty();
  if (!text.empty()) out.append(text.data(), static_cast<uint32_t>(text.size()));
}

// Empty parts are kept so that a part's index stays its field number: "a||b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::u16string> splitBars(const std::u16string& text) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find(u'|', start);
    parts.push_back(text.substr(start, bar == std::u16string::npos ? bar : bar - start));
    if (bar == std::u16string::npos) break;
    start = bar + 1;
  }
  return parts;
}

// The length check keeps a lone quote, which is both first and last character, from being
// stripped.
std::u16string unquote(std::u16string s) {
  if (s.size() >= 2 && s.front() == u'"' && s.back() == u'"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

MxPtr<ZipSfxOptions> ZipSfxOptions::create() {
  auto* made = new (std::nothrow) ZipSfxOptions();
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipSfxOptions>(made);
}

// Unlike create, a failed allocation leaves out null instead of throwing.
void mxCreateZipSfxOptions(MxPtr<MxZipSfxOptions>& out) {
  out.reset();
  if (auto* made = new (std::nothrow) ZipSfxOptions()) out = made;
}

void* ZipSfxOptions::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::SfxOptions: return static_cast<MxSfxOptions*>(this);
    case MxIid::SfxOptions2: return static_cast<MxZipSfxOptions*>(this);
    case MxClsid::ZipSfxOptions: return this;
    default: return MxObjectImpl::getInterface(id);
  }
}

// load calls this first and again after a failure, so no half-read text or flag stays behind.
void ZipSfxOptions::reset() {
  flags_ = ZipSfxBlock::DefaultFlags;
  version_ = ZipSfxBlock::Version;
  for (MxString& t : texts_) t.empty();
  for (uint32_t& n : storedLengths_) n = 0;
  terminatorLength_ = 0;
  head_.empty();
  pairs_.empty();
  items_.empty();
}

// XOR undoes itself, so save and readBlock share this. The key counts up from the block's own file
// offset: in a block at 120, the byte at offset 8 is XORed with 121, the next with 122. firstIndex
// lets a later piece carry on where the previous one stopped.
void ZipSfxOptions::scramble(uint8_t* bytes, uint32_t n, uint64_t blockOffset, uint32_t firstIndex) {
  for (uint32_t i = 0; i < n; ++i)
    bytes[i] ^= static_cast<uint8_t>(blockOffset + firstIndex + i + 1);
}

// --- Saving ------------------------------------------------------------------------------

bool ZipSfxOptions::written(int index) const {
  // Texts 2, 3 and 4 need their flag as well as characters. The setters do not touch flags_, so
  // text 3 set without its flag is silently left out of the block.
  if (texts_[index].isEmpty()) return false;
  switch (index + 1) {
    case 2: return flags_ & MxSfxFlags::Text2;
    case 3: return flags_ & MxSfxFlags::Text3;
    case 4: return flags_ & MxSfxFlags::Text4;
    default: return true;
  }
}

void ZipSfxOptions::encodeText(int index, MxBuffer& out, uint32_t* length) const {
  // The same flag goes into the block, where parse reads it to choose the code page for decoding.
  const uint32_t codePage = (flags_ & MxSfxFlags::Utf8) ? MxCodePage::Utf8 : MxCodePage::Ansi;
  texts_[index].convertToMultiByte(out, length, codePage);
}

uint32_t ZipSfxOptions::getBlockSize() {
  // Must count as save does: 16 bytes of header, 4 of end record, and 6 (length and type) plus the
  // encoded bytes per written text. One three-byte text gives 20 + 6 + 3 = 29. The padding save
  // puts in front is not included.
  uint64_t size = 16 + 4;
  for (int type : kWriteOrder) {
    if (!written(type - 1)) continue;
    MxBuffer bytes;
    uint32_t length = 0;
    encodeText(type - 1, bytes, &length);
    size += 6 + uint64_t{length};
  }
  if (size > ZipSfxBlock::MaxBlockSize) MX_THROW(MxStatus::InvalidArgument);
  return static_cast<uint32_t>(size);
}

void ZipSfxOptions::save(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  struct Record {
    uint16_t type;
    MxBuffer bytes;
    uint32_t length = 0;
  };
  std::vector<Record> records;
  uint64_t size = 16 + 4;
  for (int type : kWriteOrder) {
    if (!written(type - 1)) continue;
    Record& r = records.emplace_back();
    r.type = static_cast<uint16_t>(type);
    encodeText(type - 1, r.bytes, &r.length);
    size += 6 + uint64_t{r.length};
  }
  // Checked before anything is written, so texts that are too large leave the stream as it was.
  if (size > ZipSfxBlock::MaxBlockSize) MX_THROW(MxStatus::InvalidArgument);

  const uint64_t position = stream->tell();
  // Zero bytes up to the next multiple of 12: at position 100 the remainder is 4, so 8 bytes go
  // first and the block starts at 108. The outer % 12 turns 12 into 0 for an aligned position.
  const uint32_t padding = static_cast<uint32_t>((12 - position % 12) % 12);
  std::vector<uint8_t> block(padding + size, 0);
  uint8_t* start = block.data() + padding;
  uint8_t* p = zipbytes::put32(start, ZipSfxBlock::Signature);
  p = zipbytes::put32(p, ZipSfxBlock::FormatWord);
  p = zipbytes::put32(p, static_cast<uint32_t>(size));
  p = zipbytes::put16(p, version_);
  p = zipbytes::put16(p, flags_);
  for (const Record& r : records) {
    p = zipbytes::put32(p, r.length + 2);
    p = zipbytes::put16(p, r.type);
    p = zipbytes::putBytes(p, r.bytes.base(), r.length);
  }
  zipbytes::put32(p, 0);
  // Signature and format word stay plain because readBlock searches for them. The key is the final
  // offset, padding included, so the block has to be at this same stream position when it is
  // loaded.
  scramble(start + 8, static_cast<uint32_t>(size - 8), position + padding, 0);
  if (stream->write(block.data(), static_cast<uint32_t>(block.size())) != block.size())
    MX_THROW(MxStatus::ShortWrite);
}

// --- Loading -----------------------------------------------------------------------------

bool ZipSfxOptions::load(MxStream* stream) {
  if (!stream) MX_THROW(MxStatus::InvalidArgument);
  reset();
  bool ok = false;
  // A read that throws counts as "no block": the caller gets false and the defaults. A null stream
  // still throws, before anything is reset.
  try {
    ok = readBlock(stream);
  } catch (...) {
    ok = false;
  }
  if (!ok) reset();
  return ok;
}

// Steps through 12-byte units from the current position without aligning it, so the stream must
// stand at a multiple of 12 to meet a block save wrote. The first unit with the signature and a
// format up to 21 decides: if its block is bad, the search ends there.
bool ZipSfxOptions::readBlock(MxStream* stream) {
  for (uint32_t unit = 0; unit < ZipSfxBlock::SearchUnits; ++unit) {
    const uint64_t offset = stream->tell();
    uint8_t head[12];
    if (!readFull(stream, head, sizeof head)) return false;
    if (zipbytes::get32(head) != ZipSfxBlock::Signature) continue;
    const uint16_t format = zipbytes::get16(head + 6);
    if (format > ZipSfxBlock::Format) continue;
    scramble(head + 8, 4, offset, 0);
    const uint32_t size = zipbytes::get32(head + 8);
    // Format 21 counts the 12 bytes read so far; older formats do not. Either way the rest
    // holds at least the version and the flags.
    uint32_t rest = size;
    if (format == ZipSfxBlock::Format) {
      // Below 12 the subtraction would wrap, and 12 to 15 leave no room for version and flags; 16
      // gives a rest of 4.
      if (size < 16) return false;
      rest = size - 12;
    }
    // The upper bound comes before the allocation, so a corrupt size cannot ask for gigabytes.
    if (rest < 4 || rest > ZipSfxBlock::MaxBlockSize) return false;
    std::vector<uint8_t> body(rest);
    if (!readFull(stream, body.data(), rest)) return false;
    scramble(body.data(), rest, offset, 4);
    return parse(body.data(), rest, format) && validate(format);
  }
  return false;
}

bool ZipSfxOptions::parse(const uint8_t* body, uint32_t size, uint16_t format) {
  const uint32_t codePage = (zipbytes::get16(body + 2) & MxSfxFlags::Utf8) ? MxCodePage::Utf8
                                                                           : MxCodePage::Ansi;
  version_ = zipbytes::get16(body);
  if (version_ != ZipSfxBlock::Version) return false;
  flags_ = zipbytes::get16(body + 2);
  uint32_t at = 4;
  // at never passes size, which keeps the unsigned size - at from wrapping; the caller guarantees
  // the first 4 bytes. If a type occurs twice, the later text wins.
  while (size - at >= 4) {
    const uint32_t length = zipbytes::get32(body + at);
    at += 4;
    // A proper end record has length 0. A nonzero length with no type behind it, or with type 0,
    // is kept in terminatorLength_ so that validate refuses the block.
    if (length == 0 || size - at < 2) {
      terminatorLength_ = length;
      break;
    }
    const uint16_t type = zipbytes::get16(body + at);
    at += 2;
    if (type == 0) {
      terminatorLength_ = length;
      break;
    }
    if (length < 2 || length - 2 > size - at) return false;
    const uint32_t n = length - 2;
    if (type >= 1 && type <= 6) {
      const char* text = reinterpret_cast<const char*>(body + at);
      // The text stops at its first zero byte, but storedLengths_ gets the full record length,
      // which validate compares.
      const void* nul = n ? std::memchr(text, 0, n) : nullptr;
      const uint32_t chars = nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : n;
      MxString& target = texts_[type - 1];
      target.empty();
      if (chars) target.append(text, chars, codePage);
      if (chars && target.isEmpty()) return false;  // not text in its code page
      storedLengths_[type - 1] = length;
    }
    at += n;
    // Older formats carry one extra byte after each record except type 6.
    if (format < ZipSfxBlock::Format && type != 6) {
      if (at == size) return false;
      ++at;
    }
  }
  return true;
}

bool ZipSfxOptions::validate(uint16_t format) const {
  if (terminatorLength_ != 0) return false;
  const bool utf8 = flags_ & MxSfxFlags::Utf8;
  // Texts 3, 4, 5 and 2. In older formats a record is absent or has exactly its fixed length. In
  // format 21 "abc" must be stored as 3 + 2 = 5; with UTF-8, where a character can take several
  // bytes, 5 is only the minimum.
  for (int index : {2, 3, 4, 1}) {
    const uint32_t stored = storedLengths_[index];
    if (format < ZipSfxBlock::Format) {
      if (stored != 0 && stored != kOldFieldLength[index]) return false;
      continue;
    }
    if (texts_[index].isEmpty()) continue;
    const uint64_t needed = uint64_t{texts_[index].length()} + 2;
    if (utf8 ? stored < needed : stored != needed) return false;
  }
  return true;
}

// --- Trimming to an engine -----------------------------------------------------------------

void ZipSfxOptions::restrictTo(MxZipSfxEngine* engine) {
  if (!engine) MX_THROW(MxStatus::InvalidArgument);
  const uint32_t caps = engine->getCapabilities();
  // Texts 1, 5 and 6 have no flag that written looks at, so emptying them is enough; 2, 3 and 4
  // lose their flag too.
  if (!(caps & MxSfxCaps::Text6)) texts_[5].empty();
  if (!(caps & MxSfxCaps::Text5)) texts_[4].empty();
  if (!(caps & MxSfxCaps::Text1)) texts_[0].empty();
  if (!(caps & MxSfxCaps::Text2)) {
    texts_[1].empty();
    flags_ &= ~MxSfxFlags::Text2;
  }
  if (!(caps & MxSfxCaps::Flags0400)) flags_ &= ~(0x0002 | 0x0004 | 0x0008 | 0x1000 | 0x2000);
  if (!(caps & MxSfxCaps::Flag0010)) flags_ &= ~0x0010;
  if (!(caps & MxSfxCaps::Flag0020)) flags_ &= ~0x0020;
  if (!(caps & MxSfxCaps::Flag0001)) flags_ &= ~0x0001;
  // Switched on even if it was off, so the next save encodes the texts as UTF-8.
  if (caps & MxSfxCaps::Utf8) flags_ |= MxSfxFlags::Utf8;
  else flags_ &= ~(MxSfxFlags::Utf8 | 0x0080);
  if (!(caps & MxSfxCaps::Text3)) {
    flags_ &= ~MxSfxFlags::Text3;
    texts_[2].empty();
    head_.empty();
    pairs_.empty();
  }
  if (!(caps & MxSfxCaps::Text4)) {
    flags_ &= ~MxSfxFlags::Text4;
    texts_[3].empty();
    items_.empty();
  }
}

// --- Display helpers -----------------------------------------------------------------------

const char16_t* ZipSfxOptions::getText3Head() {
  const std::u16string text = textOf(texts_[2]);
  // Without a bar, find gives npos and the whole text is the head. The result points into head_,
  // so the next call overwrites it.
  assign(head_, text.substr(0, text.find(u'|')));
  return chars(head_);
}

const char16_t* ZipSfxOptions::getText3Pairs() {
  const std::vector<std::u16string> parts = splitBars(textOf(texts_[2]));
  std::u16string lines;
  // Parts 0 and 1 are not pairs. From there on, ("a,b",c) becomes the line a,b, c: the comma
  // inside the quotes is passed over and the quotes are dropped. Parts without parentheses or a
  // separating comma are skipped.
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::u16string& part = parts[i];
    if (part.size() < 3 || part.front() != u'(' || part.back() != u')') continue;
    const std::u16string inner = part.substr(1, part.size() - 2);
    // The comma that separates the two values is the first one outside double quotes.
    bool quoted = false;
    size_t comma = std::u16string::npos;
    for (size_t k = 0; k < inner.size() && comma == std::u16string::npos; ++k) {
      if (inner[k] == u'"') quoted = !quoted;
      else if (inner[k] == u',' && !quoted) comma = k;
    }
    if (comma == std::u16string::npos) continue;
    lines += unquote(inner.substr(0, comma)) + u", " + unquote(inner.substr(comma + 1)) + u"\r\n";
  }
  assign(pairs_, lines);
  return chars(pairs_);
}

const char16_t* ZipSfxOptions::getText4Items() {
  const std::u16string text = textOf(texts_[3]);
  std::u16string joined;
  size_t at = 0;
  // An item runs from "^$" to the next bar or the end of the text: "^$One|x|^$Two" gives "One,
  // Two".
  while ((at = text.find(u"^$", at)) != std::u16string::npos) {
    const size_t start = at + 2;
    const size_t bar = text.find(u'|', start);
    if (!joined.empty()) joined += u", ";
    joined += text.substr(start, bar == std::u16string::npos ? bar : bar - start);
    at = bar == std::u16string::npos ? text.size() : bar;
  }
  assign(items_, joined);
  return chars(items_);
}

// --- Platform of an executable -------------------------------------------------------------

uint32_t ZipSfxOptions::detectPlatform(MxStream* stream, uint16_t magic) {
  // These values are answered without touching the stream, which may then be null. Otherwise the
  // file is read from its start and the position is not restored.
  switch (magic) {
    case 0x454E: return 0x0004;
    case 0x4550: return 0x0001;
    case 0x5A4D: return 0x0008;
    default: break;
  }
  if (!stream) return 0;
  uint8_t h[40] = {};
  uint32_t n = 0;
  try {
    stream->seek(0, MxSeek::Begin, MxSeek::CurrentDisk);
    while (n < sizeof h) {
      const uint32_t got = stream->read(h + n, sizeof h - n);
      if (got == 0) break;
      n += got;
    }
  } catch (...) {
    return 0;
  }
  if (n < 2) return 0;
  if (h[0] == 0x01 && h[1] == 0xDF) return 0x0010;
  if (n >= 4) {
    // Put together in file order whatever the host's byte order, so the bytes FE ED FA CE match
    // 0xFEEDFACE.
    const uint32_t be = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    switch (be) {
      case 0x020B0107: case 0x020B0108: case 0x02100107: case 0x02100108:
      case 0x02110107: case 0x02110108: case 0x02140107: case 0x02140108:
        return 0x0040;
      case 0xFEEDFACE:
        return 0x0400;
      default: break;
    }
  }
  // 0x7FF0 is the union of the single bits 0x0010 to 0x4000 returned here: an executable is
  // recognised, but not which of those platforms it belongs to.
  if (h[0] == 0x83 && h[1] == 0x01) return 0x7FF0;
  if (n >= 4 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
    // The machine field ends at byte 19, hence 20 bytes; byte 5 gives its byte order. With 1
    // (little-endian), 03 00 is machine 3.
    if (n < 20 || (h[5] != 1 && h[5] != 2)) return 0x7FF0;
    const uint16_t machine = h[5] == 1 ? static_cast<uint16_t>(h[18] | h[19] << 8)
                                       : static_cast<uint16_t>(h[18] << 8 | h[19]);
    switch (machine) {
      case 2: case 18: case 43: return 0x1000;
      // The processor does not settle the platform here, so the ELF OS/ABI byte decides: 6 is
      // Solaris, 9 is FreeBSD.
      case 3: case 6: return h[7] == 6 ? 0x0800 : h[7] == 9 ? 0x0020 : 0x0080;
      case 20: return 0x0200;
      case 22: return 0x2000;
      case 41: return 0x0100;
      case 50: return 0x4000;
      default: return 0x7FF0;
    }
  }
  if (h[0] == 'M' && h[1] == 'Z') return 0x0008;
  return 0;
}
