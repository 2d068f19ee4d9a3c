#pragma once
// Certificates with chosen dates, key usage and issuer, made with the OpenSSL API (the openssl
// command cannot date a certificate in the past). Each maker has an RSA key of its own.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostplatform/certstore.h"

struct CertMaker {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  CertMaker() = default;
  CertMaker(const CertMaker&) = delete;
  CertMaker& operator=(const CertMaker&) = delete;
  ~CertMaker() { EVP_PKEY_free(key); }

  struct Spec {
    std::string subject;
    long fromDays = -1;
    long toDays = 30;
    int keyUsage = -1;  // -1: no extension
    long serial = 1;
  };
  // DER of a certificate signed by issuer's key (null: self-signed) under issuerName. All
  // certificates of a test program count their days from one clock reading.
  std::vector<uint8_t> der(const Spec& s, const CertMaker* issuer = nullptr, const std::string& issuerName = {}) const;
  ostp::cert::Certificate* make(const Spec& s, const CertMaker* issuer = nullptr,
                                const std::string& issuerName = {}) const;
  // A CRL of this issuer listing the serials, DER.
  std::vector<uint8_t> crl(const std::string& issuerName, const std::vector<long>& serials, long version = 1) const;
};
