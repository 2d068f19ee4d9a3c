// The per-container archive password, its wrapping under asset keys, the metadata member
// that carries the wrapped passwords, and the masked form asset keys are held in.
#include <json/json.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "copy/cryptosynccopyhandler.h"
#include "foundation/log.h"
#include "ostplatform/utf.h"

namespace Ostrel {

namespace fs = std::filesystem;

// Recovers a container's archive password through whichever listed asset has a key at hand, and
// rewraps that same password for other assets. getZipMetaJSON parses the metadata member into a
// tree, and getPasswordFromMeta searches it and decrypts the hex text stored beside an asset id.
// insertAssetsIntoOstrel runs both first, so a container takes new assets only while one of its
// present ones opens it. Key masking is separate and uses this table in both directions: if a byte
// changes, text masked earlier decodes to a different key.
const unsigned char keyMask[32] = {0x5c, 0x1e, 0xa7, 0x33, 0x90, 0x4b, 0xd2, 0x68, 0x0f, 0xe1, 0x76,
                                   0x2a, 0xb9, 0x45, 0xc8, 0x13, 0x7e, 0xf0, 0x21, 0x9d, 0x64, 0x3b,
                                   0xae, 0x57, 0x08, 0xcd, 0x92, 0x1f, 0xe4, 0x6a, 0xb3, 0x3c};

namespace {

// Block owns memory that came from malloc or calloc, such as xorMask's result. The default deleter
// would call delete on it, which does not match.
struct FreeBlock {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

// A well-formed archive password: 43 Base64 characters and the padding "=".
bool isArchivePassword(const unsigned char* p, int n) {
  // The length is tested first, so p[n - 1] is read only when the buffer is known to reach that
  // far. The caller rules out a null pointer beforehand.
  if (n != static_cast<int>(kArchivePasswordLength) || p[n - 1] != '=') return false;
  for (int i = 0; i < n - 1; ++i) {
    if (!isBase64Char(p[i])) return false;
  }
  return true;
}

// Removes a folder and what it holds when the scope ends, whatever way it ends.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    // The error_code overload reports a failed removal here instead of throwing; an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string jsonEscapeUtf8(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Taken as unsigned so that UTF-8 bytes from 0x80 up are not negative and do not pass the c <
    // 0x20 test below; they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Applying the same mask twice gives back the input, so one function serves both encoding and
// decoding. The mask repeats when it is shorter than the data: with 32 mask bytes, byte 32 meets
// mask[0] again. maskLength must not be zero, and the caller releases the result with free.
unsigned char* xorMask(const unsigned char* bytes, size_t length, const unsigned char* mask, size_t maskLength) {
  // The extra zeroed byte ends the result like a C string and keeps the allocation non-empty when
  // length is 0.
  auto* out = static_cast<unsigned char*>(std::calloc(length + 1, 1));
  if (!out) throw std::bad_alloc();
  for (size_t i = 0; i < length; ++i) out[i] = bytes[i] ^ mask[i % maskLength];
  return out;
}

void xorEncodeKey(const std::string& key, std::string& out) {
  Block masked(xorMask(reinterpret_cast<const unsigned char*>(key.data()), key.size(), keyMask, sizeof keyMask));
  CryptoHelper().hexEncode(masked.get(), static_cast<int>(key.size()), out);
  OPENSSL_cleanse(masked.get(), key.size());
}

void xorDecodeKey(const std::string& masked, std::string& out) {
  int n = 0;
  Block bytes(CryptoHelper().hexDecode(masked, &n));
  Block plain(xorMask(bytes.get(), static_cast<size_t>(n), keyMask, sizeof keyMask));
  OPENSSL_cleanse(bytes.get(), static_cast<size_t>(n));
  // The old value is wiped before reserve can move the string to a new buffer and release the old
  // one with the key still in it. The input is fully decoded by now, so masked and out may be the
  // same string.
  cleanseString(out);
  out.reserve(static_cast<size_t>(n));
  out.assign(reinterpret_cast<const char*>(plain.get()), static_cast<size_t>(n));
  OPENSSL_cleanse(plain.get(), static_cast<size_t>(n));
}

// Encodes 32 random bytes as Base64: ten groups of three give 40 characters, and the last two
// bytes give three more and one "=". The 44 characters have the shape isArchivePassword accepts
// when the password is unwrapped.
void CryptoSyncCopyHandler::generateArchivePassword(ZeroingText& out, unsigned char* wrapIv) {
  out.clear();
  // One draw serves the password and the IV its wrapping will take.
  const int count = 32 + (wrapIv ? kWrapIvLength : 0);
  unsigned char* raw = nullptr;
  if (!crypto.genRandomBuffer(&raw, count) || !raw) {
    // No Block owns raw yet, so this path frees it by hand; free accepts null.
    std::free(raw);
    OST_LOG_OBJ(Log::copyHandler(), 0, "no random bytes for an archive password");
    throw std::runtime_error("no random bytes for an archive password");
  }
  Block block(raw);
  // The IV comes from the bytes after the first 32, so it shares none with the password and
  // reveals nothing of it when stored.
  if (wrapIv) std::memcpy(wrapIv, raw + 32, kWrapIvLength);
  ZeroingText bytes;
  bytes.assignCopy(reinterpret_cast<const char*>(raw), 32);
  OPENSSL_cleanse(raw, static_cast<size_t>(count));
  out.assign(crypto.encodeBase64(bytes.str()));
}

// Returns the encrypted password as hex text. A null cipher result becomes an empty string, which
// callers must check for, while an exception is logged and passed on.
std::string CryptoSyncCopyHandler::encryptArchivePassword(const std::string& archPass, const std::string& key,
                                                          const unsigned char* wrapIv) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "archPass.size() %d", static_cast<int>(archPass.size()));
  // len goes in as the plain length and comes back as the cipher length, which hexEncode then
  // needs.
  int len = static_cast<int>(archPass.size());
  Block block;
  try {
    // The cipher only reads the plain bytes and the IV.
    auto* plain = reinterpret_cast<unsigned char*>(const_cast<char*>(archPass.data()));
    if (wrapIv) {
      unsigned char iv[kWrapIvLength];
      std::memcpy(iv, wrapIv, sizeof iv);
      block.reset(crypto.encryptBufferAES(plain, &len, key, iv, kWrapIvLength));
    } else {
      block.reset(crypto.encryptBufferRandomIV(plain, &len, key));
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "exception calling encryptBufferAES()");
    OST_LOG_OBJ(Log::copyHandler(), 0, "%s", e.what());
    throw;
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "l=%d", len);
  if (!block) {
    OST_LOG_OBJ(Log::copyHandler(), 2, "couldn't encrypt password");
    return {};
  }
  std::string hex;
  crypto.hexEncode(block.get(), len, hex);
  OST_LOG_OBJ(Log::copyHandler(), 2, "returning hexPass %d", static_cast<int>(hex.size()));
  return hex;
}

// Builds the shape getPasswordFromMeta reads: an array of objects, each with an asset id as its
// member name. Id "x:3" with wrapped text "00ff" gives {"assets":[{"x:3":"00ff"}]}.
std::string CryptoSyncCopyHandler::metaText(const std::string& assetIdText, const std::string& wrapped) {
  return "{\"assets\":[{\"" + jsonEscapeUtf8(assetIdText) + "\":\"" + jsonEscapeUtf8(wrapped) + "\"}]}";
}

void CryptoSyncCopyHandler::writeMetaFile(const std::u16string& path, const std::string& assetIdText,
                                          const std::string& wrapped) {
  writeFile(path, metaText(assetIdText, wrapped));
}

// Puts a carriage return before each line feed, so "a\n" becomes three bytes. Text should arrive
// with bare line feeds, as an existing "\r\n" would gain a second carriage return.
std::string CryptoSyncCopyHandler::fileBytes(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return bytes;
}

void CryptoSyncCopyHandler::writeFile(const std::u16string& path, const std::string& text) {
  OST_LOG_OBJ(Log::copyHandler(), 2, "%ls", path);
  // Binary mode keeps the stream from translating line ends a second time. The stream closes when
  // the function returns, so insertAssetsIntoOstrel can hand the file on straight afterwards.
  std::ofstream f(ostp::toNative(path), std::ios::binary | std::ios::trunc);
  const std::string bytes = fileBytes(text);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// On a read or parse failure the tree keeps what the caller passed in. A fresh null tree therefore
// stays null, and getPasswordFromMeta then finds no assets in it.
void CryptoSyncCopyHandler::getZipMetaJSON(const std::u16string& container, Json::Value& tree) {
  std::string bytes;
  try {
    const int r = containers.readMember(container, kMetaMemberName, privateTempFolder(), bytes);
    if (r != 0) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "get_zip_meta_w error %d", r);
      return;
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "error with get_zip_meta_w %s", e.what());
    return;
  }
  // The member's text ends at its first zero byte, as a block read from it would.
  const size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  OST_LOG_OBJ(Log::copyHandler(), 2, "metabuf=%s jsonstr=%s", bytes, bytes);
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &parsed, &errors)) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "parsing JSON %s", errors);
      return;
    }
    tree.swap(parsed);
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "Exception: %s", e.what());
  }
}

// The size of the result tells the outcome: empty when there is no asset list or a blank id was
// met, one entry when no password could be recovered, two when it was. Entry 0 is the id of the
// first listed asset, which need not be the one whose key opened the container; entry 1 is the
// password.
std::vector<std::string> CryptoSyncCopyHandler::getPasswordFromMeta(const Json::Value& tree) {
  std::vector<std::string> list;
  ZeroingText key;
  std::string wrapped;
  std::string assetId;
  try {
    static constexpr char kAssets[] = "assets";
    const Json::Value* assets = tree.isObject() ? tree.find(kAssets, kAssets + sizeof kAssets - 1) : nullptr;
    if (!assets || !assets->isArray()) {
      OST_LOG_OBJ(Log::copyHandler(), 0, "ptree error: %s", "No such node (assets)");
      return list;
    }
    for (Json::ArrayIndex i = 0; i < assets->size(); ++i) {
      const Json::Value& element = (*assets)[i];
      // An element that is not an object has no member to name an asset: taken as blank.
      const std::string id =
          element.isObject() && !element.empty() ? element.getMemberNames().front() : std::string();
      if (id.empty()) {
        OST_LOG_OBJ(Log::copyHandler(), 0, "Blank assetid found.");
        return {};
      }
      if (i == 0) list.push_back(id);
      if (getPassword(id, key)) {
        const Json::Value& v = element[id];
        // asString throws for arrays and objects, so those leave wrapped empty and end in the "no
        // password" path below.
        if (v.isString() || v.isNumeric() || v.isBool()) wrapped = v.asString();
        assetId = id;
        break;
      }
    }
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "error: %s", e.what());
    return list;
  }
  if (key.empty() || wrapped.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "No password for asset found.");
    return list;
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "asset: %s", assetId);
  OST_LOG_OBJ(Log::copyHandler(), 2, "(encrypted) archivePass: %s", wrapped);
  int len = 0;
  Block cipher;
  try {
    cipher.reset(crypto.hexDecode(wrapped, &len));
  } catch (const std::exception& e) {
    OST_LOG_OBJ(Log::copyHandler(), 1, "wrapped password of %s is not hex: %s", assetId, e.what());
    return list;
  }
  OST_LOG_OBJ(Log::copyHandler(), 2, "cipherbuf len: %d", len);
  Block clear(crypto.decryptBufferAES(cipher.get(), key.str(), &len));
  OST_LOG_OBJ(Log::copyHandler(), 2, "clearbuf len: %d", len);
  // A wrong or outdated key shows as bad padding or as something other than a password: the
  // container is one we hold no key for, not a damaged one.
  if (!clear || !isArchivePassword(clear.get(), len)) {
    // Even a rejected result is wiped, since it is still the output of a decryption.
    if (clear) OPENSSL_cleanse(clear.get(), static_cast<size_t>(len));
    OST_LOG_OBJ(Log::copyHandler(), 1, "the key of %s does not unwrap the archive password", assetId);
    return list;
  }
  std::string pass;
  pass.reserve(static_cast<size_t>(len));
  pass.assign(reinterpret_cast<const char*>(clear.get()), static_cast<size_t>(len));
  OPENSSL_cleanse(clear.get(), static_cast<size_t>(len));
  list.push_back(std::move(pass));
  return list;
}

// The password in entry 1 is a plain string that does not wipe itself; insertAssetsIntoOstrel
// shows the cleanup, calling cleanseString on each entry.
std::vector<std::string> CryptoSyncCopyHandler::getPasswordsForFile(const std::u16string& container) {
  Json::Value tree;
  getZipMetaJSON(container, tree);
  return getPasswordFromMeta(tree);
}

// With replace the new assets become the whole list; without it they are appended and ids already
// listed keep their old wrapping. Listed "a:1" plus given "a:1" and "b:2" leaves the old "a:1" and
// adds "b:2". Every false return before updateMeta leaves the container as it was. changeAssetKey
// passes a work copy, so even a failed update does not reach the real container.
bool CryptoSyncCopyHandler::insertAssetsIntoOstrel(const std::u16string& container,
                                                   const std::map<std::string, std::string>& assets, bool replace) {
  const std::u16string work = genTempPath(container) + u"_ins";
  // Set up before the folder exists, so a creation that fails halfway is cleaned up too.
  FolderGuard guard{fs::path(ostp::toNative(work))};
  fs::create_directories(guard.path);
  // The member takes the file's name, so the file lies inside the work folder.
  const std::u16string metaFile = work + u"/" + kMetaMemberName;

  Json::Value tree;
  getZipMetaJSON(container, tree);
  std::vector<std::string> list = getPasswordFromMeta(tree);
  ZeroingText archPass;
  if (list.size() == 2) archPass.assign(std::move(list[1]));
  for (auto& s : list) cleanseString(s);
  if (archPass.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 2, "couldn't obtain archive key probably don't have correct asset");
    return false;
  }

  Json::Value array(Json::arrayValue);
  std::vector<const std::pair<const std::string, std::string>*> todo;
  // Pointers into the caller's map avoid further copies of the keys.
  for (const auto& entry : assets) todo.push_back(&entry);
  if (!replace) {
    array = tree["assets"];
    for (const Json::Value& element : array) {
      // getPasswordFromMeta stops at the first asset it has a key for, so later elements have not
      // been checked, and getMemberNames throws on a value such as a string.
      if (!element.isObject()) continue;
      for (const std::string& name : element.getMemberNames()) {
        for (auto it = todo.begin(); it != todo.end();) {
          if ((*it)->first == name) {
            OST_LOG_OBJ(Log::copyHandler(), 2, "assetid duplicate, ignoring: %s", name);
            it = todo.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }
  for (const auto* entry : todo) {
    const std::string wrapped = encryptArchivePassword(archPass.str(), entry->second);
    if (wrapped.empty()) {
      // Leaving this asset out could leave the container with no asset that opens it.
      OST_LOG_OBJ(Log::copyHandler(), 2, "error encrypting archive pass %s", entry->first);
      return false;
    }
    Json::Value element(Json::objectValue);
    element[entry->first] = wrapped;
    array.append(element);
  }
  if (array.empty()) {
    OST_LOG_OBJ(Log::copyHandler(), 0, "no asset left to open %ls, metadata not rewritten", container);
    return false;
  }
  // Only this member is replaced; anything else at the top level of the metadata is written back.
  tree["assets"] = array;

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  writeFile(metaFile, Json::writeString(writer, tree) + "\n");

  const int r = containers.updateMeta(container, metaFile);
  OST_LOG_OBJ(Log::copyHandler(), 2, "r=%d", r);
  return r == 0;
}

}  // namespace Ostrel
