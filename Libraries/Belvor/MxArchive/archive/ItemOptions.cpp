/*
 * Keeps one item's archive options: sets defaults for an archive type, copies them from another
 * object, checks new values and turns the whole into a binary blob and back. create runs reset, so
 * a new object starts from the defaults, and createCopy then overwrites these through the setters.
 * save writes the fields in a fixed order that load reads back, and sizeMax gives the buffer size
 * that save insists on, so these three change together. Resolving a folder, as reset does, needs a
 * FileSystem instance.
 */
#include "archive/ItemOptions.h"

#include <new>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/BlobReader.h"
#include "archive/BlobWriter.h"
#include "core/FileSystem.h"
#include "core/MxThrow.h"

namespace {

// The layout that save writes. load also takes version 1, which has no set mask.
constexpr uint8_t kVersion = 2;

// max itself is allowed: a limit of 2 admits 0, 1 and 2.
void requireRange(uint32_t value, uint32_t max) {
  if (value > max) MX_THROW(MxStatus::InvalidArgument);
}

FileSystem& fileSystem() {
  FileSystem* fs = FileSystem::instance();
  if (!fs) MX_THROW(MxStatus::NullObject);
  return *fs;
}

}  // namespace

MxPtr<ItemOptions> ItemOptions::create(uint32_t archiveType) {
  ItemOptions* made = new (std::nothrow) ItemOptions();
  if (!made) MX_THROW(MxStatus::NoMemory);
  // Owned before reset runs, so an exception from there, such as the one for a missing FileSystem,
  // releases the object.
  MxPtr<ItemOptions> held(made);
  held->reset(archiveType);
  return held;
}

MxPtr<ItemOptions> ItemOptions::createCopy(MxItemOptions* source) {
  if (!source) MX_THROW(MxStatus::InvalidArgument);
  // Zip only picks starting values; the compression method it brings is overwritten below.
  MxPtr<ItemOptions> copy = create(MxArchiveType::Zip);
  ItemOptions& o = *copy;
  o.setStoreFlags(source->getStoreFlags());
  o.setAttributeKeepMask(source->getAttributeKeepMask());
  o.setAttributeSetMask(source->getAttributeSetMask());
  o.setCompressMethod(source->getCompressMethod());
  MxPtr<MxCompressProfile> profile;
  source->getCompressProfile(profile);
  // The profile the source hands out is kept by reference, not cloned, and so is the attached
  // object below.
  o.setCompressProfile(profile.get());
  o.setModeByte(source->getModeByte());
  uint16_t bits = 0, flags = 0;
  const uint16_t algorithm = source->getEncryption(&bits, &flags);
  o.setEncryption(algorithm, bits, flags);
  o.setStreamLevel(source->getStreamLevel());
  o.setNameForm(source->getNameForm());
  o.setItemFlags(source->getItemFlags());
  o.setOverwriteMode(source->getOverwriteMode());
  o.setDateCheck(source->getDateCheck());
  o.setSourceAction(source->getSourceAction());
  o.setDateRestoreMask(source->getDateRestoreMask());
  o.setPathMode(source->getPathMode());
  o.setBaseFolder(source->getBaseFolder());
  MxPtr<MxOptionsAttachment> attached;
  source->getAttachedObject(attached);
  o.setAttachedObject(attached.get());
  copySignatures(source, o.signatures_);
  return copy;
}

// Each cast picks the base that belongs to the id, since the bases can lie at different addresses
// and a void pointer cannot be adjusted later. The signature list is a member, so its pointer is
// good only while this object lives.
void* ItemOptions::getInterface(uint32_t id) {
  switch (id) {
    case MxIid::ItemOptions:
    case MxClsid::ItemOptions:
      return static_cast<MxItemOptions*>(this);
    case MxIid::PersistMemory:
      return static_cast<MxPersistMemory*>(this);
    case MxIid::SignatureList:
      return static_cast<MxSignatureList*>(&signatures_);
    default:
      return nullptr;
  }
}

uint32_t ItemOptions::getCompressMethod(uint16_t* level, uint16_t* options) {
  if (level) *level = method_.getLevel();
  if (options) *options = method_.getOptions();
  return method_.getMethodID();
}

void ItemOptions::setCompressMethod(const MxCompressMethod& method) {
  setCompressMethod(method.getMethodID(), method.getLevel(), method.getOptions());
}

void ItemOptions::setCompressMethod(uint32_t id, uint16_t level, uint16_t options) {
  if (id > 0xFF) MX_THROW(MxStatus::InvalidArgument);
  method_.setMethod(static_cast<MX_COMPRESS_METHOD>(id), level, options);
}

void ItemOptions::setModeByte(uint8_t mode) {
  requireRange(mode, 2);
  modeByte_ = mode;
}

uint16_t ItemOptions::getEncryption(uint16_t* bits, uint16_t* flags) {
  if (bits) *bits = encryption_.bits;
  if (flags) *flags = encryption_.flags;
  return encryption_.algorithm;
}

void ItemOptions::setEncryption(uint16_t algorithm, uint16_t bits, uint16_t flags) {
  encryption_ = makeEncryptionSetting(algorithm, bits, flags, MX_ITEM_ENCRYPTION_DEFAULT_FLAGS);
}

void ItemOptions::setStreamLevel(uint8_t level) {
  requireRange(level, 9);
  streamLevel_ = level;
}

void ItemOptions::setNameForm(uint8_t form) {
  requireRange(form, 2);
  nameForm_ = form;
}

void ItemOptions::setOverwriteMode(uint8_t mode) {
  requireRange(mode, 4);
  overwriteMode_ = mode;
}

void ItemOptions::setDateCheck(uint8_t check) {
  requireRange(check, 2);
  dateCheck_ = check;
}

void ItemOptions::setPathMode(uint8_t mode) {
  requireRange(mode, 3);
  pathMode_ = mode;
}

// Stores the full path with backslashes and one at the end, so a full path of C:/in is kept as
// C:\in\. Null clears the folder. The work is done on a local string, so a path lookup that throws
// leaves the old folder in place.
void ItemOptions::setBaseFolder(const char16_t* path) {
  if (!path) {
    baseFolder_.empty();
    return;
  }
  MxString full;
  fileSystem().getFullPathName(full, path);
  full.findAndReplace(u'/', u'\\');
  if (!full.endsWith(u'\\')) full += u"\\";
  baseFolder_ = full;
}

int32_t ItemOptions::callAttached(const char16_t* text, int32_t value) {
  // Checked first, so a null text fails with InvalidArgument even when nothing is attached.
  if (!text) MX_THROW(MxStatus::InvalidArgument);
  if (!attached_) MX_THROW(MxStatus::NotReady);
  return attached_->call(text, value);
}

void ItemOptions::reset(uint32_t archiveType) {
  storeFlags_ = 0;
  keepMask_ = -1;
  setMask_ = 0;
  modeByte_ = 2;
  encryption_ = EncryptionSetting();
  itemFlags_ = 3;
  streamLevel_ = 0;
  nameForm_ = 0;
  overwriteMode_ = 4;
  dateCheck_ = 0;
  sourceAction_ = 0;
  pathMode_ = 1;
  dateRestoreMask_ = 7;
  profile_.reset();
  attached_.reset();
  signatures_.clear();
  MxString current;
  // The folder is read at the time of the call, so options reset later can get another base
  // folder.
  fileSystem().getCurrentFolder(current);
  setBaseFolder(current.str());
  // Types other than these three start with plain storing.
  switch (archiveType) {
    case MxArchiveType::Zip:
    case MxArchiveType::GZip:
      setCompressMethod(MX_CM_DEFLATE, 0, 0);
      break;
    case MxArchiveType::BZip2:
      setCompressMethod(MX_CM_BZIP2, 0, 0);
      break;
    default:
      setCompressMethod(MX_CM_STORE, 0, 0);
      break;
  }
}

// The 30 is 26 bytes of fixed fields, version included, plus 4 for the profile's length, which is
// written even without a profile. A base folder of 6 units adds 2 * 6 + 2 = 14.
uint32_t ItemOptions::sizeMax(uint32_t flags) {
  const uint32_t profileBytes = profile_ ? profile_->sizeMax(flags) : 0;
  return method_.sizeMax(flags) + profileBytes + 30 + 2 * baseFolder_.length() + 2;
}

uint32_t ItemOptions::save(void* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) MX_THROW(MxStatus::NullObject);
  // Compares with the upper bound, not the real length, so a buffer that would just hold the data
  // can still be refused. Size it with sizeMax and the same flags.
  if (size < sizeMax(flags)) MX_THROW(MxStatus::InvalidArgument);
  BlobWriter w(buffer);
  w.u8(kVersion);
  w.u8(storeFlags_);
  w.u32(static_cast<uint32_t>(keepMask_));
  w.u32(setMask_);
  w.u8(modeByte_);
  w.u16(encryption_.algorithm);
  w.u16(encryption_.bits);
  w.u16(encryption_.flags);
  w.u16(itemFlags_);
  w.u8(streamLevel_);
  w.u8(nameForm_);
  w.u8(overwriteMode_);
  w.u8(dateCheck_);
  w.u8(sourceAction_);
  w.u8(dateRestoreMask_);
  w.u8(pathMode_);
  w.skip(method_.save(w.position(), size - w.written(), flags));
  if (profile_) {
    // The profile's length is known only after it is saved, so a zero holds its place and is then
    // overwritten with n.
    uint8_t* lengthAt = w.position();
    w.u32(0);
    const uint32_t n = profile_->save(w.position(), size - w.written(), flags);
    BlobWriter(lengthAt).u32(n);
    w.skip(n);
  } else {
    // load takes a length of 0 as no profile.
    w.u32(0);
  }
  w.text16(baseFolder_);
  return w.written();
}

uint32_t ItemOptions::load(const void* data, uint32_t size, uint32_t flags) {
  if (!data || size == 0) MX_THROW(MxStatus::NullObject);
  profile_.reset();
  attached_.reset();
  signatures_.clear();
  BlobReader r(data, size);
  const uint8_t version = r.u8();
  // An unknown version ends the load without an error. The fields below keep their values, but the
  // profile, attached object and signatures are already dropped.
  if (version != 1 && version != 2) return r.consumed();
  storeFlags_ = r.u8();
  keepMask_ = static_cast<int32_t>(r.u32());
  // Version 1 goes straight from the keep mask to the mode byte; reading four bytes here would
  // shift every later field.
  if (version == 2) setMask_ = r.u32();
  modeByte_ = r.u8();
  encryption_.algorithm = r.u16();
  encryption_.bits = r.u16();
  encryption_.flags = r.u16();
  itemFlags_ = r.u16();
  streamLevel_ = r.u8();
  nameForm_ = r.u8();
  overwriteMode_ = r.u8();
  dateCheck_ = r.u8();
  sourceAction_ = r.u8();
  dateRestoreMask_ = r.u8();
  pathMode_ = r.u8();
  r.take(method_.load(r.position(), r.left(), flags));
  const uint32_t profileBytes = r.u32();
  if (profileBytes != 0) {
    // Moves past the whole stored length at once, so the base folder is found at the right place
    // however much of it the profile reads.
    const uint8_t* at = r.take(profileBytes);
    MxPtr<MxCompressProfile> profile;
    mxCreateCompressProfile(profile);
    profile->load(at, profileBytes, flags);
    // Assigned only after its load, so an exception there leaves these options without a profile.
    profile_ = profile;
  }
  r.text16(baseFolder_);
  return r.consumed();
}

void mxCreateItemOptions(MxPtr<MxItemOptions>& out, uint32_t archiveType) {
  // out takes its own reference before the temporary pointer from create gives up its one at the
  // end of the statement.
  out = ItemOptions::create(archiveType).get();
}
