// What the outside folder hands the engine, from another machine: a container's metadata
// member, encrypted file names, and containers, in memory or as files. The first byte picks
// the road, the rest is the input. Every road must end without a crash or sanitizer report,
// and a name taken from the outside never names anything but an entry of its own folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "copy/containers.h"
#include "copy/containerseam.h"
#include "copy/cryptosynccopyhandler.h"
#include "copy/filenames.h"
#include "foundation/textutil.h"
#include "ostplatform/utf.h"

namespace {

using Ostrel::CryptoSyncCopyHandler;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kNewKey = "a key text that is hashed into a key";

struct Pair {
  std::filesystem::path root;
  std::u16string outside;
  CryptoSyncCopyHandler handler;
  std::string meta;       // what the metadata member reads as
  std::string wrapped;    // a password wrapped under kKey, spliced in for "@W"
  std::string written;    // a container's bytes, patched by the input
  std::string rewritten;  // the metadata member a re-keying wrote
  Pair() {
    char pattern[] = "/tmp/outside_input_fuzz.XXXXXX";
    root = ::mkdtemp(pattern);
    static std::filesystem::path scratch;
    scratch = root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    });
    for (const char* d : {"in", "out", "tmp"}) std::filesystem::create_directory(root / d);
    std::u16string wide;
    Ostrel::utf8ToWide(root.string(), wide);
    handler.setInsideFolder(wide + u"/in");
    handler.setOutsideFolder(wide + u"/out");
    handler.setTempFolder(wide + u"/tmp");
    outside = wide + u"/out/";
    handler.setAssetKey("me", 1, kKey, u"");
    handler.setAssetKey("new", 1, kNewKey, u"");
    handler.setFNE(true);
    handler.containers.readMember = [this](const std::u16string&, const std::u16string&, const std::u16string&,
                                           std::string& bytes) {
      bytes = meta;
      return 0;
    };
    handler.containers.updateMeta = [this](const std::u16string&, const std::u16string& file) {
      std::FILE* f = std::fopen(ostp::toNative(file).c_str(), "rb");
      if (!f) return -1;
      rewritten.clear();
      for (int c; (c = std::fgetc(f)) != EOF;) rewritten += static_cast<char>(c);
      std::fclose(f);
      return 0;
    };
    Ostrel::ZeroingText pass;
    handler.generateArchivePassword(pass);
    wrapped = handler.encryptArchivePassword(pass.str(), kKey);
    // A container as the engine writes it, for the road that patches one.
    const std::filesystem::path plain = root / "plain", made = root / "made";
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    for (int i = 0; i < 64; ++i) std::fprintf(f, "line %d of a small plain file\n", i % 7);
    std::fclose(f);
    std::u16string plainWide, madeWide;
    Ostrel::utf8ToWide(plain.string(), plainWide);
    Ostrel::utf8ToWide(made.string(), madeWide);
    if (Ostrel::zipenc_meta_text_w(plainWide.c_str(), madeWide.c_str(), "password", Ostrel::kMetaMemberName,
                                   CryptoSyncCopyHandler::metaText("me:1", wrapped), 0x20, 1) == 0) {
      f = std::fopen(made.c_str(), "rb");
      for (int c; (c = std::fgetc(f)) != EOF;) written += static_cast<char>(c);
      std::fclose(f);
    }
    Ostrel::ContentSum sum;
    if (!Ostrel::containerBytesContentSum(written.data(), written.size(), "password", sum)) std::abort();
  }
};

Pair& pair() {
  static Pair* p = new Pair;  // never destroyed: the fuzzer may exit from any thread
  return *p;
}

// The plain path a decrypted outside name maps to stays a file of the same folder.
void checkPlainPath(const std::u16string& folder, const std::u16string& outsideName) {
  const std::u16string plain = pair().handler.untransformName(folder + outsideName);
  if (plain.compare(0, folder.size(), folder) != 0) std::abort();
  const std::u16string name = plain.substr(folder.size());
  if (name.empty() || name == u"." || name == u"..") std::abort();
  for (const char16_t c : name)
    if (c == u'/' || c == u'\\' || c == 0) std::abort();
}

void metadata(const std::string& input) {
  Pair& p = pair();
  p.meta.clear();
  for (size_t i = 0; i < input.size(); ++i) {
    if (input.compare(i, 2, "@W") == 0) {
      p.meta += p.wrapped;
      ++i;
    } else {
      p.meta += input[i];
    }
  }
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> lock(p.handler.mutex);
    list = p.handler.getPasswordsForFile(u"/c");
  }
  if (list.size() > 2 || (list.size() == 2 && list[1].size() != Ostrel::kArchivePasswordLength)) std::abort();
  if (list.size() != 2) return;
  // Re-keyed, in place of the assets or after them, the member still gives the same password.
  const bool replace = !input.empty() && (input.back() & 1);
  std::lock_guard<std::mutex> lock(p.handler.mutex);
  if (!p.handler.insertAssetsIntoOstrel(u"/c", {{"new:1", kNewKey}}, replace)) {
    if (replace) std::abort();
    return;
  }
  p.meta = p.rewritten;
  const std::vector<std::string> again = p.handler.getPasswordsForFile(u"/c");
  if (again.size() != 2 || again[1] != list[1]) std::abort();
}

// The input as an encrypted name as it lies in the outside folder.
void encryptedName(const std::string& input) {
  std::u16string name(input.begin(), input.end());
  for (auto& c : name) c &= 0x7F;
  Ostrel::isEncryptedFileName(name);
  const std::u16string plain = Ostrel::fnDecrypt(std::string(name.begin(), name.end()), kKey);
  if (!plain.empty()) {
    std::string utf8;
    if (!Ostrel::wideToUtf8(plain, utf8) || !Ostrel::isSafePlainName(utf8)) std::abort();
  }
  // The scans never hand on such a name: no entry has it, or the skip rules refuse it.
  if (name.empty() || name == u"." || name == u"..") return;
  for (const char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u'|') return;
  checkPlainPath(pair().outside, name);
  checkPlainPath(u"d/", name);
}

// The input as the plain bytes another writer encrypted into a name under our key.
void plainBytes(const std::string& input) {
  if (input.empty() || input.size() > 4 * Ostrel::kMaxPlainNameBytes) return;
  std::string bytes = input, iv = Ostrel::fnIV();
  Ostrel::CryptoHelper crypto;
  int len = static_cast<int>(bytes.size());
  unsigned char* sealed = crypto.encryptBufferAES(reinterpret_cast<unsigned char*>(bytes.data()), &len, kKey,
                                                  reinterpret_cast<unsigned char*>(iv.data()), 16);
  if (!sealed) return;
  const std::string encrypted = "v)0,1," + crypto.base64UrlEncode(sealed + 16, len - 16) + ".ostrel";
  std::free(sealed);
  const std::u16string name(encrypted.begin(), encrypted.end());
  if (!Ostrel::isEncryptedFileName(name)) std::abort();
  const std::u16string plain = Ostrel::fnDecrypt(encrypted, kKey);
  // Exactly the safe names come back (but the text conversion's error text, which reads as a
  // failed conversion), and each encrypts and decrypts to itself (where its encrypted name
  // fits in a folder entry at all).
  const bool convertible = input != Ostrel::kNarrowConvError && input != "_#?OST_CONV_ERR@!-1";
  if (convertible && plain.empty() != !Ostrel::isSafePlainName(input)) std::abort();
  const std::string again = plain.empty() ? std::string() : Ostrel::fnEncrypt(plain, kKey, "7");
  if (again.size() <= 255 && !again.empty() && Ostrel::fnDecrypt(again, kKey) != plain) std::abort();
  checkPlainPath(pair().outside, name);
  checkPlainPath(u"d/", name);
}

// The input as a container's bytes, or (an odd first byte) as patches of three bytes each to
// a container the engine wrote: a position (two bytes) and the byte put there.
std::string containerBytes(const std::string& input) {
  if (input.empty() || !(input[0] & 1)) return input;
  std::string bytes = pair().written;
  for (size_t i = 1; i + 3 <= input.size(); i += 3) {
    const size_t at = static_cast<uint8_t>(input[i]) | static_cast<uint8_t>(input[i + 1]) << 8;
    bytes[at % bytes.size()] = input[i + 2];
  }
  return bytes;
}

void container(const std::string& input) {
  const std::string bytes = containerBytes(input);
  Ostrel::ContentSum sum;
  Ostrel::containerBytesContentSum(bytes.data(), bytes.size(), "password", sum);
}

// The container as a file, read by the toolkit: what the check from the bytes takes, the
// toolkit's reader takes alike, and reading the metadata member writes nothing outside the
// folder it is extracted into.
void containerFile(const std::string& input) {
  Pair& p = pair();
  const std::string bytes = containerBytes(input);
  const std::filesystem::path file = p.root / "c.ostrel", folder = p.root / "ex";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::filesystem::create_directory(folder);
  std::u16string fileWide, folderWide;
  Ostrel::utf8ToWide(file.string(), fileWide);
  Ostrel::utf8ToWide(folder.string(), folderWide);
  Ostrel::ContentSum fast, read;
  const bool taken = Ostrel::containerBytesContentSum(bytes.data(), bytes.size(), "password", fast);
  const int r = Ostrel::zip_content_sum_w(fileWide.c_str(), "password", read);
  if (taken && (r != 0 || !(read == fast))) std::abort();
  Ostrel::zip_meta_probe_w(fileWide.c_str(), Ostrel::kMetaMemberName);
  std::string member;
  Ostrel::defaultContainerAccess().readMember(fileWide, Ostrel::kMetaMemberName, folderWide, member);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(p.root)) {
    (void)e;
    ++entries;
  }
  // in, out, tmp, plain, made, c.ostrel and ex
  if (entries != 7 || !std::filesystem::is_empty(folder)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: metadata(input); break;
    case 1: encryptedName(input); break;
    case 2: plainBytes(input); break;
    case 3: container(input); break;
    case 4: containerFile(input); break;
  }
  return 0;
}
