/*
 * Holds one set of archive settings, fills it with defaults, copies it from another options object
 * and stores it as a versioned binary blob. New objects come from create, which runs reset, so the
 * temp folder is filled before a caller sees the object. createCopy starts from such an object and
 * overwrites it, partly through the checking setters. save and load have to handle the fields in
 * the same order, and sizeMax has to cover what save writes. Bad arguments are reported by
 * throwing MxStatus values.
 */
#include "archive/ArchiveOptions.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/BlobReader.h"
#include "archive/BlobWriter.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"

namespace {

constexpr uint8_t kVersion = 2;

// Throws when there is no FileSystem instance, so create, reset, setTempFolder and loading a blob
// with a version above 0 need one in place first.
FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

// The value 1 is what reset stores, so it has to stay accepted: otherwise createCopy would throw
// in setCentralHash for a source with default values.
bool isCentralHash(uint16_t a) {
  switch (a) {
    case 0:
    case 1:
    case 0x8003:  // MD5
    case 0x8004:  // SHA-1
    case 0x800C:  // SHA-256
    case 0x800D:  // SHA-384
    case 0x800E:  // SHA-512
      return true;
    default:
      return false;
  }
}

}  // namespace

MxPtr<ArchiveOptions> ArchiveOptions::create() {
  ArchiveOptions* made = new (std::nothrow) ArchiveOptions();
  if (!made) MX_THROW(MxStatus::NoMemory);
  // The pointer owns the object before reset runs, because reset can throw and the object would
  // then leak.
  MxPtr<ArchiveOptions> held(made);
  held->tempFolder_ = u".";
  held->reset();
  return held;
}

MxPtr<ArchiveOptions> ArchiveOptions::createCopy(MxArchiveOptions* source) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  MxPtr<ArchiveOptions> copy = create();
  ArchiveOptions& o = *copy;
  o.archiveDateMode_ = source->getArchiveDateMode();
  o.signingFlags_ = source->getSigningFlags();
  o.headerParts_ = source->getHeaderParts();
  // These two go through the setters, so a wipe mode above 3 makes the whole copy fail, while an
  // unknown disk mode turns into 0.
  o.setWipeMode(source->getWipeMode());
  o.setDiskMode(source->getDiskMode());
  o.flags_ = source->getFlags();
  o.itemLimit_ = source->getItemLimit();
  o.sizeLimit_ = source->getSizeLimit();
  o.volumeSize_ = source->getVolumeSize();
  MxPtr<MxObject> engine, options;
  source->getSfxEngine(engine);
  source->getSfxOptions(options);
  o.setSfx(engine.get(), options.get());
  o.tempFolder_ = source->getTempFolder();
  copySignatures(source, o.signatures_);
  auto* cd = static_cast<MxArchiveOptionsCD*>(source->getInterface(MxIid::ArchiveOptionsCD));
  if (cd) {
    uint16_t level = 0, methodOptions = 0, bits = 0, flags = 0;
    const uint32_t id = cd->getCentralCompressMethod(&level, &methodOptions);
    o.setCentralCompressMethod(id, level, methodOptions);
    const uint16_t algorithm = cd->getCentralEncryption(&bits, &flags);
    o.setCentralEncryption(algorithm, bits, flags);
    o.setCentralHash(cd->getCentralHash());
    o.outputLimit_ = cd->getOutputLimit();
  }
  return copy;
}

// The result travels as a void pointer, so each case first casts to the interface the caller will
// cast back to. The two base classes lie at different addresses in the object, and a plain this
// would break one of them.
void* ArchiveOptions::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ArchiveOptions:
    case MxIid::ArchiveOptionsCD:
    case MxClsid::ArchiveOptions:
      return static_cast<MxArchiveOptionsCD*>(this);
    case MxIid::PersistMemory:
      return static_cast<MxPersistMemory*>(this);
    case MxIid::SignatureList:
      return static_cast<MxSignatureList*>(&signatures_);
    default:
      return nullptr;
  }
}

void ArchiveOptions::setWipeMode(uint8_t mode) {
  if (mode > 3) MX_THROW(MxStatus::InvalidArgument);
  wipeMode_ = mode;
}

void ArchiveOptions::setSfx(MxObject* engine, MxObject* options) {
  sfxEngine_ = engine;
  sfxOptions_ = options;
}

// A null, empty or non-existing folder is no error; the system's temp path is taken instead.
void ArchiveOptions::setTempFolder(const char16_t* path) {
  FileSystem& fs = fileSystem();
  if (path && *path && fs.isFolder(path)) {
    tempFolder_ = path;
    return;
  }
  MxString temp;
  fs.getTempPath(temp);
  tempFolder_ = temp;
}

// Unlike setWipeMode this does not throw on a bad value: 3 stays 3, while 4 and -1 both give 0.
void ArchiveOptions::setDiskMode(int32_t mode) {
  diskMode_ = (mode >= 0 && mode <= 3) ? static_cast<uint8_t>(mode) : 0;
}

// Repeats the member initializers of the class, so a changed default has to be changed in both
// places. The SFX engine and options keep their values.
void ArchiveOptions::reset() {
  flags_ = 1;
  MxString temp;
  fileSystem().getTempPath(temp);
  tempFolder_ = temp;
  itemLimit_ = 0xFFFFFFFFull;
  sizeLimit_ = ~0ull;
  volumeSize_ = ~0ull;
  archiveDateMode_ = 0;
  signingFlags_ = 0;
  headerParts_ = 5;
  wipeMode_ = 0;
  diskMode_ = 0;
  centralMethod_.setMethod(MX_CM_STORE, 0, 0);
  centralEncryption_ = EncryptionSetting();
  centralHash_ = 1;
  outputLimit_ = MX_DEFAULT_OUTPUT_LIMIT;
  signatures_.clear();
}

uint32_t ArchiveOptions::getCentralCompressMethod(uint16_t* level, uint16_t* options) {
  if (level) *level = centralMethod_.getLevel();
  if (options) *options = centralMethod_.getOptions();
  return centralMethod_.getMethodID();
}

void ArchiveOptions::setCentralCompressMethod(uint32_t id, uint16_t level, uint16_t options) {
  if (id > 0xFF) MX_THROW(MxStatus::InvalidArgument);
  centralMethod_.setMethod(static_cast<MX_COMPRESS_METHOD>(id), level, options);
}

uint16_t ArchiveOptions::getCentralEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = centralEncryption_.bits;
  if (flags) *flags = centralEncryption_.flags;
  return centralEncryption_.algorithm;
}

void ArchiveOptions::setCentralEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) {
  centralEncryption_ =
      makeEncryptionSetting(algorithm, bits, flags, MX_CENTRAL_ENCRYPTION_DEFAULT_FLAGS);
}

void ArchiveOptions::setCentralHash(uint16_t algorithm) {
  if (!isCentralHash(algorithm)) MX_THROW(MxStatus::InvalidArgument);
  centralHash_ = algorithm;
}

// The 44 bytes are the fixed fields of save: six single bytes, a u32, three u64, the u16 length of
// the folder text and four u16. A folder of 10 characters adds 20 bytes, giving 64 plus the method
// record.
uint32_t ArchiveOptions::sizeMax(uint32_t flags) {
  return centralMethod_.sizeMax(flags) + 2 * tempFolder_.length() + 44;
}

uint32_t ArchiveOptions::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  // BlobWriter does not check bounds, so the buffer has to be large enough before the first byte
  // is written.
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  BlobWriter w(buffer);
  w.u8(kVersion);
  w.u8(archiveDateMode_);
  w.u8(signingFlags_);
  w.u8(headerParts_);
  w.u8(wipeMode_);
  w.u32(flags_);
  w.u8(diskMode_);
  w.u64(itemLimit_);
  w.u64(sizeLimit_);
  w.u64(volumeSize_);
  w.text16(tempFolder_);
  // The method record writes itself into the space that is left and returns its length, by which
  // the writer then moves on.
  w.skip(centralMethod_.save(w.position(), size - w.written(), flags));
  w.u16(centralEncryption_.algorithm);
  w.u16(centralEncryption_.bits);
  w.u16(centralEncryption_.flags);
  w.u16(centralHash_);
  return w.written();
}

// Fields are stored as they are read, so a blob that ends early leaves the earlier fields changed.
// The signers are dropped even for version 0, which changes nothing else. Version 1 ends after the
// temp folder, and the central values then stay as they were.
uint32_t ArchiveOptions::load(const void* data, uint32_t size, uint32_t flags) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  signatures_.clear();
  BlobReader r(data, size);
  const uint8_t version = r.u8();
  if (version == 0) return r.consumed();
  archiveDateMode_ = r.u8();
  signingFlags_ = r.u8();
  headerParts_ = r.u8();
  wipeMode_ = r.u8();
  flags_ = r.u32();
  diskMode_ = r.u8();
  itemLimit_ = r.u64();
  sizeLimit_ = r.u64();
  volumeSize_ = r.u64();
  MxString folder;
  r.text16(folder);
  // Goes through the setter because the stored folder may not exist here; the system's temp path
  // then replaces it.
  setTempFolder(folder.str());
  if (version == 1) return r.consumed();
  r.take(centralMethod_.load(r.position(), r.left(), flags));
  centralEncryption_.algorithm = r.u16();
  centralEncryption_.bits = r.u16();
  centralEncryption_.flags = r.u16();
  centralHash_ = r.u16();
  return r.consumed();
}

void mxCreateArchiveOptions(MxPtr<MxArchiveOptionsCD>& out, uint32_t) {
  // The temporary pointer lives until the end of the statement, so the object still exists while
  // out takes it over.
  out = ArchiveOptions::create().get();
}
