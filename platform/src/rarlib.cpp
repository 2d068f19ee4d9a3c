#include "ostplatform/rarlib.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ostplatform/utf.h"

namespace ostp {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kMaxVolumes = 10000;
constexpr int kVolumeTries = 16;

struct Volume {
  std::string path;
  int fd = -1;
  int64_t size = 0;
};

// What this layer reads of a member's headers itself.
struct RawMember {
  bool found = false;
  uint32_t flags = 0;
  uint64_t packSize = 0;
  uint64_t unpSize = 0;
  uint32_t crc = 0;
  bool crcKnown = false;  // crc is the CRC-32 of the member's whole data
  uint32_t method = 0x30;
  uint32_t hostOs = 0;
  uint32_t attributes = 0;
  uint32_t unpVer = 0;
};

// libarchive converts names through the thread's locale: for the time of a call the thread
// uses a UTF-8 one, so that every name comes out whole.
class Utf8Locale {
 public:
  Utf8Locale() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) saved_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (saved_) uselocale(saved_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t saved_ = static_cast<locale_t>(0);
};

bool readAt(const Volume& v, int64_t at, void* buffer, size_t count) {
  if (at < 0 || at + static_cast<int64_t>(count) > v.size) return false;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(v.fd, static_cast<char*>(buffer) + done, count - done, at + static_cast<int64_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// CRC-32 (polynomial 0xEDB88320) of data, continued from crc (0 to start).
uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A RAR 5 variable-length number at p (at most 10 bytes, inside end); false when cut short.
bool vint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const unsigned char b = *p++;
    if (shift < 64) out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

const unsigned char kSig4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const unsigned char kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// 4 or 5 for a volume that starts with a RAR signature, else 0.
int formatAt(const Volume& v, int64_t at) {
  unsigned char sig[8];
  if (readAt(v, at, sig, 8) && std::memcmp(sig, kSig5, 8) == 0) return 5;
  if (readAt(v, at, sig, 7) && std::memcmp(sig, kSig4, 7) == 0) return 4;
  return 0;
}

// Walks the blocks of the volumes in order and hands out the members' own headers (a member
// continued from an earlier volume is not handed out again). It reads only headers.
class HeaderWalker {
 public:
  // Whether the headers of the first volume are encrypted (nothing can be read then).
  bool encryptedHeaders = false;
  // The end-of-archive block of the volume walked last: met, and whether it announces a next
  // volume.
  bool endSeen = false;
  bool endFollows = false;
  // A block that runs past the end of its volume, or bytes other than padding that hold no
  // whole block: the archive was cut or damaged.
  bool damaged = false;

  void start(const std::vector<Volume>& volumes) {
    volume_ = 0;
    format_ = volumes.empty() ? 0 : formatAt(volumes[0], 0);
    at_ = format_ == 5 ? 8 : 7;
    peekEncryption(volumes);
  }

  // The next member's header (and the parts of it in later volumes), or found = false.
  RawMember next(const std::vector<Volume>& volumes) {
    RawMember m;
    for (int guard = 0; guard < 1000000; ++guard) {
      Block b;
      if (!block(volumes, b)) return m;
      if (b.isFile && !(b.member.flags & RarFileFlags::SplitBefore)) {
        m = b.member;
        // Add up the parts in the following volumes.
        RawMember last = m;
        while (last.flags & RarFileFlags::SplitAfter) {
          Block c;
          bool more = false;
          for (int g = 0; g < 1000 && block(volumes, c); ++g) {
            if (c.isFile) {
              more = true;
              break;
            }
          }
          if (!more) break;
          m.packSize += c.member.packSize;
          m.crc = c.member.crc;
          // The data of a member split across volumes are not checked against it.
          m.crcKnown = false;
          last = c.member;
        }
        m.flags = (m.flags & ~RarFileFlags::SplitAfter);
        return m;
      }
    }
    return m;
  }

 private:
  struct Block {
    bool isFile = false;
    RawMember member;
  };

  void peekEncryption(const std::vector<Volume>& volumes) {
    if (volumes.empty() || format_ == 0) return;
    const Volume& v = volumes[0];
    if (format_ == 4) {
      unsigned char h[7];
      if (readAt(v, at_, h, 7) && h[2] == 0x73 && (le16(h + 3) & 0x0080)) encryptedHeaders = true;
    } else {
      unsigned char h[16] = {};
      const size_t n = static_cast<size_t>(std::min<int64_t>(16, v.size - at_));
      if (n < 6 || !readAt(v, at_, h, n)) return;
      const unsigned char* p = h + 4;
      uint64_t size = 0, type = 0;
      if (vint(p, h + n, size) && vint(p, h + n, type) && type == 4) encryptedHeaders = true;
    }
  }

  // The block at the walk's position; moves past it (on into the next volume at the end of
  // one). False when nothing more can be read.
  bool block(const std::vector<Volume>& volumes, Block& out) {
    out = Block{};
    for (;;) {
      if (volume_ >= volumes.size()) return false;
      const Volume& v = volumes[volume_];
      if (at_ >= v.size) {
        // On into the next volume once it is known.
        if (volume_ + 1 >= volumes.size()) return false;
        const int f = formatAt(volumes[volume_ + 1], 0);
        if (f == 0) return false;
        ++volume_;
        endSeen = false;
        endFollows = false;
        format_ = f;
        at_ = f == 5 ? 8 : 7;
        continue;
      }
      return format_ == 5 ? block5(v, out) : block4(v, out);
    }
  }

  bool block4(const Volume& v, Block& out) {
    unsigned char h[7];
    if (!readAt(v, at_, h, 7)) return endOfVolume(v);
    const uint8_t type = h[2];
    const uint16_t flags = le16(h + 3);
    const uint16_t size = le16(h + 5);
    if (size < 7) return endOfVolume(v);
    if (type == 0x7B) {
      // End of the volume's archive; flag 0x0001: another volume follows.
      endSeen = true;
      endFollows = (flags & 0x0001) != 0;
      at_ = v.size;
      return true;
    }
    uint64_t add = 0;
    if (type == 0x74 || type == 0x7A) {
      unsigned char f[40];
      if (size < 32 || !readAt(v, at_ + 7, f, 25)) return endOfVolume(v);
      uint64_t pack = le32(f);
      uint64_t unp = le32(f + 4);
      if (flags & 0x100) {
        if (!readAt(v, at_ + 32, f + 25, 8)) return endOfVolume(v);
        pack |= static_cast<uint64_t>(le32(f + 25)) << 32;
        unp |= static_cast<uint64_t>(le32(f + 29)) << 32;
      }
      add = pack;
      if (type == 0x74) {
        out.isFile = true;
        RawMember& m = out.member;
        m.found = true;
        m.flags = flags & 0xF7;  // split, encrypted, solid and the folder bits
        m.packSize = pack;
        m.unpSize = unp;
        m.hostOs = f[8];
        m.crc = le32(f + 9);
        m.crcKnown = !(flags & RarFileFlags::SplitAfter);
        m.unpVer = f[17];
        m.method = f[18];
        m.attributes = le32(f + 21);
      }
    } else if (flags & 0x8000) {
      unsigned char a[4];
      if (!readAt(v, at_ + 7, a, 4)) return endOfVolume(v);
      add = le32(a);
    }
    // The sizes come from the archive: a block running past the volume's end leaves it damaged.
    const uint64_t room = static_cast<uint64_t>(v.size - at_);
    if (size > room || add > room - size) {
      damaged = true;
      at_ = v.size;
    } else {
      at_ += size + static_cast<int64_t>(add);
    }
    return true;
  }

  bool block5(const Volume& v, Block& out) {
    unsigned char head[4 + 10];
    const int64_t avail = v.size - at_;
    if (avail < 7) return endOfVolume(v);
    const size_t n0 = static_cast<size_t>(std::min<int64_t>(sizeof head, avail));
    if (!readAt(v, at_, head, n0)) return endOfVolume(v);
    const unsigned char* p = head + 4;
    uint64_t headerSize = 0;
    if (!vint(p, head + n0, headerSize) || headerSize == 0 || headerSize > (2u << 20)) return endOfVolume(v);
    const int64_t headerStart = at_ + (p - head);
    if (headerStart + static_cast<int64_t>(headerSize) > v.size) return cutShort(v);
    std::vector<unsigned char> h(static_cast<size_t>(headerSize));
    if (!readAt(v, headerStart, h.data(), h.size())) return endOfVolume(v);
    const unsigned char* q = h.data();
    const unsigned char* end = q + h.size();
    uint64_t type = 0, hflags = 0, extraSize = 0, dataSize = 0;
    if (!vint(q, end, type) || !vint(q, end, hflags)) return endOfVolume(v);
    if ((hflags & 1) && !vint(q, end, extraSize)) return endOfVolume(v);
    if ((hflags & 2) && !vint(q, end, dataSize)) return endOfVolume(v);
    if (type == 5) {
      // End of the volume's archive; end flag 0x0001: another volume follows.
      uint64_t endFlags = 0;
      endSeen = true;
      endFollows = vint(q, end, endFlags) && (endFlags & 1) != 0;
      at_ = v.size;
      return true;
    }
    if (dataSize > static_cast<uint64_t>(v.size - headerStart) - headerSize) return cutShort(v);
    at_ = headerStart + static_cast<int64_t>(headerSize) + static_cast<int64_t>(dataSize);
    if (type != 2) return true;
    uint64_t fileFlags = 0, unp = 0, attr = 0, comp = 0, host = 0;
    uint32_t crc = 0;
    if (!vint(q, end, fileFlags) || !vint(q, end, unp) || !vint(q, end, attr)) return true;
    if (fileFlags & 0x02) {
      if (end - q < 4) return true;
      q += 4;
    }
    bool crcKnown = false;
    if (fileFlags & 0x04) {
      if (end - q < 4) return true;
      crc = le32(q);
      crcKnown = true;
      q += 4;
    }
    if (!vint(q, end, comp) || !vint(q, end, host)) return true;
    out.isFile = true;
    RawMember& m = out.member;
    m.found = true;
    m.packSize = dataSize;
    m.unpSize = unp;
    m.crc = crc;
    m.crcKnown = crcKnown && !(hflags & 0x10);
    m.method = 0x30 + static_cast<uint32_t>((comp >> 7) & 7);
    m.unpVer = static_cast<uint32_t>(comp & 0x3F);
    m.hostOs = host == 1 ? 3 : 2;
    m.attributes = static_cast<uint32_t>(attr);
    if (hflags & 0x08) m.flags |= RarFileFlags::SplitBefore;
    if (hflags & 0x10) m.flags |= RarFileFlags::SplitAfter;
    if (fileFlags & 0x01) m.flags |= RarFileFlags::Directory;
    if (comp & 0x40) m.flags |= RarFileFlags::Solid;
    // Extra records: type 1 is the encryption record.
    if (extraSize > 0 && extraSize <= h.size()) {
      const unsigned char* e = h.data() + h.size() - extraSize;
      while (e < end) {
        uint64_t size = 0, etype = 0;
        const unsigned char* rec = e;
        if (!vint(rec, end, size) || size == 0 || size > static_cast<uint64_t>(end - rec)) break;
        const unsigned char* next = rec + size;
        if (vint(rec, next, etype) && etype == 1) m.flags |= RarFileFlags::Encrypted;
        e = next;
      }
    }
    return true;
  }

  // Nothing more of this volume can be read as blocks: what is left must be padding (zeros),
  // else the volume is damaged.
  bool endOfVolume(const Volume& v) {
    if (at_ < v.size && !zerosFrom(v, at_)) damaged = true;
    at_ = v.size;
    return true;
  }

  bool cutShort(const Volume& v) {
    damaged = true;
    at_ = v.size;
    return true;
  }

  static bool zerosFrom(const Volume& v, int64_t at) {
    if (v.size - at > (1 << 20)) return false;
    unsigned char chunk[4096];
    while (at < v.size) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(sizeof chunk, v.size - at));
      if (!readAt(v, at, chunk, n)) return false;
      for (size_t i = 0; i < n; ++i)
        if (chunk[i] != 0) return false;
      at += static_cast<int64_t>(n);
    }
    return true;
  }

  size_t volume_ = 0;
  int64_t at_ = 0;
  int format_ = 0;
};

// Whether the end-of-archive block of the volume says that another volume follows: 1 yes,
// 0 no, -1 when the volume has no such block. Walks the volume's block headers.
int nextVolumeFollows(const Volume& v) {
  const std::vector<Volume> one{v};
  HeaderWalker walker;
  walker.start(one);
  while (walker.next(one).found) {
  }
  if (!walker.endSeen) return -1;
  return walker.endFollows ? 1 : 0;
}

// The conventional name of the volume after path: name.partN.rar -> name.part(N+1).rar with
// the same width, name.rar -> name.r00, name.rNN -> name.r(NN+1). Empty when there is none.
std::string nextVolumeName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() >= nameStart + 4 && lower.compare(lower.size() - 4, 4, ".rar") == 0) {
    // Digits right before ".rar", preceded by "part".
    size_t d = lower.size() - 4;
    size_t digitsEnd = d;
    while (d > nameStart && std::isdigit(static_cast<unsigned char>(lower[d - 1]))) --d;
    if (d < digitsEnd && d >= nameStart + 4 && lower.compare(d - 4, 4, "part") == 0) {
      std::string digits = path.substr(d, digitsEnd - d);
      int i = static_cast<int>(digits.size()) - 1;
      for (; i >= 0; --i) {
        if (digits[static_cast<size_t>(i)] == '9') {
          digits[static_cast<size_t>(i)] = '0';
        } else {
          ++digits[static_cast<size_t>(i)];
          break;
        }
      }
      if (i < 0) digits.insert(digits.begin(), '1');
      return path.substr(0, d) + digits + path.substr(digitsEnd);
    }
    return path.substr(0, path.size() - 4) + (path[path.size() - 3] == 'R' ? ".R00" : ".r00");
  }
  if (lower.size() >= nameStart + 4 && lower[lower.size() - 4] == '.' &&
      std::isalpha(static_cast<unsigned char>(lower[lower.size() - 3])) &&
      std::isdigit(static_cast<unsigned char>(lower[lower.size() - 2])) &&
      std::isdigit(static_cast<unsigned char>(lower[lower.size() - 1]))) {
    std::string out = path;
    const size_t n = out.size();
    if (out[n - 1] != '9') {
      ++out[n - 1];
    } else if (out[n - 2] != '9') {
      out[n - 1] = '0';
      ++out[n - 2];
    } else {
      if (out[n - 3] == 'z' || out[n - 3] == 'Z') return {};
      out[n - 1] = '0';
      out[n - 2] = '0';
      ++out[n - 3];
    }
    return out;
  }
  return {};
}

bool openVolume(const std::string& path, Volume& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  out.path = path;
  out.fd = fd;
  out.size = st.st_size;
  return true;
}

uint32_t dosTime(time_t t) {
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80 || tm.tm_year > 207) return 0;
  const uint32_t date = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | time;
}

}  // namespace

struct RarNode {
  RarArchive* archive;
  size_t index;
};

struct RarArchive {
  archive* a = nullptr;
  std::vector<Volume> volumes;
  std::vector<std::unique_ptr<RarNode>> nodes;
  std::vector<char> buffer;
  RarCallback callback = nullptr;
  intptr_t user = 0;
  archive_entry* entry = nullptr;  // the member whose header was read last
  bool entryPending = false;
  bool entryEncrypted = false;
  bool entryCrcKnown = false;      // the member's data are checked against entryCrc
  uint32_t entryCrc = 0;
  bool volumeRefused = false;      // a needed volume was missing and not supplied
  size_t membersRead = 0;
  bool started = false;
  bool opened = false;
  HeaderWalker walker;

  ~RarArchive() {
    if (a) {
      if (!opened) archive_read_close(a);
      archive_read_free(a);
    }
    for (Volume& v : volumes)
      if (v.fd >= 0) ::close(v.fd);
  }

  bool addVolume(Volume v) {
    auto node = std::make_unique<RarNode>(RarNode{this, volumes.size()});
    volumes.push_back(v);
    RarNode* raw = node.get();
    nodes.push_back(std::move(node));
    if (volumes.size() == 1) return archive_read_set_callback_data(a, raw) == ARCHIVE_OK;
    return archive_read_append_callback_data(a, raw) == ARCHIVE_OK;
  }

  // The volumes of the set, found before the first header is read: each one that the end of
  // its predecessor announces (or that lies beside it under the next volume name), asking the
  // callback for one that is missing.
  void findVolumes() {
    while (volumes.size() < kMaxVolumes) {
      const Volume& last = volumes.back();
      const int follows = nextVolumeFollows(last);
      std::string next = nextVolumeName(last.path);
      if (follows == 0) return;
      Volume v;
      if (!next.empty() && openVolume(next, v)) {
        addVolume(v);
        notify(next);
        continue;
      }
      if (follows != 1) return;
      if (next.empty()) next = last.path;
      if (!askVolume(next)) {
        volumeRefused = true;
        return;
      }
    }
  }

  bool askVolume(std::string next) {
    std::vector<char> name(kRarVolumeBuffer, 0);
    for (int tries = 0; tries < kVolumeTries && callback; ++tries) {
      if (next.size() >= kRarVolumeBuffer) return false;
      std::memset(name.data(), 0, name.size());
      std::memcpy(name.data(), next.data(), next.size());
      if (callback(RarMessage::ChangeVolume, user, reinterpret_cast<intptr_t>(name.data()), RarVolumeAsk) == -1)
        return false;
      name[kRarVolumeBuffer - 1] = 0;
      next = name.data();
      Volume v;
      if (openVolume(next, v)) {
        addVolume(v);
        notify(next);
        return true;
      }
    }
    return false;
  }

  // Opens the reading of the set at the first header.
  int start() {
    if (started) return RarError::Success;
    started = true;
    findVolumes();
    if (archive_read_open1(a) != ARCHIVE_OK)
      return archive_errno(a) == ENOMEM ? RarError::NoMemory : RarError::BadArchive;
    opened = true;
    return RarError::Success;
  }

  void notify(const std::string& path) {
    if (!callback) return;
    std::vector<char> name(kRarVolumeBuffer, 0);
    std::memcpy(name.data(), path.data(), std::min(path.size(), kRarVolumeBuffer - 1));
    callback(RarMessage::ChangeVolume, user, reinterpret_cast<intptr_t>(name.data()), RarVolumeNotify);
  }

  int dataError() const {
    if (volumeRefused) return RarError::Open;
    if (archive_errno(a) == ENOMEM) return RarError::NoMemory;
    return RarError::BadData;
  }
};

namespace {

la_ssize_t readVolume(struct archive*, void* clientData, const void** buffer) {
  auto* node = static_cast<RarNode*>(clientData);
  RarArchive* r = node->archive;
  Volume& v = r->volumes[node->index];
  for (;;) {
    const ssize_t n = ::read(v.fd, r->buffer.data(), r->buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    *buffer = r->buffer.data();
    return n;
  }
}

la_int64_t seekVolume(struct archive*, void* clientData, la_int64_t offset, int whence) {
  auto* node = static_cast<RarNode*>(clientData);
  const off_t at = ::lseek(node->archive->volumes[node->index].fd, static_cast<off_t>(offset), whence);
  return at < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(at);
}

la_int64_t skipVolume(struct archive*, void* clientData, la_int64_t request) {
  auto* node = static_cast<RarNode*>(clientData);
  Volume& v = node->archive->volumes[node->index];
  const off_t from = ::lseek(v.fd, 0, SEEK_CUR);
  if (from < 0) return 0;
  const off_t to = std::min<off_t>(static_cast<off_t>(v.size), from + static_cast<off_t>(request));
  if (::lseek(v.fd, to, SEEK_SET) < 0) return 0;
  return static_cast<la_int64_t>(to - from);
}

int switchVolume(struct archive*, void*, void* next) {
  auto* node = static_cast<RarNode*>(next);
  Volume& v = node->archive->volumes[node->index];
  return ::lseek(v.fd, 0, SEEK_SET) == 0 ? ARCHIVE_OK : ARCHIVE_FATAL;
}

}  // namespace

RarArchive* rarOpenArchive(RarOpenData* data) {
  if (!data) return nullptr;
  data->openResult = RarError::Open;
  data->commentSize = 0;
  data->commentState = 0;
  if (!data->archiveName) return nullptr;
  auto r = std::make_unique<RarArchive>();
  r->buffer.resize(kReadBlock);
  Volume first;
  if (!openVolume(data->archiveName, first)) return nullptr;
  Utf8Locale locale;
  r->a = archive_read_new();
  if (!r->a) {
    ::close(first.fd);
    data->openResult = RarError::NoMemory;
    return nullptr;
  }
  archive_read_support_format_rar(r->a);
  archive_read_support_format_rar5(r->a);
  archive_read_set_read_callback(r->a, readVolume);
  archive_read_set_switch_callback(r->a, switchVolume);
  archive_read_set_seek_callback(r->a, seekVolume);
  archive_read_set_skip_callback(r->a, skipVolume);
  if (!r->addVolume(first)) {
    data->openResult = RarError::NoMemory;
    return nullptr;
  }
  if (formatAt(r->volumes[0], 0) == 0) {
    data->openResult = RarError::BadArchive;
    return nullptr;
  }
  r->walker.start(r->volumes);
  if (r->walker.encryptedHeaders) {
    data->openResult = RarError::UnknownFormat;
    return nullptr;
  }
  data->openResult = RarError::Success;
  return r.release();
}

void rarSetCallback(RarArchive* archive, RarCallback callback, intptr_t user) {
  if (!archive) return;
  archive->callback = callback;
  archive->user = user;
}

int rarReadHeader(RarArchive* r, RarHeader* header) {
  if (!r || !header) return RarError::BadData;
  Utf8Locale locale;
  if (const int status = r->start(); status != RarError::Success) return status;
  archive_entry* entry = nullptr;
  const int result = archive_read_next_header(r->a, &entry);
  r->entryPending = false;
  if (result == ARCHIVE_EOF) {
    if (r->volumeRefused) return RarError::Open;
    // libarchive ends quietly where an archive was cut: the rest of the blocks must be whole.
    while (r->walker.next(r->volumes).found) {
    }
    return r->walker.damaged ? RarError::BadArchive : RarError::EndArchive;
  }
  if (result < ARCHIVE_WARN || !entry) return r->membersRead == 0 && !r->volumeRefused ? RarError::BadArchive : r->dataError();
  r->entry = entry;
  r->entryPending = true;
  ++r->membersRead;
  const RawMember raw = r->walker.next(r->volumes);

  char16_t* name = header->fileName;
  const size_t capacity = sizeof header->fileName / sizeof header->fileName[0];
  std::memset(name, 0, sizeof header->fileName);
  const char* utf8 = archive_entry_pathname_utf8(entry);
  std::u16string wide;
  if (!utf8 || !decodeUtf8(utf8, wide)) {
    wide.clear();
    if (const char* bytes = archive_entry_pathname(entry))
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p; ++p) wide += static_cast<char16_t>(*p);
  }
  std::memcpy(name, wide.data(), std::min(wide.size(), capacity - 1) * sizeof(char16_t));

  const mode_t type = archive_entry_filetype(entry);
  const bool folder = type == AE_IFDIR;
  const uint64_t size = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
  const bool sizesAgree = raw.found && (raw.unpSize == size || folder);
  header->flags = sizesAgree ? raw.flags & ~(RarFileFlags::SplitBefore | RarFileFlags::SplitAfter) : 0;
  if (archive_entry_is_data_encrypted(entry)) header->flags |= RarFileFlags::Encrypted;
  if (archive_entry_symlink(entry) || archive_entry_hardlink(entry)) header->flags |= RarFileFlags::Link;
  if (folder) header->flags |= RarFileFlags::Directory;
  else header->flags &= ~RarFileFlags::Directory;
  const uint64_t pack = sizesAgree ? raw.packSize : 0;
  header->packSize = static_cast<uint32_t>(pack);
  header->packSizeHigh = static_cast<uint32_t>(pack >> 32);
  header->unpSize = static_cast<uint32_t>(size);
  header->unpSizeHigh = static_cast<uint32_t>(size >> 32);
  header->hostOs = sizesAgree ? raw.hostOs : 3;
  header->fileCrc = sizesAgree ? raw.crc : 0;
  header->unpVer = sizesAgree ? raw.unpVer : 0;
  header->method = sizesAgree ? raw.method : (size == 0 ? 0x30 : 0x33);
  header->fileTime = archive_entry_mtime_is_set(entry) ? dosTime(archive_entry_mtime(entry)) : 0;
  // DOS attributes: the folder or archive bit; Unix hosts keep the permission bits of a plain
  // file or folder (links are described as plain files: they are never made as links).
  const uint32_t permissions = static_cast<uint32_t>(archive_entry_perm(entry)) & 07777;
  if (header->hostOs == 3)
    header->fileAttr = (((folder ? 0040000u : 0100000u) | permissions) << 16) | (folder ? 0x10u : 0x20u);
  else
    header->fileAttr = folder ? 0x10u : ((raw.found && sizesAgree) ? (raw.attributes & 0x27) | 0x20 : 0x20u);
  header->commentSize = 0;
  header->commentState = 0;
  r->entryEncrypted = (header->flags & RarFileFlags::Encrypted) != 0;
  r->entryCrcKnown = sizesAgree && raw.crcKnown && !folder && (raw.flags & RarFileFlags::SplitBefore) == 0;
  r->entryCrc = raw.crc;
  return RarError::Success;
}

int rarProcessFile(RarArchive* r, int operation, const char* destName) {
  if (!r || !r->entryPending || !r->opened) return RarError::BadData;
  Utf8Locale locale;
  r->entryPending = false;
  archive_entry* entry = r->entry;
  const bool encrypted = r->entryEncrypted;
  const mode_t type = archive_entry_filetype(entry);
  const bool hasData = type == AE_IFREG && !archive_entry_hardlink(entry) && !archive_entry_symlink(entry);
  if (operation == RarOperation::Skip) {
    return archive_read_data_skip(r->a) == ARCHIVE_OK ? RarError::Success : r->dataError();
  }
  if (encrypted) {
    archive_read_data_skip(r->a);
    return RarError::UnknownFormat;
  }
  int fd = -1;
  if (operation == RarOperation::Extract) {
    if (!destName || !*destName) return RarError::Create;
    fd = ::open(destName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      archive_read_data_skip(r->a);
      return RarError::Create;
    }
  }
  int status = RarError::Success;
  if (hasData) {
    uint64_t dataEnd = 0;
    // libarchive does not check every member's CRC-32 (a stored RAR 4 member's data come out
    // unchecked): the data are checked here as they come, in order.
    bool checking = r->entryCrcKnown;
    uint32_t crc = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int result = archive_read_data_block(r->a, &block, &size, &offset);
      if (result == ARCHIVE_EOF) break;
      if (result < ARCHIVE_WARN) {
        status = r->dataError();
        break;
      }
      if (checking && offset == static_cast<la_int64_t>(dataEnd)) crc = crc32Update(crc, block, size);
      else if (size != 0) checking = false;
      if (offset >= 0) dataEnd = std::max(dataEnd, static_cast<uint64_t>(offset) + size);
      // Data beyond the member's size are not the member: nothing past it is written.
      if (archive_entry_size_is_set(entry) && dataEnd > static_cast<uint64_t>(archive_entry_size(entry))) {
        status = RarError::BadData;
        break;
      }
      if (fd < 0 || size == 0) continue;
      size_t done = 0;
      while (done < size) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(block) + done, size - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done < size) {
        status = RarError::Write;
        break;
      }
    }
    // Data that end before the member's size are cut, not padded.
    if (status == RarError::Success && archive_entry_size_is_set(entry) &&
        dataEnd != static_cast<uint64_t>(archive_entry_size(entry)))
      status = RarError::BadData;
    if (status == RarError::Success && checking && crc != r->entryCrc) status = RarError::BadData;
  } else if (archive_read_data_skip(r->a) != ARCHIVE_OK) {
    status = r->dataError();
  }
  if (fd >= 0) {
    if (::close(fd) != 0 && status == RarError::Success) status = RarError::Close;
    if (status != RarError::Success) ::unlink(destName);
  }
  return status;
}

int rarCloseArchive(RarArchive* archive) {
  delete archive;
  return RarError::Success;
}

}  // namespace ostp
