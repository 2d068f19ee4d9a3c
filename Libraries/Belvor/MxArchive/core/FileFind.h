#pragma once
// One folder enumeration, for folder removal and file search. Links are reported with the
// reparse-point attribute and never followed.
#include <cstdint>
#include <vector>

#include "MxArchive/MxString.h"
#include "ostplatform/winfs.h"

class MxStat;

class FileFind {
 public:
  FileFind();
  virtual ~FileFind();
  FileFind(const FileFind&) = delete;
  FileFind& operator=(const FileFind&) = delete;

  // Closes an open enumeration, then lists the entries matching the pattern ("folder\*").
  bool findFirst(const char16_t* pattern);
  bool findNext();
  bool isDots() const;
  // kind 0 the long name, 1 the 8.3 alias, 2 the DOS form of the name.
  void getName(MxString& out, uint32_t kind) const;
  void getStat(MxStat& out, uint32_t nameKind, MxStat* second) const;
  uint32_t getAttributes() const;
  void close();
  bool isOpen() const { return open_; }

 private:
  const ostp::FindData& current() const;

  std::vector<ostp::FindData> entries_;
  size_t index_ = 0;
  bool open_ = false;
};
