// ZipSfxEngine: the information text, the platform table, and writing a checked stub.
#include "zip/ZipSfxEngine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "core/MxThrow.h"
#include "zip/ZipBytes.h"

namespace {

// The bits must fit in 16, since create shifts them into the upper half of the engine id.
struct PlatformRow {
  const char16_t* name;
  uint32_t bits;
};

// Sorted by name: the lookup stops at the first row that sorts after the name.
constexpr PlatformRow kPlatforms[] = {
    {u"AIX4X", 0x0010},     {u"AIX5X", 0x0010},     {u"DEC", 0x7FF0},       {u"DOS", 0x0008},
    {u"HPUX", 0x0040},      {u"LNX2X_AXP", 0x0100}, {u"LNX2X_PPC", 0x0200}, {u"LNX2X_X86", 0x0080},
    {u"NT351", 0x0001},     {u"SCO", 0x7FF0},       {u"SOL2X_SPC", 0x1000}, {u"SOL2X_X86", 0x0800},
    {u"WIN16", 0x0004},     {u"WIN32", 0x0001},     {u"WIN64", 0x0002},
};

// Digits of base at the start of text; 0 when there are none.
uint32_t leadingNumber(const std::u16string& text, int base) {
  // Clamping after each digit keeps the 64-bit value from overflowing, and once at the limit it
  // stays there. In base 16, "1Fz" gives 1, then 31, and stops at the z.
  uint64_t value = 0;
  for (char16_t c : text) {
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    value = value * base + d;
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(value);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- The hash list -----------------------------------------------------------------------

std::shared_ptr<const ZipSfxHashList> ZipSfxHashList::parse(const std::string& text) {
  // Each usable line holds 64 hex digits, a space or tab, an optional asterisk and a UTF-8 name,
  // so 66 characters is the least. Other lines are skipped without an error, and a name listed
  // twice keeps its last hash.
  auto list = std::make_shared<ZipSfxHashList>();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 66 || (line[64] != ' ' && line[64] != '\t')) continue;
    std::array<uint8_t, 32> hash{};
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; ++i) {
      const int hi = hexDigit(line[2 * i]), lo = hexDigit(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      hash[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    size_t at = line.find_first_not_of(" \t", 64);
    // A bad digit has left a meaningless byte in hash, so the whole line is dropped here.
    if (!ok || at == std::string::npos) continue;
    if (line[at] == '*') ++at;
    MxString name(line.c_str() + at, static_cast<uint32_t>(line.size() - at), MxCodePage::Utf8);
    if (!name.isEmpty()) list->hashes_[std::u16string(name.str(), name.length())] = hash;
  }
  return list;
}

// A name that is not listed and a digest that cannot be computed both count as no match, so the
// caller refuses the stub in either case.
bool ZipSfxHashList::matches(const std::u16string& name, const uint8_t* data, uint64_t size) const {
  const auto it = hashes_.find(name);
  if (it == hashes_.end()) return false;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) || length != 32) return false;
  return std::memcmp(digest, it->second.data(), 32) == 0;
}

// --- The engine --------------------------------------------------------------------------

MxPtr<ZipSfxEngine> ZipSfxEngine::create(MxArchiveContext* context, MxExtractArchive* library,
                                         MxArchiveItem* item,
                                         std::shared_ptr<const ZipSfxHashList> hashes) {
  if (!context || !library || !item) MX_THROW(MxStatus::InvalidArgument);
  auto* made = new (std::nothrow) ZipSfxEngine();
  if (!made) MX_THROW(MxStatus::NoMemory);
  MxPtr<ZipSfxEngine> engine(made);
  engine->context_ = context;
  engine->library_ = library;
  engine->item_ = item;
  engine->hashes_ = std::move(hashes);
  // Has to come before the capability bits are added below, because parsing assigns capabilities_
  // and would overwrite them.
  engine->parseInfo(item->getComment());
  const char16_t* name = item->getName();
  engine->platforms_ = platformBits(name);
  // Only an id with an empty upper half gets the platform bits: for a WIN32 name, id 5 becomes
  // 0x00010005. A larger id from the comment stays as it is.
  if (engine->engineId_ < 0x10000) engine->engineId_ |= engine->platforms_ << 16;
  if (name && MxString::compare(name, u"WIN32_X86_G") == 0) engine->capabilities_ |= 0xFFF3;
  if (name && MxString::compare(name, u"WIN32_X86_C") == 0) engine->capabilities_ |= 0x1233;
  return engine;
}

void ZipSfxEngine::parseInfo(const char16_t* text) {
  // Only fields followed by a "|" are taken: description, engine id, number, capabilities.
  const std::u16string info = text ? text : u"";
  // "Demo|1A|12|51|" gives the description Demo, id 26 (hexadecimal), number 12 and capabilities
  // 51 (both decimal). Without the last bar, 51 would be ignored and capabilities_ would keep its
  // earlier value.
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const size_t bar = info.find(u'|', start);
    if (bar == std::u16string::npos) break;
    const std::u16string value = info.substr(start, bar - start);
    switch (field) {
      case 0: description_ = value.c_str(); break;
      case 1: engineId_ = leadingNumber(value, 16); break;
      case 2: engineNumber_ = leadingNumber(value, 10); break;
      case 3: capabilities_ = leadingNumber(value, 10); break;
    }
    start = bar + 1;
  }
}

uint32_t ZipSfxEngine::platformBits(const char16_t* name) {
  if (!name) return 0;
  // A row matches when its name begins the given one, so WIN32_X86_G finds WIN32. NT4 passes NT351
  // and stops at SCO, the first row sorting after it. A new row must keep the order, or names
  // behind it may be missed.
  for (const PlatformRow& row : kPlatforms) {
    const uint32_t n = MxString::length(row.name);
    if (MxString::compare(row.name, name, n) == 0) return row.bits;
    if (MxString::compare(row.name, name) > 0) return 0;
  }
  return 0;
}

void ZipSfxEngine::blockScramble(uint8_t* bytes, uint32_t n) {
  // The key counts down from n to 1, using its low byte: for n = 3 the bytes are XORed with 3, 2
  // and 1. A second call with the same n undoes the first; another n gives different keys.
  for (uint32_t i = 0; i < n; ++i) bytes[i] ^= static_cast<uint8_t>(n - i);
}

// The first bytes of the stub choose where the marker goes. An unknown start, or a stub too short
// to hold the four bytes there, is left unchanged.
void ZipSfxEngine::markHeader(uint8_t* stub, uint64_t size, bool dosJunior) {
  auto at = [&](uint64_t offset) {
    if (offset + 4 <= size) zipbytes::put32(stub + offset, kZipSfxMarker);
  };
  auto startsWith = [&](std::initializer_list<uint8_t> bytes) {
    return size >= bytes.size() && std::equal(bytes.begin(), bytes.end(), stub);
  };
  if (startsWith({0x4D, 0x5A})) {
    if (!dosJunior) at(0x20);
  } else if (startsWith({0x7F, 0x45, 0x4C, 0x46}) || startsWith({0x02, 0x0B, 0x01, 0x08}) ||
             startsWith({0x02, 0x10, 0x01, 0x08}) || startsWith({0x83, 0x01})) {
    at(8);
  } else if (startsWith({0x01, 0xDF})) {
    at(4);
  }
}

void* ZipSfxEngine::getInterface(uint32_t id) {
  // Each interface is cast to its own base because the bases may lie at different addresses within
  // the object. Ids not handled here go to the item.
  switch (id) {
    case MxIid::SfxEngine: return static_cast<MxSfxEngine*>(this);
    case MxIid::SfxEngine2: return static_cast<MxZipSfxEngine*>(this);
    case MxClsid::ZipSfxEngine: return this;
    default: return item_ ? item_->getInterface(id) : nullptr;
  }
}

const char16_t* ZipSfxEngine::getName() {
  if (!item_) MX_THROW(MxStatus::NullObject);
  return item_->getName();
}

uint64_t ZipSfxEngine::getStubSize() {
  if (!item_) MX_THROW(MxStatus::NullObject);
  return item_->getSize();
}

// The whole stub is prepared and checked in memory before the first byte goes to the stream, so a
// refused stub leaves nothing in the output.
uint64_t ZipSfxEngine::writeStub(MxStream* stream) {
  if (!stream || !item_ || !library_) MX_THROW(MxStatus::NullObject);
  const uint64_t size = item_->getSize();
  // Checked before the buffer is allocated, so the size the item states cannot demand more memory
  // than the limit.
  if (size > kZipSfxMaxStub) MX_THROW(ZipSfxStatus::StubTooLarge);
  // The stub is read in a context of its own. The reader takes a listener's password only once
  // the item decodes under it, but one it remembers from another item passes on the one-byte
  // check of traditional encryption alone, and for an item under the library's other password
  // that check lets a wrong one through one time in 256.
  MxPtr<MxPasswordListener> listener;
  context_->getPasswordListener(listener);
  MxPtr<MxObject> session;
  context_->getSession(session);
  if (!session) MX_THROW(MxStatus::NullObject);
  MxPtr<MxArchiveContext> own;
  mxCreateArchiveContext(own, session.get());
  own->setPasswordListener(listener.get());
  MxPtr<MxStream> data;
  library_->openItemStream(data, own.get(), item_.get(),
                           MxOpenFlags::Decrypt | MxOpenFlags::Decode | MxOpenFlags::Verify);
  if (!data) MX_THROW(MxStatus::NullObject);
  std::vector<uint8_t> stub(size);
  uint64_t done = 0;
  while (done < size) {
    // A read may bring less than asked for, so the loop goes on until size is reached; an empty
    // read before that is an error.
    const uint32_t n = data->read(stub.data() + done, static_cast<uint32_t>(size - done));
    if (n == 0) MX_THROW(MxStatus::DataEndsEarly);
    done += n;
  }
  data.reset();

  // Changes at most the first 65535 bytes: a stub of 70000 keeps its tail as read, while one of
  // 1000 is changed throughout, starting with key 0xE8. It must come before the hash check, which
  // compares the changed bytes.
  blockScramble(stub.data(), static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFF)));
  // Only a stub the library's administrator listed goes in front of an archive.
  MxString path;
  item_->getPath(path, nullptr, true);
  if (!hashes_ || !hashes_->matches(std::u16string(path.str(), path.length()), stub.data(), size))
    MX_THROW(ZipSfxStatus::StubNotTrusted);
  // Follows the hash check because the marker alters the stub, and the digest is taken without it.
  markHeader(stub.data(), size, MxString(item_->getName()).startsWith(u"DOSJR"));

  for (uint64_t written = 0; written < size;) {
    const uint32_t chunk = static_cast<uint32_t>(size - written);
    const uint32_t n = stream->write(stub.data() + written, chunk);
    if (n != chunk) MX_THROW(MxStatus::ShortWrite);
    written += n;
  }
  return size;
}
