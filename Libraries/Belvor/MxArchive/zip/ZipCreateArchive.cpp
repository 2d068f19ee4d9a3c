// ZipCreateArchive: the object, starting an archive, throwing it away, and the file factory.
#include "zip/ZipCreateArchive.h"

#include <algorithm>
#include <climits>
#include <new>

#include "MxArchive/MxFileStream.h"
#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveStatus.h"
#include "archive/CreateArchiveFile.h"
#include "core/MxThrow.h"
#include "zip/ZipCentralDirEnd.h"
#include "zip/ZipMultiStream.h"
#include "zip/ZipSfxOptions.h"

namespace {

constexpr uint32_t kSpanMarker = 0x30304B50;
// Used only while no options are held.
constexpr uint16_t kDefaultHeaderParts = 5;

}  // namespace

// The non-throwing new turns a failed allocation into the library's own NoMemory status.
MxPtr<ZipCreateArchive> createZipCreateArchive() {
  auto* made = new (std::nothrow) ZipCreateArchive();
  if (!made) MX_THROW(MxStatus::NoMemory);
  return MxPtr<ZipCreateArchive>(made);
}

ZipCreateArchive::ZipCreateArchive() = default;

// The resets fix the order of release. Left to the language, the members would go in reverse order
// of their declaration.
ZipCreateArchive::~ZipCreateArchive() {
  clearEncryption();
  centralMethod_.reset();
  methods_.reset();
  cryptoSession_.reset();
  current_.reset();
  itemProgress_.reset();
  itemEncrypt_.reset();
  compress_.reset();
  hash_.reset();
  buffer_.reset();
  signature_.reset();
}

void* ZipCreateArchive::getInterface(uint32_t id) {
  // This id hands out the concrete class, so the caller must cast the void* back to
  // ZipCreateArchive and not to a base.
  if (id == MxClsid::ZipCreateArchive) return this;
  return CreateArchive::getInterface(id);
}

uint16_t ZipCreateArchive::headerParts() const {
  return options_ ? options_->getHeaderParts() : kDefaultHeaderParts;
}

// Drops Reserve unless the output is a volume set. create also sets Reserve for a plain stream
// that can seek, and that must not reach the header writer.
uint32_t ZipCreateArchive::headerWriteFlags(uint32_t flags) const {
  const bool volumes = output_ && output_->getInterface(MxClsid::ZipMultiStream) != nullptr;
  return volumes ? flags : flags & ~ZipWriteFlags::Reserve;
}

// The base class goes first because the steps below use its output_, options_, session_ and
// flags_. Then come the write mode, the bytes in front of the first entry, and the encryption of
// the central directory. The prefix must be written before any entry, since the offsets count it.
void ZipCreateArchive::create(MxObject* session, MxArchiveContext* context, MxStream* output,
                              MxArchiveOptions* options, uint32_t flags) {
  CreateArchive::create(session, context, output, options, flags);
  writeFlags_ = 0;
  signature_.reset();
  sourceStores_.clear();
  if (session_) signature_ = std::make_unique<ZipDS>(session_.get());

  // A volume set is always written sequentially and with space reserved. Any other output gets
  // Reserve when it can seek, and falls back to sequential writing when it cannot.
  if (auto* volumes = static_cast<ZipMultiStream*>(
          static_cast<MxMultiStream*>(output_->getInterface(MxClsid::ZipMultiStream)))) {
    flags_ |= MxWriterFlags::Sequential;
    writeFlags_ |= ZipWriteFlags::Reserve;
    (void)volumes;
  } else if (!(flags_ & MxWriterFlags::Sequential)) {
    if (output_->getStat(nullptr) & MxStreamCaps::RelativeSeek) writeFlags_ |= ZipWriteFlags::Reserve;
    else flags_ |= MxWriterFlags::Sequential;
  }

  // Self-extractor: the stub, then the options block trimmed to what the stub supports; the
  // archive's offsets count from the start of the file, the stub included.
  MxPtr<MxObject> engine;
  options_->getSfxEngine(engine);
  if (engine) writeSfxPrefix(engine.get());

  // The marker goes only at the very start of a sequential archive without a stub. It is written
  // low byte first as 50 4B 30 30 (hex) and puts the first entry at offset 4.
  if (!engine && (flags_ & MxWriterFlags::Sequential) && output_->tell() == 0) {
    const uint8_t marker[4] = {kSpanMarker & 0xFF, (kSpanMarker >> 8) & 0xFF,
                               (kSpanMarker >> 16) & 0xFF, kSpanMarker >> 24};
    if (output_->write(marker, 4) != 4) MX_THROW(MxStatus::ShortWrite);
  }

  // Central directory encryption: the method of an earlier archive on this context, or a new
  // one. A request that finds no key fails; it is never dropped in silence.
  if (context) {
    MxPtr<MxObject> held;
    context->getObject(held, MxContextObject::CentralMethod);
    if (auto* method = held ? static_cast<MxCryptoMethod*>(held->getInterface(MxIid::CryptoMethod)) : nullptr) {
      // A method held by the context wins over the options. Its algorithm, key bits and flags are
      // copied into the options so that both agree; without an algorithm, id and bits become 0.
      centralMethod_ = method;
      MxPtr<MxCryptoAlg> alg = method->getAlgorithm();
      options_->setCentralEncryption(static_cast<uint16_t>(alg ? alg->getAlgId() : 0),
                                     static_cast<uint16_t>(alg ? alg->getKeyBits() : 0),
                                     method->getFlags());
      writeFlags_ |= ZipWriteFlags::Masked;
    }
  }
  if (!centralMethod_) {
    uint16_t bits = 0, cflags = 0;
    const uint16_t algorithm = options_->getCentralEncryption(&bits, &cflags);
    // The ids 0 and 1 ask for no encryption here. For any other id a context is required, because
    // the key is looked for there.
    if (algorithm != 0 && algorithm != 1) {
      if (!context) MX_THROW(8);
      if (!setupStrongEncryption(context, algorithm, bits, cflags, nullptr))
        MX_THROW(ZipWriterStatus::NoEncryptionKey);
      writeFlags_ |= ZipWriteFlags::Masked;
      // Stores the flags of the method that was set up, not the requested ones. clearEncryption
      // then drops the state the setup left behind, so that it does not carry over to the first
      // entry.
      options_->setCentralEncryption(algorithm, bits, centralMethod_->getFlags());
      clearEncryption();
    }
  }
  // 65001 is the code page number of UTF-8.
  codePage_ = (options_->getFlags() & MxArchiveOptionFlags::Utf8Names) ? 65001 : 1;
}

// Stub and settings must follow each other directly, as the prefix length is read from the
// position after both.
void ZipCreateArchive::writeSfxPrefix(MxObject* engineObject) {
  auto* engine = static_cast<MxSfxEngine*>(engineObject->getInterface(MxIid::SfxEngine));
  if (!engine) MX_THROW(MxStatus::InvalidArgument);
  engine->writeStub(output_.get());
  MxPtr<MxObject> settings;
  options_->getSfxOptions(settings);
  if (auto* block = settings ? static_cast<ZipSfxOptions*>(settings->getInterface(MxClsid::ZipSfxOptions))
                             : nullptr) {
    // Options of the ZIP kind are cut down to what the engine supports, which changes the caller's
    // settings object. An engine without the second interface gets them in full, and options of
    // another kind are saved as they are.
    if (auto* zipEngine = static_cast<MxZipSfxEngine*>(engineObject->getInterface(MxIid::SfxEngine2)))
      block->restrictTo(zipEngine);
    block->save(output_.get());
  } else if (auto* other = settings ? static_cast<MxSfxOptions*>(settings->getInterface(MxIid::SfxOptions))
                                    : nullptr) {
    other->save(output_.get());
  }
  const uint64_t prefix = output_->tell();
  // The prefix length is a signed 32-bit value, so a longer prefix is held at 2,147,483,647 and
  // does not turn negative.
  root().setPrefixLength(static_cast<int32_t>(std::min<uint64_t>(prefix, INT32_MAX)));
}

// Drops the state of an unfinished entry before the output is discarded. The context is not used,
// and the answer is that of discardOutput.
int32_t ZipCreateArchive::abort(MxArchiveContext*) {
  itemProgress_.reset();
  itemEncrypt_.reset();
  compress_.reset();
  hash_.reset();
  buffer_.reset();
  current_.reset();
  clearEncryption();
  return discardOutput();
}

MxPtr<MxStream> ZipCreateArchive::reopenVolumes(MxMultiStream* volumes, MxArchiveContext* context) {
  // The cast is unchecked: volumes must be a ZipMultiStream, here and in deleteVolumes.
  auto* zip = static_cast<ZipMultiStream*>(volumes);
  return zip->reopenForReading(context, (flags_ & MxWriterFlags::NoReopen) != 0);
}

int32_t ZipCreateArchive::deleteVolumes(MxMultiStream* volumes) {
  static_cast<ZipMultiStream*>(volumes)->deleteVolumes();
  return 0;
}

// Lets a temporary end record encode the text, so the 65,535-byte limit is kept in one place. Text
// that is too long throws InvalidArgument.
void ZipCreateArchive::checkArchiveComment(const char16_t* text) {
  ZipCentralDirEnd end(1);
  end.setComment(text);
}

// Checking first means a comment that cannot be stored fails here and not when the end record is
// written.
void ZipCreateArchive::setComment(const char16_t* text) {
  checkArchiveComment(text);
  CreateArchive::setComment(text);
}

// out is cleared at once and set only at the very end, so it stays empty after any failure. A
// context is needed only for volumes.
void createZipArchiveFile(MxPtr<MxCreateArchiveFile>& out, MxObject* session,
                          MxArchiveContext* context, const char16_t* path, const MxStat* stat,
                          MxArchiveOptions* options) {
  out.reset();
  if (!session || !path || !*path) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<ZipCreateArchive> writer = createZipCreateArchive();
  MxPtr<MxStream> output;
  const uint64_t volumeSize = options ? options->getVolumeSize() : 0;
  // Both 0 and the largest 64-bit value mean a single file, as do missing options.
  if (volumeSize != 0 && volumeSize != ~0ull) {
    if (!context) MX_THROW(MxStatus::InvalidArgument);
    output = createZipMultiStream(context, path, stat, volumeSize,
                                  MxMultiFlags::Writing | (stat ? ZipMultiFlags::ApplyStat : 0),
                                  nullptr, nullptr);
  } else {
    MxString temp;
    // A single file is built under a temporary name, and path is handed over as the target to
    // replace. Volumes are created from path directly.
    output = CreateArchive::createTargetTemp(path, temp);
    writer->setReplaceTarget(path);
  }
  try {
    writer->create(session, context, output.get(), options, CreateArchive::kNewWriterFlags);
  } catch (...) {
    // create may already have written a stub or a marker, so the output is discarded before the
    // error goes on to the caller.
    writer->abort(context);
    throw;
  }
  if (stat) writer->setArchiveStat(*stat);
  out = createCreateArchiveFile(writer.get());
}
