/*
 * Builds X.509 certificates and CRLs in memory and returns them as DER. der() fills in a
 * certificate, signs it last and encodes it; make() passes those bytes to the platform's
 * createCertificate. crl() follows the same fill, sign, encode order with this maker's own key.
 */
#include "CertTestMaker.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

namespace {
constexpr long kDay = 86400;
}  // namespace

std::vector<uint8_t> CertMaker::der(const Spec& s, const CertMaker* issuer, const std::string& issuerName) const {
  X509* x = X509_new();
  // The field counts from zero, so 2 means v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  // One clock reading for every certificate of the test program, so that certificates made
  // with the same day offsets have the same validity even when a second passes between them.
  static time_t base = time(nullptr);
  X509_time_adj(X509_getm_notBefore(x), s.fromDays * kDay, &base);
  X509_time_adj(X509_getm_notAfter(x), s.toDays * kDay, &base);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(s.subject.c_str()), -1, -1, 0);
  // Without an issuer, issuerName is ignored and the subject is repeated, so a self-signed
  // certificate names itself.
  const std::string iss = issuer ? issuerName : s.subject;
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(iss.c_str()), -1, -1, 0);
  X509_set_pubkey(x, key);
  if (s.keyUsage >= 0) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    // Bit 0 of the extension is the mask's 0x80: keyUsage 0x06 sets bits 5 and 6, keyCertSign and
    // cRLSign. A mask of 0 still adds the extension, with no bit set.
    for (int i = 0; i < 8; ++i)
      if (s.keyUsage & (0x80 >> i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
    X509_add1_ext_i2d(x, NID_key_usage, bits, 1, 0);
    ASN1_BIT_STRING_free(bits);
  }
  // The signature covers all the fields above, so anything set after this call would not be
  // covered by it.
  X509_sign(x, issuer ? issuer->key : key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

ostp::cert::Certificate* CertMaker::make(const Spec& s, const CertMaker* issuer, const std::string& issuerName) const {
  const std::vector<uint8_t> bytes = der(s, issuer, issuerName);
  return ostp::cert::createCertificate(ostp::cert::kEncoding, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> CertMaker::crl(const std::string& issuerName, const std::vector<long>& serials, long version) const {
  X509_CRL* c = X509_CRL_new();
  X509_CRL_set_version(c, version);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuerName.c_str()), -1,
                             -1, 0);
  X509_CRL_set_issuer_name(c, name);
  X509_NAME_free(name);
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  X509_CRL_set1_lastUpdate(c, now);
  for (long s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, s);
    X509_REVOKED_set_serialNumber(r, i);
    X509_REVOKED_set_revocationDate(r, now);
    // The CRL takes ownership of r, so only the serial, which was copied into r, is freed here.
    X509_CRL_add0_revoked(c, r);
    ASN1_INTEGER_free(i);
  }
  ASN1_TIME_free(now);
  X509_CRL_sign(c, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(c, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_CRL_free(c);
  return out;
}
