#pragma once
// The toolkit's one error channel: a numeric status (MxStatus.h), the file the error concerns
// and the place in the source that raised it. Thrown by value.
#include <cstdint>

#include "MxArchive/MxExport.h"
#include "MxArchive/MxString.h"

class MX_EXPORT MxException {
 public:
  // A failure to copy the file name is swallowed: the exception must still carry its status.
  explicit MxException(uint32_t status, const char16_t* fileName = nullptr);
  MxException(const MxException& other);
  MxException& operator=(const MxException& other);
  virtual ~MxException();

  uint32_t getStatus() const;
  bool hasFileName() const;
  const MxString& getFileName() const;
  const char16_t* getSourceFile() const;  // never null
  uint32_t getSourceLine() const;
  // Records where the error was raised; the file name is 8-bit text in the ANSI code page.
  void setSource(const char* file, int32_t line);

 private:
  uint32_t status_;
  uint32_t hasFileName_;
  MxString fileName_;
  MxString sourceFile_;
  uint32_t sourceLine_;
};

class MX_EXPORT MxFileException : public MxException {
 public:
  MxFileException(uint32_t status, const char16_t* fileName, uint32_t systemError);
  MxFileException(const MxFileException& other);
  MxFileException& operator=(const MxFileException& other);
  ~MxFileException() override;

  uint32_t getSystemError() const;

 private:
  uint32_t systemError_;
};
