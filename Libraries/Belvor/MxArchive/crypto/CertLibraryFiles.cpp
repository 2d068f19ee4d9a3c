// Certificate files and private keys of the certificate library: PKCS#12 export, loading a
// certificate (and an RSA private key) from PKCS#12, PKCS#7, PEM or DER files, and the small
// DER and Base64 readers they need.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/CertlibText.h"
#include "crypto/CertLibrary.h"
#include "ostplatform/utf.h"
#include "ostplatform/winfile.h"

namespace cp = ostp::crypt;
namespace oc = ostp::cert;

namespace {

// The Windows code page number of UTF-8, the encoding in which the password callback answers.
constexpr uint32_t kUtf8 = 65001;

// Password text that is wiped before it is freed.
struct SecretBuffer {
  // Starts zeroed, so a callback that writes nothing reads as an empty password in askPassword.
  char bytes[kCertlibPasswordCapacity] = {};
  ~SecretBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
struct SecretWide {
  char16_t* text = nullptr;
  // Wipes the characters before the NUL, then gives the memory back through certlibFreeText. The
  // text must therefore end in a NUL and belong to this struct; a password passed in by a caller
  // must not be stored here.
  ~SecretWide() {
    if (text) {
      size_t n = 0;
      while (text[n]) ++n;
      OPENSSL_cleanse(text, n * sizeof(char16_t));
      certlibFreeText(text);
    }
  }
};

// Asks the callback; false when there is none or it answers an empty text.
bool askPassword(CertlibContext* ctx, const char16_t* fileName, uint32_t purpose, SecretBuffer& out) {
  if (!ctx->callback) return false;
  ctx->callback(fileName, purpose, out.bytes, sizeof out.bytes, ctx->callbackData);
  // A callback that fills all 257 bytes still leaves terminated text, at most 256 bytes long. The
  // later conversion is called with length -1 and relies on this NUL.
  out.bytes[sizeof out.bytes - 1] = 0;
  return out.bytes[0] != 0;
}

// The 0 also serves as false, so functions answering bool, such as readWhole, can return it
// directly.
int failWith(CertlibContext* ctx, uint32_t status) {
  certlibSetStatus(ctx, status);
  return 0;
}

// Turns an exception from the conversion into an empty string, which the callers handle like a
// file that cannot be found or opened.
std::string nativePath(const char16_t* path) {
  try {
    return ostp::toNative(path);
  } catch (...) {
    return {};
  }
}

// stat of a wide path: 1 a file, 0 missing, -1 a folder.
int fileKind(const char16_t* path) {
  const std::string native = nativePath(path);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return 0;
  // Whatever exists and is not a folder counts as a file, so a device or pipe answers 1 too.
  return S_ISDIR(st.st_mode) ? -1 : 1;
}

// The whole file with a NUL after it; status as the loader reports it.
bool readWhole(CertlibContext* ctx, const char16_t* path, std::string& out) {
  const std::string native = nativePath(path);
  FILE* f = native.empty() ? nullptr : std::fopen(native.c_str(), "rb");
  if (!f) return failWith(ctx, kCertlibFileNotFound);
  // The size comes from seeking to the end. Each step runs only if the one before it worked, and a
  // failed ftell gives -1, which must not reach the assign as a huge size.
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      out.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
      std::fclose(f);
      return failWith(ctx, kCertlibNoMemory);
    }
    // An empty file succeeds with empty text. A file that became shorter since it was measured
    // gives a short read and fails with the same status as a missing one.
    ok = size == 0 || std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  std::fclose(f);
  if (!ok) return failWith(ctx, kCertlibFileNotFound);
  return true;
}

// The text between the BEGIN and END lines of the first block with this label, or npos.
bool findPemBlock(std::string_view text, std::string_view label, size_t* begin, size_t* end) {
  // The label has to follow "BEGIN " directly and be closed by the dashes, so a search for
  // "PRIVATE KEY" matches neither an "RSA PRIVATE KEY" nor an "ENCRYPTED PRIVATE KEY" line.
  // installKey depends on this exact match.
  const std::string open = "-----BEGIN " + std::string(label) + "-----";
  const std::string close = "-----END " + std::string(label) + "-----";
  const size_t b = text.find(open);
  if (b == std::string_view::npos) return false;
  // The END line is looked for only behind the BEGIN line, so *end is never before *begin. Line
  // breaks remain in the block and are skipped by the Base64 decoder.
  const size_t e = text.find(close, b + open.size());
  if (e == std::string_view::npos) return false;
  *begin = b + open.size();
  *end = e;
  return true;
}

bool decodeBase64(std::string_view text, std::string& out) {
  // The text's own length is always enough room, since the decoder writes at most 3 bytes for 4
  // characters: 64 characters give 48 bytes. The resize below then cuts to the real count.
  out.assign(text.size(), '\0');
  uint32_t n = 0;
  if (!certlibBase64Decode(text.data(), static_cast<uint32_t>(text.size()),
                           reinterpret_cast<uint8_t*>(out.data()), &n))
    return false;
  out.resize(n);
  return true;
}

CertlibCert* certificateFromBytes(CertlibContext* ctx, std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  return certlibCreateCertificate(ctx, oc::kEncoding, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()));
}

// Step 3 of the loader: the first certificate of a PKCS#12 file that has a private key.
// Answers false when the load ends here (no password given, or it could not be converted).
bool loadPkcs12(CertlibContext* ctx, const char16_t* certFile, const std::string& data, CertlibCert** result) {
  SecretBuffer answer;
  if (!askPassword(ctx, certFile, kCertlibPasswordOpen, answer)) {
    // Without a password the load answers 0 with status 0, which lets a caller tell this case from
    // a failure that carries a code.
    ctx->status = 0;
    return false;
  }
  uint32_t status = 0;
  SecretWide wide;
  wide.text = certlibMultiByteToWide(answer.bytes, -1, kUtf8, &status);
  if (!wide.text) {
    certlibSetStatus(ctx, status);
    return false;
  }
  oc::Store* temp = oc::pfxImport({reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size())},
                                  wide.text, oc::kCryptExportable);
  // True with no result sends the loader on to try the same bytes as PKCS#7, PEM and DER.
  if (!temp) return true;  // a wrong password yields no result here
  // Each certificate goes back to the enumeration as the previous one; only the one at which the
  // loop stops early is freed by hand.
  for (oc::Certificate* c = oc::enumCertificates(temp, nullptr); c; c = oc::enumCertificates(temp, c)) {
    cp::Provider* prov = nullptr;
    int release = 0;
    // Certificates without a reachable key, such as issuers packed along, are passed over. If none
    // has one, *result stays null and the loader goes on with the other formats.
    if (!certlibAcquirePrivateKey(ctx, &prov, &release, c, 0)) continue;
    // The key is bound to the certificate while it lives: a container that another load made
    // and removes again does not take it away.
    oc::KeyProvInfo info;
    // Only a handle that is the caller's to release is dealt with here: it is either bound to the
    // certificate and left open, or released when the key spec cannot be read.
    if (release && oc::getKeyProvInfo(c, &info)) {
      oc::KeyContext bound{prov, info.keySpec};
      oc::setKeyContext(c, &bound);
    } else if (release) {
      cp::releaseContext(prov, 0);
    }
    *result = oc::duplicateCertificate(c);
    oc::freeCertificate(c);
    break;
  }
  // The result is a duplicate with its own reference, so it outlives the temporary store.
  oc::closeStore(temp, 0);
  return true;
}

// Step 6: the RSA private key of the key text, installed for cert when it is the
// certificate's key. A key that cannot be found, decoded, matched or imported (an encrypted
// one among them: legacy PEM headers or the PKCS#8 ENCRYPTED PRIVATE KEY block, which is not
// looked for) leaves the certificate without a key.
void installKey(CertlibContext* ctx, CertlibCert* cert, std::string_view keyText) {
  size_t b = 0, e = 0;
  std::string_view base64;
  if (findPemBlock(keyText, "RSA PRIVATE KEY", &b, &e)) {
    const std::string_view block = keyText.substr(b, e - b);
    // These header lines sit inside the block. The decoder skips characters outside its alphabet
    // but would take the letters of the headers as data, so such a block has to be turned away
    // before decoding.
    if (block.find("Proc-Type:") != std::string_view::npos || block.find("DEK-Info:") != std::string_view::npos)
      return;
    base64 = block;
  } else if (findPemBlock(keyText, "PRIVATE KEY", &b, &e)) {
    base64 = keyText.substr(b, e - b);
  } else {
    return;
  }
  std::string der;
  if (decodeBase64(base64, der) && !der.empty())
    certlibInstallPrivateKey(ctx, cert, reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
  // The decoded bytes are a private key in the clear, so they are wiped whether or not the
  // installation worked.
  OPENSSL_cleanse(der.data(), der.size());
}

// The value of a key part or public-key number without its leading zero bytes.
std::string_view significant(const uint8_t* bytes, uint32_t length) {
  // Makes the comparison one of values, not of encodings: 00 01 00 01 and 01 00 01 both become 01
  // 00 01. A value of only zeros becomes empty.
  while (length && *bytes == 0) {
    ++bytes;
    --length;
  }
  return {reinterpret_cast<const char*>(bytes), length};
}

// True when the parts' modulus and public exponent are those of the certificate's RSA key.
bool partsMatchCertificate(const CertlibRsaKeyParts& parts, CertlibCert* cert) {
  const std::vector<uint8_t>& spki = cert->info.publicKeyInfo;
  // d2i_PUBKEY moves the pointer it is given, so it gets this copy.
  const unsigned char* p = spki.data();
  EVP_PKEY* pub = spki.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  bool same = false;
  BIGNUM *n = nullptr, *e = nullptr;
  // With null pointers passed in, OpenSSL allocates the two numbers, which are freed below. The
  // free functions accept null, so one exit serves a missing key, a key other than RSA and a
  // failed read.
  if (pub && EVP_PKEY_is_a(pub, "RSA") && EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    std::vector<uint8_t> nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
    BN_bn2bin(n, nb.data());
    BN_bn2bin(e, eb.data());
    same = parts.value[0] && parts.value[1] &&
           significant(parts.value[0], parts.length[0]) == significant(nb.data(), static_cast<uint32_t>(nb.size())) &&
           significant(parts.value[1], parts.length[1]) == significant(eb.data(), static_cast<uint32_t>(eb.size()));
  }
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pub);
  return same;
}

// Reads one DER INTEGER of the key into part i (one leading 0x00 removed).
bool readInteger(const uint8_t*& p, const uint8_t* end, CertlibRsaKeyParts* out, int index) {
  const uint8_t* content = nullptr;
  uint32_t length = 0, tag = 0;
  int indefinite = 0;
  // The header reader refuses content longer than the bytes left, so p can move to the end of the
  // content without passing end.
  if (!certlibReadDerHeader(p, static_cast<uint32_t>(end - p), &content, &length, &tag, &indefinite) ||
      tag != 2 || indefinite)
    return false;
  p = content + length;
  // A negative index steps over an integer without storing it; the parser uses this for the
  // version.
  if (index < 0) return true;
  // DER puts a zero byte before a positive number whose top bit is set. Without it a 2048-bit
  // modulus has 256 bytes instead of 257, and the blob builder takes its field sizes from that
  // length.
  if (length > 0 && content[0] == 0) {
    ++content;
    --length;
  }
  // At least one byte is allocated, so the value 0, whose length is now 0, still has a non-null
  // pointer. On a failure the parts read earlier stay in out, and the caller frees them with
  // certlibFreeKeyParts.
  auto* value = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!value) return false;
  if (length) std::memcpy(value, content, length);
  out->value[index] = value;
  out->length[index] = length;
  return true;
}

}  // namespace

int certlibExportPkcs12(CertlibContext* ctx, CertlibCert* cert, const char16_t* fileName, const char16_t* password) {
  if (!ctx) return 0;
  if (!cert || !fileName) return failWith(ctx, kCertlibInvalidParameter);
  ctx->status = 0;
  // Declared at function scope because password may point into it until the export is done, while
  // the callback's buffer is wiped as soon as its block ends.
  SecretWide converted;
  if (!password) {
    SecretBuffer answer;
    if (!askPassword(ctx, nullptr, kCertlibPasswordExport, answer)) return failWith(ctx, kCertlibNoExportPassword);
    uint32_t status = 0;
    converted.text = certlibMultiByteToWide(answer.bytes, -1, kUtf8, &status);
    if (!converted.text) return failWith(ctx, status);
    password = converted.text;
  } else if (!*password) {
    return failWith(ctx, kCertlibNoExportPassword);
  }
  cp::Provider* prov = nullptr;
  int release = 0;
  // Asks for the key up front so that a certificate without one is reported before a store or file
  // is made. The handle itself is not needed and is released at once.
  if (!certlibAcquirePrivateKey(ctx, &prov, &release, cert, 0)) return failWith(ctx, kCertlibNoPrivateKey);
  if (release) cp::releaseContext(prov, 0);

  oc::Store* store = oc::openStore(oc::kStoreProvMemory, oc::kEncoding, 0, nullptr);
  if (!store) return failWith(ctx, kCertlibNoMemoryStore);
  std::vector<oc::Certificate*> chain;
  std::vector<uint8_t> pfx;
  int fd = -1;
  int result = 0;
  // The loop runs once; it lets each failure break to the shared cleanup of the descriptor, the
  // chain and the store.
  do {
    if (!oc::addCertificate(store, cert, oc::kAddAlways, nullptr)) {
      certlibSetStatus(ctx, kCertlibInvalidParameter);
      break;
    }
    // The issuers go along; a chain that cannot be built does not stop the export.
    if (oc::getCertificateChain(cert, nullptr, &chain))
      for (size_t i = 1; i < chain.size(); ++i) oc::addCertificate(store, chain[i], oc::kAddAlways, nullptr);
    // The second flag makes the export fail when the private key cannot be exported, instead of
    // writing a file without it.
    const uint32_t flags = oc::kExportPrivateKeys | oc::kReportNotAbleToExportPrivateKey;
    // The first call, with no buffer, only answers the size needed; the second fills the buffer,
    // and the final resize keeps what was really written.
    oc::DataBlob blob{0, nullptr};
    bool exported = oc::pfxExport(store, &blob, password, flags);
    if (exported) {
      try {
        pfx.resize(blob.size);
      } catch (const std::bad_alloc&) {
        certlibSetStatus(ctx, kCertlibNoMemory);
        break;
      }
      blob.data = pfx.data();
      exported = oc::pfxExport(store, &blob, password, flags);
      pfx.resize(blob.size);
    }
    if (!exported) {
      // Read before certlibSetStatus is called, because a Win32 status set there replaces the
      // thread's last error.
      const uint32_t err = ostp::lastError();
      if (err == cp::kNteNoKey || err == cp::kNteBadKeyState || err == oc::kCryptENotFound)
        certlibSetStatus(ctx, kCertlibNoPrivateKey);
      else if (err == kCertlibCancelled)
        certlibSetStatus(ctx, kCertlibCancelled);
      else
        certlibSetStatus(ctx, kCertlibInvalidParameter);
      break;
    }
    const std::string native = nativePath(fileName);
    // Opened only after the export succeeded, because O_TRUNC empties an existing file; a failed
    // export leaves that file as it was. A newly created file is accessible to its owner alone.
    fd = native.empty() ? -1 : ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      certlibSetStatus(ctx, kCertlibInvalidParameter);
      break;
    }
    size_t done = 0;
    // A write may take fewer bytes than offered, so it goes on from where the last one stopped.
    while (done < pfx.size()) {
      const ssize_t n = ::write(fd, pfx.data() + done, pfx.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != pfx.size()) {
      certlibSetStatus(ctx, kCertlibInvalidParameter);
      break;
    }
    result = 1;
  } while (false);
  if (fd >= 0) ::close(fd);
  for (oc::Certificate* c : chain) oc::freeCertificate(c);
  oc::closeStore(store, 0);
  return result;
}

// Tries the formats in the order PKCS#12, PKCS#7, PEM, DER; the first that yields a certificate
// wins. A private key in PEM form is looked for only on the PEM and DER path. *out is null after
// each failure past the argument check.
int certlibLoadCertificateFile(CertlibContext* ctx, CertlibCert** out, const char16_t* certFile,
                               const char16_t* keyFile, uint32_t* index) {
  if (!ctx) return 0;
  if (!out || !index) return failWith(ctx, kCertlibInvalidParameter);
  *out = nullptr;
  if (keyFile) {
    const int kind = fileKind(keyFile);
    if (kind == 0) return failWith(ctx, kCertlibFileNotFound);
    if (kind < 0) return failWith(ctx, kCertlibInvalidParameter);
  }
  if (!certFile || fileKind(certFile) != 1) return failWith(ctx, kCertlibInvalidParameter);
  std::string data;
  if (!readWhole(ctx, certFile, data)) return 0;

  CertlibCert* result = nullptr;
  // Borrows the bytes of data, which must stay unchanged while the blob is in use.
  const oc::Blob blob{reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size())};
  if (oc::isPfxBlob(blob)) {
    if (!loadPkcs12(ctx, certFile, data, &result)) return 0;
  }
  if (!result) {
    if (oc::Store* p7 = oc::openStore(oc::kStoreProvPkcs7, oc::kEncoding, oc::kStoreOpenExisting | oc::kStoreReadOnly, &blob)) {
      if (oc::Certificate* first = oc::enumCertificates(p7, nullptr)) {
        result = oc::duplicateCertificate(first);
        oc::freeCertificate(first);
      }
      oc::closeStore(p7, 0);
    }
  }
  if (!result) {
    size_t b = 0, e = 0;
    std::string der;
    // The BEGIN line alone decides between PEM and DER: a file that has it but does not decode is
    // not tried as DER.
    if (data.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
      if (findPemBlock(data, "CERTIFICATE", &b, &e) && decodeBase64(std::string_view(data).substr(b, e - b), der))
        result = certificateFromBytes(ctx, der);
    } else {
      result = certificateFromBytes(ctx, data);
    }
    if (!result) {
      OPENSSL_cleanse(data.data(), data.size());
      return failWith(ctx, kCertlibUndecodable);
    }
    std::string keyData;
    bool keyRead = true;
    // A key file named exactly like the certificate file is not read twice.
    if (keyFile && std::u16string_view(keyFile) != std::u16string_view(certFile)) keyRead = readWhole(ctx, keyFile, keyData);
    // With no key file, or an empty one, the key is looked for in the certificate file. If the key
    // file cannot be read, the certificate is loaded without a key.
    if (keyRead) installKey(ctx, result, keyFile && !keyData.empty() ? keyData : data);
    OPENSSL_cleanse(keyData.data(), keyData.size());
  }
  OPENSSL_cleanse(data.data(), data.size());
  *out = result;
  // Clears what the attempts above may have left, such as the status of an unreadable key file,
  // since the load itself succeeded.
  ctx->status = 0;
  return 1;
}

int certlibInstallPrivateKey(CertlibContext* ctx, CertlibCert* cert, const uint8_t* der, uint32_t length) {
  if (!ctx) return 0;
  if (!cert || !der || length == 0) return failWith(ctx, kCertlibInvalidParameter);
  CertlibRsaKeyParts parts{};
  // PKCS#1 is tried first. A PKCS#8 key fails there because its version is followed by a SEQUENCE,
  // not an INTEGER.
  bool parsed = certlibParseRsaPrivateKey(&parts, der, length) != 0;
  if (!parsed) {
    // The next parser zeroes the struct first, so parts already read must be freed here or their
    // memory would be lost.
    certlibFreeKeyParts(&parts);
    parsed = certlibParsePrivateKeyInfo(&parts, der, length) != 0;
  }
  // Compared before a container is looked for or made, so a key of another certificate leaves
  // nothing behind.
  const bool matches = parsed && partsMatchCertificate(parts, cert);
  certlibFreeKeyParts(&parts);
  if (!matches) return 0;
  // A container that holds this key already is used again, bound to the certificate.
  std::u16string existing;
  const std::vector<uint8_t>& spki = cert->info.publicKeyInfo;
  if (cp::findKeyContainer(spki.data(), static_cast<uint32_t>(spki.size()), true, &existing)) {
    cp::Provider* prov = nullptr;
    // If the container cannot be opened, control falls through to making a new one. On success the
    // handle stays open, since the certificate is now bound to it.
    if (cp::acquireContext(&prov, existing.c_str(), nullptr, cp::kProvRsaAes, 0)) {
      oc::KeyContext bound{prov, cp::kAtKeyExchange};
      oc::setKeyContext(cert, &bound);
      return 1;
    }
  }
  cp::Provider* prov = nullptr;
  int release = 0;
  if (!certlibAcquirePrivateKey(ctx, &prov, &release, cert, 1)) return 0;
  // Taken while the handle is still open; the name is needed after its release, either for the
  // property or to delete the container.
  const std::u16string name = cp::containerName(prov);
  const int imported = certlibImportRsaKey(ctx, prov, der, length);
  if (release) cp::releaseContext(prov, 0);
  if (imported) {
    // The stored size includes the terminating NUL: a name of 10 characters takes 22 bytes.
    oc::setProperty(cert, oc::kPropMadeKeyContainer, reinterpret_cast<const uint8_t*>(name.c_str()),
                    static_cast<uint32_t>((name.size() + 1) * sizeof(char16_t)));
    return 1;
  }
  // The container made for a key that could not be imported goes again.
  oc::setKeyContext(cert, nullptr);
  cp::Provider* none = nullptr;
  if (!name.empty()) cp::acquireContext(&none, name.c_str(), nullptr, cp::kProvRsaAes, cp::kDeleteKeyset);
  return 0;
}

int certlibImportRsaKey(CertlibContext* ctx, cp::Provider* prov, const uint8_t* der, uint32_t length) {
  if (!ctx) return 0;
  if (!der || length == 0) return failWith(ctx, kCertlibInvalidParameter);
  CertlibRsaKeyParts parts{};
  if (!certlibParseRsaPrivateKey(&parts, der, length)) {
    certlibFreeKeyParts(&parts);
    if (!certlibParsePrivateKeyInfo(&parts, der, length)) {
      certlibFreeKeyParts(&parts);
      return 0;
    }
  }
  std::vector<uint8_t> blob;
  int result = 0;
  if (certlibBuildPrivateKeyBlob(parts, &blob)) {
    cp::Key* key = nullptr;
    if (cp::importKey(prov, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, cp::kKeyExportable, &key)) {
      cp::destroyKey(key);  // the key stays in the container
      result = 1;
    }
  }
  // The blob holds the private key in the clear. It is empty when the builder refused the parts,
  // and then nothing is wiped.
  OPENSSL_cleanse(blob.data(), blob.size());
  certlibFreeKeyParts(&parts);
  return result;
}

bool certlibBuildPrivateKeyBlob(const CertlibRsaKeyParts& p, std::vector<uint8_t>* blob) {
  enum { kN, kE, kD, kP, kQ, kDp, kDq, kQinv };
  const uint32_t n = p.length[kN], half = n / 2;
  if (n == 0 || p.length[kE] > 4) return false;
  // Every value must fit its field: a longer one would run into the next.
  const uint32_t limits[8] = {n, 4, n, half, half, half, half, half};
  for (int i = 0; i < 8; ++i)
    if (p.length[i] > limits[i] || (p.length[i] && !p.value[i])) return false;
  // For a 2048-bit key n is 256 and half is 128, which gives 20 + 256 + 896 = 1172 bytes: modulus
  // at 20, the five half-size values at 276, 404, 532, 660 and 788, and the private exponent at
  // 916. The zero fill matters because shorter values leave the rest of their field untouched.
  blob->assign(20 + n + 7 * half, 0);
  uint8_t* b = blob->data();
  b[0] = 7;
  b[1] = 2;
  // Only the first three words are written, low byte first, at offsets 4, 8 and 12; the exponent
  // takes the place of the fourth at 16. The third is the key size in bits, 2048 for n = 256.
  const uint32_t header[4] = {cp::kAlgRsaKeyx, 0x32415352, 8 * n, 0};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) b[4 + 4 * w + i] = static_cast<uint8_t>(header[w] >> (8 * i));
  // DER numbers have their high byte first and the blob wants the low byte first, so the bytes are
  // reversed. An exponent given as 01 00 00 03 is stored as 03 00 00 01.
  auto put = [&](uint32_t offset, int index) {
    for (uint32_t i = 0; i < p.length[index]; ++i) b[offset + i] = p.value[index][p.length[index] - 1 - i];
  };
  put(16, kE);
  put(20, kN);
  put(20 + n, kP);
  put(20 + n + half, kQ);
  put(20 + n + 2 * half, kDp);
  put(20 + n + 3 * half, kDq);
  put(20 + n + 4 * half, kQinv);
  // The private exponent comes last in the blob, though it is third in the DER order of the parts.
  put(20 + n + 5 * half, kD);
  return true;
}

int certlibParseRsaPrivateKey(CertlibRsaKeyParts* out, const uint8_t* der, uint32_t length) {
  if (!out || !der) return 0;
  // Zeroing first makes the struct fit for certlibFreeKeyParts after a failure at any later step.
  // It also means that out must not still own values from an earlier parse.
  std::memset(out, 0, sizeof *out);
  const uint8_t* content = nullptr;
  uint32_t size = 0, tag = 0;
  int indefinite = 0;
  if (!certlibReadDerHeader(der, length, &content, &size, &tag, &indefinite) || tag != 16 || indefinite) return 0;
  const uint8_t* p = content;
  const uint8_t* end = content + size;
  if (!readInteger(p, end, out, -1)) return 0;  // version
  for (int i = 0; i < 8; ++i)
    if (!readInteger(p, end, out, i)) return 0;
  return 1;
}

int certlibParsePrivateKeyInfo(CertlibRsaKeyParts* out, const uint8_t* der, uint32_t length) {
  if (!out || !der) return 0;
  std::memset(out, 0, sizeof *out);
  const uint8_t *content = nullptr, *p = nullptr, *end = nullptr;
  uint32_t size = 0, tag = 0;
  int indefinite = 0;
  if (!certlibReadDerHeader(der, length, &content, &size, &tag, &indefinite) || tag != 16 || indefinite) return 0;
  p = content;
  end = content + size;
  // version: exactly the one byte 0
  if (!certlibReadDerHeader(p, static_cast<uint32_t>(end - p), &content, &size, &tag, &indefinite) || tag != 2 ||
      size != 1 || content[0] != 0)
    return 0;
  p = content + size;
  // the algorithm identifier, not looked at
  if (!certlibReadDerHeader(p, static_cast<uint32_t>(end - p), &content, &size, &tag, &indefinite) || tag != 16 ||
      indefinite)
    return 0;
  p = content + size;
  // The OCTET STRING holds a complete PKCS#1 key, which the other parser reads. Nothing is
  // allocated before that call, so its zeroing of out loses nothing.
  if (!certlibReadDerHeader(p, static_cast<uint32_t>(end - p), &content, &size, &tag, &indefinite) || tag != 4 ||
      indefinite)
    return 0;
  return certlibParseRsaPrivateKey(out, content, size);
}

void certlibFreeKeyParts(CertlibRsaKeyParts* parts) {
  if (!parts) return;
  for (int i = 0; i < 8; ++i) {
    if (parts->value[i]) {
      // The length has to be still intact here, because it tells how much to wipe. Pointers and
      // lengths are reset afterwards, so freeing the same struct twice does no harm.
      OPENSSL_cleanse(parts->value[i], parts->length[i]);
      std::free(parts->value[i]);
    }
    parts->value[i] = nullptr;
    parts->length[i] = 0;
  }
}

bool certlibReadDerHeader(const uint8_t* bytes, uint32_t size, const uint8_t** contentStart, uint32_t* contentLength,
                          uint32_t* tag, int* indefinite) {
  if (!bytes || !contentStart || !contentLength || !tag || !indefinite || size < 2) return false;
  uint32_t pos = 0;
  // The low five bits are the tag number; class and constructed bit are dropped. 0x30 therefore
  // reads as 16 (SEQUENCE), 0x02 as 2 (INTEGER) and 0x04 as 4 (OCTET STRING), the numbers the key
  // parsers compare with.
  const uint8_t first = bytes[pos++];
  *tag = first & 0x1F;
  // A number of 31 announces further tag bytes, each but the last with its top bit set. They are
  // skipped and the tag is still reported as 31.
  if (*tag == 0x1F) {
    while (pos < size && (bytes[pos] & 0x80)) ++pos;
    if (pos >= size) return false;
    ++pos;
  }
  if (pos >= size) return false;
  const uint8_t lengthByte = bytes[pos++];
  const bool constructed = first & 0x20;
  *indefinite = 0;
  uint32_t length = 0;
  if (lengthByte < 0x80) {
    length = lengthByte;
  } else if (lengthByte == 0x80 && constructed) {
    *indefinite = 1;
  } else if (lengthByte == 0x80) {
    length = 128;
  } else {
    // In the long form the low seven bits count the length bytes, high byte first: 82 01 00 means
    // two bytes and gives 1, then 1 * 256 + 0 = 256. More than four would not fit the 32-bit
    // length.
    const uint32_t count = lengthByte & 0x7F;
    if (count > 4 || size - pos < count) return false;
    for (uint32_t i = 0; i < count; ++i) length = (length << 8) | bytes[pos++];
  }
  // Compared with the bytes left rather than by adding to pos, as a sum could wrap around. An
  // indefinite length arrives here as 0 and passes, so callers test that flag themselves.
  if (length > size - pos) return false;
  *contentStart = bytes + pos;
  *contentLength = length;
  return true;
}

// Skips each character outside the alphabet, among them line breaks and "=", so odd text is not an
// error; 0 is answered only for null arguments. The caller provides room for 3 bytes per 4
// characters.
int certlibBase64Decode(const char* text, uint32_t length, uint8_t* out, uint32_t* count) {
  if (!text || !out || !count) return 0;
  uint32_t written = 0, bits = 0;
  int k = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    // Four characters of 6 bits make 24 bits, which are written as three bytes, the highest first.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++k == 4) {
      out[written++] = static_cast<uint8_t>(bits >> 16);
      out[written++] = static_cast<uint8_t>(bits >> 8);
      out[written++] = static_cast<uint8_t>(bits);
      bits = 0;
      k = 0;
    }
  }
  // A short last group gives the top floor(6k / 8) bytes of its bits.
  if (k == 3) {
    // Three characters hold 18 bits; the shift lines them up as in a full group, and two bytes
    // come out.
    bits <<= 6;
    out[written++] = static_cast<uint8_t>(bits >> 16);
    out[written++] = static_cast<uint8_t>(bits >> 8);
  } else if (k == 2) {
    // Two characters hold 12 bits and give one byte: "TQ" is 19 and 16, so 1232 shifted by 12 and
    // back by 16 is 77, the letter M. A single character left over has only 6 bits and gives none.
    bits <<= 12;
    out[written++] = static_cast<uint8_t>(bits >> 16);
  }
  *count = written;
  return 1;
}
