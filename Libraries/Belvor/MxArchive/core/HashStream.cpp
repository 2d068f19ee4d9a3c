/*
 * Hashes bytes on their way to or from an inner stream, and takes writes as a bare sink when there
 * is none. read() and write() both go through feed(), which updates the listed hashes and, while
 * the text mode is undecided, samples the data for text. Adding skips an algorithm that find()
 * already knows. close() drops the inner stream but keeps the hashes, so their values can still be
 * read.
 */
#include "core/HashStream.h"

#include <new>

#include "MxArchive/MxStat.h"
#include "core/TextSample.h"

namespace {
// After this many bytes of text the data counts as text for good.
constexpr uint32_t kTextDecided = 8191;
constexpr uint32_t kTextPiece = 256;
}  // namespace

HashStream::HashStream(MxStream* inner) : inner_(inner) {}

HashStream::~HashStream() = default;

void* HashStream::getInterface(uint32_t id) {
  if (id == MxIid::HashStream) return static_cast<MxHashStream*>(this);
  if (id == MxClsid::HashStream) return this;
  return MxStreamBase<MxHashStream>::getInterface(id);
}

MxStream* HashStream::innerOrThrow() const {
  if (!inner_) MX_THROW(MxStatus::NotOpen);
  return inner_.get();
}

void HashStream::feed(const void* data, uint32_t n) {
  for (const MxPtr<MxHash>& hash : hashes_) hash->update(data, n);
  const auto* p = static_cast<const uint8_t*>(data);
  // Runs only in undecided mode, and a new stream starts as binary, so setMode() or resetAll() has
  // to turn the test on. One failing piece settles on binary; 32 full pieces of 256 bytes bring
  // examined_ to 8192, past 8191, and settle on text.
  for (uint32_t done = 0; textMode_ == kUndecided && done < n;) {
    const uint32_t piece = n - done < kTextPiece ? n - done : kTextPiece;
    if (!mxIsTextSample(p + done, piece)) {
      textMode_ = kBinary;
    } else {
      examined_ += piece;
      if (examined_ > kTextDecided) textMode_ = kText;
    }
    done += piece;
  }
}

uint32_t HashStream::read(void* buffer, uint32_t count) {
  const uint32_t got = innerOrThrow()->read(buffer, count);
  if (got != 0) feed(buffer, got);
  return got;
}

uint32_t HashStream::write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  if (buffer == nullptr) MX_THROW(MxStatus::InvalidArgument);
  feed(buffer, count);
  // Without an inner stream the full count is answered, as if all of it had been written.
  return inner_ ? inner_->write(buffer, count) : count;
}

void HashStream::flush() { innerOrThrow()->flush(); }

uint64_t HashStream::seek(int64_t offset, uint32_t origin, int32_t disk) {
  return inner_ ? inner_->seek(offset, origin, disk) : 0;
}

int32_t HashStream::getDisk() { return inner_ ? inner_->getDisk() : 0; }

int32_t HashStream::getDiskCount() { return inner_ ? inner_->getDiskCount() : 1; }

void HashStream::close() {
  if (!inner_) return;
  // Flushed while still held: if the flush throws, inner_ stays set and close() can be called
  // again.
  inner_->flush();
  inner_.reset();
}

bool HashStream::setSize(uint64_t size) {
  MxStream* inner = innerOrThrow();
  inner->flush();
  return inner->setSize(size);
}

uint32_t HashStream::getStat(MxStat* stat) {
  if (!inner_) return MxStreamCaps::Writable | MxStreamCaps::Rewindable;
  return inner_->getStat(stat) & ~(MxStreamCaps::RelativeSeek | MxStreamCaps::MultiVolume |
                                   MxStreamCaps::Resizable | MxStreamCaps::Shared);
}

bool HashStream::reserve(uint32_t count, uint32_t flags) {
  return innerOrThrow()->reserve(count, flags);
}

MxHash* HashStream::find(uint16_t algorithm) const {
  for (const MxPtr<MxHash>& hash : hashes_)
    if (hash->getAlgorithm() == algorithm) return hash.get();
  return nullptr;
}

uint32_t HashStream::getValue32(uint16_t algorithm) {
  MxHash* hash = find(algorithm);
  if (hash == nullptr) return 0;
  MxBuffer value;
  hash->getValue(value);
  const uint8_t* p = value;
  uint32_t result = 0;
  const uint32_t n = value.size() < 4 ? value.size() : 4;
  // The first byte is the lowest: bytes 78 56 34 12 (hex) give 0x12345678. A 2-byte value leaves
  // the high half zero, and a longer one gives its first four bytes.
  for (uint32_t i = 0; i < n; ++i) result |= static_cast<uint32_t>(p[i]) << (8 * i);
  return result;
}

void HashStream::addHash(MxHash* hash) {
  if (hash == nullptr) MX_THROW(MxStatus::InvalidArgument);
  if (find(hash->getAlgorithm()) == nullptr) hashes_.emplace_back(hash);
}

MxPtr<MxHash> HashStream::addHashById(uint32_t algorithm) {
  if (MxHash* listed = find(static_cast<uint16_t>(algorithm))) return MxPtr<MxHash>(listed);
  MxPtr<MxHash> hash = mxCreateHash(algorithm);
  if (!hash) MX_THROW(MxStatus::InvalidArgument);
  hashes_.push_back(hash);
  return hash;
}

MxPtr<MxHash> HashStream::getHash(uint16_t algorithm) { return MxPtr<MxHash>(find(algorithm)); }

// The hashes stay listed and only start over. The text test is switched on here, even for a stream
// that began as binary.
void HashStream::resetAll() {
  for (const MxPtr<MxHash>& hash : hashes_) hash->reset();
  textMode_ = kUndecided;
  examined_ = 0;
}

MxPtr<MxHashStream> createHashStream(MxStream* stream, uint32_t kinds) {
  HashStream* created = new (std::nothrow) HashStream(stream);
  if (created == nullptr) MX_THROW(MxStatus::NoMemory);
  // Owned before the hash is added, so a throw from addHashById releases the new stream.
  MxPtr<MxHashStream> result(created);
  if ((kinds & 0xFFFF) != 0) created->addHashById(kinds);
  return result;
}

MxPtr<MxHashStream> mxCreateHashStream(MxStream* stream, uint32_t algorithm) {
  return createHashStream(stream, algorithm);
}
