#pragma once
// One entry of a TAR archive: the Unix mode (high half of the attribute word), owner ids and
// names, device numbers and the link name; the reading of an entry's header blocks (V7, ustar,
// GNU and PAX, with GNU long names and PAX records) and the writing of them in the ustar, GNU
// or PAX form.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MxArchive/MxStream.h"
#include "MxArchive/MxSHLink.h"
#include "MxArchive/MxPtr.h"
#include "archive/BaseArchiveItem.h"

namespace TarStatus {
inline constexpr uint32_t BadChecksumField = 1202;
inline constexpr uint32_t BadSizeField = 1203;
inline constexpr uint32_t BadModeField = 1204;
inline constexpr uint32_t ShortBlock = 1205;
inline constexpr uint32_t BadChecksum = 1206;
inline constexpr uint32_t WrongDataLength = 1207;
inline constexpr uint32_t BadSparseMap = 1208;  // a sparse entry whose map cannot be followed
}  // namespace TarStatus

// Dialects: the archive type ids of the TAR forms.
namespace TarDialect {
inline constexpr uint32_t V7 = 4;
inline constexpr uint32_t Ustar = 5;
inline constexpr uint32_t Gnu = 6;
inline constexpr uint32_t Pax = 7;
}  // namespace TarDialect

class TarArchiveItem : public BaseArchiveItem, public MxSHLink {
 public:
  TarArchiveItem();

  void* getInterface(uint32_t id) override;
  void getStat(MxStat& stat, uint32_t options, MxArchiveFolder* stopAt) override;
  // A DOS attribute word becomes a mode (folder 040755, file 0100644, read-only drops the
  // owner's write bit); the value 8 marks a volume label.
  void setAttributes(uint32_t attributes) override;
  void setStat(const MxStat& stat, uint32_t options) override;

  // MxSHLink: 0 no link name, 1 a symbolic link, 2 a hard link.
  uint32_t getLinkKind() override;
  uint32_t getLinkPath(MxString& out) override;
  MxArchiveItem* resolveLink(bool allowInside) override;

  // Reads the next entry's header blocks: false at the end of the archive (nothing more, or a
  // zero block). Leaves the stream at the entry's data.
  bool readHeader(MxStream* stream);
  // Writes the entry's header blocks in the dialect; answers the bytes written. A name or size
  // that the dialect cannot hold throws 104.
  uint64_t writeHeaders(MxStream* stream, uint32_t dialect);
  // The bytes writeHeaders would write.
  uint64_t headerLength(uint32_t dialect);

  uint32_t getUserId() const { return uid_; }
  uint32_t getGroupId() const { return gid_; }
  const std::string& getUserName() const { return uname_; }
  const std::string& getGroupName() const { return gname_; }
  const MxString& getLinkName() const { return linkName_; }
  void setLinkName(const char16_t* name) { linkName_ = name ? name : u""; }
  uint32_t getMode() const { return attributes_ >> 16; }
  // Takes over every field of other.
  void copyTarFields(const TarArchiveItem& other);

  // A sparse entry (GNU 'S', PAX 0.0, 0.1 and 1.0): the pieces of the file that hold data as
  // (offset, length) in file order; the stored data are those pieces one after the other.
  // getSize is the file's size, getCompressedSize the stored bytes. A map that cannot be
  // followed leaves the entry listed with sparseMapBroken set.
  using SparseMap = std::vector<std::pair<uint64_t, uint64_t>>;
  bool isSparse() const { return sparse_; }
  bool sparseMapBroken() const { return sparseBroken_; }
  const SparseMap& sparseMap() const { return map_; }
  // A GNU multi-volume continuation ('M'): the data are the rest of a file begun in the
  // previous volume, not a whole file.
  bool isContinuation() const { return continuation_; }

 private:
  void parseHeader(const uint8_t* block, uint32_t dialect, bool haveName, bool haveLink);
  struct PaxSparse {
    bool any = false;
    uint64_t major = 0;
    std::string name;
    bool haveRealSize = false;
    uint64_t realSize = 0;
    std::vector<uint64_t> numbers;  // 0.0 and 0.1: offset, length, offset, length, ...
    bool numbersBroken = false;
  };
  // An "mtime" record, whole seconds (rounded down), may be negative: the header field
  // cannot say a time before 1970.
  struct PaxTime {
    bool have = false;
    int64_t seconds = 0;
  };
  void applyPaxRecords(const std::string& data, bool* haveName, bool* haveLink, bool* haveSize,
                       PaxSparse* sparse, PaxTime* mtime);
  void readOldSparse(MxStream* stream, const uint8_t* block);
  void readSparseMapBlocks(MxStream* stream);
  void finishSparse(uint64_t realSize);
  uint64_t emit(MxStream* stream, uint32_t dialect, bool count);

  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::string uname_;
  std::string gname_;
  uint32_t devMajor_ = 0;
  uint32_t devMinor_ = 0;
  MxString linkName_;
  bool sparse_ = false;
  bool sparseBroken_ = false;
  SparseMap map_;
  bool continuation_ = false;
};

MxPtr<TarArchiveItem> createTarArchiveItem();
MxPtr<TarArchiveItem> copyTarArchiveItem(const TarArchiveItem& item);
