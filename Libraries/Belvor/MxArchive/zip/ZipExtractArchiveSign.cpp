// The ZIP reader's signing part (interface id 34) and its signature list (id 44).
#include "zip/ZipExtractArchive.h"

#include "MxArchive/MxStatus.h"
#include "archive/ArchiveContext.h"
#include "core/MxThrow.h"
#include "crypto/CryptoCert.h"
#include "zip/ZipArchiveItem.h"
#include "zip/ZipStatus.h"

namespace {

// Seeks the input to offset on volume (the current one when the input has no other).
void seekInput(MxStream* input, uint64_t offset, uint32_t volume) {
  // The volume matters only when the input has more than one disk. With a single disk a record
  // that names volume 3 is still sought at its offset there.
  const int32_t disk = input->getDiskCount() > 1 ? static_cast<int32_t>(volume) : MxSeek::CurrentDisk;
  input->seek(static_cast<int64_t>(offset), MxSeek::Begin, disk);
}

}  // namespace

uint16_t ZipExtractArchive::getSignatureState() {
  return signature_ && (signature_->getFlags() & ZipDS::kCentralField) ? 4 : 0;
}

// The signer is handed out whether or not the signature verified. Only the return value tells
// that, so a filled out together with false is a normal result.
bool ZipExtractArchive::getSigner(MxPtr<MxCertificate>& out) {
  out.reset();
  if (!signature_) return false;
  out = signature_->getSigner();
  return (signature_->getFlags() & ZipDS::kVerified) != 0;
}

uint32_t ZipExtractArchive::verifySignature(MxObject* contextObject) {
  ArchiveContext* context = contextOf(contextObject);
  // Without a context the answer is NoSignature even when the field is present, since the report
  // needs the context.
  if (!context || !(getSignatureState() & 4)) return ZipSignStatus::NoSignature;
  return signature_->reportCentralSignature(context, u"");
}

void ZipExtractArchive::getCertificateStore(MxPtr<MxCertificateStore>& out) {
  out = signature_ ? signature_->getStore() : nullptr;
}

void ZipExtractArchive::getRecipients(MxPtr<MxCertificateStore>& out) {
  out = signature_ ? signature_->getRecipientStore() : nullptr;
}

void ZipExtractArchive::addCertificate(MxCertificate* certificate) {
  if (!certificate || !CryptoCert::from(certificate)) MX_THROW(MxStatus::InvalidArgument);
  // The first certificate creates the object, which needs the session. The certificate is checked
  // before that, so a refused one leaves signature_ as it was.
  if (!signature_) {
    if (!session_) MX_THROW(MxStatus::NullObject);
    signature_ = std::make_unique<ZipDS>(session_.get());
  }
  signature_->addToStore(certificate);
}

void ZipExtractArchive::getPositionedStream(MxPtr<MxStream>& out, MxObject* context,
                                            MxArchiveItem* item, uint32_t what) {
  // Paths that return without setting out leave it null: the position is not known, or what is not
  // handled. Where out is the input itself, caller and reader share one position.
  out.reset();
  MxStream* input = stream_.get();
  if (!input) MX_THROW(MxStatus::NullObject);
  switch (what) {
    case MxZipPosition::LocalHeader:
      if (item)
        seekInput(input, item->getDataOffset(0), item->getVolume(0));
      else
        seekInput(input, 0, 0);
      out = input;
      return;
    case MxZipPosition::CentralRecord: {
      MxPtr<MxStream> central;
      openCentralDirectoryStream(central, context, input);
      if (item) {
        const uint64_t offset = item->getDataOffset(kZipCentralRecord);
        // The offset counts bytes as this stream delivers them, so it is reached by reading that
        // many with no target instead of seeking in the file. A stream that ends sooner has no
        // such record.
        if (end_.isCentralTransformed()) {
          uint64_t read = 0, written = 0;
          mxStreamCopyTo(central.get(), nullptr, offset, &read, &written);
          if (read != offset) MX_THROW(ZipStatus::BadCentralHeader);
        } else {
          central->seek(static_cast<int64_t>(offset), MxSeek::Begin,
                        input->getDiskCount() > 1 ? static_cast<int32_t>(item->getVolume(kZipCentralRecord))
                                                  : MxSeek::CurrentDisk);
        }
      }
      out = central;
      return;
    }
    case MxZipPosition::SignatureRecord:
      // Offset 0 on volume 0 means that no position was recorded; the request then gets the end
      // record instead.
      if (signature_ && (signature_->getRecordOffset() != 0 || signature_->getRecordVolume() != 0)) {
        seekInput(input, signature_->getRecordOffset(), signature_->getRecordVolume());
        out = input;
        return;
      }
      [[fallthrough]];
    case MxZipPosition::EndRecord:
      // An end record can start at 0 on disk 0 only when nothing precedes it, in an empty archive.
      // With entries counted, zeros mean that it was not located.
      if (end_.recordPosition == 0 && end_.recordDisk == 0 && end_.totalEntries != 0) return;
      seekInput(input, end_.recordPosition, end_.recordDisk);
      out = input;
      return;
    default:
      return;
  }
}

uint32_t ZipCentralSignatureList::count() {
  ZipDS* ds = owner_.signatureObject();
  return ds && (ds->getFlags() & ZipDS::kCentralField) && ds->getCentralSignature().hashAlgorithm != 0 ? 1 : 0;
}

MxCertificate* ZipCentralSignatureList::get(MxPtr<MxCertificate>& out, uint32_t, uint16_t* hashAlgorithm,
                                            uint32_t* kind) {
  out.reset();
  ZipDS* ds = owner_.signatureObject();
  const uint32_t flags = ds ? ds->getFlags() : 0;
  if (ds) out = ds->getSigner();
  if (hashAlgorithm) *hashAlgorithm = ds ? ds->getCentralSignature().hashAlgorithm : 0;
  if (kind) {
    // A verified signature of a known version gives 1. One not verified, with a hash not allowed
    // and an unknown version, gives 2 + 0x10 + 0x40 = 0x52; with no signature object it is 0x42.
    uint32_t k = (flags & ZipDS::kVerified) ? 1 : 2;
    if (flags & ZipDS::kHashOffered) k |= 0x08;
    if (flags & ZipDS::kHashNotAllowed) k |= 0x10;
    if (!(flags & ZipDS::kVersionKnown)) k |= 0x40;
    *kind = k;
  }
  return out.get();
}
