// ZipCreateArchive: the commit (central directory, end records, reopening).
#include <cstring>
#include <memory>
#include <vector>

#include "MxArchive/MxIds.h"
#include "MxArchive/MxStatus.h"
#include "archive/ArchiveStatus.h"
#include "archive/ExtractArchive.h"
#include "core/MxThrow.h"
#include "zip/ZipCentralDirEnd.h"
#include "zip/ZipCentralExtraData.h"
#include "zip/ZipCreateArchive.h"
#include "zip/ZipCreateArchiveSupport.h"
#include "zip/ZipExtraFields.h"
#include "zip/ZipReopen.h"

using namespace zipwriter;

namespace {

constexpr uint32_t kModeVolumes = 0x01;
constexpr uint32_t kModeCompressed = 0x02;
constexpr uint32_t kModeEncrypted = 0x04;
constexpr uint32_t kRefuseEmpty = 0x04;
constexpr int32_t kOpCommit = 11;
constexpr uint32_t kCentralBuffer = 0x10000;

// Writes all of data or fails with 202.
void writeAll(MxStream* target, const void* data, uint32_t n) {
  if (n && target->write(data, n) != n) MX_THROW(MxStatus::ShortWrite);
}

}  // namespace

uint64_t ZipCreateArchive::writeCentralDirectory(MxArchiveContext* context, MxStream* target,
                                                 uint32_t startDisk, uint64_t* entriesOnLastDisk,
                                                 uint64_t* entries, uint32_t mode) {
  // Filled header by header, each one's bytes zeroed first: the buffer itself is not cleared.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCentralBuffer]);
  uint32_t fill = 0;
  uint64_t written = 0;
  auto flushBuffer = [&] {
    writeAll(target, buffer.get(), fill);
    written += fill;
    fill = 0;
  };
  const bool transformed = mode & (kModeCompressed | kModeEncrypted);
  uint64_t index = 0;
  uint64_t lastDiskCount = 0;
  int32_t lastDisk = static_cast<int32_t>(startDisk);

  // The central signature's fields (signer and hash 0x0016, signer store 0x0014) go into the
  // first central record of a plain central directory; a compressed or encrypted one carries
  // them, with the recipient store (0x0019), in the archive extra data record in front of its
  // first central header. The signature record follows the central directory (the commit).
  MxBuffer signatureField, storeField;
  if (signature_ && itemCount_ > 0 && options_) {
    if (signature_->prepareCentralSignature(options_.get(), signatureField) > 0) {
      if (auto* hashes = static_cast<MxHashStream*>(target->getInterface(MxIid::HashStream)))
        hashes->addHashById(signature_->centralHashAlgorithm());
    }
    // The signers of the items and of the central directory, wherever they signed.
    // (Those of signed items copied from other archives come with their archives' stores.)
    for (const MxPtr<MxCertificateStore>& copied : sourceStores_)
      signature_->addCertificates(ZipExtraId::CentralCertificates, copied.get());
    signature_->storeFieldData(ZipExtraId::CentralCertificates, storeField);
  }
  if (transformed) {
    // The record holds the fields handed over from an old archive, if any, and the signature
    // object's fields for this one, which are taken out again once it is written.
    MxBuffer recipients;
    if ((mode & kModeEncrypted) && signature_)
      signature_->storeFieldData(ZipExtraId::RecipientCertificates, recipients);
    auto dropOwn = [&] {
      for (uint16_t id : {ZipExtraId::CentralSignature, ZipExtraId::CentralCertificates,
                          ZipExtraId::RecipientCertificates})
        extraData_.removeField(id);
    };
    try {
      if (recipients.size() > 0)
        extraData_.replaceField(ZipExtraId::RecipientCertificates, recipients.base(), recipients.size());
      if (signatureField.size() > 0)
        extraData_.replaceField(ZipExtraId::CentralSignature, signatureField.base(), signatureField.size());
      if (storeField.size() > 0)
        extraData_.replaceField(ZipExtraId::CentralCertificates, storeField.base(), storeField.size());
      const uint32_t length = extraData_.getLength();
      const uint32_t n = extraData_.writeTo(target);
      if (length != 0 && n != length + 8) MX_THROW(MxStatus::ShortWrite);
      written += n;
    } catch (...) {
      dropOwn();
      throw;
    }
    dropOwn();
    signatureField.release();
    storeField.release();
  }

  MxPtr<MxIterator> it;
  root().createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) {
    MxArchiveItem* entry = it->next();
    auto* item = entry ? static_cast<ZipArchiveItem*>(static_cast<MxArchiveItemUpdate*>(
                             entry->getInterface(MxClsid::ZipArchiveItem)))
                       : nullptr;
    if (!item) continue;
    const bool carriesSignature = index == 0 && (signatureField.size() > 0 || storeField.size() > 0);
    if (carriesSignature) {
      if (storeField.size() > 0)
        item->setExtraField(ZipExtraId::CentralCertificates, storeField.base(), storeField.size());
      if (signatureField.size() > 0)
        item->setExtraField(ZipExtraId::CentralSignature, signatureField.base(), signatureField.size());
    }
    CentralHeaderPlan plan;
    uint32_t size = 0;
    try {
      size = item->prepareCentralHeader(plan, headerParts(), writeFlags_, codePage_);
    } catch (...) {
      if (carriesSignature) {
        item->removeExtraField(ZipExtraId::CentralCertificates);
        item->removeExtraField(ZipExtraId::CentralSignature);
      }
      throw;
    }
    if (fill + size > kCentralBuffer) flushBuffer();
    if ((mode & kModeVolumes) && !transformed) {
      // No central header is split between two volumes.
      flushBuffer();
      if (!target->reserve(size, 1)) MX_THROW(MxStatus::ShortWrite);
      target->seek(-static_cast<int64_t>(size), MxSeek::Current, MxSeek::CurrentDisk);
    }
    const uint64_t position = transformed ? written + fill : target->tell() + fill;
    const uint32_t disk = transformed ? 0 : static_cast<uint32_t>(target->getDisk());
    item->setDataOffset(position, disk, kZipCentralRecord);
    if (size > kCentralBuffer) {
      std::vector<uint8_t> own(size);
      item->writeCentralHeader(own.data(), plan);
      writeAll(target, own.data(), size);
      written += size;
    } else {
      std::memset(buffer.get() + fill, 0, size);
      item->writeCentralHeader(buffer.get() + fill, plan);
      fill += size;
    }
    if (carriesSignature) {
      item->removeExtraField(ZipExtraId::CentralCertificates);
      item->removeExtraField(ZipExtraId::CentralSignature);
    }
    const int32_t nowDisk = target->getDisk();
    if (nowDisk == lastDisk) {
      ++lastDiskCount;
    } else {
      lastDisk = nowDisk;
      lastDiskCount = 1;
    }
    ++index;
    notifyProgressOrCancel(context, static_cast<MxCreateArchive*>(this),
                           static_cast<MxArchiveItemUpdate*>(item), kOpCommit, nullptr, index,
                           itemCount_);
  }
  flushBuffer();
  *entries = index;
  *entriesOnLastDisk = lastDiskCount;
  return written;
}

void ZipCreateArchive::commit(MxPtr<MxObject>& out, MxArchiveContext* context) {
  if (!output_) MX_THROW(ArchiveStatus::NoOutput);
  if (current_) closeItemStream(context, true);
  if (itemCount_ == 0 && options_ && (options_->getFlags() & kRefuseEmpty)) {
    abort(context);
    MX_THROW(ArchiveStatus::EmptyArchive);
  }
  const uint64_t start = output_->tell();
  const uint32_t startDisk = static_cast<uint32_t>(output_->getDisk());
  out.reset();
  uint32_t mode = (headerWriteFlags(writeFlags_) & ZipWriteFlags::Reserve) ? kModeVolumes : 0;
  fileKey_.reset();

  bool begun = false;
  try {
    MxPtr<MxStream> encrypt;
    MxPtr<MxCompressStream> compress;
    uint16_t hashAlgorithm = 0;
    uint16_t centralAlg = 0, centralBits = 0, centralFlags = 0;
    uint16_t centralMethodId = 0;
    if (itemCount_ > 0 && options_) {
      centralAlg = options_->getCentralEncryption(&centralBits, &centralFlags);
      if (centralAlg != 0 && centralAlg != 1) {
        if (!setupStrongEncryption(context, centralAlg, centralBits, centralFlags, nullptr))
          MX_THROW(ZipWriterStatus::NoEncryptionKey);
        centralFlags = itemMethod_ ? itemMethod_->getFlags() : centralFlags;
        encrypt = openEncryptStream(output_.get());
        mode |= kModeEncrypted;
      } else {
        centralAlg = 0;
      }
      uint16_t level = 0, methodOptions = 0;
      uint32_t method = options_->getCentralCompressMethod(&level, &methodOptions);
      if (method != 0) {
        MxStream* below = encrypt ? encrypt.get() : output_.get();
        if (method != 8 && method != 9 && method != 12 && method != 14) {
          // Only a method this toolkit can compress with: deflate otherwise.
          method = 8;
          level = 9;
          methodOptions = 0;
        }
        if (method == 14) methodOptions |= 0x1;
        mxCreateCompressStreamEx(compress, session_.get(), below, true, method, level,
                                 methodOptions, 0x8000);
        if (!compress) MX_THROW(MxStatus::MethodNotSupported);
        centralMethodId = static_cast<uint16_t>(method);
        mode |= kModeCompressed;
      }
      if (mode & (kModeCompressed | kModeEncrypted)) hashAlgorithm = options_->getCentralHash();
    }
    if (signature_ && itemCount_ == 0) signature_->dropStores();
    MxStream* below = compress ? static_cast<MxStream*>(compress.get())
                      : encrypt ? encrypt.get()
                                : output_.get();
    MxPtr<MxHashStream> hash = mxCreateHashStream(below, hashAlgorithm);

    notifyBeginOrCancel(context, static_cast<MxCreateArchive*>(this), nullptr, kOpCommit, nullptr,
                        itemCount_);
    begun = true;
    uint64_t entries = 0, onLastDisk = 0;
    const uint64_t plainSize =
        writeCentralDirectory(context, hash.get(), startDisk, &onLastDisk, &entries, mode);
    // Straight onto a file that takes its target's name at the end, the flush would only make
    // the file durable: the commit does that once, just before the rename.
    if (below != output_.get() || target_.isEmpty()) hash->flush();
    uint64_t centralSize = plainSize;
    uint64_t compressedSize = plainSize;
    if (compress) {
      compress->close();
      compressedSize = compress->getCompressedSize();
      centralSize = compressedSize;
    }
    if (encrypt) {
      encrypt->close();
      centralSize = output_->tell() - start;
    }
    // A signed compressed or encrypted central directory names the signature's hash in the
    // Zip64 end record (the hash stream computes it besides the options' central hash).
    const uint64_t storedSize = centralSize;
    if ((mode & (kModeCompressed | kModeEncrypted)) && signature_ && signature_->centralHashAlgorithm() != 0)
      hashAlgorithm = signature_->centralHashAlgorithm();
    // The central signature record: after the central directory, counted in its size.
    if (signature_ && itemCount_ > 0 && signature_->centralHashAlgorithm() != 0)
      centralSize += signature_->writeSignatureRecord(ExtractArchive::contextOf(context),
                                                      static_cast<MxCreateArchive*>(this),
                                                      hash.get(), output_.get());

    ZipCentralDirEnd end(1);
    try {
      end.setComment(getComment());
    } catch (const MxException&) {
      // Checked when it was set; should the OEM code page have changed since, the comment
      // goes in UTF-8 rather than the archive being lost.
      MxBuffer bytes;
      uint32_t length = 0;
      mxUnicode2Code(bytes, getComment(), MxNpos, &length, MxCodePage::Utf8);
      end.setCommentBytes(bytes.base(), length <= 0xFFFF ? length : 0);
    }
    end.setEntriesOnDisk((mode & (kModeCompressed | kModeEncrypted)) ? entries : onLastDisk);
    end.setTotalEntries(entries);
    end.setCentralOffset(start);
    end.setCentralStartDisk(startDisk);
    end.setCentralSize(centralSize);
    if (mode & (kModeCompressed | kModeEncrypted)) {
      end.centralUncompressedSize = plainSize;
      end.centralCompressedSize = storedSize;
      end.centralMethod = centralMethodId;
      if (mode & kModeEncrypted) {
        end.centralAlgId = centralAlg;
        end.centralBitLength = centralBits;
        end.centralFlags = centralFlags;
      }
      if (hashAlgorithm != 0) {
        MxPtr<MxHash> h = hash->getHash(hashAlgorithm);
        MxBuffer value;
        if (h) h->getValue(value);
        end.setCentralHash(hashAlgorithm, value.base(), value.size());
      } else {
        end.centralHashId = 0;
      }
    }
    hash.reset();
    end.write(output_.get(), (headerWriteFlags(writeFlags_) & ZipWriteFlags::Reserve) != 0);
    root().setVolumeCount(static_cast<int32_t>(end.disk + 1));
    clearEncryption();

    if (signature_) signature_->releaseCertificates();
    MxPtr<MxStream> reopened = reopenOutput(context, nullptr);
    if (reopened) out = openWrittenZip(session_.get(), context, reopened.get(), options_.get(), signature_.get());
    notifyEnd(context, static_cast<MxCreateArchive*>(this), nullptr, kOpCommit, nullptr, 0);
    buffer_.reset();
  } catch (const MxException& e) {
    if (begun) notifyEnd(context, static_cast<MxCreateArchive*>(this), nullptr, kOpCommit, nullptr, e.getStatus());
    abort(context);
    throw;
  } catch (...) {
    if (begun) notifyEnd(context, static_cast<MxCreateArchive*>(this), nullptr, kOpCommit, nullptr, MxStatus::ForeignException);
    abort(context);
    throw;
  }
}
