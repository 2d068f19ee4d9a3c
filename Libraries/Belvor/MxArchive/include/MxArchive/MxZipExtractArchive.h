#pragma once
// The ZIP-specific part of the ZIP reader (interface id 34): the signing state of the archive
// it has read (central signature, signer and recipient stores) and streams placed where an
// in-place update needs them.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxPtr.h"

class MxArchiveItem;
class MxCertificate;
class MxCertificateStore;
class MxObject;
class MxStream;

// What getPositionedStream places.
namespace MxZipPosition {
inline constexpr uint32_t LocalHeader = 0;           // the input at the item's local header
inline constexpr uint32_t CentralRecord = 0x1000;    // the central directory, at the item's record
inline constexpr uint32_t EndRecord = 0x2000;        // the input at the end records
inline constexpr uint32_t SignatureRecord = 0x3000;  // the input at the central signature record
}  // namespace MxZipPosition

class MX_EXPORT MxZipExtractArchive {
 public:
  // 4 when the central directory carries a signature field, else 0.
  virtual uint16_t getSignatureState() = 0;
  // The central directory's signer (empty when none was found); true when its signature
  // verified.
  virtual bool getSigner(MxPtr<MxCertificate>& out) = 0;
  // When the central directory is signed and the context is an archive context: reports the
  // outcome of the central signature to its listeners (ops 20, 21, 22). Answers that status,
  // 1105 when nothing was reported.
  virtual uint32_t verifySignature(MxObject* context) = 0;
  // The signer store the archive carries (0x0014), empty when none.
  virtual void getCertificateStore(MxPtr<MxCertificateStore>& out) = 0;
  // Adds the certificate and its issuer chain to the signer store (made when missing) unless
  // the store holds it already.
  virtual void addCertificate(MxCertificate* certificate) = 0;
  // A stream placed as what asks (MxZipPosition); empty for an unknown what, and for the end
  // records at offset 0 of an archive with items.
  virtual void getPositionedStream(MxPtr<MxStream>& out, MxObject* context, MxArchiveItem* item,
                                   uint32_t what) = 0;
  // The recipient store the archive carries (0x0019), empty when none.
  virtual void getRecipients(MxPtr<MxCertificateStore>& out) = 0;

 protected:
  MxZipExtractArchive() = default;
  MxZipExtractArchive(const MxZipExtractArchive&) = default;
  MxZipExtractArchive& operator=(const MxZipExtractArchive&) = default;
  ~MxZipExtractArchive() = default;
};
